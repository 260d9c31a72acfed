// The files of the decoding schedule over several workers: the blocks of
// path rows formatted as windows become final, written in order by whichever
// worker takes a file's turn, the path files held open by one worker each,
// the segment tables made as soon as a file's records are final, and the
// choice among these tasks. See decode_crew.cpp for the whole schedule.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fit/decode_crew.h"
#include "io/outputs.h"
#include "io/segments.h"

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

bool DecodeCrew::take_write(Task& t) {
  for (int f = _path_low; f < _next_open; ++f) {
    const std::size_t i = static_cast<std::size_t>(f);
    if (_out[i] != nullptr && !_writing[i] && _next_write[i] < _wend[i] &&
        _formatted[static_cast<std::size_t>(_next_write[i])]) {
      _writing[i] = 1;
      t = {Kind::kWrite, -1, f, -1};
      return true;
    }
  }
  return false;
}

bool DecodeCrew::take_file(Task& t, bool holding) {
  const int F = static_cast<int>(_files.size());
  if (F == 0) return false;
  // Files beyond the one of the next window to decode have nothing
  // decoded yet (unless they have no rows, which they then reach).
  const int reach = _next < static_cast<int>(_ws.size())
                        ? file_of(_ws[static_cast<std::size_t>(_next)].rec)
                        : F - 1;
  while (_seg_low < F && _seg_state[static_cast<std::size_t>(_seg_low)] != 0) ++_seg_low;
  for (int f = _seg_low; f <= reach; ++f)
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
  if (!holding && _open < _max_open && _next_open < F &&
      written(_path_state, _same_path, _next_open)) {
    const int f = _next_open++;
    _path_state[static_cast<std::size_t>(f)] = 1;
    ++_open;
    t = {Kind::kPath, -1, f, -1};
    return true;
  }
  return false;
}

bool DecodeCrew::file_final(int f) {
  const std::size_t i = static_cast<std::size_t>(f);
  while (_next_check[i] < _rec_end[i] && record_final(_next_check[i])) ++_next_check[i];
  return _next_check[i] == _rec_end[i];
}

int DecodeCrew::file_of(int r) const {
  const std::vector<std::size_t>& first = _to->files.first;
  return static_cast<int>(std::upper_bound(first.begin(), first.end(),
                                           static_cast<std::size_t>(r)) -
                          first.begin()) -
         1;
}

bool DecodeCrew::written(const std::vector<int>& state, const std::vector<int>& same, int f) {
  const int q = same[static_cast<std::size_t>(f)];
  return q < 0 || state[static_cast<std::size_t>(q)] == 2;
}

void DecodeCrew::format(std::unique_lock<std::mutex>& lock, const Task& t) {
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
}

void DecodeCrew::segments(std::unique_lock<std::mutex>& lock, const Task& t) {
  lock.unlock();
  const std::size_t f = static_cast<std::size_t>(t.f);
  const std::size_t r0 = _to->files.first[f];
  SegmentRows rows = segment_rows(_records.data() + r0, _to->files.count(f), _P, _to->rules);
  _to->outputs.write_whole(_to->segs[f], [&](std::ostream& out) {
    out << kSegmentHeader;
    out.write(rows.text.data(), static_cast<std::streamsize>(rows.text.size()));
  });
  lock.lock();
  _files[f].segments = std::move(rows);
  _seg_state[f] = 2;
  ++_segs_done;
}

void DecodeCrew::hold_path(std::unique_lock<std::mutex>& lock, const Task& t) {
  lock.unlock();
  const std::size_t f = static_cast<std::size_t>(t.f);
  _to->outputs.write_whole(_to->paths[f], [&](std::ostream& out) {
    FdBuf::go_direct(out);  // a large file written once: straight to the disk
    out.write(_text.header().data(), static_cast<std::streamsize>(_text.header().size()));
    std::unique_lock<std::mutex> mine(_crew.board.m);
    _out[f] = &out;
    // The stream goes with this frame: whoever writes to it is let
    // finish first, also when the run is failing.
    auto close = [&] {
      if (!mine.owns_lock()) mine.lock();
      while (_writing[f]) _crew.board.cv.wait(mine);
      _out[f] = nullptr;
    };
    try {
      work(mine, t.f);
    } catch (...) {
      close();
      throw;
    }
    close();
  });
  lock.lock();
  _path_state[f] = 2;
  --_open;
  ++_paths_done;
  while (_path_low < _next_open && _path_state[static_cast<std::size_t>(_path_low)] == 2)
    ++_path_low;
}

void DecodeCrew::write_blocks(std::unique_lock<std::mutex>& lock, int f) {
  const std::size_t i = static_cast<std::size_t>(f);
  std::ostream& out = *_out[i];
  try {
    while (!_failed && _next_write[i] < _wend[i] &&
           _formatted[static_cast<std::size_t>(_next_write[i])]) {
      std::string text = std::move(_block[static_cast<std::size_t>(_next_write[i])]);
      lock.unlock();
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      lock.lock();
      _spare.push_back(std::move(text));
      --_blocks;
      ++_next_write[i];
      _crew.board.cv.notify_all();
    }
  } catch (...) {
    // The worker holding the file open waits for this turn to end.
    if (!lock.owns_lock()) lock.lock();
    _writing[i] = 0;
    throw;
  }
  _writing[i] = 0;
}
