// The segment table of one decoded data file: labels read as loci, the
// Viterbi path cut where it jumps, neighbours merged closest first, rows
// written with the mean of their data.
#include "io/segments.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <queue>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "model/data.h"
#include "model/params.h"

const char kSegmentHeader[] = "ID\tchrom\tloc.start\tloc.end\tnum.mark\tseg.mean\n";

namespace {

bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

// Appends `s` with its control bytes escaped, so that it stays one field.
void append_field(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::string seg_id(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (ends_with(name, ".gz")) name.resize(name.size() - 3);
  if (ends_with(name, ".txt") || ends_with(name, ".tsv")) name.resize(name.size() - 4);
  std::string id;
  append_field(id, name);
  return id;
}

void check_seg_ids(const std::vector<std::string>& paths) {
  std::map<std::string, const std::string*> seen;
  for (const std::string& p : paths) {
    const auto [at, fresh] = seen.emplace(seg_id(p), &p);
    const std::string& other = *at->second;
    if (fresh || other == p) continue;
    abort_run("data files '" + other + "' and '" + p + "' both give the ID '" + at->first +
              "' in the segment tables; rename one of them");
  }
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

// The labels' loci when every label of the file is one; otherwise one
// chromosome named `id` with row numbers from 1. Which of the two is decided
// once over all labels; a row's place is worked out when it is asked for,
// so that nothing is held per row.
class Places {
 public:
  Places(const Data* recs, std::size_t n, const std::string& id) : _id(id) {
    Locus l;
    for (std::size_t r = 0; _loci && r < n; ++r)
      for (std::size_t i = 0; _loci && i < recs[r]._pos.size(); ++i)
        _loci = parse_locus(recs[r]._pos[i], l);
  }
  Place at(const Data& d, int i) const {
    if (!_loci) {
      const int64_t row = static_cast<int64_t>(d._row0) + i + 1;
      return Place{_id, row, row};
    }
    Locus l;
    const std::string_view label = d._pos[static_cast<std::size_t>(i)];
    parse_locus(label, l);
    return Place{label.substr(0, l.chrom_len), l.start, l.end};
  }

 private:
  const std::string& _id;
  bool _loci = true;  // every label is CHROM:POS or CHROM:START-END
};

// Whether row i of `d` is counted in a segment: it carries a value.
bool counted(const Data& d, int i, bool log2) {
  return d._status[i] != kIgnored && (log2 || d._x[i] >= 0.0f);
}

// The fit's noise variance at level k: sigma_val squared, in double.
double noise_var(const Params& p, int k) {
  const double s = static_cast<double>(p._sigma_val[static_cast<std::size_t>(k)]);
  return s * s;
}

// Whether the Viterbi path jumps between rows i - 1 and i of `d`: a change
// of regime, an s move to another level, or a drift move that shifts the
// level by one noise sd or more at once, the fit's sd at the two levels (the
// root mean square of the two). The model may explain a sudden change as a
// drift of several levels; a slow trend moves by less than the noise.
bool jumps(const Data& d, const Params& p, int i) {
  if (d._VitR[i] != d._VitR[i - 1]) return true;
  const int move = d._VitM[i - 1];
  const int from = d._VitS[i - 1], to = d._VitS[i];
  if (move == 0 || from == to) return false;
  if (move == 1) return true;
  const double shift = static_cast<double>(p._mus[static_cast<std::size_t>(to)]) -
                       static_cast<double>(p._mus[static_cast<std::size_t>(from)]);
  return std::fabs(shift) >= std::sqrt(0.5 * (noise_var(p, from) + noise_var(p, to)));
}

// One segment: its chromosome, its first start and last end coordinate, its
// counted rows, the sum of their x and the sum of the fit's noise variance
// at their decoded levels; its neighbours while merging.
struct Seg {
  std::string_view chrom;
  int64_t start = 0, end = 0;
  int64_t rows = 0;
  double sum = 0.0;
  double var = 0.0;
  int prev = -1, next = -1;  // neighbours in the table (-1: none)
  unsigned version = 0;      // counts the merges into this segment
  bool alive = true;
  double mean() const { return sum / static_cast<double>(rows); }
};

std::vector<Seg> cut(const Data* recs, std::size_t n, const Params& p, const Places& places,
                     bool log2) {
  std::vector<Seg> segs;
  for (std::size_t r = 0; r < n; ++r) {
    const Data& d = recs[r];
    bool open = false;  // a segment of this record takes the next counted row
    bool cut_here = false;
    for (int i = 0; i < d._lseq; ++i) {
      if (i > 0 && jumps(d, p, i)) cut_here = true;
      if (!counted(d, i, log2)) continue;
      const Place pl = places.at(d, i);
      if (open && !cut_here && pl.chrom == segs.back().chrom) {
        Seg& s = segs.back();
        s.end = pl.end;
        ++s.rows;
        s.sum += static_cast<double>(d._x[i]);
        s.var += noise_var(p, d._VitS[i]);
        continue;
      }
      Seg s;
      s.chrom = pl.chrom;
      s.start = pl.start;
      s.end = pl.end;
      s.rows = 1;
      s.sum = static_cast<double>(d._x[i]);
      s.var = noise_var(p, d._VitS[i]);
      segs.push_back(s);
      open = true;
      cut_here = false;
    }
  }
  for (std::size_t k = 0; k < segs.size(); ++k) {
    segs[k].prev = static_cast<int>(k) - 1;
    segs[k].next = k + 1 < segs.size() ? static_cast<int>(k) + 1 : -1;
  }
  return segs;
}

// A pair of neighbours that may merge, as it stood when it was queued: the
// difference of their means in units of their noise sd.
struct Pair {
  double diff;
  int left, right;
  unsigned vleft, vright;
  // The queue's top is the closest pair, the leftmost of equals.
  bool operator<(const Pair& o) const {
    return diff != o.diff ? diff > o.diff : left > o.left;
  }
};

// Merges neighbours of one chromosome whose means differ by less than
// `merge_sd` times their noise sd: the fit's sd at the decoded levels of
// their rows, pooled over the rows of both (the root mean square), so that a
// step is judged against the noise where it lies; in ratio units that of a
// gain is larger than that of the normal copy number. The closest pair, in
// those units, goes first; a merged segment is compared again with its new
// neighbours. Pairs queued before a merge that changed one of them are
// dropped when they come up.
void merge(std::vector<Seg>& segs, double merge_sd) {
  std::priority_queue<Pair> queue;
  auto offer = [&](int a, int b) {
    if (a < 0 || b < 0 || segs[a].chrom != segs[b].chrom) return;
    const double diff = std::fabs(segs[a].mean() - segs[b].mean());
    const double sd = std::sqrt((segs[a].var + segs[b].var) /
                                static_cast<double>(segs[a].rows + segs[b].rows));
    if (diff < merge_sd * sd)
      queue.push(Pair{diff / sd, a, b, segs[a].version, segs[b].version});
  };
  for (std::size_t k = 0; k + 1 < segs.size(); ++k)
    offer(static_cast<int>(k), static_cast<int>(k) + 1);
  while (!queue.empty()) {
    const Pair q = queue.top();
    queue.pop();
    Seg& a = segs[q.left];
    Seg& b = segs[q.right];
    if (!a.alive || !b.alive || a.version != q.vleft || b.version != q.vright || a.next != q.right)
      continue;
    a.end = b.end;
    a.rows += b.rows;
    a.sum += b.sum;
    a.var += b.var;
    a.next = b.next;
    if (b.next >= 0) segs[b.next].prev = q.left;
    b.alive = false;
    ++a.version;
    offer(a.prev, q.left);
    offer(q.left, a.next);
  }
}

// seg.mean with four decimals; a mean that rounds to zero is written 0.0000
// whatever its sign.
void append_mean(std::string& out, double mean) {
  char buf[512];
  const int len = std::snprintf(buf, sizeof buf, "%.4f", mean);
  const char* text = buf;
  if (buf[0] == '-' && std::strspn(buf + 1, "0.") == static_cast<std::size_t>(len - 1)) ++text;
  out += text;
}

void append_row(std::string& out, const std::string& id, const Seg& s) {
  char digits[24];
  out += id;
  out += '\t';
  append_field(out, s.chrom);
  for (int64_t v : {s.start, s.end, s.rows}) {
    out += '\t';
    out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + 24, v).ptr - digits));
  }
  out += '\t';
  append_mean(out, s.mean());
  out += '\n';
}

}  // namespace

SegmentRows segment_rows(const Data* recs, std::size_t n, const Params& p,
                         const SegmentRules& rules) {
  SegmentRows rows;
  if (n == 0) return rows;
  const std::string id = seg_id(recs[0]._name);
  const Places places(recs, n, id);
  std::vector<Seg> segs = cut(recs, n, p, places, rules.log2);
  if (rules.merge_sd > 0.0) merge(segs, rules.merge_sd);
  for (const Seg& s : segs) {
    if (!s.alive) continue;
    append_row(rows.text, id, s);
    ++rows.count;
  }
  return rows;
}

int64_t write_segments(const Data* recs, std::size_t n, const Params& p, const SegmentRules& rules,
                       std::ostream& out) {
  const SegmentRows rows = segment_rows(recs, n, p, rules);
  out.write(kSegmentHeader, static_cast<std::streamsize>(std::strlen(kSegmentHeader)));
  out.write(rows.text.data(), static_cast<std::streamsize>(rows.text.size()));
  out.flush();
  return rows.count;
}
