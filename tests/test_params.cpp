// Parameter set built from run settings: the level grid and its report, the
// drift cap, the outlier table and the move floors (params.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/params.h"
#include "params_fixture.h"

namespace {

using params_fixture::from_settings;
using params_fixture::grid;
using params_fixture::kNoFloors;
using params_fixture::six_digits;

// Checks a parameter set against exact numbers and against the exact text it prints to standard
// output. A test builds a set through the fixture functions, writes the public fields a method
// reads, calls the method and reads the fields back, so the fields have to be set before the call.
// Printed reports are caught with the gtest stdout capture, which allows one capture at a time: a
// started capture must be collected before the next begins. The outlier tables are also compared
// bit for bit, which ties the expected values to one order of floating-point operations.
const char kCapTail[] = " (based on grid size and user provided \"maxdriftamplitude\")\n";

// A maxlambda of -1 stands for no cap, which is what a negative mda must give; 0 is a real cap.
struct GridCase {
  const char* name;
  int nS;
  float smin, smax, mda;
  const char* expected_out;
  float maxlambda;
};

// The cap expected is 1 - spacing / amplitude, and 0 once the amplitude is no larger than one
// spacing. The shifted grid has spacing 4 / 4 = 1 and amplitude 4, so 1 - 1/4 = 0.75. The report
// shows the first two levels and the last, so a grid of two levels prints its upper level twice.
TEST(ParamsConstructor, GridLineAndDriftCap) {
  const float spacing = 0.1f;  // (1 * 1.0f) / 10.0f
  const GridCase cases[] = {
      {"no bound", 11, 0.0f, 1.0f, -1.0f, "_mus 0 0.1 ... 1\n", -1.0f},
      {"zero bound", 11, 0.0f, 1.0f, 0.0f,
       "_mus 0 0.1 ... 1\n_maxlambda set to 0 (based on grid size and user provided "
       "\"maxdriftamplitude\")\n",
       0.0f},
      {"bound equal to spacing", 11, 0.0f, 1.0f, spacing,
       "_mus 0 0.1 ... 1\n_maxlambda set to 0 (based on grid size and user provided "
       "\"maxdriftamplitude\")\n",
       0.0f},
      {"ten spacings", 11, 0.0f, 1.0f, 10.0f * spacing,
       "_mus 0 0.1 ... 1\n_maxlambda set to 0.9 (based on grid size and user provided "
       "\"maxdriftamplitude\")\n",
       0.9f},
      {"two levels", 2, 0.0f, 1.0f, -1.0f, "_mus 0 1 ... 1\n", -1.0f},
      {"shifted grid", 5, -1.5f, 2.5f, 4.0f,
       "_mus -1.5 -0.5 ... 2.5\n_maxlambda set to 0.75 (based on grid size and user provided "
       "\"maxdriftamplitude\")\n",
       0.75f},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The data bounds are set equal to the grid bounds, so these cases vary the grid and the
    // amplitude alone.
    Params p = from_settings(c.nS, 1, c.smin, c.smax, c.smin, c.smax, kNoFloors, c.mda, &out);
    EXPECT_EQ(out, c.expected_out);
    EXPECT_EQ(p._maxlambda, c.maxlambda);
    EXPECT_EQ(p._maxdriftamplitude, c.mda);
  }
}

TEST(ParamsConstructor, GridValuesBoundsAndUnsetModes) {
  const float floors[4] = {0.5f, 0.01f, 0.02f, 0.03f};
  Params p = from_settings(5, 3, -1.0f, 2.0f, -1.5f, 2.5f, floors, -1.0f);
  // Grid spacing 1 over [-1.5, 2.5]: every value is exact.
  const float mus[5] = {-1.5f, -0.5f, 0.5f, 1.5f, 2.5f};
  // A fatal check, since the loop below would index past the end of a shorter grid.
  ASSERT_EQ(p._mus.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p._mus[i], mus[i]) << i;
  // Width 4; 0.5 of it below xmin and 0.5 above xmax.
  EXPECT_EQ(p._outlier_density[0], 1.0f);
  // One over the grid width, 1/4; each of the next two is the 0.5 outside the data range over that
  // width, 0.5/4 = 0.125.
  EXPECT_EQ(p._outlier_density[1], 0.25f);
  EXPECT_EQ(p._outlier_density[2], 0.125f);
  EXPECT_EQ(p._outlier_density[3], 0.125f);
  for (int m = 0; m < 4; ++m) EXPECT_EQ(p._alphamin[m], floors[m]);
  EXPECT_EQ(p._nS, 5);
  EXPECT_EQ(p._nR, 3);
  EXPECT_EQ(p._xmin, -1.0f);
  EXPECT_EQ(p._xmax, 2.0f);
  // The constructor leaves every mode at -1, so a mode that was not chosen yet can be told from
  // mode 0.
  EXPECT_EQ(p._sigma_type, -1);
  EXPECT_EQ(p._rho_type, -1);
  EXPECT_EQ(p._outlier_type, -1);
  EXPECT_EQ(p._b_type, -1);
  EXPECT_EQ(p._ncat_mu, 0);
  EXPECT_TRUE(p._cat_mu.empty());
  EXPECT_EQ(p._outlier, 0.05);  // defined value for outlier types with no estimate
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(p._alpha_type[r], -1);
    EXPECT_EQ(p._lambda_type[r], -1);
  }
  // Sizes follow from 5 levels and 3 regimes: 4 moves x 3 = 12, 3 x 3 = 9, and otherwise one entry
  // per level or per regime.
  EXPECT_EQ(p._alpha.size(), 12u);
  EXPECT_EQ(p._b.size(), 9u);
  EXPECT_EQ(p._count_b.size(), 9u);
  EXPECT_EQ(p._count_alpha.size(), 12u);
  EXPECT_EQ(p._eta.size(), 5u);
  EXPECT_EQ(p._sigma2.size(), 5u);
  EXPECT_EQ(p._count_w.size(), 5u);
  EXPECT_EQ(p._count_down2.size(), 3u);
  EXPECT_EQ(p._pinitS.size(), 5u);
}

