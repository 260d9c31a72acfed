#include "em.h"

#include <algorithm>
#include <string>

#include "crew.h"
#include "data.h"
#include "fbvar.h"
#include "format.h"
#include "model.h"
#include "params.h"
#include "report.h"

namespace {

// ---- The E-step over several workers
//
// Forward-backward windows are independent, so they run side by side, each
// in its own window buffers (a slot). The accumulators, though, are double
// sums whose bits depend on the order of their additions: the one-thread run
// adds records in order, windows ascending, and inside a window the positions
// in the order the backward pass visits them. So a window running beside
// others holds its statistics back (the few per-position scalars in its
// ledger, the posterior and emissions in its buffers), and folds add them to
// the accumulators window after window in that order: one fold group takes
// the scalars, every other group a range of levels of the level
// accumulators, each level summed in the original order. A slot is free again
// once every group has folded its window.

// One window of the schedule: its record and its four bounds.
struct Window {
  int rec, first, last, from, to;
};

std::vector<Window> windows_of(const std::vector<Data>& records) {
  std::vector<Window> ws;
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (records[r]._lseq == 0) continue;
    for_each_window(records[r]._lseq, kWindow, kOverlap, [&](int first, int last, int from, int to) {
      ws.push_back({static_cast<int>(r), first, last, from, to});
    });
  }
  return ws;
}

class ParallelEStep {
 public:
  ParallelEStep(Params& p, std::vector<Data>& records, FbVar& owner)
      : _p(p), _records(records), _owner(owner), _crew(owner.crew()), _ws(windows_of(records)) {
    const int W = static_cast<int>(_ws.size());
    const int threads = _crew.workers.size();
    _levels = std::min(owner._nS, threads);
    const int slots = std::max(1, std::min(W, threads + 1));
    for (int k = 0; k < slots; ++k) {
      _slots.push_back(&slot(owner, k));
      _free.push_back(k);
    }
    _ll.assign(static_cast<std::size_t>(W), 0.0);
    _slot_of.assign(static_cast<std::size_t>(W), -1);
    _computed.assign(static_cast<std::size_t>(W), 0);
    _folded.assign(static_cast<std::size_t>(W), 0);
    _fold_next.assign(static_cast<std::size_t>(_levels) + 1, 0);
    _fold_busy.assign(static_cast<std::size_t>(_levels) + 1, 0);
  }

  // Runs every window and every fold; returns the log-likelihood, summed as
  // the one-thread run sums it.
  double run() {
    _crew.workers.run([this](int) { work(); });
    double L = 0.0;
    std::size_t w = 0;
    for (std::size_t r = 0; r < _records.size(); ++r) {
      double sum = 0.0;
      for (; w < _ws.size() && _ws[w].rec == static_cast<int>(r); ++w) sum += _ll[w];
      L = sum + L;
    }
    return L;
  }

 private:
  // A task: compute window w in slot k, or fold window w for group g (0 the
  // scalars, g >= 1 the levels of range g - 1).
  struct Task {
    bool fold;
    int w, k, g;
  };

  int groups() const { return _levels + 1; }

  // Under the lock: a fold whose window is ready comes first (it frees a
  // slot), then the next window if a slot is free.
  bool take(Task& t) {
    const int W = static_cast<int>(_ws.size());
    for (int g = 0; g < groups(); ++g) {
      const int w = _fold_next[g];
      if (!_fold_busy[g] && w < W && _computed[w]) {
        _fold_busy[g] = 1;
        t = {true, w, _slot_of[w], g};
        return true;
      }
    }
    if (_next < W && !_free.empty()) {
      const int k = _free.back();
      _free.pop_back();
      _slot_of[_next] = k;
      t = {false, _next++, k, 0};
      return true;
    }
    return false;
  }

