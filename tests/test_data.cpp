// Data files: reading, summary lines, scans, status refinement, path output.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli_util.h"
#include "data.h"
#include "failure_util.h"
#include "params.h"

namespace {

struct Read {
  Data data;
  std::string out;
};

Read read_text(const cli::Scratch& dir, const std::string& text) {
  const std::string path = dir.path("d.txt");
  cli::write_file(path, text);
  testing::internal::CaptureStdout();
  Data d(path);
  return Read{std::move(d), testing::internal::GetCapturedStdout()};
}

TEST(DataFile, RecordsSummaryAndStatus) {
  cli::Scratch dir;
  Read r = read_text(dir, "p1 9 9 9\nchr1:10 5 -4.5 0.5\nchr1:20\t-1  2 1e-1\n\nchr1:30 0 3 2.5e0\n");
  const Data& d = r.data;
  ASSERT_EQ(d._lseq, 3);
  EXPECT_EQ(d._pos, (std::vector<std::string>{"chr1:10", "chr1:20", "chr1:30"}));
  EXPECT_EQ(d._x, (std::vector<float>{5.0f, -1.0f, 0.0f}));
  EXPECT_EQ(d._rx, (std::vector<float>{-4.5f, 2.0f, 3.0f}));
  EXPECT_EQ(d._seqs, (std::vector<float>{0.5f, 0.1f, 2.5f}));
  EXPECT_EQ(d._status, (std::vector<int>{1, 0, 1}));  // x = 0 observed, x < 0 ignored
  EXPECT_EQ(r.out,
            "lseq 3\n"
            "pos chr1:10 x 5 rx -4.5 seqs 0.5\n"
            "pos chr1:30 x 0 rx 3 seqs 2.5\n");
  EXPECT_EQ(d.range(), (std::vector<float>{-1.0f, 5.0f}));
  EXPECT_EQ(d.absrxmax(), 4.5f);
  EXPECT_EQ(d.nxinfmu(5.0f), 1);  // the ignored row does not count, x = 5 is not below 5
  EXPECT_EQ(d._name, dir.path("d.txt"));
}

TEST(DataFile, LayoutDoesNotMatterButTheFinalLineEndDoes) {
  cli::Scratch dir;
  const std::string usual = "h\na 1 2 3\nb 4 5 6\nc 7 8 9\n";
  const std::string packed = "h\na 1 2 3 b 4\n5 6\nc\n7\n8\n9\n";
  Read u = read_text(dir, usual);
  Read p = read_text(dir, packed);
  EXPECT_EQ(u.data._lseq, 3);
  EXPECT_EQ(p.data._pos, u.data._pos);
  EXPECT_EQ(p.data._x, u.data._x);
  EXPECT_EQ(p.data._seqs, u.data._seqs);
  Read cut = read_text(dir, "h\na 1 2 3\nb 4 5 6\nc 7 8 9");
  EXPECT_EQ(cut.data._lseq, 2);
  Read partial = read_text(dir, "h\na 1 2 3\nb 4 5\n");
  EXPECT_EQ(partial.data._lseq, 1);
  EXPECT_EQ(partial.out, "lseq 1\npos a x 1 rx 2 seqs 3\npos a x 1 rx 2 seqs 3\n");
}

TEST(DataFile, UnreadableFilesEndTheRun) {
  cli::Scratch dir;
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"no newline at all", "has no header line"},
      {"header only\n", "holds no record after its header"},
      {"header\na 1 2 3", "holds no record after its header"},
      {"h\na 1 2 3\nb NA 2 3\n", "record 2: 'NA' is not a number"},
      {"h\na 1.5abc 2 3\n", "record 1: '1.5abc' is not a number"},
      {"h\na 1 0x10 3\n", "record 1: '0x10' is not a number"},
      {"h\na 1 2 nan\n", "record 1: 'nan' is not a number"},
      {"h\na 1e39 2 3\n", "record 1: '1e39' is out of range"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path("bad.txt");
    cli::write_file(path, c.text);
    EXPECT_TRUE(failure::is_error(failure::of([&] { Data{path}; }), "^Aborted: .*" + c.message))
        << c.text;
  }
  EXPECT_TRUE(failure::is_error(
      failure::of([&] { Data{dir.path("missing.txt")}; }),
      "^Aborted: cannot open data file '.*missing.txt': No such file or directory$"));
}

TEST(DataFile, AcceptedNumberForms) {
  cli::Scratch dir;
  Read r = read_text(dir, "h\na +1.5 -.5 2.\nb 1E2 -0 3e-2\n");
  EXPECT_EQ(r.data._x, (std::vector<float>{1.5f, 100.0f}));
  EXPECT_EQ(r.data._rx, (std::vector<float>{-0.5f, -0.0f}));
  EXPECT_EQ(r.data._seqs, (std::vector<float>{2.0f, 0.03f}));
}

