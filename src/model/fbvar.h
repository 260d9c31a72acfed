// The window: its length and overlap, the schedule that cuts a sequence into
// windows, and the work buffers of one window, shared by every pass and every
// file.
//
// Each three-level buffer is one flat block indexed [window position][regime]
// [level] (_lwin x _nR x _nS); `_emis` is indexed [window position][level]
// (_lwin x _nS). The buffers hold meaningful values only during one pass call.
// Those a pass reads only one position back keep one or two rows (the row of
// window position j is j mod rows). The buffers of a pass are allocated when
// that pass first runs on the object, and the forward-backward ones can be
// handed back once estimation is over.
//
// With more than one thread the object also owns the other workers and the
// window buffers they use (see em.cpp and viterbi.cpp); every pass gives the
// same bytes whatever the thread count.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

class Cohort;
class Params;
struct Crew;

// ---- Memory of the window buffers: fbvar.cpp --------------------------------

// Blocks of a megabyte or more are placed on 2 MB boundaries, where the
// system may back them with huge pages when it has some free. They are not
// asked for (madvise): on a machine whose memory is fragmented, the
// compaction that advice triggers at the first touch of every 2 MB stalled
// the first pass of a run with many workers for several tenths of a second,
// more than the passes gained from the huge pages.
void* buffer_alloc(std::size_t bytes);
void buffer_free(void* p, std::size_t bytes);
// Unmaps the large blocks kept from forward-backward buffers for decoding's
// (FbVar::release_fb) that decoding did not take.
void drop_spare_buffers();

