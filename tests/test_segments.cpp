// Segment tables: where segments end, which rows count, coordinates from loci
// or row numbers, and the name of a data file in the table.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "io/segments.h"
#include "model/data.h"
#include "model/params.h"

namespace {

const float kNoFloors[4] = {0.0f, 0.0f, 0.0f, 0.0f};
const char* const kHeader = "ID\tchrom\tloc.start\tloc.end\tnum.mark\tseg.mean\n";

// Four levels whose written values are easy to tell apart; the last one is
// written in scientific notation by the program's number format.
Params levels() {
  testing::internal::CaptureStdout();
  Params p(4, 2, -100.0f, 100.0f, 0.0f, 1.0f, kNoFloors, -1.0f);
  testing::internal::GetCapturedStdout();
  p._mus = {0.5f, 1.25f, 3.1f, 1234567.0f};
  return p;
}

// A decoded record: labels, status and Viterbi regime and level per row.
Data decoded(const std::string& name, const std::vector<std::string>& pos,
             const std::vector<int>& status, const std::vector<int>& vitR,
             const std::vector<int>& vitS) {
  Data d(name, pos, std::vector<float>(pos.size(), 1.0f), {}, {});
  d.allocalgovar(4, 2, -100.0f, 100.0f, 200.0f, 1.9f);
  d._status = status;
  d._VitR = vitR;
  d._VitS = vitS;
  return d;
}

struct SegCase {
  const char* what;
  std::string name;
  std::vector<std::string> pos;
  std::vector<int> status;
  std::vector<int> vitR;
  std::vector<int> vitS;
  std::string rows;  // expected table after the header
  int segments;
};

TEST(Segments, Table) {
  const std::vector<SegCase> cases = {
      {"a chromosome change ends a segment even with the same level", "data/s1.txt",
       {"chr1:10", "chr1:20", "chr2:5", "chr2:15"}, {1, 1, 1, 1}, {0, 0, 0, 0}, {1, 1, 1, 1},
       "s1\tchr1\t10\t20\t2\t1.25\n"
       "s1\tchr2\t5\t15\t2\t1.25\n",
       2},
      {"a regime change ends a segment with the same level, then a level change", "s2.txt",
       {"c:1", "c:2", "c:3", "c:4", "c:5"}, {1, 2, 3, 1, 1}, {0, 0, 1, 1, 1}, {2, 2, 2, 2, 0},
       "s2\tc\t1\t2\t2\t3.1\n"
       "s2\tc\t3\t4\t2\t3.1\n"
       "s2\tc\t5\t5\t1\t0.5\n",
       3},
      {"ignored rows inside a segment neither split it nor count, whatever they decode to",
       "s3.txt", {"chr1:100", "chr1:200", "chr1:300", "chr1:400", "chr1:500", "chr1:600"},
       {1, 1, 0, 0, 1, 1}, {0, 0, 1, 0, 0, 0}, {3, 3, 1, 2, 3, 3},
       "s3\tchr1\t100\t600\t4\t1.23457e+06\n", 1},
      {"ignored rows at the ends and at a boundary belong to no segment", "s4.txt",
       {"chr1:10", "chr1:20", "chr1:30", "chr1:40", "chr1:50", "chr1:60"}, {0, 1, 1, 0, 1, 0},
       {0, 0, 0, 0, 0, 0}, {0, 1, 1, 2, 2, 3},
       "s4\tchr1\t20\t30\t2\t1.25\n"
       "s4\tchr1\t50\t50\t1\t3.1\n",
       2},
      {"a chromosome whose rows are all ignored gives no row", "s5.txt",
       {"chr1:1", "chr2:1", "chr2:2", "chr3:7"}, {1, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0},
       "s5\tchr1\t1\t1\t1\t0.5\n"
       "s5\tchr3\t7\t7\t1\t0.5\n",
       2},
      {"an ignored row of another chromosome is skipped entirely", "s6.txt",
       {"chr1:1", "chr2:1", "chr1:3"}, {1, 0, 1}, {1, 1, 1}, {2, 2, 2},
       "s6\tchr1\t1\t3\t2\t3.1\n", 1},
      {"labels not all loci: one chromosome named after the ID, row numbers from 1",
       "runs/b.txt.gz", {"chr1:100", "chr2:200", "rs1", "chr2:400", "chr2:500"},
       {1, 1, 0, 1, 1}, {0, 0, 0, 0, 0}, {1, 1, 0, 2, 2},
       "b\tb\t1\t2\t2\t1.25\n"
       "b\tb\t4\t5\t2\t3.1\n",
       2},
      {"START-END labels, mixed with POS labels", "s7",
       {"chrX:1000-1999", "chrX:2000-2999", "chrX:3000", "chrX:4000-4999", "chrY:0-10"},
       {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 1, 1, 1},
       "s7\tchrX\t1000\t2999\t2\t0.5\n"
       "s7\tchrX\t3000\t4999\t2\t1.25\n"
       "s7\tchrY\t0\t10\t1\t1.25\n",
       3},
      {"coordinates beyond 32 bits", "s8.txt", {"chr1:3000000000", "chr1:9000000000-9000000001"},
       {1, 1}, {1, 1}, {0, 0}, "s8\tchr1\t3000000000\t9000000001\t2\t0.5\n", 1},
      {"every row ignored", "s9.txt", {"chr1:1", "chr1:2"}, {0, 0}, {0, 0}, {0, 0}, "", 0},
      {"no rows", "s10.txt", {}, {}, {}, {}, "", 0},
  };
  const Params p = levels();
  for (const SegCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Data d = decoded(c.name, c.pos, c.status, c.vitR, c.vitS);
    std::ostringstream out;
    EXPECT_EQ(write_segments(d, p, out), c.segments);
    EXPECT_EQ(out.str(), kHeader + c.rows);
    EXPECT_TRUE(out.good());
  }
}

// More output than one write block: every row its own segment, levels
// alternating, row numbers as coordinates.
TEST(Segments, LongTableIsWrittenWhole) {
  const int n = 100000;
  std::vector<std::string> pos(n, "x");
  std::vector<int> status(n, 1), vitR(n, 0), vitS(n);
  std::string expected = kHeader;
  for (int i = 0; i < n; ++i) {
    vitS[i] = i % 2;
    expected += "big\tbig\t" + std::to_string(i + 1) + "\t" + std::to_string(i + 1) + "\t1\t" +
                (i % 2 ? "1.25" : "0.5") + "\n";
  }
  const Data d = decoded("big.txt", pos, status, vitR, vitS);
  std::ostringstream out;
  EXPECT_EQ(write_segments(d, levels(), out), n);
  EXPECT_EQ(out.str(), expected);
}

TEST(Segments, Loci) {
  struct Accepted {
    const char* label;
    std::size_t chrom_len;
    int64_t start, end;
  };
  const Accepted accepted[] = {
      {"chr1:0", 4, 0, 0},
      {"c:12-34", 1, 12, 34},
      {"1:5", 1, 5, 5},
      {"chr1:007", 4, 7, 7},
      {"chrUn_x.1:40-30", 9, 40, 30},  // an end below the start is still a locus
      {"c:9223372036854775807", 1, INT64_MAX, INT64_MAX},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.label);
    Locus l;
    ASSERT_TRUE(parse_locus(a.label, l));
    EXPECT_EQ(l.chrom_len, a.chrom_len);
    EXPECT_EQ(l.start, a.start);
    EXPECT_EQ(l.end, a.end);
  }
  for (const char* label : {"chr1", ":5", "chr1:", "chr1:-5", "chr1:+5", "chr1:5-", "chr1:-",
                            "chr1:5-6-7", "a:b:5", "chr1:1e3", "chr1: 5", "chr1:5 ", "chr1:0x10",
                            "chr1:9223372036854775808", "chr1:5-x", ""}) {
    Locus l;
    EXPECT_FALSE(parse_locus(label, l)) << label;
  }
}

TEST(Segments, Id) {
  const std::pair<const char*, const char*> cases[] = {
      {"dir/a.txt", "a"},     {"a.txt.gz", "a"},        {"noext", "noext"},
      {"dir.x/a", "a"},       {"/abs/d/c.tsv", "c"},    {"x.tar.gz", "x"},
      {"a.gz", "a"},          {"dir/.hidden", ".hidden"}, {"two.dots.txt", "two.dots"},
      {"in.gz/b.txt", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(seg_id(c.first), c.second) << c.first;
}

}  // namespace