TEST(ParamsOutlierTable, ConstantAndLogistic) {
  Params p = grid(11, 0.0f, 1.0f, 1);

  p._outlier_type = 1;
  p._outlier = 0.05;
  // The type and its value must be in place first, because the table is filled from them during
  // this call.
  p.alloclogit(300);
  EXPECT_EQ(p._nlogit, 300);
  ASSERT_EQ(p._poutlier.size(), 300u);
  for (double v : p._poutlier) EXPECT_EQ(v, 0.05);
  // A constant outlier probability needs no counts per bin and no starting point for a logistic
  // fit.
  EXPECT_TRUE(p._count_logit.empty());
  EXPECT_EQ(p._logit_start.get(), nullptr);

  p._outlier_type = 2;
  // This is -ln(19), so with slope 0 each bin gets 1 / (1 + 19) = 0.05, the constant of the first
  // half, up to the rounding of exp.
  p._outlier_logit_a = -2.9444389791664403;
  p._outlier_logit_b = 0.0;
  p.alloclogit(300);
  ASSERT_EQ(p._poutlier.size(), 300u);
  for (double v : p._poutlier) EXPECT_NEAR(v, 0.05, 1e-15);
  // Two counts per bin, 2 x 300, all starting at zero.
  ASSERT_EQ(p._count_logit.size(), 600u);
  for (double v : p._count_logit) EXPECT_EQ(v, 0.0);
  EXPECT_NE(p._logit_start.get(), nullptr);

  // A second call builds the table from the current coefficients: bin k is
  // |rx| = k / 100, so slope 100 and intercept 0 give the logistic of k.
  p._outlier_logit_a = 0.0;
  p._outlier_logit_b = 100.0;
  // Fewer bins than before: the table and the counts must shrink to 50 and 100 rather than keep
  // their old length.
  p.alloclogit(50);
  ASSERT_EQ(p._poutlier.size(), 50u);
  for (int k = 0; k < 50; ++k) EXPECT_NEAR(p._poutlier[k], 1.0 / (1.0 + std::exp(-k)), 1e-15) << k;
  EXPECT_EQ(p._count_logit.size(), 100u);
}