template <class T>
struct BufferAlloc {
  using value_type = T;
  BufferAlloc() = default;
  template <class U>
  BufferAlloc(const BufferAlloc<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(buffer_alloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { buffer_free(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BufferAlloc<U>&) const { return true; }
  template <class U>
  bool operator!=(const BufferAlloc<U>&) const { return false; }
};
template <class T>
using Buffer = std::vector<T, BufferAlloc<T>>;

// Window length and overlap of every forward-backward and Viterbi pass.
constexpr int kWindow = 10000;
constexpr int kOverlap = 500;

// Window buffer sets a run on n threads holds (n = 1: the owner's alone):
// one per worker, each computing or decoding one window at a time
// (fit/estep_crew.cpp, fit/decode_crew.cpp).
inline int estep_slots(int n) { return n > 1 ? n : 1; }
inline int decode_slots(int n) { return n > 1 ? n : 1; }
// Ledgers of the E-step over n > 1 workers: a window computed beside others
// gives its window buffers back at once and waits in a ledger to be folded,
// after the window before it. Half as many again as workers, so that a
// window that takes long (its worker held up by other work on the machine)
// does not stop the others: they go on computing the windows after it
// while their ledgers wait.
inline int estep_ledgers(int n) { return n > 1 ? n + n / 2 : 0; }

// Censored positions of a window whose inverse Mills ratios a ledger holds:
// one in eight of its positions (more are rare: the censoring bounds cut
// the outer tenth of the data range). The fold forms those of any further
// ones itself.
constexpr int kHeldCensoredShare = 8;

// The first level of range r of the `ranges` ranges of levels that a
// window's level statistics are folded in (r = ranges: nS). Every boundary
// but the last is a multiple of eight, so that no eight-level block of the
// passes straddles two ranges. Each level is summed in the same order
// whatever the ranges: they only share the levels out among the folds.
inline int fold_range_first(int r, int ranges, int nS) {
  return r >= ranges ? nS : r * nS / ranges / 8 * 8;
}

// The expected statistics of the counted positions of one window, held back
// while windows run side by side and added to the accumulators afterwards,
// window after window, in the order the one-thread run adds them
// (fit/estep_crew.cpp).
struct Ledger {
  bool on = false;              // the backward pass records here instead of adding
  std::vector<double> outlier;  // per counted position, in backward order: its outlier weight
  // Per counted position below the window's last, in backward order: for
  // each regime its 8 move and drift terms (count_alpha 0..3, up2, down2, up1,
  // down1), then its _nR x _nR switch terms.
  std::vector<double> moves;

  // The level statistics, formed by the backward pass (Data::hold_levels)
  // up to their last additions: per counted position and level the
  // non-outlier weight g the level adds (0 where it adds nothing), and at a
  // censored position the inverse Mills ratio of each level that adds.
  // The fold adds them range of levels by range of levels
  // (Data::fold_levels), so `held` keeps each range together: range r
  // (levels first(r) .. first(r + 1) - 1) holds `count` rows of its width,
  // one per counted position in backward order, from count x first(r).
  Buffer<double> held;  // window positions x levels, once allocated (FbVar::ensure_held)
  Buffer<double> lam;   // lam_rows rows of levels: the censored positions in backward order
  int lam_rows = 0;     // rows `lam` has room for
  int ranges = 1;       // level ranges of the fold
  int nS = 0;           // levels
  int count = 0;        // counted positions of the window
  int held_next = 0;    // counted positions held so far
  int censored_next = 0;  // censored ones among them
  int first(int r) const { return fold_range_first(r, ranges, nS); }
  // Where the row of counted position i (backward order) of range r would
  // hold level 0: its levels first(r) .. first(r + 1) - 1 are at [S].
  double* row(int r, int i) {
    const int S0 = first(r), width = first(r + 1) - S0;
    return held.data() + static_cast<std::size_t>(count) * S0 +
           static_cast<std::size_t>(i) * width - S0;
  }
  const double* row(int r, int i) const { return const_cast<Ledger*>(this)->row(r, i); }

  // A new window of `positions` counted positions, folded in `fold_ranges`
  // ranges of levels.
  void clear(int positions = 0, int fold_ranges = 1) {
    outlier.clear();
    moves.clear();
    count = positions;
    ranges = fold_ranges;
    held_next = 0;
    censored_next = 0;
  }
};

// ---- Window buffers: fbvar.cpp ---------------------------------------------

class FbVar {
 public:
  int _nS = 0;    // levels, from the parameter set
  int _nR = 0;    // regimes, from the parameter set
  int _lwin = 0;  // window positions the buffers hold

  // Forward pass (forward.cpp) fills these two for every window position.
  Buffer<float> _pred;    // predicted (entry regime, level), before the emission
  Buffer<float> _filt;    // filtered (entry regime, level), normalised per position
  // _filt after the regime switch (unless _switch_copies), two rows: the
  // forward pass reads it one position back, and the backward pass forms it
  // again from _filt at each position (filt_b_row), which costs less than
  // writing a window of it to memory and reading it back.
  Buffer<float> _filt_b;
  // _pred after the regime switch, one row: the backward pass forms it at
  // each counted position, where the switch counts read it.
  Buffer<float> _pred_b;
  // Backward pass (backward.cpp) fills these two.
  // Smoothed (regime after the switch, level), two rows: the pass reads it
  // at its own position and, for the posterior summaries, one position back.
  Buffer<float> _post_b;
  // Smoothed (entry regime, level), two rows: the pass reads one position back.
  Buffer<float> _post;
  // Both the forward pass and Viterbi decoding fill this one.
  Buffer<float> _emis;    // non-outlier emission per level, _lwin x _nS
  // Viterbi decoding (viterbi.cpp) fills these five.
  Buffer<float> _vit;     // best log score ending in (entry regime, level), one row
  Buffer<float> _vit_b;   // best log score after the regime switch, two rows
  Buffer<int> _bpM;       // back pointer: move into (entry regime, level), 0 n .. 3 d
  Buffer<int> _bpS;       // back pointer: previous level of (entry regime, level)
  Buffer<int> _bpR;       // back pointer: entry regime behind _vit_b

  // With one regime whose switch weight is exactly 1 the switch copies every
  // value (1 x v = v, then 0 + v = v; the values are never -0): the forward
  // pass then leaves _filt_b alone and the passes read _filt in its place,
  // one buffer fewer written and read per window. Set by the forward pass
  // for its window (never when every row is kept for inspection).
  bool _switch_copies = false;
  // The switched filtered values of window position j (nR rows of nS).
  const float* filt_b_row(int j) const {
    return _switch_copies ? &_filt[at(j)] : &_filt_b[two_at(j)];
  }

  Ledger _ledger;  // statistics held back while windows run side by side
  // For inspection (tests): every buffer keeps a row per window position, and
  // the forward pass also fills _pred_b and _filt_b at every position. Set by
  // keep_every_row before the first pass.
  bool _every_row = false;

  int _threads = 1;             // workers the passes may use, the calling thread included
  std::unique_ptr<Crew> _crew;  // the other workers and their buffers; made on first use
  // The processes the fit over these buffers is spread across (fit/em.cpp):
  // null for this process alone; set by the driver.
  Cohort* _cohort = nullptr;

  // Buffers for windows of up to lwin positions with the sizes of `params`;
  // the passes may use `threads` workers.
  FbVar(const Params& params, int lwin, int threads = 1);
  FbVar(int nS, int nR, int lwin, int threads);  // the same from the sizes
  FbVar(FbVar&&) noexcept;
  ~FbVar();

  // Allocate (zero) the buffers of the forward-backward pass and of Viterbi
  // decoding when first needed; release_fb hands the former back (with a
  // crew, their large blocks are kept for decoding's buffers, and what is
  // left of them goes when the owner does).
  void ensure_fb();
  void ensure_viterbi();
  void release_fb();
  // The E-step's ledgers (the owner's, the crew's and the slots'), taken out
  // to be given back by whoever holds them (decoding, while it decodes).
  std::vector<Ledger> take_ledgers();
  // Allocate the ledger's level statistics when first needed (a window run
  // beside others); release_fb hands them back too, with the crew's.
  void ensure_held();
  // Keeps a row per window position in every buffer (tests read them after
  // a pass); before the first pass on the object.
  void keep_every_row() { _every_row = true; }
  // The other workers and their window buffers (threads > 1).
  Crew& crew();

  // Offset of (j, R, S) in a three-level buffer, and of the start of window
  // position j (its nR rows of nS values).
  std::size_t idx(int j, int R, int S) const {
    return (static_cast<std::size_t>(j) * _nR + R) * _nS + S;
  }
  std::size_t at(int j) const { return static_cast<std::size_t>(j) * _nR * _nS; }
  std::size_t emis_at(int j) const { return static_cast<std::size_t>(j) * _nS; }
  // Start of the row of window position j in the buffers with one or two
  // rows: _pred_b and _vit (one), _filt_b, _post_b, _post and _vit_b (two).
  std::size_t one_at(int j) const { return _every_row ? at(j) : 0; }
  std::size_t two_at(int j) const { return _every_row ? at(j) : at(j & 1); }

 private:
  void release_fb_buffers();  // this set's and the crew's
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
