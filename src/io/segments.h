// The segment table of one decoded data file: one tab-separated row per
// segment (ID, chrom, loc.start, loc.end, num.mark, seg.mean), in the form
// copy-number tools and genome browsers read.
//
// A segment is what an analyst calls one copy-number state: it ends where the
// Viterbi path jumps (an s move to another level, a change of regime, or a
// drift move that shifts the level by one noise standard deviation or more
// at once) or where the chromosome changes. The small drift moves of a slow
// trend stay inside their segment. Neighbours of one chromosome whose means
// differ by less than `merge_sd` times their noise standard deviation are
// then merged, the closest pair first. The noise is the fit's where it is
// judged: sigma_val at the two levels a drift move joins, or at the decoded
// levels of the rows of two neighbours. seg.mean is the mean of x over the
// segment's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

class Data;
class Params;

// ---- segments.cpp ---------------------------------------------------------

// The header line of every segment table.
extern const char kSegmentHeader[];

// The name a data file goes by in the table: `path` without its directories,
// then without a trailing ".gz", then without a trailing ".txt" or ".tsv". A
// dot that starts the name does not begin an extension ("dir/a.txt.gz" ->
// "a", "b.csv" -> "b.csv", ".txt" -> ".txt"). A tab, line end or other
// control byte in it is escaped (\t, \n, \r, \xHH), so that a row stays one
// row of six fields.
std::string seg_id(const std::string& path);

// Two data files whose names give one ID cannot share a table: ends the run
// naming both. One path given twice is one file, listed once.
void check_seg_ids(const std::vector<std::string>& paths);

// A position label of the form CHROM:POS or CHROM:START-END (CHROM non-empty
// without ':'; POS, START, END decimal digits that fit an int64).
struct Locus {
  std::size_t chrom_len = 0;  // CHROM is the first chrom_len bytes of the label
  int64_t start = 0;          // POS, or START
  int64_t end = 0;            // POS, or END
};
bool parse_locus(std::string_view label, Locus& locus);

// How the rows of a file become segments.
struct SegmentRules {
  bool log2 = false;      // x is a log ratio: a negative x is a value, not a missing one
  double merge_sd = 0.0;  // merge neighbours closer than this many of their noise sds; 0 none
};

// The segments of one decoded data file: its records `recs[0 .. n - 1]` in
// file order (one, or one per chromosome), with their Viterbi path (`_VitR`,
// `_VitM`, `_VitS`), `_status`, `_x`, `_pos` and `_name`. A segment counts
// the rows that carry a value (status not 0 and, without log2, x not
// negative); the other rows neither start nor end one. A noise standard
// deviation is the root mean square of `p._sigma_val` at the decoded levels
// of the rows concerned. When every label is a locus the
// coordinates are the labels'; otherwise the whole file is one chromosome
// named seg_id(_name) with row numbers from 1.
struct SegmentRows {
  std::string text;   // the rows, each ended by a newline; no header
  int64_t count = 0;  // how many
};
SegmentRows segment_rows(const Data* recs, std::size_t n, const Params& p,
                         const SegmentRules& rules);

// The header and segment_rows, written to `out` in blocks; returns the
// number of segments. The caller checks `out`.
int64_t write_segments(const Data* recs, std::size_t n, const Params& p, const SegmentRules& rules,
                       std::ostream& out);
