// The E-step over several workers: the windows of every record side by
// side, their statistics folded in the one-thread order (em.h, e_step).
#include "fit/estep_crew.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "model/crew.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"
#include "model/params_bytes.h"

namespace {

// ---- The E-step over several workers
//
// Forward-backward windows are independent, so they run side by side, each
// in the window buffers (the slot) of its worker. The accumulators, though,
// are double sums whose bits depend on the order of their additions: the
// one-thread run adds records in order, windows ascending, and inside a
// window the positions in the order the backward pass visits them. So a
// window running beside others holds its statistics back in a ledger of the
// crew (the few per-position scalars, and per position and level what the
// level will add, formed by its backward pass: passes/held_counts.cpp),
// gives its window buffers back as soon as its passes end, and is then
// folded into the accumulators in fold groups: group 0 the scalars, every
// other group a range of levels of the level accumulators. A window's groups
// are folded one after the other, each as soon as the window before has
// passed that group: the folds of consecutive windows run as a wavefront,
// and every level is summed in the original order. A worker folds its own
// window first, while its buffers are still in its caches, and any fold that
// can go before it computes a new window. The folds of one group follow one
// another window after window, so they hold every worker back unless they
// are short: a fold is only additions, over rows that lie one after another
// (a range's rows are kept together). A window that takes long (its worker
// held up by other work on the machine) holds up every fold after it: the
// ledgers beyond one per worker let the others go on computing the windows
// after it meanwhile.
//
// A fold adds into a private copy of what it sums (the counts of positions,
// outlier weight, moves and switches, or the slice of level accumulators of
// its group), taken before its first position and put back after its last:
// the same additions in the same order, so the same bits. Adding into the
// parameter set itself, position after position, wrote cache lines that
// other workers were using: a slice boundary inside a line, and small
// accumulators placed by the allocator beside parameters that every pass
// reads. The fold then ran several times slower than on one thread.

// One window of the schedule: its record and its four bounds.
struct Window {
  int rec, first, last, from, to;
};

// The windows of records r0 .. r1 - 1.
std::vector<Window> windows_of(const std::vector<Data>& records, std::size_t r0, std::size_t r1) {
  std::vector<Window> ws;
  for (std::size_t r = r0; r < r1; ++r) {
    if (records[r]._lseq == 0) continue;
    for_each_window(records[r]._lseq, kWindow, kOverlap,
                    [&](int first, int last, int from, int to) {
                      ws.push_back({static_cast<int>(r), first, last, from, to});
                    });
  }
  return ws;
}

// A fold group pays a set-up per position, so a range holds at least
// kFoldLevels levels; more than kFoldRanges ranges gain nothing.
constexpr int kFoldLevels = 16;
constexpr int kFoldRanges = 8;
// Doubles of padding on either side of a worker's accumulator copy, a cache
// line, so that no two workers' copies share one.
constexpr std::size_t kPad = 8;

class ParallelEStep {
 public:
  // The windows of records r0 .. r1 - 1 (by default every record).
  ParallelEStep(Params& p, std::vector<Data>& records, FbVar& owner, std::size_t r0 = 0,
                std::size_t r1 = std::size_t(-1))
      : _p(p),
        _records(records),
        _crew(owner.crew()),
        _ws(windows_of(records, r0, std::min(r1, records.size()))) {
    const int W = static_cast<int>(_ws.size());
    const int threads = _crew.workers.size();
    _levels = std::max(1, std::min(owner._nS / kFoldLevels, kFoldRanges));
    const int slots = std::min(W, estep_slots(threads));
    for (int k = 0; k < slots; ++k) {
      _slots.push_back(&slot(owner, k));
      _free.push_back(slots - 1 - k);  // taken from the back: slot 0 first
    }
    const int ledgers = std::min(W, estep_ledgers(threads));
    if (static_cast<int>(_crew.ledgers.size()) < ledgers)
      _crew.ledgers.resize(static_cast<std::size_t>(ledgers));
    for (int k = 0; k < ledgers; ++k) _free_ledgers.push_back(ledgers - 1 - k);
    const std::size_t own = kPad + 4 * static_cast<std::size_t>(owner._nS) + kPad;
    _own.assign(static_cast<std::size_t>(threads), std::vector<double>(own));
    const std::size_t nR = static_cast<std::size_t>(p._nR);
    _moves.assign(static_cast<std::size_t>(threads),
                  std::vector<double>(kPad + 8 * nR + nR * nR + kPad));
    _ll.assign(static_cast<std::size_t>(W), 0.0);
    _slot_of.assign(static_cast<std::size_t>(W), -1);
    _ledger_of.assign(static_cast<std::size_t>(W), -1);
    _computed.assign(static_cast<std::size_t>(W), 0);
    _busy.assign(static_cast<std::size_t>(W), 0);
    _folded.assign(static_cast<std::size_t>(W), 0);
  }

