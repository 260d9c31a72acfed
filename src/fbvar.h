// The window: its length and overlap, the schedule that cuts a sequence into
// windows, and the work buffers of one window, shared by every pass and every
// file.
//
// Each three-level buffer is one flat block indexed [window position][regime]
// [level] (_lwin x _nR x _nS); `_emis` is indexed [window position][level]
// (_lwin x _nS). The buffers hold meaningful values only during one pass call.
#pragma once

#include <cstddef>
#include <vector>

class Params;

// Window length and overlap of every forward-backward and Viterbi pass.
constexpr int kWindow = 10000;
constexpr int kOverlap = 500;

// ---- Window buffers: constructor in fbvar.cpp ------------------------------

class FbVar {
 public:
  int _nS = 0;    // levels, from the parameter set
  int _nR = 0;    // regimes, from the parameter set
  int _lwin = 0;  // window positions the buffers hold

  // Forward pass (forward.cpp) fills these four for every window position.
  std::vector<float> _pred;    // predicted (entry regime, level), before the emission
  std::vector<float> _filt;    // filtered (entry regime, level), normalised per position
  std::vector<float> _filt_b;  // _filt after the regime switch
  std::vector<float> _pred_b;  // _pred after the regime switch
  // Backward pass (backward.cpp) fills these two.
  std::vector<float> _post_b;  // smoothed (regime after the switch, level)
  std::vector<float> _post;    // smoothed (entry regime, level)
  // Both the forward pass and Viterbi decoding fill this one.
  std::vector<float> _emis;    // non-outlier emission per level, _lwin x _nS
  // Viterbi decoding (viterbi.cpp) fills these five.
  std::vector<float> _vit;     // best log score ending in (entry regime, level)
  std::vector<float> _vit_b;   // best log score after the regime switch
  std::vector<int> _bpM;       // back pointer: move into (entry regime, level), 0 n .. 3 d
  std::vector<int> _bpS;       // back pointer: previous level of (entry regime, level)
  std::vector<int> _bpR;       // back pointer: entry regime behind _vit_b

  // Buffers for windows of up to lwin positions with the sizes of `params`,
  // all zero.
  FbVar(const Params& params, int lwin);

  // Offset of (j, R, S) in a three-level buffer, and of the start of window
  // position j (its nR rows of nS values).
  std::size_t idx(int j, int R, int S) const {
    return (static_cast<std::size_t>(j) * _nR + R) * _nS + S;
  }
  std::size_t at(int j) const { return static_cast<std::size_t>(j) * _nR * _nS; }
  std::size_t emis_at(int j) const { return static_cast<std::size_t>(j) * _nS; }
};

// ---- Window schedule --------------------------------------------------------

// Windows of lwin positions start every lwin - overlap positions; the
// position overlap/2 into each overlap separates what one window counts (or
// writes) from what the next does, so every position is counted exactly
// once, with a run-in before it and a look-ahead after it (except at the
// sequence ends). Calls pass(first, last, countFrom, countTo) for every
// window of a sequence of L >= 1 positions, in order.
template <class Pass>
void for_each_window(int L, int lwin, int overlap, Pass pass) {
  const int h = overlap / 2;
  const int step = lwin - overlap;
  int prev_split = -1;
  for (int k = 0;; ++k) {
    const int e = lwin - 1 + k * step;
    const int first = k * step;
    const int split = e - h;
    const int last = e < L - 1 ? e : L - 1;
    const int countFrom = k == 0 ? 0 : prev_split + 1;
    if (split >= L) {
      pass(first, last, countFrom, L - 1);
      return;
    }
    pass(first, last, countFrom, split);
    if (split >= L - 1) return;
    prev_split = split;
  }
}
