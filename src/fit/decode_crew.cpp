// The decoding schedule over several workers. Every window of every record
// is one task, taken in order: the guess of its start state, then the window
// decoded from it, in a slot of window buffers, writing its own range of the
// record. A window becomes final, in window order within its record, when
// the window before it is final and its guess is the state that window
// decoded at its first position; otherwise it is decoded again from that
// state first (those re-decodings go before anything else: every later
// window of the record waits on them). Only a final window's rows are read
// again.
//
// With outputs, a final window's rows are formatted into a block of text by
// whichever worker is free, in window order per data file (whose records'
// windows follow one another), and the worker that writes the file's path
// file writes the blocks in order as they come, so the file is written while
// later windows are still being decoded; while it waits for a block it
// formats or decodes like the others, but takes no segment table, which
// could hold its file up. Several path files are open at once, each written
// by one worker inside its RunOutputs::write_whole; a file's segment table
// is made and written by one worker as soon as the file's records are
// final. Blocks formatted but not yet written are
// bounded, so the text of a file is never held whole. A file named twice (a
// data file given twice) is written a second time only once the first write
// has ended.
#include <algorithm>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "fit/decode.h"
#include "io/outputs.h"
#include "io/segments.h"
#include "model/crew.h"
#include "model/fbvar.h"
#include "model/params.h"

namespace {

enum class Kind { kDecode, kRedecode, kSegments, kFormat, kPath };

struct Task {
  Kind kind;
  int w = -1;  // window (decodings, formats)
  int f = -1;  // data file (segment tables, path files)
  int k = -1;  // slot (decodings)
};

// Per data file: the latest earlier file of the same output name, or -1.
std::vector<int> earlier_same(const std::vector<std::string>* names) {
  std::vector<int> same;
  if (names == nullptr) return same;
  std::map<std::string, int> last;
  for (std::size_t f = 0; f < names->size(); ++f) {
    auto it = last.find((*names)[f]);
    same.push_back(it == last.end() ? -1 : it->second);
    last[(*names)[f]] = static_cast<int>(f);
  }
  return same;
}

class DecodeCrew {
 public:
  DecodeCrew(std::vector<Data>& records, Params& P, FbVar& owner, const DecodeOutputs* to)
      : _P(P),
        _records(records),
        _crew(owner.crew()),
        _to(to),
        _ws(decode_windows(records)),
        _text(P),
        _same_path(earlier_same(to ? &to->paths : nullptr)),
        _same_seg(earlier_same(to ? &to->segs : nullptr)) {
    const std::size_t n = records.size(), W = _ws.size();
    const int threads = _crew.workers.size();
    _result.assign(n, Decoded());
    _begin.assign(n + 1, 0);
    for (std::size_t w = 0; w < W; ++w) {
      _begin[static_cast<std::size_t>(_ws[w].rec) + 1] = static_cast<int>(w) + 1;
      if (!_ws[w].head) ++_result[static_cast<std::size_t>(_ws[w].rec)].guessed;
    }
    for (std::size_t r = 1; r <= n; ++r) _begin[r] = std::max(_begin[r], _begin[r - 1]);
    const int slots = std::min(static_cast<int>(W), decode_slots(threads));
    for (int k = 0; k < slots; ++k) {
      _slots.push_back(&slot(owner, k));
      _free.push_back(slots - 1 - k);
    }
    _guess.assign(W, VitState());
    _truth.assign(W, VitState());
    _done.assign(W, 0);
    _redone.assign(W, 0);
    _final.assign(W, 0);
    _formatted.assign(W, 0);
    _block.resize(W);
    _frontier.assign(_begin.begin(), _begin.end() - 1);
    const std::size_t F = to ? to->files.files() : 0;
    _files.resize(F);
    for (std::size_t f = 0; f < F; ++f) {
      const int r0 = static_cast<int>(to->files.first[f]);
      const int r1 = static_cast<int>(to->files.first[f + 1]);
      _wend.push_back(_begin[static_cast<std::size_t>(r1)]);
      _rec_end.push_back(r1);
      _next_format.push_back(_begin[static_cast<std::size_t>(r0)]);
      _next_check.push_back(r0);
    }
    _next_write = _next_format;
    _path_state.assign(F, 0);
    _seg_state.assign(F, 0);
    _max_open = decode_open_paths(threads);
    _max_blocks = decode_blocks(threads);
  }