// Bin k of the logistic table, written from its rounding: the index through
// single precision, then (k b) / 100 + a.
double table_entry(int k, double a, double b) {
  // Single precision holds integers up to 2^24 exactly, so the cast changes no index used here;
  // the bits depend on multiplying by b before dividing by 100.
  const double kf = static_cast<double>(static_cast<float>(k));
  return 1.0 / (1.0 + std::exp(-((kf * b) / 100.0 + a)));
}

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The size check is fatal for this helper alone: it stops the loop from reading past the shorter
// table, but the calling test goes on.
void expect_same_bits(const std::vector<double>& x, const std::vector<double>& y) {
  ASSERT_EQ(x.size(), y.size());
  for (std::size_t k = 0; k < x.size(); ++k) EXPECT_EQ(bits(x[k]), bits(y[k])) << "bin " << k;
}

TEST(ParamsOutlierTable, LogisticKeepsItsRounding) {
  Params p = grid(11, 0.0f, 1.0f, 1);
  p._outlier_type = 2;
  const double a = -1.0, b = 1.2345678901;
  p._outlier_logit_a = a;
  p._outlier_logit_b = b;
  p.alloclogit(300);
  // The fit's objective rounds the argument as (b 0.01) k + a; with this slope
  // that gives other bits in some bins, so the table's rounding shows.
  int differing = 0;
  // Each bin is held to table_entry, and the bins where the other order of operations gives
  // another value are counted.
  for (int k = 0; k < 300; ++k) {
    EXPECT_EQ(bits(p._poutlier[k]), bits(table_entry(k, a, b))) << "bin " << k;
    if (table_entry(k, a, b) != 1.0 / (1.0 + std::exp(-((b * 0.01) * k + a)))) ++differing;
  }
  // Without at least one such bin the bit comparison could not tell the two roundings apart and
  // would prove nothing.
  EXPECT_GT(differing, 0);
}

// The M-step refills the table with the same function as the allocation: a
// fresh set given the coefficients m_step ended with gets the same bits.
TEST(ParamsOutlierTable, SameTableFromAllocationAndMStep) {
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    Params fitted = params_fixture::fixed_start(4, 2, 0.0f, 3.0f, 0, 0, type, 300);
    // For type 1 the estimate is the ratio of these two counts, 3 / 40 = 0.075.
    fitted._count_pos = 40;
    fitted._count_outlier = 3.0;
    for (int k = 0; type == 2 && k < 300; ++k) {  // bin counts exist for type 2 only
      // Expected counts of a known logistic, intercept -2 and slope 1.5, with 50 observations per
      // bin. Bin 0 has q = 1 / (1 + e^2), about 0.119, so about 5.96 go to column 0 and 44.04 to
      // column 1.
      const double q = 1.0 / (1.0 + std::exp(-(-2.0 + 1.5 * k / 100.0)));
      fitted.count_logit(k, 0) = 50 * q;
      fitted.count_logit(k, 1) = 50 * (1 - q);
    }
    // The output of m_step is caught and dropped; this test is about the table only.
    testing::internal::CaptureStdout();
    fitted.m_step(0);
    testing::internal::GetCapturedStdout();
    if (type == 1) {
      EXPECT_EQ(fitted._outlier, 3.0 / 40);
    } else {
      // At slope 0 the table is the same in every bin whatever the rounding, so the comparison
      // below needs a slope that moved.
      EXPECT_NE(fitted._outlier_logit_b, 0.0);  // the fit moved off the start
      for (int k = 0; k < 300; ++k) {
        EXPECT_EQ(bits(fitted._poutlier[k]),
                  bits(table_entry(k, fitted._outlier_logit_a, fitted._outlier_logit_b)))
            << "bin " << k;
      }
    }

    Params fresh = params_fixture::fixed_start(4, 2, 0.0f, 3.0f, 0, 0, type, 300);
    // All three values are copied whatever the type, and before alloclogit, which reads them.
    fresh._outlier = fitted._outlier;
    fresh._outlier_logit_a = fitted._outlier_logit_a;
    fresh._outlier_logit_b = fitted._outlier_logit_b;
    fresh.alloclogit(300);
    expect_same_bits(fresh._poutlier, fitted._poutlier);
  }
}

