// The segment table of one decoded record: one tab-separated row per run of
// positions with the same Viterbi regime and level (ID, chrom, loc.start,
// loc.end, num.mark, seg.mean).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

class Data;
class Params;

// ---- segments.cpp ---------------------------------------------------------

// The name a data file goes by in the table: `path` without its directories,
// then without a trailing ".gz", then without its last extension. A dot that
// starts the name does not begin an extension ("dir/a.txt.gz" -> "a",
// "dir.x/a" -> "a", ".hidden" -> ".hidden").
std::string seg_id(const std::string& path);

// A position label of the form CHROM:POS or CHROM:START-END (CHROM non-empty
// without ':'; POS, START, END decimal digits that fit an int64).
struct Locus {
  std::size_t chrom_len = 0;  // CHROM is the first chrom_len bytes of the label
  int64_t start = 0;          // POS, or START
  int64_t end = 0;            // POS, or END
};
bool parse_locus(std::string_view label, Locus& locus);

// Writes the header and one row per segment of `d` (its `_VitR`, `_VitS`,
// `_status`, `_pos` and `_name`), with the level value `p._mus[_VitS]` as
// seg.mean. A segment is a maximal run of counted rows (status not 0) on one
// chromosome with one decoded regime and level; ignored rows are skipped.
// When every label is a locus the coordinates are the labels'; otherwise the
// whole file is one chromosome named seg_id(_name) with row numbers from 1.
// Returns the number of segments written; the caller checks `out`.
int write_segments(const Data& d, const Params& p, std::ostream& out);