  // Every record's statistics alone, as e_step_of forms them: per record
  // its log-likelihood, then its counts_of block. The fold of a record's
  // first window into a group first takes the group's sums, those of the
  // record before (complete: every window of it has passed the group), out
  // of the accumulators and starts them from zero again, so that the windows
  // of every record run side by side as in run().
  std::vector<double> run_by_record() {
    const std::size_t width = counts_of(_p).size();
    _blocks.assign(_records.size(), std::vector<double>(width, 0.0));
    _p.reset_counts();
    _crew.workers.run([this](int w) { work(w); });
    if (!_ws.empty())
      for (int g = 0; g <= _levels; ++g) take_group(g, _ws.back().rec);
    std::vector<double> out;
    std::size_t w = 0;
    for (std::size_t r = 0; r < _records.size(); ++r) {
      double sum = 0.0;
      for (; w < _ws.size() && _ws[w].rec == static_cast<int>(r); ++w) sum += _ll[w];
      out.push_back(sum);
      out.insert(out.end(), _blocks[r].begin(), _blocks[r].end());
    }
    return out;
  }

  // Runs every window and every fold; returns the log-likelihood, summed as
  // the one-thread run sums it.
  double run() {
    _crew.workers.run([this](int w) { work(w); });
    double L = 0.0;
    std::size_t w = 0;
    for (std::size_t r = 0; r < _records.size() && w < _ws.size(); ++r) {
      double sum = 0.0;
      for (; w < _ws.size() && _ws[w].rec == static_cast<int>(r); ++w) sum += _ll[w];
      L = sum + L;
    }
    return L;
  }

 private:
  // Worker `me`: until every window is folded, takes the fold group that
  // can go next (its own last window's first, then the lowest window's),
  // else computes the next window in a free slot with a free ledger, else
  // waits. Folds go first: they free ledgers. A window that cannot fold yet
  // (the one before it is still being computed) waits in its ledger, and its
  // worker computes another window instead of waiting.
  void work(int me) {
    Board& board = _crew.board;
    std::unique_lock<std::mutex> lock(board.m);
    int mine = -1;  // the window this worker computed last
    try {
      for (;;) {
        if (_failed || _fold_from == static_cast<int>(_ws.size())) return;
        const int fw = ready_fold(mine);
        if (fw >= 0) {
          const int g = _folded[static_cast<std::size_t>(fw)];
          _busy[static_cast<std::size_t>(fw)] = 1;
          lock.unlock();
          fold(fw, g, me);
          lock.lock();
          folded(fw, g);
          wake(board);
        } else if (_next < static_cast<int>(_ws.size()) && !_free.empty() &&
                   !_free_ledgers.empty()) {
          const int w = _next++;
          const std::size_t i = static_cast<std::size_t>(w);
          _slot_of[i] = _free.back();
          _free.pop_back();
          _ledger_of[i] = _free_ledgers.back();
          _free_ledgers.pop_back();
          lock.unlock();
          compute(w);
          lock.lock();
          _free.push_back(_slot_of[i]);
          _computed[i] = 1;
          mine = w;
          wake(board);
        } else {
          board.cv.wait(lock);
        }
      }
    } catch (...) {
      // Nobody may wait for a window that will never be computed or folded.
      if (!lock.owns_lock()) lock.lock();
      _failed = true;
      board.cv.notify_all();
      throw;
    }
  }

  // Whether the next fold group of window w can go now (under the lock):
  // computed, not being folded, and the window before it past that group.
  bool fold_ready(int w) const {
    const std::size_t i = static_cast<std::size_t>(w);
    return _computed[i] && !_busy[i] && _folded[i] <= _levels &&
           (w == _fold_from || _folded[i - 1] > _folded[i]);
  }

  // A window (under the lock) whose next fold group can go now. Only the
  // windows from the lowest one not yet folded up to the last one taken can
  // qualify, at most one per ledger.
  int ready_fold(int mine) const {
    if (mine >= _fold_from && fold_ready(mine)) return mine;
    for (int w = _fold_from; w < _next; ++w)
      if (fold_ready(w)) return w;
    return -1;
  }

