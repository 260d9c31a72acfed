// Reading a data file over several workers, with the records, lines and
// warnings of the reader in sequence (datafile.cpp).
//
// The bytes after the header come in stretches of many pieces, each piece
// whole lines (a piece ends at the first line end after its nominal size).
// Records are the next four fields whatever the layout, so where a piece's
// fields fall in their records depends on every field before it: the pieces
// of a stretch are first counted side by side (line ends, fields, and the
// bytes of the fields of each place in four, the labels' bytes among them),
// which places every piece in the file, its first line, field and label
// byte; then they are read side by side, each field written straight into
// the record's columns and labels at its place, each piece shown to checks
// of its own that are taken into the file's in file order.
//
// Whatever the reader in sequence would refuse (a field that is not a
// number or out of range, a record cut short, too many labels or records,
// no header, no record, a read that fails) is left to it: the attempt gives
// up with nothing kept or printed, and the file is read again from its start
// in sequence, so that the refusal is its, the first in the file, with its
// line. So are the files whose lines do not fit the pieces (a header or a
// line longer than a stretch), which are no files of records one per line.
#include "io/data_pieces.h"

#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/decimal_float.h"
#include "base/report.h"
#include "base/workers.h"
#include "io/data_checks.h"
#include "io/input.h"
#include "model/data.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whole lines of a stretch, counted, placed in the file, then read.
struct Piece {
  const char* begin = nullptr;
  const char* end = nullptr;
  // Counted: its line ends, its fields, and the bytes of its fields i with
  // i % 4 == j (i from 0, the piece's first field).
  long long newlines = 0;
  long long fields = 0;
  std::uint64_t bytes[4] = {0, 0, 0, 0};
  // Placed: the line of its first byte, the index of its first field in the
  // file, the offset of its first label's bytes among all labels.
  long long line = 0;
  long long field = 0;
  std::uint64_t label_at = 0;
  // Read: a field the reader in sequence refuses, and what the checks saw.
  bool refused = false;
  DataChecks checks;
};

void count(Piece& p) {
  long long newlines = 0, fields = 0;
  std::uint64_t bytes[4] = {0, 0, 0, 0};
  const char* c = p.begin;
  for (;;) {
    while (c < p.end && is_space(*c)) newlines += *c++ == '\n';
    if (c == p.end) break;
    const char* b = c;
    while (c < p.end && !is_space(*c)) ++c;
    bytes[fields & 3] += static_cast<std::uint64_t>(c - b);
    ++fields;
  }
  p.newlines = newlines;
  p.fields = fields;
  for (int j = 0; j < 4; ++j) p.bytes[j] = bytes[j];
}

void read_piece(Piece& p, Data& d) {
  long long line = p.line;
  long long g = p.field;
  std::uint64_t at = p.label_at;
  std::string_view before;  // the label before, within the piece
  float* columns[4] = {nullptr, d._x.data(), d._rx.data(), d._seqs.data()};
  const char* c = p.begin;
  for (;; ++g) {
    while (c < p.end && is_space(*c)) line += *c++ == '\n';
    if (c == p.end) break;
    const char* b = c;
    while (c < p.end && !is_space(*c)) ++c;
    const std::string_view f(b, static_cast<std::size_t>(c - b));
    p.checks.field(line);
    const std::size_t r = static_cast<std::size_t>(g / 4);
    const int k = static_cast<int>(g % 4);
    if (k == 0) {
      d._pos.set(r, at, f);
      at += f.size();
      p.checks.label(f, before, static_cast<long long>(r), line);
      before = f;
      continue;
    }
    float v = 0.0f;
    if (!read_decimal_float(f.data(), f.size(), v) || std::isinf(v)) {
      p.refused = true;
      return;
    }
    columns[k][r] = v;
  }
  p.checks.close();
}

