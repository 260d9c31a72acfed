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
// windows follow one another). A path file is held open by one worker, in
// the frame of its RunOutputs::write_whole, which goes on taking tasks until
// the file is written; the formatted blocks are written to it in order by
// whichever worker finds the next one ready and the file's turn free, so the
// writing never waits for one particular thread and goes on while later
// windows are still being decoded. Several path files are open at once; a
// file's segment table is made and written by one worker as soon as the
// file's records are final. Blocks formatted but not yet written are
// bounded, so the text of a file is never held whole. A file named twice (a
// data file given twice) is written a second time only once the first write
// has ended. Meanwhile the E-step's ledgers are given back, one at a time,
// by whichever worker is free to.
#include "fit/decode_crew.h"

#include <algorithm>

#include "model/fbvar.h"
#include "model/params.h"

DecodeCrew::DecodeCrew(std::vector<Data>& records, Params& P, FbVar& owner,
                       const DecodeOutputs* to, std::vector<Ledger> ledgers)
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
  _out.assign(F, nullptr);
  _writing.assign(F, 0);
  _seg_state.assign(F, 0);
  _max_open = decode_open_paths(threads);
  _max_blocks = decode_blocks(threads);
  _ledgers = std::move(ledgers);
}

std::vector<Decoded> DecodeCrew::run(std::vector<DecodedFile>* files) {
  _crew.workers.run([this](int) {
    std::unique_lock<std::mutex> lock(_crew.board.m);
    work(lock, -1);
  });
  if (files != nullptr)
    for (std::size_t f = 0; f < _files.size(); ++f) {
      (*files)[f].segments = std::move(_files[f].segments);
      for (std::size_t r = _to->files.first[f]; r < _to->files.first[f + 1]; ++r)
        (*files)[f].add(_result[r]);
    }
  return _result;
}

void DecodeCrew::work(std::unique_lock<std::mutex>& lock, int mine) {
  Board& board = _crew.board;
  try {
    for (;;) {
      if (_failed) return;
      if (mine >= 0) {
        const std::size_t f = static_cast<std::size_t>(mine);
        if (_next_write[f] == _wend[f] && !_writing[f]) return;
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

bool DecodeCrew::take(Task& t, bool holding) {
  if (!_giving_back && _next_ledger < _ledgers.size()) {
    t = {Kind::kGiveBack, -1, -1, static_cast<int>(_next_ledger++)};
    _giving_back = true;
    return true;
  }
  if (!_redo.empty() && !_free.empty()) {
    t = {Kind::kRedecode, _redo.back(), -1, _free.back()};
    _redo.pop_back();
    _free.pop_back();
    return true;
  }
  if (take_write(t) || take_file(t, holding)) return true;
  if (_next < static_cast<int>(_ws.size()) && !_free.empty()) {
    t = {Kind::kDecode, _next, -1, _free.back()};
    ++_next;
    _free.pop_back();
    return true;
  }
  return false;
}

void DecodeCrew::execute(std::unique_lock<std::mutex>& lock, const Task& t) {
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
    case Kind::kWrite:
      return write_blocks(lock, t.f);
    case Kind::kFormat:
      return format(lock, t);
    case Kind::kSegments:
      return segments(lock, t);
    case Kind::kPath:
      return hold_path(lock, t);
    case Kind::kGiveBack:
      lock.unlock();
      _ledgers[static_cast<std::size_t>(t.k)] = Ledger();
      lock.lock();
      _giving_back = false;
      return;
  }
}

void DecodeCrew::decode(const Task& t) {
  const std::size_t w = static_cast<std::size_t>(t.w);
  const DecodeWindow& win = _ws[w];
  Data& d = _records[static_cast<std::size_t>(win.rec)];
  FbVar& fb = *_slots[static_cast<std::size_t>(t.k)];
  if (win.head) return d.viterbi_from(_P, fb, win.first, win.last, win.from, win.to, nullptr);
  if (t.kind == Kind::kDecode) _guess[w] = guess_start(d, _P, fb, _ws[w - 1], win);
  const VitState start = t.kind == Kind::kDecode ? _guess[w] : _truth[w];
  d.viterbi_from(_P, fb, win.first, win.last, win.from, win.to, &start);
}

void DecodeCrew::advance(int r) {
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

std::vector<Decoded> decode_in_crew(std::vector<Data>& records, Params& P, FbVar& fbvar,
                                    const DecodeOutputs* to, std::vector<DecodedFile>* files,
                                    std::vector<Ledger> ledgers) {
  return DecodeCrew(records, P, fbvar, to, std::move(ledgers)).run(files);
}
