// The segment table of one decoded record: labels read as loci, runs of
// constant decoded state cut at chromosome changes, rows written in blocks.
#include "io/segments.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "model/data.h"
#include "model/params.h"

std::string seg_id(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) name.resize(name.size() - 3);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

namespace {

// Decimal digits only (no sign, no blank), fitting an int64.
bool parse_coordinate(const char* begin, const char* end, int64_t& v) {
  if (begin == end) return false;
  for (const char* c = begin; c != end; ++c)
    if (*c < '0' || *c > '9') return false;
  const std::from_chars_result r = std::from_chars(begin, end, v);
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

bool parse_locus(std::string_view label, Locus& locus) {
  const std::size_t colon = label.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  const char* begin = label.data() + colon + 1;
  const char* end = label.data() + label.size();
  const char* dash = static_cast<const char*>(std::memchr(begin, '-', end - begin));
  locus.chrom_len = colon;
  if (dash == nullptr) {
    if (!parse_coordinate(begin, end, locus.start)) return false;
    locus.end = locus.start;
    return true;
  }
  return parse_coordinate(begin, dash, locus.start) && parse_coordinate(dash + 1, end, locus.end);
}

namespace {

// Where a row sits: its chromosome (a view into its label, or the ID) and its
// coordinates.
struct Place {
  std::string_view chrom;
  int64_t start = 0;
  int64_t end = 0;
};

// The labels' loci when every label is one; otherwise one chromosome named
// `id` with row numbers from 1. Which of the two is decided once over all
// labels; a row's place is worked out when it is asked for, so that nothing
// is held per row (a record of millions of rows would otherwise hold 32
// bytes more per row while its table is written).
class Places {
 public:
  Places(const Data& d, const std::string& id) : _d(d), _id(id) {
    Locus l;
    for (std::size_t i = 0; _loci && i < d._pos.size(); ++i) _loci = parse_locus(d._pos[i], l);
  }
  Place operator[](int i) const {
    if (!_loci) return Place{_id, static_cast<int64_t>(i) + 1, static_cast<int64_t>(i) + 1};
    Locus l;
    const std::string_view label = _d._pos[static_cast<std::size_t>(i)];
    parse_locus(label, l);
    return Place{label.substr(0, l.chrom_len), l.start, l.end};
  }

 private:
  const Data& _d;
  const std::string& _id;
  bool _loci = true;  // every label is CHROM:POS or CHROM:START-END
};

// One segment being grown: its key (chromosome, regime, level), its first
// start and last end coordinate, and the number of counted rows in it.
struct Open {
  std::string_view chrom;
  int regime = 0;
  int level = 0;
  int64_t start = 0;
  int64_t end = 0;
  int64_t count = 0;
};

void append_segment(std::string& buf, const std::string& id, const Open& s, const Params& p) {
  char digits[24];
  buf += id;
  buf += '\t';
  buf.append(s.chrom.data(), s.chrom.size());
  for (int64_t v : {s.start, s.end, s.count}) {
    buf += '\t';
    buf.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 24, v).ptr - digits));
  }
  buf += '\t';
  append_num(buf, p._mus[static_cast<std::size_t>(s.level)]);
  buf += '\n';
}

constexpr std::size_t kBlock = 1 << 20;  // bytes gathered before each write

void flush_block(std::string& buf, std::ostream& out) {
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.clear();
}

}  // namespace

int write_segments(const Data& d, const Params& p, std::ostream& out) {
  const std::string id = seg_id(d._name);
  const Places places(d, id);
  std::string buf = "ID\tchrom\tloc.start\tloc.end\tnum.mark\tseg.mean\n";
  buf.reserve(kBlock + 4096);
  int written = 0;
  bool open = false;
  Open s;
  for (int i = 0; i < d._lseq; ++i) {
    if (d._status[i] == kIgnored) continue;
    const Place pl = places[i];
    const bool same =
        open && pl.chrom == s.chrom && d._VitR[i] == s.regime && d._VitS[i] == s.level;
    if (same) {
      s.end = pl.end;
      ++s.count;
      continue;
    }
    if (open) {
      append_segment(buf, id, s, p);
      ++written;
      if (buf.size() >= kBlock) flush_block(buf, out);
    }
    s = Open{pl.chrom, d._VitR[i], d._VitS[i], pl.start, pl.end, 1};
    open = true;
  }
  if (open) {
    append_segment(buf, id, s, p);
    ++written;
  }
  flush_block(buf, out);
  out.flush();
  return written;
}
