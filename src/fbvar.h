// Work buffers of one inference window, shared by every pass and every file.
//
// Each three-level buffer is one flat block indexed [window position][regime]
// [level]; `_emis` is indexed [window position][level].
#pragma once

#include <cstddef>
#include <vector>

class Params;

// Window length and overlap of every forward-backward and Viterbi pass.
constexpr int kWindow = 10000;
constexpr int kOverlap = 500;

class FbVar {
 public:
  int _nS = 0;
  int _nR = 0;
  int _lwin = 0;

  std::vector<float> _pred;    // predicted (entry regime, level), before the emission
  std::vector<float> _filt;    // filtered (entry regime, level), normalised per position
  std::vector<float> _filt_b;  // _filt after the regime switch
  std::vector<float> _pred_b;  // _pred after the regime switch
  std::vector<float> _post_b;  // smoothed (regime after the switch, level)
  std::vector<float> _post;    // smoothed (entry regime, level)
  std::vector<float> _emis;    // non-outlier emission per level
  std::vector<float> _vit;     // best log score ending in (entry regime, level)
  std::vector<float> _vit_b;   // best log score after the regime switch
  std::vector<int> _bpM;       // back pointer: move
  std::vector<int> _bpS;       // back pointer: previous level
  std::vector<int> _bpR;       // back pointer: entry regime behind _vit_b

  FbVar(const Params& params, int lwin);

  // Offset of (j, R, S) in a three-level buffer, and of the start of window
  // position j (its nR rows of nS values).
  std::size_t idx(int j, int R, int S) const {
    return (static_cast<std::size_t>(j) * _nR + R) * _nS + S;
  }
  std::size_t at(int j) const { return static_cast<std::size_t>(j) * _nR * _nS; }
  std::size_t emis_at(int j) const { return static_cast<std::size_t>(j) * _nS; }
};