  // Per record what it gave; with outputs, per data file into `files`.
  std::vector<Decoded> run(std::vector<DecodedFile>* files) {
    _crew.workers.run([this](int) {
      std::unique_lock<std::mutex> lock(_crew.board.m);
      work(lock, -1, nullptr);
    });
    if (files != nullptr)
      for (std::size_t f = 0; f < _files.size(); ++f) {
        (*files)[f].segments = std::move(_files[f].segments);
        for (std::size_t r = _to->files.first[f]; r < _to->files.first[f + 1]; ++r)
          (*files)[f].add(_result[r]);
      }
    return _result;
  }

 private:
  int end_of(int r) const { return _begin[static_cast<std::size_t>(r) + 1]; }
  bool record_final(int r) const { return _frontier[static_cast<std::size_t>(r)] == end_of(r); }

  // Whether every record of data file f is final (under the lock).
  bool file_final(int f) {
    const std::size_t i = static_cast<std::size_t>(f);
    while (_next_check[i] < _rec_end[i] && record_final(_next_check[i])) ++_next_check[i];
    return _next_check[i] == _rec_end[i];
  }

  bool all_done() const {
    if (_final_count < static_cast<int>(_ws.size())) return false;
    const int F = static_cast<int>(_files.size());
    return _paths_done == F && _segs_done == F;
  }

  // The worker's loop: takes tasks until everything is done, or, for the
  // worker writing the path file of data file `mine` to `out`, until that
  // file is. Holds the lock except while a task runs.
  void work(std::unique_lock<std::mutex>& lock, int mine, std::ostream* out) {
    Board& board = _crew.board;
    try {
      for (;;) {
        if (_failed) return;
        if (mine >= 0) {
          const std::size_t f = static_cast<std::size_t>(mine);
          const int w = _next_write[f];
          if (w == _wend[f]) return;
          if (_formatted[static_cast<std::size_t>(w)]) {
            write_block(lock, mine, w, *out);
            continue;
          }
          // Its next block is being formatted: it is wanted in a moment.
          if (w < _next_format[f]) {
            board.cv.wait(lock);
            continue;
          }
        } else if (all_done()) {
          return;
        }
        Task t;
        if (take(t, mine >= 0)) {
          execute(lock, t);
          board.cv.notify_all();
        } else {
          board.cv.wait(lock);
        }
      }
    } catch (...) {
      // Nobody may wait for a window or a file that will never come.
      if (!lock.owns_lock()) lock.lock();
      _failed = true;
      board.cv.notify_all();
      throw;
    }
  }

  // The next task (under the lock): a re-decoding, a segment table, a block
  // to format, a path file to open, a window to decode. A worker writing a
  // path file takes neither a segment table (which may take long, while its
  // file waits) nor another path file.
  bool take(Task& t, bool writing) {
    if (!_redo.empty() && !_free.empty()) {
      t = {Kind::kRedecode, _redo.back(), -1, _free.back()};
      _redo.pop_back();
      _free.pop_back();
      return true;
    }
    const int F = static_cast<int>(_files.size());
    if (F > 0) {
      // Files beyond the one of the next window to decode have nothing
      // decoded yet (unless they have no rows, which they then reach).
      const int reach = _next < static_cast<int>(_ws.size())
                            ? file_of(_ws[static_cast<std::size_t>(_next)].rec)
                            : F - 1;
      while (_seg_low < F && _seg_state[static_cast<std::size_t>(_seg_low)] != 0) ++_seg_low;
      for (int f = _seg_low; !writing && f <= reach; ++f)
        if (_seg_state[static_cast<std::size_t>(f)] == 0 && file_final(f) &&
            written(_seg_state, _same_seg, f)) {
          _seg_state[static_cast<std::size_t>(f)] = 1;
          t = {Kind::kSegments, -1, f, -1};
          return true;
        }
      if (_blocks < _max_blocks)
        for (int f = _path_low; f < _next_open; ++f) {
          const std::size_t i = static_cast<std::size_t>(f);
          if (_path_state[i] != 1) continue;
          const int w = _next_format[i];
          if (w < _wend[i] && _final[static_cast<std::size_t>(w)]) {
            ++_next_format[i];
            ++_blocks;
            t = {Kind::kFormat, w, f, -1};
            return true;
          }
        }
      if (!writing && _open < _max_open && _next_open < F &&
          written(_path_state, _same_path, _next_open)) {
        const int f = _next_open++;
        _path_state[static_cast<std::size_t>(f)] = 1;
        ++_open;
        t = {Kind::kPath, -1, f, -1};
        return true;
      }
    }
    if (_next < static_cast<int>(_ws.size()) && !_free.empty()) {
      t = {Kind::kDecode, _next, -1, _free.back()};
      ++_next;
      _free.pop_back();
      return true;
    }
    return false;
  }