TEST(ParamsDriftCap, ComputeAndForce) {
  Params p = grid(11, 0.0f, 1.0f, 1);

  testing::internal::CaptureStdout();
  p._maxdriftamplitude = 0.2f;  // twice the spacing
  p.compute_maxlambda();
  // Amplitude 0.2 over spacing 0.1 gives 1 - 0.1/0.2 = 0.5.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("_maxlambda set to 0.5") + kCapTail);
  EXPECT_EQ(p._maxlambda, 0.5f);

  // One value above the cap and one below it: the first is cut to 0.5, the second must not be
  // raised to it.
  p._lambda_up[0] = 0.7f;
  p._lambda_down[0] = 0.3f;
  p.force_maxlambda(0);
  EXPECT_EQ(p._lambda_up[0], 0.5f);
  EXPECT_EQ(p._lambda_down[0], 0.3f);

  // No cap changes nothing; a cap of 0 (an amplitude of one step or less)
  // holds both to 0, drifts of one step: silently either way.
  for (float cap : {-1.0f, 0.0f}) {
    p._maxlambda = cap;
    p._lambda_up[0] = 0.7f;
    p._lambda_down[0] = 0.9f;
    testing::internal::CaptureStdout();
    p.force_maxlambda(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p._lambda_up[0], cap < 0.0f ? 0.7f : 0.0f);
    EXPECT_EQ(p._lambda_down[0], cap < 0.0f ? 0.9f : 0.0f);
  }

  testing::internal::CaptureStdout();
  // Starts from the cap of 0 left by the loop: a negative amplitude of whatever size must reset it
  // to -1, without a report.
  p._maxdriftamplitude = -0.5f;
  p.compute_maxlambda();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(p._maxlambda, -1.0f);
}

// Entries 1, 2 and 3 of a row are the s, u and d of the case names. The expected row is text of
// six digits, as the report prints it.
struct FloorCase {
  const char* name;
  float floors[4];
  float row[4];
  const char* expected_out;
  const char* expected_row[4];
};