TEST(DataStatus, RefinementRulesInOrder) {
  struct Row {
    float x, rx, seqs;
    int status;
  };
  // xmin 1, xmax 9, absrxtrunc 2, seqsmax 1.9
  const Row rows[] = {
      {1.0f, 0.0f, 0.0f, 1},    // x equal to xmin stays observed
      {0.999f, 0.0f, 0.0f, 2},  // just below
      {9.0f, 0.0f, 0.0f, 1},    // x equal to xmax stays observed
      {9.5f, 0.0f, 0.0f, 3},
      {-1.0f, 0.0f, 0.0f, 2},   // a negative x below xmin is censored below
      {9.5f, 0.0f, 2.0f, 0},    // a poor quality value wins over censoring
      {5.0f, 2.0f, 1.9f, 1},    // limits themselves are accepted
      {5.0f, -2.5f, 0.0f, 0},
      {5.0f, 2.5f, 0.0f, 0},
  };
  std::vector<float> x, rx, seqs;
  for (const Row& r : rows) {
    x.push_back(r.x);
    rx.push_back(r.rx);
    seqs.push_back(r.seqs);
  }
  Data d("mem", {}, x, rx, seqs);
  d.allocalgovar(5, 2, 1.0f, 9.0f, 2.0f, 1.9f);
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(d._status[i], rows[i].status) << i;
  EXPECT_EQ(d._nS, 5);
  EXPECT_EQ(d._nR, 2);
  EXPECT_EQ(d._PR.size(), std::size(rows) * 2);
  EXPECT_FLOAT_EQ(d._cilevel, 0.95f);

  Data low("mem", {}, {-1.0f}, {0.0f}, {0.0f});
  low.allocalgovar(5, 1, -1.0f, 9.0f, 2.0f, 1.9f);
  EXPECT_EQ(low._status[0], 0);  // -1 is not below xmin = -1

  Data empty("mem", {}, {}, {}, {});
  empty.allocalgovar(5, 1, 0.0f, 1.0f, 2.0f, 1.9f);
  EXPECT_TRUE(empty._ES.empty());
}

Params grid_params(int nS, int nR) {
  const float amin[4] = {0, 0, 0, 0};
  testing::internal::CaptureStdout();
  Params p(nS, nR, 1.0f, 3.0f, 0.0f, 4.0f, amin, -1.0f);
  testing::internal::GetCapturedStdout();
  for (int s = 0; s < nS; ++s) p._rho_val[s] = 0.5f * s;
  return p;
}

TEST(PathFile, HeaderAndColumns) {
  Params p = grid_params(5, 2);  // levels 0 1 2 3 4
  Data d("mem", {"a", "b"}, {2.5f, -1.0f}, {1.0f, 0.25f}, {0.5f, 2.0f});
  d.allocalgovar(5, 2, 1.0f, 3.0f, 200.0f, 1.9f);
  d._Poutl = {0.05f, 1e-5f};
  d._ES = {2.25f, 1234567.0f};
  d._MLS = {2, 4};
  d._CIminS = {1, 0};
  d._CImaxS = {3, 4};
  d.PR(0, 0) = 0.75f;
  d.PR(0, 1) = 0.25f;
  d.PR(1, 0) = 1.0f;
  d.PR(1, 1) = 0.0f;
  d._PM1up = {0.12345f, 0.99999f};
  d._PM1down = {0.23456f, 0.0f};
  d._PM2 = {0.123456f, -0.00005f};
  d._PM3 = {0.0f, 0.5f};
  d._VitR = {1, 0};
  d._VitM = {2, 0};
  d._VitS = {3, 0};
  std::ostringstream out;
  d.printPath(p, out);
  EXPECT_EQ(out.str(),
            "Xstatus\tt\tSeqS\tX\tXrX\tXrrX\tPoutl\tES\tMLS\tCIminS\tCImaxS\tPR0\tPR1\tPM1\tPM2\t"
            "PM3\tVitR\tVitM\tVitS\tPM1up\tPM1down\n"
            // x - rx = 1.5; x - rho[2] * rx = 2.5 - 1 * 1; PM1 = T(0.35801) = 0.358
            "1\t0\t0.5\t2.5\t1.5\t1.5\t0.05\t2.25\t2\t1\t3\t0.75\t0.25\t0.358\t0.1234\t0\t1\t2\t3\t"
            "0.1234\t0.2345\n"
            // status 2 (-1 below xmin 1) overridden by seqs 2 > 1.9: ignored; rho[4] = 2
            "0\t1\t2\t-1\t-1.25\t-1.5\t1e-05\t1.23457e+06\t4\t0\t4\t1\t0\t0.9999\t0\t0.5\t0\t0\t0\t"
            "0.9999\t0\n");
}

TEST(OutlierBin, SinglePrecisionProductAndTheEndOfTheTable) {
  Params p = grid_params(3, 1);
  p._outlier_type = 1;
  p.alloclogit(300);
  const struct {
    float rx;
    int bin;
  } cases[] = {{0.0f, 0},   {0.0149f, 1},  {-0.016f, 1}, {0.57f, 57},
               {-2.5f, 250}, {2.999f, 299}, {3.0f, 299},  {1e30f, 299}};
  for (const auto& c : cases) EXPECT_EQ(p.logit_bin(c.rx), c.bin) << c.rx;
}

TEST(PathFile, OneRegimeAndEmptyRecord) {
  Params p = grid_params(3, 1);
  Data d("mem", {}, {}, {}, {});
  d.allocalgovar(3, 1, 1.0f, 3.0f, 200.0f, 1.9f);
  std::ostringstream out;
  d.printPath(p, out);
  EXPECT_EQ(out.str(),
            "Xstatus\tt\tSeqS\tX\tXrX\tXrrX\tPoutl\tES\tMLS\tCIminS\tCImaxS\tPR0\tPM1\tPM2\tPM3\t"
            "VitR\tVitM\tVitS\tPM1up\tPM1down\n");
}

}  // namespace
