// Reading a data file into a record: a header line, then records of four
// whitespace-separated fields (label, x, rx, seqs), whatever the line layout.
//
// The file is read in blocks (through the gzip decoder when it is
// compressed) and each field is stored as it is met, so the memory taken is
// the record's own: its columns and its labels in one buffer. What cannot be
// a record ends the run with one line naming the file (and the line, for a
// field that is not a number); what is probably a mistake but can be read
// (data_checks.h: a header that looks like a record, lines that do not make
// whole records, loci out of order, labels without coordinates; and x values
// that look like log ratios) gets one warning each.
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "base/decimal_float.h"
#include "base/format.h"
#include "base/report.h"
#include "io/data_checks.h"
#include "io/input.h"
#include "model/data.h"

namespace {

constexpr std::size_t kBlock = 1 << 16;      // bytes asked of the source at a time
constexpr std::size_t kMaxField = 1u << 28;  // longest field taken (256 MiB)

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[noreturn]] void record_error(const Data& d, const std::string& what) {
  abort_run("data file '" + d._name + "', record " + std::to_string(d._lseq + 1) + ": " + what);
}

// A field that is not a number, or out of range: the line it stands on and
// what a line must hold.
[[noreturn]] void field_error(const Data& d, long long line, const std::string& what) {
  abort_run("data file '" + d._name + "', line " + std::to_string(line) + ": " + what);
}
constexpr const char* kLineHolds =
    " (expected 4 fields: label x rx seqs, separated by spaces or tabs)";

// The fields of the input in order, each with the line it stands on. A field
// is a view into the block buffer, valid until the next call.
class FieldScanner {
 public:
  FieldScanner(ByteSource& in, const std::string& name) : _in(in), _name(name), _buf(kBlock) {}

  // Skips the header: everything up to and including the first newline,
  // shown to `checks`. False when the input ends before one. A header
  // longer than `limit` bytes (a file that is no data file, or an endless
  // one such as /dev/zero) ends the run once that much has been read.
  bool skip_header(DataChecks& checks, std::size_t limit) {
    std::size_t skipped = 0;
    for (;;) {
      const void* nl = std::memchr(_buf.data() + _at, '\n', _end - _at);
      if (nl != nullptr) {
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - _buf.data());
        if (skipped + (at - _at) + 1 > limit) break;
        checks.header_bytes(_buf.data() + _at, static_cast<const char*>(nl));
        _at = at + 1;
        _line = 2;
        return true;
      }
      skipped += _end - _at;
      if (skipped >= limit) break;
      checks.header_bytes(_buf.data() + _at, _buf.data() + _end);
      _at = _end;
      std::size_t keep = _end;
      if (!refill(keep)) return false;
    }
    abort_run("data file '" + _name + "' has a header line longer than " + std::to_string(limit) +
              " bytes");
  }

  // The next field; false at the end of the input.
  bool next(std::string_view& field) {
    for (;;) {
      while (_at < _end && is_space(_buf[_at])) {
        if (_buf[_at] == '\n') ++_line;
        ++_at;
      }
      if (_at < _end) break;
      std::size_t keep = _end;
      if (!refill(keep)) return false;
    }
    std::size_t begin = _at;
    for (;;) {
      while (_at < _end && !is_space(_buf[_at])) ++_at;
      if (_at < _end || !refill(begin)) break;
    }
    field = std::string_view(_buf.data() + begin, _at - begin);
    return true;
  }

  long long line() const { return _line; }  // line of the last field (1 the header)

 private:
  // More bytes after _end, keeping [keep, _end) (moved to the front of the
  // buffer, `keep` and _at moved with them); false at the end of the input.
  bool refill(std::size_t& keep) {
    if (_eof) return false;
    const std::size_t live = _end - keep;
    if (keep > 0) {
      std::memmove(_buf.data(), _buf.data() + keep, live);
      _at -= keep;
      _end = live;
      keep = 0;
    }
    if (_end == _buf.size()) {  // one field fills the buffer
      if (_buf.size() >= kMaxField)
        abort_run("data file '" + _name + "' has a field longer than 256 MiB at line " +
                  std::to_string(_line));
      _buf.resize(_buf.size() * 2);
    }
    const std::size_t got = _in.read(_buf.data() + _end, _buf.size() - _end);
    if (got == 0) {
      _eof = true;
      return false;
    }
    _end += got;
    return true;
  }

  ByteSource& _in;
  const std::string& _name;  // the data file, for messages
  std::vector<char> _buf;    // bytes read, [_at, _end) not yet scanned
  std::size_t _at = 0;
  std::size_t _end = 0;
  long long _line = 1;  // line of the byte at _at
  bool _eof = false;    // the source has no more bytes
};