  // The data file of record r.
  int file_of(int r) const {
    const std::vector<std::size_t>& first = _to->files.first;
    return static_cast<int>(std::upper_bound(first.begin(), first.end(),
                                             static_cast<std::size_t>(r)) -
                            first.begin()) -
           1;
  }

  // Whether the file of data file f may be written now: no earlier data
  // file's file of the same name is still being written.
  static bool written(const std::vector<int>& state, const std::vector<int>& same, int f) {
    const int q = same[static_cast<std::size_t>(f)];
    return q < 0 || state[static_cast<std::size_t>(q)] == 2;
  }

  // Runs a task without the lock, then records its end.
  void execute(std::unique_lock<std::mutex>& lock, const Task& t) {
    switch (t.kind) {
      case Kind::kDecode:
      case Kind::kRedecode: {
        lock.unlock();
        decode(t);
        lock.lock();
        const std::size_t w = static_cast<std::size_t>(t.w);
        _done[w] = 1;
        _redone[w] = t.kind == Kind::kRedecode;
        _free.push_back(t.k);
        advance(_ws[w].rec);
        return;
      }
      case Kind::kFormat: {
        std::string buf;
        if (!_spare.empty()) {
          buf = std::move(_spare.back());
          _spare.pop_back();
        }
        lock.unlock();
        const DecodeWindow& win = _ws[static_cast<std::size_t>(t.w)];
        buf.clear();
        _text.rows(_records[static_cast<std::size_t>(win.rec)], win.from, win.to + 1, buf);
        lock.lock();
        _block[static_cast<std::size_t>(t.w)] = std::move(buf);
        _formatted[static_cast<std::size_t>(t.w)] = 1;
        return;
      }
      case Kind::kSegments: {
        lock.unlock();
        const std::size_t f = static_cast<std::size_t>(t.f);
        const std::size_t r0 = _to->files.first[f];
        SegmentRows rows =
            segment_rows(_records.data() + r0, _to->files.count(f), _P, _to->rules);
        _to->outputs.write_whole(_to->segs[f], [&](std::ostream& out) {
          out << kSegmentHeader;
          out.write(rows.text.data(), static_cast<std::streamsize>(rows.text.size()));
        });
        lock.lock();
        _files[f].segments = std::move(rows);
        _seg_state[f] = 2;
        ++_segs_done;
        return;
      }
      case Kind::kPath: {
        lock.unlock();
        const std::size_t f = static_cast<std::size_t>(t.f);
        _to->outputs.write_whole(_to->paths[f], [&](std::ostream& out) {
          out.write(_text.header().data(), static_cast<std::streamsize>(_text.header().size()));
          std::unique_lock<std::mutex> mine(_crew.board.m);
          work(mine, t.f, &out);
        });
        lock.lock();
        _path_state[f] = 2;
        --_open;
        ++_paths_done;
        while (_path_low < _next_open && _path_state[static_cast<std::size_t>(_path_low)] == 2)
          ++_path_low;
        return;
      }
    }
  }

  // A window decoded in its slot: from its guess (first guessed here), from
  // the true state, or, the first of its record, from the start
  // distribution.
  void decode(const Task& t) {
    const std::size_t w = static_cast<std::size_t>(t.w);
    const DecodeWindow& win = _ws[w];
    Data& d = _records[static_cast<std::size_t>(win.rec)];
    FbVar& fb = *_slots[static_cast<std::size_t>(t.k)];
    if (win.head) return d.viterbi_from(_P, fb, win.first, win.last, win.from, win.to, nullptr);
    if (t.kind == Kind::kDecode) _guess[w] = guess_start(d, _P, fb, _ws[w - 1], win);
    const VitState start = t.kind == Kind::kDecode ? _guess[w] : _truth[w];
    d.viterbi_from(_P, fb, win.first, win.last, win.from, win.to, &start);
  }