// Bytes [at, at + n) of the plain file `fd` into buf over the crew, each
// worker reading a range of its own (and touching its pages first): how
// many bytes came from `at` on, fewer than n only where the file ends; -1
// for a read that failed or a file that changed under the reads (a range
// after one cut short that still got bytes).
long long read_at(Workers& crew, int fd, char* buf, std::size_t n, std::uint64_t at) {
  const std::size_t T = static_cast<std::size_t>(crew.size());
  std::vector<std::size_t> got(T, 0);
  std::vector<char> failed(T, 0);
  crew.run([&](int w) {
    const std::size_t t = static_cast<std::size_t>(w);
    const std::size_t b = n * t / T, e = n * (t + 1) / T;
    while (b + got[t] < e) {
      const ssize_t k = ::pread(fd, buf + b + got[t], e - b - got[t],
                                static_cast<off_t>(at + b + got[t]));
      if (k > 0) got[t] += static_cast<std::size_t>(k);
      else if (k == 0) break;
      else if (errno != EINTR) {
        failed[t] = 1;
        break;
      }
    }
  });
  std::size_t whole = 0;
  bool short_before = false;
  for (std::size_t t = 0; t < T; ++t) {
    if (failed[t] || (short_before && got[t] > 0)) return -1;
    whole += got[t];
    short_before = short_before || got[t] < n * (t + 1) / T - n * t / T;
  }
  return static_cast<long long>(whole);
}

// The whole pages of [p, p + bytes) advised over the crew, a range each:
// made present and writable (MADV_POPULATE_WRITE), so that the thread that
// zeroes them afterwards does not take their first touch too, or given back
// (MADV_DONTNEED), so that freeing them afterwards is quick: page by page
// work of the kernel, which the threads of a process can do at once (not so
// unmapping). Nothing happens where the system does not know the advice.
void advise(Workers& crew, const void* p, std::size_t bytes, int advice) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(p) + bytes) / page * page;
  if (to <= from) return;
  const std::uintptr_t pages = (to - from) / page, T = static_cast<std::uintptr_t>(crew.size());
  crew.run([&](int w) {
    const std::uintptr_t t = static_cast<std::uintptr_t>(w);
    const std::uintptr_t b = from + pages * t / T * page, e = from + pages * (t + 1) / T * page;
    if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, advice);
  });
}

// Room in the columns and labels for a plain file of `size` bytes, guessed
// from the `records` records and `label_bytes` bytes of labels of its first
// `read` bytes (and a twentieth more), its pages made present over the crew.
void make_room(Data& d, Workers& crew, std::uint64_t size, std::uint64_t read, long long records,
               std::uint64_t label_bytes) {
  if (read == 0 || records == 0) return;
  const double scale = 1.05 * static_cast<double>(size) / static_cast<double>(read);
  const std::size_t n = static_cast<std::size_t>(static_cast<double>(records) * scale) + 64;
  const std::size_t chars = static_cast<std::size_t>(static_cast<double>(label_bytes) * scale) + 64;
  if (n > static_cast<std::size_t>(INT_MAX) || chars > Labels::kMaxBytes) return;
  d._pos.reserve(n, chars);
  for (std::vector<float>* column : {&d._x, &d._rx, &d._seqs}) {
    column->reserve(n);
    advise(crew, column->data(), column->capacity() * sizeof(float), MADV_POPULATE_WRITE);
  }
  for (const std::pair<const void*, std::size_t>& s : d._pos.storage())
    advise(crew, s.first, s.second, MADV_POPULATE_WRITE);
}