// Reads records until the input ends. Returns how many fields of an
// unfinished last record were read, 0 when the last record is whole (line
// end or not). `label_limit` bounds the bytes of all labels.
int read_records(FieldScanner& fields, DataChecks& checks, Data& d, std::uint64_t label_limit) {
  std::string range_fault;  // the first field of this record beyond single precision
  long long range_line = 0;  // its line
  float v[3] = {0.0f, 0.0f, 0.0f};
  int k = 0;  // fields of the current record read so far
  std::string_view f;
  while (fields.next(f)) {
    checks.field(fields.line());
    if (k == 0) {
      if (d._lseq == INT_MAX)
        abort_run("data file '" + d._name + "' holds more than 2147483647 records");
      if (!d._pos.push_back(f, label_limit))
        record_error(d, "the labels of the file total 4 GiB or more");
      const std::size_t r = static_cast<std::size_t>(d._lseq);
      checks.label(d._pos[r], r > 0 ? d._pos[r - 1] : std::string_view(), d._lseq, fields.line());
    } else {
      if (!read_decimal_float(f.data(), f.size(), v[k - 1]))
        field_error(d, fields.line(), "'" + excerpt(f) + "' is not a number" + kLineHolds);
      if (std::isinf(v[k - 1]) && range_fault.empty()) {
        range_fault.assign(f.data(), f.size());
        range_line = fields.line();
      }
    }
    if (++k < 4) continue;
    if (!range_fault.empty())
      field_error(d, range_line, "'" + excerpt(range_fault) + "' is out of range");
    d._x.push_back(v[0]);
    d._rx.push_back(v[1]);
    d._seqs.push_back(v[2]);
    ++d._lseq;
    k = 0;
  }
  checks.close();
  return k;
}

// The warnings of a file that was read: one line each, the results unchanged.
// A log ratio has no missing values to warn about.
void warn_about(const Data& d, const DataChecks& checks, bool log2) {
  checks.warn(d._name);
  if (log2) return;
  long long negative = 0;
  for (float x : d._x) negative += x < 0.0f ? 1 : 0;
  const long long n = d._lseq;
  if (4 * negative > n)
    warn("data file '" + d._name + "': " + std::to_string(100 * negative / n) +
         "% of the x values (" + std::to_string(negative) + " of " + std::to_string(n) +
         ") are negative and read as missing; if x is a log ratio, give -log2 T (otherwise x "
         "must be a positive signal such as a copy ratio)");
}

// A file that can be opened a second time from its start, to be read again
// in sequence when a read in pieces gives up.
bool regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Data::Data(std::string path, bool log2, Workers* crew) : _name(std::move(path)) {
  if (crew != nullptr && regular_file(_name) &&
      read_pieces(*open_data_file(_name), ReadLimits(), *crew, log2))
    return;
  std::unique_ptr<ByteSource> in = open_data_file(_name);
  read(*in, ReadLimits(), log2);
}

Data Data::from_bytes(std::string name, std::string_view bytes, const ReadLimits& limits,
                      bool log2, Workers* crew) {
  Data d;
  d._name = std::move(name);
  if (crew != nullptr &&
      d.read_pieces(*memory_data(bytes, d._name, limits.block), limits, *crew, log2))
    return d;
  std::unique_ptr<ByteSource> in = memory_data(bytes, d._name, limits.block);
  d.read(*in, limits, log2);
  return d;
}

void Data::read(ByteSource& in, const ReadLimits& limits, bool log2) {
  FieldScanner fields(in, _name);
  DataChecks checks;
  if (!fields.skip_header(checks, limits.header_bytes))
    abort_run("data file '" + _name + "' has no header line");
  const int partial = read_records(fields, checks, *this, limits.label_bytes);
  if (partial != 0)
    abort_run("data file '" + _name + "' is cut short: record " + std::to_string(_lseq + 1) +
              " has only " + std::to_string(partial) + " of its 4 fields");
  if (_lseq == 0) abort_run("data file '" + _name + "' holds no record after its header");
  finish_read(checks, log2);
}

void Data::finish_read(const DataChecks& checks, bool log2) {
  std::ostream& out = *thread_streams().out;
  out << "lseq " << _lseq << eol;
  for (int i : {0, _lseq - 1})
    out << "pos " << printable(_pos[i]) << " x " << num(_x[i]) << " rx " << num(_rx[i])
              << " seqs " << num(_seqs[i]) << eol;

  // A negative x marks a missing observation, unless x is a log ratio.
  _status.resize(_lseq);
  for (int i = 0; i < _lseq; ++i) _status[i] = !log2 && _x[i] < 0.0f ? kIgnored : kObserved;
  warn_about(*this, checks, log2);
}