  // Under the lock: the windows of record r that are final now, in order. A
  // decoded window whose window before is final is final itself if it is
  // the first of the record, was decoded from the true state, or its guess
  // is that state; otherwise it goes to be decoded again.
  void advance(int r) {
    const std::size_t i = static_cast<std::size_t>(r);
    Data& d = _records[i];
    for (int f = _frontier[i]; f < end_of(r); f = ++_frontier[i]) {
      const std::size_t w = static_cast<std::size_t>(f);
      if (!_done[w]) return;
      const DecodeWindow& win = _ws[w];
      if (!win.head && !_redone[w]) {
        const VitState truth{d._VitR[win.first], d._VitS[win.first]};
        if (!(truth == _guess[w])) {
          _done[w] = 0;
          _truth[w] = truth;
          _redo.push_back(f);
          ++_result[i].redecoded;
          return;
        }
        ++_result[i].held;
      }
      _final[w] = 1;
      ++_final_count;
    }
  }

  // The block of window w, the next of the path file of data file `file`,
  // to `out` by the worker writing that file; its buffer is kept for
  // another block.
  void write_block(std::unique_lock<std::mutex>& lock, int file, int w, std::ostream& out) {
    const std::size_t i = static_cast<std::size_t>(w);
    std::string text = std::move(_block[i]);
    lock.unlock();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    lock.lock();
    _spare.push_back(std::move(text));
    --_blocks;
    ++_next_write[static_cast<std::size_t>(file)];
    _crew.board.cv.notify_all();
  }

  // What the crew keeps of one data file until it is done.
  struct FileState {
    SegmentRows segments;  // its segment rows, once made
  };

  Params& _P;
  std::vector<Data>& _records;
  Crew& _crew;
  const DecodeOutputs* _to;                    // null: decoding only
  const std::vector<DecodeWindow> _ws;         // every window, records in order
  const PathText _text;                        // the path files' text
  const std::vector<int> _same_path, _same_seg;  // per data file: earlier_same
  std::vector<int> _begin;                     // per record: its first window; then the end
  std::vector<int> _wend;                      // per data file: the end of its windows
  std::vector<int> _rec_end;                   // per data file: the end of its records
  std::vector<FbVar*> _slots;                  // window buffers, the owner's first
  int _max_open = 1;                           // path files written at once
  int _max_blocks = 2;                         // blocks formatted and not yet written
  // Written by a window's own decoding, read under the lock once it is done:
  std::vector<VitState> _guess;  // per window: its guessed start
  // Guarded by the crew's lock:
  std::vector<Decoded> _result;        // per record
  std::vector<FileState> _files;       // per data file
  std::vector<int> _free;              // slots free
  std::vector<int> _redo;              // windows to decode again from the true state
  std::vector<VitState> _truth;        // per window to decode again: the true start
  std::vector<char> _done;             // per window: decoded (and not waiting to be again)
  std::vector<char> _redone;           // per window: decoded from the true state
  std::vector<char> _final;            // per window: its decoded range is the one-thread one
  std::vector<char> _formatted;        // per window: its block holds its rows' text
  std::vector<std::string> _block;     // per window: its rows' text until written
  std::vector<std::string> _spare;     // buffers of blocks written, kept for new ones
  std::vector<int> _frontier;          // per record: its first window not final
  std::vector<int> _next_check;        // per data file: its first record not seen final
  std::vector<int> _next_format;       // per data file: its next window to format
  std::vector<int> _next_write;        // per data file: its next window to write
  std::vector<int> _path_state;        // per data file: path file 0 not begun, 1 open, 2 written
  std::vector<int> _seg_state;         // per data file: segments 0 not begun, 1 begun, 2 written
  int _next = 0;                       // next window to decode
  int _final_count = 0;                // windows final
  int _blocks = 0;                     // blocks being formatted or waiting to be written
  int _open = 0;                       // path files open
  int _next_open = 0;                  // next data file whose path file to open
  int _path_low = 0;                   // lowest data file whose path file is not written
  int _seg_low = 0;                    // lowest data file whose segments are not begun
  int _paths_done = 0, _segs_done = 0;  // files written
  bool _failed = false;                // a worker threw: the others stop
};

}  // namespace

std::vector<Decoded> decode_in_crew(std::vector<Data>& records, Params& P, FbVar& fbvar,
                                    const DecodeOutputs* to, std::vector<DecodedFile>* files) {
  return DecodeCrew(records, P, fbvar, to).run(files);
}