// The records of `in` into `d` and what `checks` sees; false to leave the
// file to the reader in sequence.
bool read_stretches(ByteSource& in, const ReadLimits& limits, Workers& crew, Data& d,
                    DataChecks& checks) {
  const std::size_t piece = std::max<std::size_t>(limits.piece, 1);
  // A stretch is small enough for its buffer to be touched and freed quickly
  // (both page by page work of the kernel), large enough to keep every
  // worker busy.
  const std::size_t per_stretch = std::min<std::size_t>(4 * crew.size(), 64);
  const std::size_t stretch = piece * per_stretch;
  // A plain file is read over the workers at known offsets into a buffer
  // made whole at once (not zeroed: its pages are first touched by the
  // reads); any other source in turn, into a buffer that grows to `stretch`
  // as its bytes come.
  const int fd = in.plain_file();
  std::uint64_t offset = 0;  // of the plain file, the next byte to read
  std::uint64_t size_of_file = 0;
  std::size_t size = 0;
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    size_of_file = static_cast<std::uint64_t>(st.st_size);
    size = std::min<std::size_t>(stretch, static_cast<std::size_t>(st.st_size) + 1);
  }
  std::unique_ptr<char[]> buf(new char[size]);
  std::size_t filled = 0;  // bytes of buf read, a part line of the last stretch first
  bool eof = false;
  bool header = false;
  long long line = 2;           // line of the next stretch's first byte
  long long fields = 0;         // fields before it
  std::uint64_t label_bytes = 0;  // bytes of the labels before it
  const std::uint64_t label_limit = std::min<std::uint64_t>(limits.label_bytes, Labels::kMaxBytes);
  std::vector<Piece> pieces;
  while (!eof || filled > 0) {
    if (fd >= 0 && !eof) {
      // A file that fits leaves a byte of the buffer free, so a read that
      // fills the buffer has not met the end.
      const long long got = read_at(crew, fd, buf.get() + filled, size - filled, offset);
      if (got < 0) return false;
      eof = static_cast<std::size_t>(got) < size - filled;
      filled += static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    while (fd < 0 && !eof && filled < stretch) {
      if (filled == size) {
        const std::size_t grown = std::min(stretch, std::max<std::size_t>(2 * size, 1 << 16));
        std::unique_ptr<char[]> more(new char[grown]);
        std::memcpy(more.get(), buf.get(), filled);
        buf = std::move(more);
        size = grown;
      }
      const std::size_t got = in.read(buf.get() + filled, size - filled);
      eof = got == 0;
      filled += got;
    }
    std::size_t start = 0;
    if (!header) {
      const void* nl = std::memchr(buf.get(), '\n', std::min(filled, limits.header_bytes));
      if (nl == nullptr) return false;
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
      checks.header_bytes(buf.get(), buf.get() + start - 1);
      header = true;
    }
    // The stretch's lines: up to its last line end, or to the end of the file.
    std::size_t stop = filled;
    if (!eof) {
      const void* nl = ::memrchr(buf.get() + start, '\n', filled - start);
      if (nl == nullptr) return false;
      stop = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
    }
    pieces.clear();
    for (std::size_t b = start; b < stop;) {
      std::size_t e = stop;
      if (stop - b > piece) {
        const void* nl = std::memchr(buf.get() + b + piece - 1, '\n', stop - (b + piece - 1));
        if (nl != nullptr)
          e = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.get()) + 1;
      }
      pieces.emplace_back();
      pieces.back().begin = buf.get() + b;
      pieces.back().end = buf.get() + e;
      b = e;
    }
    crew.each(pieces.size(), [&](std::size_t k) { count(pieces[k]); });
    for (Piece& p : pieces) {
      p.line = line;
      p.field = fields;
      p.label_at = label_bytes;
      label_bytes += p.bytes[(4 - fields % 4) % 4];
      line += p.newlines;
      fields += p.fields;
    }
    const long long records = (fields + 3) / 4;
    if (records > INT_MAX || label_bytes > label_limit) return false;
    // Growing the columns stretch by stretch would copy them and touch every
    // new page on this thread: a plain file's are made about whole at once.
    if (fd >= 0 && d._x.empty())
      make_room(d, crew, size_of_file, offset - (filled - stop), records, label_bytes);
    d._pos.extend(static_cast<std::size_t>(records) - d._pos.size(),
                  static_cast<std::size_t>(label_bytes) - d._pos.bytes());
    for (std::vector<float>* column : {&d._x, &d._rx, &d._seqs})
      column->resize(static_cast<std::size_t>(records));
    crew.each(pieces.size(), [&](std::size_t k) { read_piece(pieces[k], d); });
    for (const Piece& p : pieces) {
      if (p.refused) return false;
      checks.follow(p.checks, d._pos);
    }
    std::memmove(buf.get(), buf.get() + stop, filled - stop);
    filled -= stop;
  }
  if (!header || fields == 0 || fields % 4 != 0) return false;
  d._lseq = static_cast<int>(fields / 4);
  advise(crew, buf.get(), size, MADV_DONTNEED);  // read: its pages go back side by side
  return true;
}

}  // namespace

bool read_in_pieces(ByteSource& in, const ReadLimits& limits, Workers& crew, Data& d,
                    DataChecks& checks) {
  bool whole = false;
  try {
    whole = read_stretches(in, limits, crew, d, checks);
  } catch (const std::exception&) {
    // A read that failed (the reader in sequence meets it again, after any
    // refusal before it), or memory that ran out (it needs less).
  }
  if (!whole) {
    d._pos = Labels();
    d._x = std::vector<float>();
    d._rx = std::vector<float>();
    d._seqs = std::vector<float>();
    d._lseq = 0;
    checks = DataChecks();
  }
  return whole;
}

bool Data::read_pieces(ByteSource& in, const ReadLimits& limits, Workers& crew, bool log2) {
  DataChecks checks;
  if (crew.size() < 2 || !read_in_pieces(in, limits, crew, *this, checks)) return false;
  finish_read(checks, log2);
  return true;
}
