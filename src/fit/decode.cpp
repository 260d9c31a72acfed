// The decoding schedule over several workers: per record a chain of Viterbi
// windows, fed by tables of floored log emissions formed ahead.
#include "fit/decode.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "model/crew.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"

namespace {

struct Window {
  int first, last, from, to;
};

class ParallelDecode {
 public:
  ParallelDecode(std::vector<Data>& records, Params& P, FbVar& owner)
      : _P(P), _records(records), _crew(owner.crew()) {
    const std::size_t n = records.size();
    _wins.resize(n);
    std::size_t total = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (records[r]._lseq > 0)
        for_each_window(records[r]._lseq, kWindow, kOverlap, [&](int a, int b, int c, int d) {
          _wins[r].push_back({a, b, c, d});
        });
      total += _wins[r].size();
      _slot_of.emplace_back(_wins[r].size(), -1);
      _tabled.emplace_back(_wins[r].size(), 0);
    }
    _left = static_cast<int>(total);
    const int threads = _crew.workers.size();
    const int slots = static_cast<int>(std::min<std::size_t>(total, decode_slots(threads)));
    for (int k = 0; k < slots; ++k) {
      _slots.push_back(&slot(owner, k));
      _free.push_back(k);
    }
    _next_table.assign(n, 0);
    _next_dp.assign(n, 0);
    _dp_busy.assign(n, 0);
  }

  void run() { _crew.workers.run([this](int) { work(); }); }

 private:
  // A task: the table of window w of record r into slot k, or its Viterbi
  // window (dp) in the same slot.
  struct Task {
    bool dp;
    int r, w, k;
  };

  // Under the lock: a window whose table is ready and whose record is not
  // decoding comes first; then a table for the record with the fewest tables
  // ready ahead of its decoding (the lowest record among equals).
  bool take(Task& t) {
    const int n = static_cast<int>(_records.size());
    for (int r = 0; r < n; ++r) {
      const int w = _next_dp[r];
      if (!_dp_busy[r] && w < static_cast<int>(_wins[r].size()) && _tabled[r][w]) {
        _dp_busy[r] = 1;
        t = {true, r, w, _slot_of[r][w]};
        return true;
      }
    }
    if (_free.empty()) return false;
    int best = -1;
    for (int r = 0; r < n; ++r) {
      if (_next_table[r] >= static_cast<int>(_wins[r].size())) continue;
      if (best < 0 || _next_table[r] - _next_dp[r] < _next_table[best] - _next_dp[best]) best = r;
    }
    if (best < 0) return false;
    const int k = _free.back();
    _free.pop_back();
    const int w = _next_table[best]++;
    _slot_of[best][w] = k;
    t = {false, best, w, k};
    return true;
  }

  void finish(const Task& t) {
    if (!t.dp) {
      _tabled[t.r][t.w] = 1;
      return;
    }
    _dp_busy[t.r] = 0;
    ++_next_dp[t.r];
    _free.push_back(t.k);
    --_left;
  }

  void work() {
    std::unique_lock<std::mutex> lock(_crew.board.m);
    try {
      for (;;) {
        Task t;
        if (_failed) {
          return;
        } else if (take(t)) {
          lock.unlock();
          execute(t);
          lock.lock();
          finish(t);
          _crew.board.cv.notify_all();
        } else if (_left == 0) {
          return;
        } else {
          _crew.board.cv.wait(lock);
        }
      }
    } catch (...) {
      // A task that failed (memory ran out) is never finished: nobody may
      // wait for it.
      if (!lock.owns_lock()) lock.lock();
      _failed = true;
      _crew.board.cv.notify_all();
      throw;
    }
  }

  void execute(const Task& t) {
    Data& d = _records[t.r];
    const Window& win = _wins[t.r][t.w];
    FbVar& fb = *_slots[t.k];
    if (t.dp) {
      d.viterbi(_P, fb, win.first, win.last, win.from, win.to);
      return;
    }
    fb.ensure_viterbi();
    fb._logemis.resize(static_cast<std::size_t>(fb._lwin) * fb._nS);
    terms::fill_emissions(d, _P, fb, win.first, win.last);
    for (int p = win.first; p <= win.last; ++p) {
      const std::size_t o = fb.emis_at(p - win.first);
      terms::floored_logs(d, _P, p, &fb._emis[o], &fb._logemis[o]);
    }
    fb._logemis_ready = true;
  }

  Params& _P;
  std::vector<Data>& _records;
  Crew& _crew;
  std::vector<std::vector<Window>> _wins;  // per record: its windows in order
  std::vector<FbVar*> _slots;              // window buffers, the owner's first
  // Guarded by the crew's lock:
  std::vector<int> _free;                     // slots holding no table
  std::vector<std::vector<int>> _slot_of;     // per record and window: its slot
  std::vector<std::vector<char>> _tabled;     // per record and window: table ready
  std::vector<int> _next_table;               // per record: next window to table
  std::vector<int> _next_dp;                  // per record: next window to decode
  std::vector<char> _dp_busy;                 // per record: a window is being decoded
  int _left = 0;                              // windows not decoded yet
  bool _failed = false;                       // a task threw: every worker stops
};

}  // namespace

void decode_records(std::vector<Data>& records, Params& P, FbVar& fbvar) {
  fbvar.release_fb();
  if (fbvar._threads <= 1) {
    for (Data& d : records) d.VIT(P, fbvar, kWindow, kOverlap);
    return;
  }
  ParallelDecode(records, P, fbvar).run();
}
