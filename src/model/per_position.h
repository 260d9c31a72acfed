// The per-position results of a record (posterior summaries, move
// posteriors, the Viterbi path): in the process's memory, or in the pages of
// a temporary file that a process of driftseg-mpi opens for them.
//
// Every E-step writes every position's results, and only the last E-step's
// are written out, after the fit: held in memory they cost some 60 bytes a
// position, more than the rows themselves. In the file, a window's results
// go back to it as soon as the window is done (`release`: the pages leave the
// process, their values stay in the file, where the kernel keeps them in its
// cache while memory allows and writes them out when it does not), and the
// path file reads them back a block at a time. A process then holds of its
// records little more than the rows as read. The file is removed as soon as
// it is made, so nothing is left of it however the process ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// ---- per_position.cpp

// The temporary file the results of a process go into.
class ResultsFile {
 public:
  // A new file in the directory $TMPDIR (or /tmp), removed at once; a
  // directory that takes no file ends the run naming it.
  ResultsFile();
  ~ResultsFile();
  ResultsFile(const ResultsFile&) = delete;
  ResultsFile& operator=(const ResultsFile&) = delete;

  // A fresh zeroed region of at least `bytes` (whole pages) at offset `at`
  // of the file, and handing it back.
  void* map(std::size_t bytes, std::size_t& at);
  void unmap(void* p, std::size_t bytes, std::size_t at);

  // The file the per-position results of this process go into (null: the
  // process's memory); set by the driver of driftseg-mpi.
  static ResultsFile* current;

 private:
  int _fd = -1;
  std::size_t _end = 0;  // the file's size: the regions handed out so far
  std::mutex _m;
  std::string _dir;
};

// Whole pages of [p, p + bytes) leave the process's memory (the values stay in
// the file).
void release_pages(const void* p, std::size_t bytes);

// Arrays in memory of this many bytes or more are pages of their own, which
// the system gives zeroed at their first touch: zeroing them when they are
// made would touch every page on the one thread that makes them, where the
// passes touch them window by window over the workers.
constexpr std::size_t kZeroedPages = std::size_t(1) << 20;
void* zeroed_pages(std::size_t bytes);
void free_zeroed_pages(void* p, std::size_t bytes);

// An array of results, one (or a few) per position.
template <class T>
class PerPosition {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  PerPosition() = default;
  PerPosition(const PerPosition& o) { copy(o.begin(), o.size()); }
  PerPosition(PerPosition&& o) noexcept { take(o); }
  PerPosition& operator=(const PerPosition& o) {
    if (this != &o) {
      free();
      copy(o.begin(), o.size());
    }
    return *this;
  }
  PerPosition& operator=(PerPosition&& o) noexcept {
    if (this != &o) {
      free();
      take(o);
    }
    return *this;
  }
  PerPosition& operator=(const std::vector<T>& v) {
    free();
    copy(v.data(), v.size());
    return *this;
  }
  ~PerPosition() { free(); }

  // n values v (the file's pages, and pages of their own, are zero already,
  // and stay untouched).
  void assign(std::size_t n, T v) {
    free();
    allocate(n);
    if ((_file == nullptr && !_paged) || !(v == T()))
      for (std::size_t i = 0; i < n; ++i) _p[i] = v;
  }
  std::size_t size() const { return _n; }
  bool empty() const { return _n == 0; }
  T& operator[](std::size_t i) { return _p[i]; }
  const T& operator[](std::size_t i) const { return _p[i]; }
  T* data() { return _p; }
  const T* data() const { return _p; }
  T* begin() { return _p; }
  T* end() { return _p + _n; }
  const T* begin() const { return _p; }
  const T* end() const { return _p + _n; }
  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

  // In pages of its own: their memory goes back to the system now (the
  // values read as 0 afterwards), so that unmapping them later is quick.
  void give_back_pages() const {
    if (_paged && _n > 0) release_pages(_p, _n * sizeof(T));
  }
  // Values from .. to - 1 are written and go back to the file (in memory:
  // nothing happens).
  void release(std::size_t from, std::size_t to) const {
    if (_file != nullptr && from < to && to <= _n) release_pages(_p + from, (to - from) * sizeof(T));
  }

  friend bool operator==(const PerPosition& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const std::vector<T>& b, const PerPosition& a) { return a == b; }
  friend bool operator==(const PerPosition& a, const PerPosition& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const PerPosition& a, const std::vector<T>& b) { return !(a == b); }

 private:
  void allocate(std::size_t n) {
    _n = n;
    if (n == 0) return;
    _file = ResultsFile::current;
    if (_file != nullptr) {
      _bytes = n * sizeof(T);
      _p = static_cast<T*>(_file->map(_bytes, _at));
    } else if (n * sizeof(T) >= kZeroedPages) {
      _p = static_cast<T*>(zeroed_pages(n * sizeof(T)));
      _paged = true;
    } else {
      _p = new T[n];
    }
  }
  void copy(const T* from, std::size_t n) {
    allocate(n);
    if (n > 0) std::memcpy(_p, from, n * sizeof(T));
  }
  void take(PerPosition& o) {
    _p = o._p;
    _n = o._n;
    _bytes = o._bytes;
    _at = o._at;
    _file = o._file;
    _paged = o._paged;
    o._p = nullptr;
    o._n = 0;
    o._bytes = 0;
    o._file = nullptr;
    o._paged = false;
  }
  void free() {
    if (_p != nullptr) {
      if (_file != nullptr) _file->unmap(_p, _bytes, _at);
      else if (_paged) free_zeroed_pages(_p, _n * sizeof(T));
      else delete[] _p;
    }
    _p = nullptr;
    _n = 0;
    _bytes = 0;
    _file = nullptr;
    _paged = false;
  }

  T* _p = nullptr;
  std::size_t _n = 0;
  std::size_t _bytes = 0;         // of the file's region
  std::size_t _at = 0;            // where the region is in the file
  ResultsFile* _file = nullptr;   // the file the values are in, or null
  bool _paged = false;            // in memory, in pages of its own (zeroed_pages)
};