// Entries below their floor are set to it and the others are scaled to fill the rest, pass after
// pass until one changes nothing. In "s raised", 0.001 becomes 0.01 and the others, summing to
// 0.999, are scaled by 0.99/0.999, so 0.95 becomes 0.941441. A row that needs no change prints a
// single pass.
TEST(ParamsForceAlphamin, ReportAndResult) {
  const float third = 1.0f / 30.0f;
  const FloorCase cases[] = {
      {"s raised",
       {0.0f, 0.01f, 0.0f, 0.0f},
       {0.95f, 0.001f, 0.025f, 0.024f},
       "now forcing alphamin\n"
       " init alpha 0.95 0.001 0.025 0.024\n"
       " new alpha 0.941441 0.01(min) 0.0247748 0.0237838\n"
       " init alpha 0.941441 0.01 0.0247748 0.0237838\n"
       " new alpha 0.941441 0.01(min) 0.0247748 0.0237838\n",
       {"0.941441", "0.01", "0.0247748", "0.0237838"}},
      {"s and d raised",
       {0.0f, 0.01f, 0.015f, 0.015f},
       {0.97f, 0.0f, 0.02f, 0.01f},
       "now forcing alphamin\n"
       " init alpha 0.97 0 0.02 0.01\n"
       " new alpha 0.955303 0.01(min) 0.019697 0.015(min)\n"
       " init alpha 0.955303 0.01 0.019697 0.015\n"
       " new alpha 0.955303 0.01(min) 0.019697 0.015(min)\n",
       {"0.955303", "0.01", "0.019697", "0.015"}},
      {"no floors",
       {0.0f, 0.0f, 0.0f, 0.0f},
       {0.9f, third, third, third},
       "now forcing alphamin\n"
       " init alpha 0.9 0.0333333 0.0333333 0.0333333\n"
       " new alpha 0.9 0.0333333 0.0333333 0.0333333\n",
       {"0.9", "0.0333333", "0.0333333", "0.0333333"}},
      // The rescaling of the first pass pushes u below its floor; s, now
      // exactly at its floor, stays held there.
      {"cascade",
       {0.0f, 0.1f, 0.1f, 0.0f},
       {0.6f, 0.05f, 0.105f, 0.245f},
       "now forcing alphamin\n"
       " init alpha 0.6 0.05 0.105 0.245\n"
       " new alpha 0.568421 0.1(min) 0.0994737 0.232105\n"
       " init alpha 0.568421 0.1 0.0994737 0.232105\n"
       " new alpha 0.568047 0.1(min) 0.1(min) 0.231953\n"
       " init alpha 0.568047 0.1 0.1 0.231953\n"
       " new alpha 0.568047 0.1(min) 0.1(min) 0.231953\n",
       {"0.568047", "0.1", "0.1", "0.231953"}},
      {"entry equal to its floor",
       {0.0f, 0.05f, 0.0f, 0.0f},
       {0.8f, 0.05f, 0.1f, 0.05f},
       "now forcing alphamin\n"
       " init alpha 0.8 0.05 0.1 0.05\n"
       " new alpha 0.8 0.05 0.1 0.05\n",
       {"0.8", "0.05", "0.1", "0.05"}},
  };
  for (const FloorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = from_settings(3, 2, 0.0f, 1.0f, 0.0f, 1.0f, c.floors, -1.0f);
    // Marks the row as estimated; with the -1 left by the constructor force_alphamin would skip
    // it. Using row 1 of two also checks that the regime index is honoured.
    p._alpha_type[1] = 1;
    for (int m = 0; m < 4; ++m) p.alpha(1, m) = c.row[m];
    testing::internal::CaptureStdout();
    p.force_alphamin(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_out);
    double sum = 0.0;
    for (int m = 0; m < 4; ++m) {
      EXPECT_EQ(six_digits(p.alpha(1, m)), c.expected_row[m]) << m;
      // Compared without tolerance: a raised entry must not end even one rounding step under its
      // floor.
      EXPECT_GE(p.alpha(1, m), c.floors[m]) << m;
      sum += p.alpha(1, m);
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
}

TEST(ParamsForceAlphamin, FixedRowIsLeftAlone) {
  const float floors[4] = {0.0f, 0.1f, 0.1f, 0.1f};
  for (int type : {0, -1}) {
    SCOPED_TRACE(type);
    Params p = from_settings(3, 1, 0.0f, 1.0f, 0.0f, 1.0f, floors, -1.0f);
    p._alpha_type[0] = type;
    // Three entries lie far below their floor of 0.1, so a row that was forced by mistake would
    // change visibly.
    const float row[4] = {0.97f, 0.01f, 0.01f, 0.01f};
    for (int m = 0; m < 4; ++m) p.alpha(0, m) = row[m];
    testing::internal::CaptureStdout();
    p.force_alphamin(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (int m = 0; m < 4; ++m) EXPECT_EQ(p.alpha(0, m), row[m]);
  }
}

}  // namespace