  // After a task ends (under the lock): wakes as many waiting workers as
  // there are tasks to take beside the one the caller takes next, or every
  // worker once every window is folded. Waking them all at every task's end
  // had fourteen workers take the lock in turn, most to wait again, while
  // the folds they held up waited for it.
  void wake(Board& board) {
    const int W = static_cast<int>(_ws.size());
    if (_fold_from == W) {
      board.cv.notify_all();
      return;
    }
    int tasks = 0;
    for (int w = _fold_from; w < _next; ++w) tasks += fold_ready(w) ? 1 : 0;
    tasks += std::min({static_cast<int>(_free.size()), static_cast<int>(_free_ledgers.size()),
                       W - _next});
    for (int k = 1; k < tasks; ++k) board.cv.notify_one();
  }

  // Group g of window w is folded (under the lock); a window folded whole
  // gives its ledger back.
  void folded(int w, int g) {
    const std::size_t i = static_cast<std::size_t>(w);
    _busy[i] = 0;
    _folded[i] = g + 1;
    if (g + 1 > _levels) _free_ledgers.push_back(_ledger_of[i]);
    while (_fold_from < static_cast<int>(_ws.size()) &&
           _folded[static_cast<std::size_t>(_fold_from)] > _levels)
      ++_fold_from;
  }

  // The forward and backward passes of window w in its slot, holding back
  // its statistics in its ledger (lent to the slot's buffers meanwhile).
  void compute(int w) {
    const std::size_t i = static_cast<std::size_t>(w);
    const Window& win = _ws[i];
    FbVar& fb = *_slots[static_cast<std::size_t>(_slot_of[i])];
    Ledger& ledger = _crew.ledgers[static_cast<std::size_t>(_ledger_of[i])];
    Data& d = _records[static_cast<std::size_t>(win.rec)];
    std::swap(fb._ledger, ledger);
    fb.ensure_held();
    fb._ledger.clear(win.to - win.from + 1, _levels);
    fb._ledger.on = true;
    _ll[i] = d.forward(_p, fb, win.first, win.last, win.from, win.to);
    d.backward(_p, fb, win.first, win.last, win.from, win.to);
    d.release_results(win.from, win.to + 1);
    fb._ledger.on = false;
    std::swap(fb._ledger, ledger);
  }

  // Fold group g of a window by worker `me`: the scalars (g = 0) or the
  // levels of range g - 1, in the worker's copy of their accumulators.
  void fold(int w, int g, int me) {
    const std::size_t at = static_cast<std::size_t>(w);
    const Window& win = _ws[at];
    if (!_blocks.empty() && w > 0 && _ws[at - 1].rec != win.rec) take_group(g, _ws[at - 1].rec);
    const Ledger& l = _crew.ledgers[static_cast<std::size_t>(_ledger_of[at])];
    const Data& d = _records[static_cast<std::size_t>(win.rec)];
    if (g == 0) return fold_scalars(d, l, win, me);
    const int nS = _p._nS;
    const int S0 = fold_range_first(g - 1, _levels, nS), S1 = fold_range_first(g, _levels, nS);
    double* own = _own[static_cast<std::size_t>(me)].data() + kPad;
    std::vector<double>* const sums[4] = {&_p._count_w, &_p._count_rx2, &_p._count_xrx,
                                          &_p._count_x2};
    for (int k = 0; k < 4; ++k)
      std::copy(sums[k]->data() + S0, sums[k]->data() + S1, own + k * nS + S0);
    const Data::LevelSums into{own, own + nS, own + 2 * nS, own + 3 * nS};
    int censored = 0;  // censored positions so far
    for (int p = win.to, i = 0; p >= win.from; --p, ++i) {
      const int t = d._status[p];
      const double* lam = nullptr;
      if (t == kBelow || t == kAbove) {
        if (censored < l.lam_rows) lam = l.lam.data() + static_cast<std::size_t>(censored) * nS;
        ++censored;
      }
      d.fold_levels(_p, p, l.row(g - 1, i), lam, S0, S1, into);
    }
    for (int k = 0; k < 4; ++k)
      std::copy(own + k * nS + S0, own + k * nS + S1, sums[k]->data() + S0);
  }

  // Group g's sums into record rec's block (in the layout of counts_of),
  // the accumulators of the group starting from zero again.
  void take_group(int g, int rec) {
    std::vector<double>& b = _blocks[static_cast<std::size_t>(rec)];
    const std::size_t nS = static_cast<std::size_t>(_p._nS);
    auto take = [&b](std::vector<double>& from, std::size_t i0, std::size_t i1, std::size_t at) {
      for (std::size_t i = i0; i < i1; ++i) {
        b[at + i] = from[i];
        from[i] = 0.0;
      }
    };
    if (g > 0) {
      const int n = static_cast<int>(nS);
      const std::size_t S0 = static_cast<std::size_t>(fold_range_first(g - 1, _levels, n));
      const std::size_t S1 = static_cast<std::size_t>(fold_range_first(g, _levels, n));
      std::vector<double>* const sums[4] = {&_p._count_w, &_p._count_rx2, &_p._count_xrx,
                                            &_p._count_x2};
      for (std::size_t k = 0; k < 4; ++k) take(*sums[k], S0, S1, 2 + k * nS);
      return;
    }
    b[0] = static_cast<double>(_p._count_pos);
    b[1] = _p._count_outlier;
    _p._count_pos = 0;
    _p._count_outlier = 0.0;
    std::size_t at = 2 + 4 * nS;
    for (std::vector<double>* v : {&_p._count_logit, &_p._count_alpha, &_p._count_up1,
                                   &_p._count_up2, &_p._count_down1, &_p._count_down2,
                                   &_p._count_b}) {
      take(*v, 0, v->size(), at);
      at += v->size();
    }
  }

