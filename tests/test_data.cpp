// The record: status refinement, the outlier bin and the path output (reading
// a data file is tested in test_datafile.cpp).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli_util.h"
#include "failure_util.h"
#include "model/data.h"
#include "model/params.h"

namespace {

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