  // Under the lock: what a finished task makes possible.
  void finish(const Task& t) {
    if (!t.fold) {
      _computed[t.w] = 1;
      return;
    }
    _fold_busy[t.g] = 0;
    _fold_next[t.g] = t.w + 1;
    if (++_folded[t.w] == groups()) {
      _free.push_back(t.k);
      ++_done;
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(_crew.board.m);
    for (;;) {
      Task t;
      if (take(t)) {
        lock.unlock();
        execute(t);
        lock.lock();
        finish(t);
        _crew.board.cv.notify_all();
      } else if (_done == static_cast<int>(_ws.size())) {
        return;
      } else {
        _crew.board.cv.wait(lock);
      }
    }
  }

  void execute(const Task& t) {
    const Window& win = _ws[t.w];
    Data& d = _records[win.rec];
    FbVar& fb = *_slots[t.k];
    if (!t.fold) {
      fb._ledger.clear();
      fb._ledger.on = true;
      _ll[t.w] = d.forward(_p, fb, win.first, win.last, win.from, win.to);
      d.backward(_p, fb, win.first, win.last, win.from, win.to);
      fb._ledger.on = false;
    } else if (t.g == 0) {
      fold_scalars(d, fb, win);
    } else {
      const int S0 = (t.g - 1) * _owner._nS / _levels, S1 = t.g * _owner._nS / _levels;
      for (int p = win.to; p >= win.from; --p) {
        const int j = p - win.first;
        d.count_levels(_p, p, &fb._post_b[fb.at(j)], &fb._emis[fb.emis_at(j)], S0, S1);
      }
    }
  }

  // The ledger of a window, position by position in backward order.
  void fold_scalars(const Data& d, const FbVar& fb, const Window& win) {
    const int nR = _p._nR;
    const std::size_t nb = static_cast<std::size_t>(nR) * nR;
    const double* mv = fb._ledger.moves.data();
    std::size_t i = 0;
    for (int p = win.to; p >= win.from; --p, ++i) {
      _p._count_pos += 1;
      d.add_outlier(_p, p, fb._ledger.outlier[i]);
      if (p == win.last) continue;  // no move after a window's last position
      for (int R = 0; R < nR; ++R, mv += 8) terms::add_regime_counts(_p, R, mv);
      for (std::size_t k = 0; k < nb; ++k) _p._count_b[k] += mv[k];
      mv += nb;
    }
  }

  Params& _p;
  std::vector<Data>& _records;
  FbVar& _owner;
  Crew& _crew;
  std::vector<Window> _ws;      // every window, in the order of the one-thread run
  int _levels = 1;              // level ranges of the folds
  std::vector<FbVar*> _slots;   // window buffers, the owner's first
  // Guarded by the crew's lock:
  std::vector<int> _free;       // slots not holding a window
  std::vector<double> _ll;      // per window: its log-likelihood
  std::vector<int> _slot_of;    // per window: its slot
  std::vector<char> _computed;  // per window: forward-backward done
  std::vector<int> _folded;     // per window: fold groups done
  std::vector<int> _fold_next;  // per fold group: the next window it folds
  std::vector<char> _fold_busy; // per fold group: a worker is folding for it
  int _next = 0;                // next window to compute
  int _done = 0;                // windows folded by every group
};

}  // namespace

double e_step(Params& p, std::vector<Data>& records, FbVar& fbvar) {
  p.reset_counts();
  if (fbvar._threads > 1) return ParallelEStep(p, records, fbvar).run();
  double L = 0.0;
  for (Data& d : records) L = d.FB(p, fbvar, kWindow, kOverlap) + L;
  return L;
}

namespace {

// The iteration line, to standard output and to the trace. The first
// evaluation has no gain; later ones add " eps " and delta, the gain of the
// log-likelihood (not the threshold).
void write_iteration(const EmLoop& how, int j, double L, double delta, std::ostream& out,
                     std::ostream& trace) {
  out << how.line_prefix << " iter " << j << " loglik " << num(L);
  trace << how.trace_prefix << " iter " << j << " loglik " << num(L);
  if (j >= 1) {
    out << " eps " << num(delta);
    trace << " eps " << num(delta);
  }
  out << eol;
  trace << eol;
}

}  // namespace

EmResult em_loop(Params& P, std::vector<Data>& records, FbVar& fbvar, const EmLoop& how,
                 std::ostream& out, std::ostream& trace) {
  EmResult r;
  double prev = 0.0;
  for (int j = 0;; ++j) {
    P.print(trace);
    r.L = e_step(P, records, fbvar);
    const double delta = r.L - prev;
    write_iteration(how, j, r.L, delta, out, trace);
    if (how.check_each_line && !trace) abort_run("cannot write output file '" + how.trace_name + "'");
    if (!std::isfinite(r.L)) {
      if (how.report_divergence)
        report(Failure("driftseg: the log-likelihood is not finite at iteration " + std::to_string(j) +
                       "; EM stopped there, outputs hold that iteration's parameters"));
      r.diverged = true;
      return r;
    }
    if (em_stops(j, how.limit, delta, how.eps)) return r;
    P.m_step(j);
    prev = r.L;
  }
}

int explore_starts(std::vector<Params>& starts, std::vector<Data>& records, FbVar& fbvar,
                   int limit, double eps, std::ostream& out, std::ostream& trace,
                   const std::string& trace_name) {
  int best = 0;
  double best_L = 0.0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::string slot = std::to_string(k);
    EmLoop how;
    how.line_prefix = " explo " + slot;
    how.trace_prefix = "# explo " + slot;
    how.limit = limit;
    how.eps = eps;
    const double L = em_loop(starts[k], records, fbvar, how, out, trace).L;
    out << " final explo " << slot << " logl " << num(L) << eol;
    trace << "# final explo " << slot << " logl " << num(L) << eol;
    if (!trace) abort_run("cannot write output file '" + trace_name + "'");
    if (k == 0 || replaces_best(L, best_L)) {
      best = static_cast<int>(k);
      best_L = L;
    }
  }
  return best;
}