  // The ledger of a window, position by position in backward order.
  void fold_scalars(const Data& d, const Ledger& l, const Window& win, int me) {
    const int nR = _p._nR;
    const std::size_t nb = static_cast<std::size_t>(nR) * nR;
    const double* mv = l.moves.data();
    std::size_t i = 0;
    int positions = _p._count_pos;
    double outlier = _p._count_outlier;
    double* moves = _moves[static_cast<std::size_t>(me)].data() + kPad;
    const std::size_t n = 8 * static_cast<std::size_t>(nR) + nb;
    take_moves(_p, moves);
    for (int p = win.to; p >= win.from; --p, ++i) {
      positions += 1;
      d.add_outlier(_p, p, l.outlier[i], outlier);
      if (p == win.last) continue;  // no move after a window's last position
      for (std::size_t k = 0; k < n; ++k) moves[k] += mv[k];
      mv += n;
    }
    _p._count_pos = positions;
    _p._count_outlier = outlier;
    put_moves(_p, moves);
  }

  // The move and switch accumulators in the layout of a position's entry in
  // the ledger (as terms::add_regime_counts reads it): per regime the four
  // moves, up2, down2, up1, down1, then the nR x nR switches.
  static void take_moves(const Params& p, double* m) {
    const int nR = p._nR;
    for (int R = 0; R < nR; ++R, m += 8) {
      for (int k = 0; k < 4; ++k) m[k] = p._count_alpha[static_cast<std::size_t>(R) * 4 + k];
      m[4] = p._count_up2[R];
      m[5] = p._count_down2[R];
      m[6] = p._count_up1[R];
      m[7] = p._count_down1[R];
    }
    std::copy(p._count_b.begin(), p._count_b.end(), m);
  }
  static void put_moves(Params& p, const double* m) {
    const int nR = p._nR;
    for (int R = 0; R < nR; ++R, m += 8) {
      for (int k = 0; k < 4; ++k) p.count_alpha(R, k) = m[k];
      p._count_up2[R] = m[4];
      p._count_down2[R] = m[5];
      p._count_up1[R] = m[6];
      p._count_down1[R] = m[7];
    }
    std::copy(m, m + p._count_b.size(), p._count_b.begin());
  }

  Params& _p;
  std::vector<Data>& _records;
  Crew& _crew;
  std::vector<Window> _ws;     // every window, in the order of the one-thread run
  int _levels = 1;             // level ranges of the folds
  std::vector<FbVar*> _slots;  // window buffers, the owner's first (estep_slots)
  std::vector<std::vector<double>> _own;    // per worker: its copy of the level accumulators
  std::vector<std::vector<double>> _moves;  // per worker: its copy of the move accumulators
  std::vector<double> _ll;     // per window: its log-likelihood (written by its worker)
  // run_by_record: per record its statistics alone (counts_of layout).
  std::vector<std::vector<double>> _blocks;
  // Guarded by the crew's lock:
  std::vector<int> _free;          // slots free for a window
  std::vector<int> _free_ledgers;  // the crew's ledgers free for a window
  std::vector<int> _slot_of;       // per window: its slot while it is computed
  std::vector<int> _ledger_of;     // per window: its ledger, once taken
  std::vector<char> _computed;     // per window: its passes are done
  std::vector<char> _busy;         // per window: a group of it is being folded
  std::vector<int> _folded;        // per window: fold groups done
  int _fold_from = 0;              // the lowest window not folded whole
  bool _failed = false;            // a worker threw: the others stop
  int _next = 0;                   // next window to compute
};

}  // namespace

double e_step_crew(Params& p, std::vector<Data>& records, FbVar& owner, std::size_t r0,
                   std::size_t r1) {
  return ParallelEStep(p, records, owner, r0, r1).run();
}

std::vector<double> e_step_crew_by_record(Params& p, std::vector<Data>& records, FbVar& owner) {
  return ParallelEStep(p, records, owner).run_by_record();
}
