// Segment tables: where segments end (jumps, regime and chromosome changes,
// not the small drift moves of a trend), which rows count, seg.mean as the
// mean of x, the merge of close neighbours (closest pair first),
// coordinates from loci or row numbers, and the name of a data file in the
// table. Every expected row is worked out by hand from the fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "failure_util.h"
#include "io/segments.h"
#include "model/data.h"
#include "model/params.h"

namespace {

const float kNoFloors[4] = {0.0f, 0.0f, 0.0f, 0.0f};
const char* const kHeader = "ID\tchrom\tloc.start\tloc.end\tnum.mark\tseg.mean\n";

// Four levels 1 apart but the last; a noise standard deviation of 1 at every
// level, so that a drift of one level (a shift of 1) ends a segment and one
// of half a level does not (see drift levels below).
Params levels(std::vector<float> mus = {1.0f, 2.0f, 3.0f, 3.5f},
              std::vector<float> sigma = {1.0f, 1.0f, 1.0f, 1.0f}) {
  testing::internal::CaptureStdout();
  Params p(4, 2, -100.0f, 100.0f, 0.0f, 1.0f, kNoFloors, -1.0f);
  testing::internal::GetCapturedStdout();
  p._mus = std::move(mus);
  p._sigma_val = std::move(sigma);
  return p;
}

// A decoded record: labels, x, status and Viterbi regime, move and level per
// row.
struct Rows {
  std::vector<std::string> pos;
  std::vector<float> x;
  std::vector<int> status, vitR, vitM, vitS;
};

Data decoded(const std::string& name, const Rows& r, int row0 = 0) {
  Data d(name, r.pos, r.x, {}, {});
  d.allocalgovar(4, 2, -100.0f, 100.0f, 200.0f, 1.9f);
  d._status = r.status;
  d._VitR = r.vitR;
  d._VitM = r.vitM;
  d._VitS = r.vitS;
  d._row0 = row0;
  return d;
}

int64_t rows_of(const std::string& text) {
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string table(const Data& d, const Params& p, SegmentRules rules = SegmentRules(),
                  int64_t* count = nullptr) {
  std::ostringstream out;
  const int64_t n = write_segments(&d, 1, p, rules, out);
  EXPECT_TRUE(out.good());
  if (count) *count = n;
  return out.str();
}

struct SegCase {
  const char* what;
  std::string name;
  Rows rows;
  std::string expected;  // after the header
};

TEST(Segments, WhereSegmentsEnd) {
  const std::vector<SegCase> cases = {
      {"a chromosome change ends a segment even on the same level; seg.mean is the mean of x",
       "data/s1.txt",
       {{"chr1:10", "chr1:20", "chr2:5", "chr2:15"},
        {1.0f, 2.0f, 0.25f, 0.5f},
        {1, 1, 1, 1},
        {0, 0, 0, 0},
        {0, 0, 0, 0},
        {1, 1, 1, 1}},
       "s1\tchr1\t10\t20\t2\t1.5000\n"
       "s1\tchr2\t5\t15\t2\t0.3750\n"},
      {"a regime change ends a segment on the same level", "s2.txt",
       {{"c:1", "c:2", "c:3", "c:4"},
        {1.0f, 1.0f, 3.0f, 4.0f},
        {1, 1, 1, 1},
        {0, 0, 1, 1},
        {0, 0, 0, 0},
        {0, 0, 0, 0}},
       "s2\tc\t1\t2\t2\t1.0000\n"
       "s2\tc\t3\t4\t2\t3.5000\n"},
      {"an s move to another level ends a segment, one back to the same level does not",
       "s3.txt",
       {{"c:1", "c:2", "c:3", "c:4", "c:5"},
        {1.0f, 1.0f, 1.0f, 2.0f, 2.5f},
        {1, 1, 1, 1, 1},
        {0, 0, 0, 0, 0},
        {1, 0, 1, 0, 0},
        {0, 0, 0, 1, 1}},
       "s3\tc\t1\t3\t3\t1.0000\n"
       "s3\tc\t4\t5\t2\t2.2500\n"},
      {"drift moves of less than a noise sd stay in the segment, however many; one of a "
       "noise sd or more at once ends it",
       "s4.txt",
       {{"c:1", "c:2", "c:3", "c:4", "c:5", "c:6"},
        {1.0f, 2.0f, 3.0f, 3.5f, 3.0f, 2.0f},
        {1, 1, 1, 1, 1, 1},
        {0, 0, 0, 0, 0, 0},
        // u to level 1 (a shift of 1), u 2 (1), u 3 (0.5), d 2 (0.5), d 1 (1)
        {2, 2, 2, 3, 3, 0},
        {0, 1, 2, 3, 2, 1}},
       "s4\tc\t1\t1\t1\t1.0000\n"
       "s4\tc\t2\t2\t1\t2.0000\n"
       "s4\tc\t3\t5\t3\t3.1667\n"
       "s4\tc\t6\t6\t1\t2.0000\n"},
      {"ignored rows count in no segment, but a jump on them still ends one", "s5.txt",
       {{"chr1:100", "chr1:200", "chr1:300", "chr1:400", "chr1:500", "chr1:600"},
        {1.0f, 3.0f, 50.0f, 60.0f, 2.0f, 2.0f},
        {1, 1, 0, 0, 1, 1},
        {0, 0, 0, 0, 0, 0},
        {0, 0, 1, 0, 0, 0},  // the jump is from the first ignored row to the second
        {1, 1, 1, 3, 3, 3}},
       "s5\tchr1\t100\t200\t2\t2.0000\n"
       "s5\tchr1\t500\t600\t2\t2.0000\n"},
      {"a jump and a jump back between two counted rows still end the segment there", "s6.txt",
       {{"c:1", "c:2", "c:3", "c:4"},
        {1.0f, 9.0f, 9.0f, 2.0f},
        {1, 0, 0, 1},
        {0, 0, 0, 0},
        {1, 0, 1, 0},
        {0, 2, 2, 0}},
       "s6\tc\t1\t1\t1\t1.0000\n"
       "s6\tc\t4\t4\t1\t2.0000\n"},
      {"a missing x (negative) censored below counts in no segment", "s7.txt",
       {{"c:1", "c:2", "c:3"},
        {1.0f, -1.0f, 2.0f},
        {1, 2, 2},
        {0, 0, 0},
        {0, 0, 0},
        {0, 0, 0}},
       "s7\tc\t1\t3\t2\t1.5000\n"},
      {"labels not all loci: one chromosome named after the ID, row numbers from 1",
       "runs/b.txt.gz",
       {{"chr1:100", "chr2:200", "rs1", "chr2:400", "chr2:500"},
        {1.0f, 1.0f, 7.0f, 3.0f, 3.0f},
        {1, 1, 0, 1, 1},
        {0, 0, 0, 0, 0},
        {0, 1, 0, 0, 0},
        {0, 0, 2, 2, 2}},
       "b\tb\t1\t2\t2\t1.0000\n"
       "b\tb\t4\t5\t2\t3.0000\n"},
      {"START-END labels mixed with POS labels; coordinates beyond 32 bits", "s8",
       {{"chrX:1000-1999", "chrX:2000-2999", "chrX:3000", "chrY:0-9000000001"},
        {1.0f, 1.0f, 2.0f, 2.0f},
        {1, 1, 1, 1},
        {0, 0, 0, 0},
        {0, 1, 0, 0},
        {0, 0, 1, 1}},
       "s8\tchrX\t1000\t2999\t2\t1.0000\n"
       "s8\tchrX\t3000\t3000\t1\t2.0000\n"
       "s8\tchrY\t0\t9000000001\t1\t2.0000\n"},
      {"four decimals, rounded; a negative x is missing, in no segment", "s9.txt",
       {{"c:1", "c:2", "c:3", "c:4"},
        {0.12346f, -0.00002f, 0.00001f, -1.5f},
        {1, 1, 1, 1},
        {0, 0, 0, 0},
        {1, 0, 1, 0},
        {1, 0, 0, 2}},
       "s9\tc\t1\t1\t1\t0.1235\n"
       "s9\tc\t3\t3\t1\t0.0000\n"},
      {"every row ignored", "s10.txt",
       {{"chr1:1", "chr1:2"}, {1.0f, 1.0f}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, ""},
      {"no rows", "s11.txt", {{}, {}, {}, {}, {}, {}}, ""},
  };
  const Params p = levels();
  for (const SegCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Data d = decoded(c.name, c.rows);
    int64_t count = -1;
    EXPECT_EQ(table(d, p, SegmentRules(), &count), kHeader + c.expected);
    EXPECT_EQ(count, rows_of(c.expected));
  }
}

TEST(Segments, LogRatiosCountNegativeValues) {
  // The rows of the four-decimal case again, read as log ratios: every row
  // counts. Means: 0.12346 alone; (-0.00002 + 0.00001) / 2 = -0.000005,
  // written 0.0000; -1.5.
  const Rows rows{{"c:1", "c:2", "c:3", "c:4"},
                  {0.12346f, -0.00002f, 0.00001f, -1.5f},
                  {1, 1, 1, 1},
                  {0, 0, 0, 0},
                  {1, 0, 1, 0},
                  {1, 0, 0, 2}};
  SegmentRules log2;
  log2.log2 = true;
  EXPECT_EQ(table(decoded("l.txt", rows), levels(), log2),
            std::string(kHeader) +
                "l\tc\t1\t1\t1\t0.1235\n"
                "l\tc\t2\t3\t2\t0.0000\n"
                "l\tc\t4\t4\t1\t-1.5000\n");
}

// A slow trend, decoded as a staircase of one-level drift moves on a fine
// grid (steps of a tenth of the noise), is one segment.
TEST(Segments, DriftStaircaseIsOneSegment) {
  Rows r;
  std::vector<float> mus;
  for (int k = 0; k < 4; ++k) mus.push_back(1.0f + 0.1f * static_cast<float>(k));
  for (int i = 0; i < 40; ++i) {
    r.pos.push_back("chr3:" + std::to_string(1000 * (i + 1)));
    r.x.push_back(1.0f);
    r.status.push_back(1);
    r.vitR.push_back(0);
    r.vitS.push_back(i / 10);                         // levels 0, 1, 2, 3, ten rows each
    r.vitM.push_back(i % 10 == 9 && i < 39 ? 2 : 0);  // u at the last row of each step
  }
  const Params p = levels(mus);
  EXPECT_EQ(table(decoded("trend.txt", r), p),
            std::string(kHeader) + "trend\tchr3\t1000\t40000\t40\t1.0000\n");
  // On the coarse grid the first two moves shift the level by a noise sd
  // each, the third by half of one: three segments.
  EXPECT_EQ(rows_of(table(decoded("trend.txt", r), levels())), 1 + 3);
}

// Segments cut by s jumps on one chromosome; then one on another.
Rows jumps_between(const std::vector<float>& x, const std::vector<std::string>& chroms) {
  Rows r;
  for (std::size_t i = 0; i < x.size(); ++i) {
    r.pos.push_back(chroms[i] + ":" + std::to_string(i + 1));
    r.x.push_back(x[i]);
    r.status.push_back(1);
    r.vitR.push_back(0);
    r.vitM.push_back(1);                            // an s move after every row
    r.vitS.push_back(static_cast<int>(i % 2));      // to the other level
  }
  return r;
}

TEST(Segments, MergeTakesTheClosestPairFirst) {
  // Means 1, 1.25, 1.3 and a noise sd of 1. At 0.26 sd: 1.25 and 1.3 (0.05
  // apart) merge first into 1.275, which is 0.275 from 1: no further merge.
  // Merging from the left instead would take 1 and 1.25 (0.25 apart) first
  // and end with one segment.
  const Rows r = jumps_between({1.0f, 1.25f, 1.3f}, {"c", "c", "c"});
  SegmentRules rules;
  rules.merge_sd = 0.26;
  EXPECT_EQ(table(decoded("m.txt", r), levels(), rules),
            std::string(kHeader) +
                "m\tc\t1\t1\t1\t1.0000\n"
                "m\tc\t2\t3\t2\t1.2750\n");
  // At 0.3 sd, 1.275 merges with 1 too: (1 + 1.25 + 1.3) / 3.
  rules.merge_sd = 0.3;
  EXPECT_EQ(table(decoded("m.txt", r), levels(), rules),
            std::string(kHeader) + "m\tc\t1\t3\t3\t1.1833\n");
  // -segmerge 0 merges nothing; neither chromosomes nor equal means merge
  // across a chromosome change.
  rules.merge_sd = 0.0;
  EXPECT_EQ(rows_of(table(decoded("m.txt", r), levels(), rules)), 1 + 3);
  const Rows two = jumps_between({1.0f, 1.0f, 1.0f}, {"c", "d", "d"});
  rules.merge_sd = 5.0;
  EXPECT_EQ(table(decoded("m.txt", two), levels(), rules),
            std::string(kHeader) +
                "m\tc\t1\t1\t1\t1.0000\n"
                "m\td\t2\t3\t2\t1.0000\n");
}

// Rows with their own Viterbi levels, an s move after every row but the
// last: each row its own segment before any merge.
Rows one_row_segments(const std::vector<float>& x, const std::vector<int>& levels) {
  Rows r;
  for (std::size_t i = 0; i < x.size(); ++i) {
    r.pos.push_back("c:" + std::to_string(i + 1));
    r.x.push_back(x[i]);
    r.status.push_back(1);
    r.vitR.push_back(0);
    r.vitM.push_back(i + 1 < x.size() ? 1 : 0);
    r.vitS.push_back(levels[i]);
  }
  return r;
}

TEST(Segments, MergeJudgesAStepByTheNoiseOfItsTwoSegments) {
  SegmentRules rules;
  rules.merge_sd = 1.0;
  {
    // Levels of sd 0.1, 0.1, 1 and 1; two rows each, means 1, 1.15, 5 and
    // 5.5. 1 and 1.15 are 1.5 of their noise sd (0.1) apart: they stay
    // apart, though the root mean square over the file, sqrt((4 * 0.01 +
    // 4 * 1) / 8) = 0.71, would merge them. 5 and 5.5 are half of theirs
    // (1) apart and merge into 5.25; 1.15 and 5.25 are 4.1 apart against
    // sqrt((2 * 0.01 + 4 * 1) / 6) = 0.82.
    const Params p = levels({1.0f, 1.15f, 5.0f, 5.5f}, {0.1f, 0.1f, 1.0f, 1.0f});
    Rows r = one_row_segments({1.0f, 1.0f, 1.15f, 1.15f, 5.0f, 5.0f, 5.5f, 5.5f},
                              {0, 0, 1, 1, 2, 2, 3, 3});
    r.vitM = {0, 1, 0, 1, 0, 1, 0, 0};
    EXPECT_EQ(table(decoded("p.txt", r), p, rules),
              std::string(kHeader) +
                  "p\tc\t1\t2\t2\t1.0000\n"
                  "p\tc\t3\t4\t2\t1.1500\n"
                  "p\tc\t5\t8\t4\t5.2500\n");
  }
  {
    // Rows at levels of sd 0.3 and 0.4 by turns: the noise sd of a pair of
    // rows is sqrt((0.09 + 0.16) / 2) = 0.35355, and of three and four rows
    // 0.3367 and 0.35355 again. Means 0.35 apart merge one after the other
    // into one segment; 0.36 apart none do.
    const Params p = levels({1.0f, 2.0f, 3.0f, 4.0f}, {0.3f, 0.4f, 1.0f, 1.0f});
    EXPECT_EQ(table(decoded("n.txt", one_row_segments({1.0f, 1.35f, 1.0f, 1.35f}, {0, 1, 0, 1})),
                    p, rules),
              std::string(kHeader) + "n\tc\t1\t4\t4\t1.1750\n");
    EXPECT_EQ(rows_of(table(decoded("n.txt", one_row_segments({1.0f, 1.36f, 1.0f, 1.36f},
                                                               {0, 1, 0, 1})),
                            p, rules)),
              1 + 4);
  }
  {
    // Closest in units of the noise: means 1, 1.3 and 1.6 at levels of sd
    // 0.1, 0.4 and 0.4. 1.3 and 1.6 are 0.75 of their sd (0.4) apart, 1 and
    // 1.3 (a hair closer in x) 1.03 of theirs (sqrt((0.01 + 0.16) / 2) =
    // 0.29); at 1.1 sd the first pair merges first, into 1.45, which is
    // then 0.45 / sqrt(0.33 / 3) = 1.36 sd from 1. Taking the pair closer in
    // x first would give 1.15 and 1.6.
    const Params p = levels({1.0f, 1.3f, 1.6f, 4.0f}, {0.1f, 0.4f, 0.4f, 1.0f});
    rules.merge_sd = 1.1;
    EXPECT_EQ(table(decoded("c.txt", one_row_segments({1.0f, 1.3f, 1.6f}, {0, 1, 2})), p, rules),
              std::string(kHeader) +
                  "c\tc\t1\t1\t1\t1.0000\n"
                  "c\tc\t2\t3\t2\t1.4500\n");
  }
}

// A drift move ends a segment when it shifts the level by the noise sd at
// the two levels it joins or more: the root mean square of their sds, not
// any other level's.
TEST(Segments, DriftIsJudgedByTheNoiseAtItsLevels) {
  // Levels 1, 1.35, 1.71 of sd 0.3, 0.4, 0.3, and one of sd 10 where the
  // rows of chromosome d sit (over the file, the root mean square would be
  // 5.4). Both moves join levels of sd 0.3 and 0.4 (0.35355): the first, of
  // 0.35, stays in its segment; the second, of 0.36, ends it.
  const Params p = levels({1.0f, 1.35f, 1.71f, 9.0f}, {0.3f, 0.4f, 0.3f, 10.0f});
  const Rows r{{"c:1", "c:2", "c:3", "c:4", "c:5", "d:1", "d:2"},
               {1.0f, 1.0f, 1.35f, 1.71f, 1.71f, 9.0f, 9.0f},
               {1, 1, 1, 1, 1, 1, 1},
               {0, 0, 0, 0, 0, 0, 0},
               {0, 2, 2, 0, 1, 0, 0},
               {0, 0, 1, 2, 2, 3, 3}};
  EXPECT_EQ(table(decoded("d.txt", r), p),
            std::string(kHeader) +
                "d\tc\t1\t3\t3\t1.1167\n"
                "d\tc\t4\t5\t2\t1.7100\n"
                "d\td\t1\t2\t2\t9.0000\n");
}

// The records of a file cut by chromosome make one table, with the file's
// row numbers when the labels are not loci.
TEST(Segments, RecordsOfOneFileMakeOneTable) {
  const Rows a{{"c:1", "c:2"}, {1.0f, 1.0f}, {1, 1}, {0, 0}, {0, 0}, {0, 0}};
  const Rows b{{"d:5", "d:6"}, {2.0f, 4.0f}, {1, 1}, {0, 0}, {0, 0}, {1, 1}};
  const std::vector<Data> recs = {decoded("dir/f.tsv", a, 0), decoded("dir/f.tsv", b, 2)};
  std::ostringstream out;
  EXPECT_EQ(write_segments(recs.data(), 2, levels(), SegmentRules(), out), 2);
  EXPECT_EQ(out.str(), std::string(kHeader) +
                           "f\tc\t1\t2\t2\t1.0000\n"
                           "f\td\t5\t6\t2\t3.0000\n");
  const SegmentRows rows = segment_rows(recs.data(), 2, levels(), SegmentRules());
  EXPECT_EQ(kHeader + rows.text, out.str());
  EXPECT_EQ(rows.count, 2);

  // A label that is not a locus: row numbers of the file, the second record
  // starting at row 3.
  const Rows c{{"x", "y"}, {5.0f, 5.0f}, {1, 1}, {0, 0}, {0, 0}, {2, 2}};
  const std::vector<Data> mixed = {decoded("g.txt", a, 0), decoded("g.txt", c, 2)};
  EXPECT_EQ(segment_rows(mixed.data(), 2, levels(), SegmentRules()).text,
            "g\tg\t1\t2\t2\t1.0000\n"
            "g\tg\t3\t4\t2\t5.0000\n");
}

// More output than one write block: every row its own segment.
TEST(Segments, LongTableIsWrittenWhole) {
  const int n = 100000;
  Rows r;
  std::string expected = kHeader;
  for (int i = 0; i < n; ++i) {
    r.pos.push_back("x");
    r.x.push_back(i % 2 ? 2.0f : 1.0f);
    r.status.push_back(1);
    r.vitR.push_back(0);
    r.vitM.push_back(1);
    r.vitS.push_back(i % 2);
    expected += "big\tbig\t" + std::to_string(i + 1) + "\t" + std::to_string(i + 1) + "\t1\t" +
                (i % 2 ? "2.0000" : "1.0000") + "\n";
  }
  EXPECT_EQ(table(decoded("big.txt", r), levels()), expected);
}

}  // namespace

namespace {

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
      {"dir/a.txt", "a"},       {"a.txt.gz", "a"},          {"noext", "noext"},
      {"dir.x/a", "a"},         {"/abs/d/c.tsv", "c"},      {"x.tar.gz", "x.tar"},
      {"a.gz", "a"},            {"dir/.hidden", ".hidden"}, {"two.dots.txt", "two.dots"},
      {"in.gz/b.txt", "b"},     {"b.csv", "b.csv"},         {".txt", ".txt"},
      {"s.tsv.gz", "s"},        {"s.gz.txt", "s.gz"},
      // Tabs, line ends and other control bytes are escaped; other bytes stay.
      {"d/a\tb\nc\r.txt", "a\\tb\\nc\\r"}, {"e\x1b[1m.txt", "e\\x1b[1m"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9"}, {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(seg_id(c.first), c.second) << c.first;
}

// A tab in the file name cannot break a row into more fields.
TEST(Segments, RowOfAnEscapedIdHasSixFields) {
  const Rows r{{"c:1"}, {1.0f}, {1}, {0}, {0}, {0}};
  const std::string t = table(decoded("a\tb.txt", r), levels());
  EXPECT_EQ(t, std::string(kHeader) + "a\\tb\tc\t1\t1\t1\t1.0000\n");
}

TEST(Segments, FilesGivingOneIdAreRefused) {
  EXPECT_EQ(failure::of([] { check_seg_ids({"a/s.txt", "b/s.txt"}); }).line(),
            "Aborted: data files 'a/s.txt' and 'b/s.txt' both give the ID 's' in the segment "
            "tables; rename one of them");
  EXPECT_EQ(failure::of([] { check_seg_ids({"x.txt", "s.txt", "s.txt.gz"}); }).line(),
            "Aborted: data files 's.txt' and 's.txt.gz' both give the ID 's' in the segment "
            "tables; rename one of them");
  // A name with a tab and one with the two characters \t give one ID too.
  EXPECT_EQ(failure::of([] { check_seg_ids({"a\tb", "a\\tb"}); }).line(),
            "Aborted: data files 'a\tb' and 'a\\tb' both give the ID 'a\\tb' in the segment "
            "tables; rename one of them");
  check_seg_ids({"a.txt", "b.txt", "a.csv", "a.txt"});
}

}  // namespace
