// Parameter set built from run settings: the level grid and its report, the
// drift cap, the outlier table, the fixed starting values and the move floors.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include "format.h"
#include "params.h"

namespace {

// Checks a parameter set from construction through its fixed starting values to the caps and
// floors applied to it. The tests construct it through build, which also hands back the
// constructor's printed report, then set public fields, call one method and compare the fields and
// the captured output. Values that are exact in floating point are compared exactly, rounded ones
// as printed text or within a tolerance. Order matters in two ways: fields are written before the
// method that reads them, and a stdout capture is collected before another starts, since build
// opens one itself.
const float kNoFloors[4] = {0.0f, 0.0f, 0.0f, 0.0f};
const char kCapTail[] = " (based on grid size and user provided \"maxdriftamplitude\")\n";

// Goes through num, so a computed float is compared in its printed form and the last bits of its
// rounding do not matter.
std::string str(double v) {
  std::ostringstream os;
  os << num(v);
  return os.str();
}

// Builds a parameter set and returns what the constructor printed.
std::string build(std::unique_ptr<Params>& out, int nS, int nR, float xmin, float xmax, float smin, float smax,
                  const float* alphamin, float mda) {
  // The capture opens before construction because the report is printed by the constructor.
  // Callers that ignore the returned text still gain from it: the report stays out of the test
  // log.
  testing::internal::CaptureStdout();
  // The new set is constructed before reset destroys the one held so far, so a test can call build
  // again on the same pointer.
  out.reset(new Params(nS, nR, xmin, xmax, smin, smax, alphamin, mda));
  return testing::internal::GetCapturedStdout();
}

// The fields smin, smax and nS fix the spacing, (smax - smin) / (nS - 1); mda is the amplitude
// bound from which maxlambda follows.
struct GridCase {
  const char* name;
  int nS;
  float smin, smax, mda;
  const char* expected_out;
  float maxlambda;
};

// A bound above the spacing gives 1 - spacing / bound: ten spacings give 1 - 1/10 = 0.9. A bound
// of zero or of one spacing gives a cap of 0, still reported, while a negative bound gives -1 and
// no second line.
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
    std::unique_ptr<Params> p;
    // One call checks the report and fills p, which the lines below dereference.
    EXPECT_EQ(build(p, c.nS, 1, c.smin, c.smax, c.smin, c.smax, kNoFloors, c.mda),
              c.expected_out);
    EXPECT_EQ(p->_maxlambda, c.maxlambda);
    EXPECT_EQ(p->_maxdriftamplitude, c.mda);
  }
}

TEST(ParamsConstructor, GridValuesBoundsAndUnsetModes) {
  const float floors[4] = {0.5f, 0.01f, 0.02f, 0.03f};
  std::unique_ptr<Params> p;
  // The data range [-1, 2] is narrower than the grid [-1.5, 2.5] on both sides, so the two tail
  // densities are not zero.
  build(p, 5, 3, -1.0f, 2.0f, -1.5f, 2.5f, floors, -1.0f);
  // Grid spacing 1 over [-1.5, 2.5]: every value is exact.
  const float mus[5] = {-1.5f, -0.5f, 0.5f, 1.5f, 2.5f};
  // Ends the test on a wrong size, before the loop indexes the grid.
  ASSERT_EQ(p->_mus.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p->_mus[i], mus[i]) << i;
  // Width 4; 0.5 of it below xmin and 0.5 above xmax.
  EXPECT_EQ(p->_outlier_density[0], 1.0f);
  // The full width gives 1/4; a tail of 0.5 gives 0.5/4 = 0.125 on either side.
  EXPECT_EQ(p->_outlier_density[1], 0.25f);
  EXPECT_EQ(p->_outlier_density[2], 0.125f);
  EXPECT_EQ(p->_outlier_density[3], 0.125f);
  for (int m = 0; m < 4; ++m) EXPECT_EQ(p->_alphamin[m], floors[m]);
  EXPECT_EQ(p->_nS, 5);
  EXPECT_EQ(p->_nR, 3);
  EXPECT_EQ(p->_xmin, -1.0f);
  EXPECT_EQ(p->_xmax, 2.0f);
  // Until initdeterministic is called the modes hold -1, which differs from each type number these
  // tests pass.
  EXPECT_EQ(p->_sigma_type, -1);
  EXPECT_EQ(p->_rho_type, -1);
  EXPECT_EQ(p->_outlier_type, -1);
  EXPECT_EQ(p->_b_type, -1);
  EXPECT_EQ(p->_ncat_mu, 0);
  EXPECT_TRUE(p->_cat_mu.empty());
  EXPECT_EQ(p->_outlier, 0.05);  // defined value for outlier types with no estimate
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(p->_alpha_type[r], -1);
    EXPECT_EQ(p->_lambda_type[r], -1);
  }
  // With 3 regimes and 5 levels: four move probabilities per regime make 12, regime pairs make 9,
  // and the rest have one entry per level or regime.
  EXPECT_EQ(p->_alpha.size(), 12u);
  EXPECT_EQ(p->_b.size(), 9u);
  EXPECT_EQ(p->_count_b.size(), 9u);
  EXPECT_EQ(p->_count_alpha.size(), 12u);
  EXPECT_EQ(p->_eta.size(), 5u);
  EXPECT_EQ(p->_sigma2.size(), 5u);
  EXPECT_EQ(p->_count_w.size(), 5u);
  EXPECT_EQ(p->_count_down2.size(), 3u);
  EXPECT_EQ(p->_pinitS.size(), 5u);
}

TEST(ParamsOutlierTable, ConstantAndLogistic) {
  std::unique_ptr<Params> p;
  build(p, 11, 1, 0.0f, 1.0f, 0.0f, 1.0f, kNoFloors, -1.0f);

  // Type and value come before alloclogit, which fills the table from what it finds in them.
  p->_outlier_type = 1;
  p->_outlier = 0.05;
  p->alloclogit(300);
  EXPECT_EQ(p->_nlogit, 300);
  ASSERT_EQ(p->_poutlier.size(), 300u);
  for (double v : p->_poutlier) EXPECT_EQ(v, 0.05);
  // Bin counts and a fit start belong to the logistic type; the constant type must leave both
  // unset.
  EXPECT_TRUE(p->_count_logit.empty());
  EXPECT_EQ(p->_logit_start, nullptr);

  p->_outlier_type = 2;
  // The log-odds of 0.05, ln(0.05 / 0.95) = -ln(19). With slope 0 the logistic is flat at 0.05,
  // but it passes through exp, hence the tolerance.
  p->_outlier_logit_a = -2.9444389791664403;
  p->_outlier_logit_b = 0.0;
  p->alloclogit(300);
  ASSERT_EQ(p->_poutlier.size(), 300u);
  for (double v : p->_poutlier) EXPECT_NEAR(v, 0.05, 1e-15);
  // Each of the 300 bins has two counts, and they must start at zero because they are sums to be
  // added to.
  ASSERT_EQ(p->_count_logit.size(), 600u);
  for (double v : p->_count_logit) EXPECT_EQ(v, 0.0);
  EXPECT_NE(p->_logit_start, nullptr);

  // A second call builds the table from the current coefficients: bin k is
  // |rx| = k / 100, so slope 100 and intercept 0 give the logistic of k.
  p->_outlier_logit_a = 0.0;
  p->_outlier_logit_b = 100.0;
  // Calling again with fewer bins must replace the old table, not append to it or keep its tail.
  p->alloclogit(50);
  ASSERT_EQ(p->_poutlier.size(), 50u);
  // Bin 0 is 1 / (1 + 1) = 0.5 and bin 1 is 1 / (1 + e^-1), about 0.731.
  for (int k = 0; k < 50; ++k) EXPECT_NEAR(p->_poutlier[k], 1.0 / (1.0 + std::exp(-k)), 1e-15) << k;
  EXPECT_EQ(p->_count_logit.size(), 100u);
}

TEST(ParamsInitDeterministic, OneAndThreeRegimes) {
  std::unique_ptr<Params> p;
  build(p, 11, 1, 0.0f, 1.0f, 0.0f, 1.0f, kNoFloors, -1.0f);
  // The arguments are the sigma, rho and outlier types in that order; the transition type _b_type
  // becomes 1 without being passed.
  p->initdeterministic(2, 1, 1);
  EXPECT_EQ(p->_sigma_type, 2);
  EXPECT_EQ(p->_rho_type, 1);
  EXPECT_EQ(p->_outlier_type, 1);
  EXPECT_EQ(p->_b_type, 1);
  EXPECT_EQ(p->_outlier, 0.05);
  EXPECT_EQ(str(p->alpha(0, 0)), "0.9");
  // What staying leaves is shared equally by the three other moves: (1 - 0.9) / 3 = 0.0333333.
  for (int m = 1; m < 4; ++m) EXPECT_EQ(str(p->alpha(0, m)), "0.0333333");
  // A single regime has nowhere else to go, so its transition probability is 1 and not the 0.98
  // used with three regimes.
  EXPECT_EQ(p->b(0, 0), 1.0f);
  EXPECT_EQ(p->_pinitR[0], 1.0f);
  EXPECT_EQ(p->_lambda_up[0], 0.8f);
  EXPECT_EQ(p->_lambda_down[0], 0.8f);
  EXPECT_EQ(p->_alpha_type[0], 1);
  EXPECT_EQ(p->_lambda_type[0], 1);
  for (int s = 0; s < 11; ++s) {
    EXPECT_EQ(p->_sigma_val[s], 1.0f);
    EXPECT_EQ(p->_sigma2[s], 1.0f);
    EXPECT_EQ(p->_rho_val[s], 1.0f);
    // Levels start equally likely, and the division is repeated here in float so that exact
    // equality can hold.
    EXPECT_EQ(p->_pinitS[s], 1.0f / 11.0f);
  }

  build(p, 4, 3, 0.0f, 1.0f, 0.0f, 1.0f, kNoFloors, -1.0f);
  p->initdeterministic(1, 1, 2);
  // The logistic type starts flat at 0.05, the same probability the constant type starts with.
  EXPECT_EQ(p->_outlier_logit_a, -2.9444389791664403);
  EXPECT_EQ(p->_outlier_logit_b, 0.0);
  // Each further regime stays 0.1 less, so that regimes do not start identical; the other moves
  // get 0.2/3 = 0.0666667 and 0.3/3 = 0.1.
  const float stay[3] = {0.9f, 0.8f, 0.7f};
  const char* rest[3] = {"0.0333333", "0.0666667", "0.1"};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(p->alpha(r, 0), stay[r]) << r;
    // Summed in double, yet the entries are floats, so 1 is reached only within rounding.
    double sum = 0.0;
    for (int m = 0; m < 4; ++m) sum += p->alpha(r, m);
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (int m = 1; m < 4; ++m) EXPECT_EQ(str(p->alpha(r, m)), rest[r]) << r << " " << m;
    EXPECT_EQ(p->_pinitR[r], 1.0f / 3.0f);
    // Each row sums to one: 0.98 + 2 x 0.01.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(p->b(r, j), j == r ? 0.98f : 0.01f) << r << " " << j;
  }
  for (int s = 0; s < 4; ++s) EXPECT_EQ(p->_pinitS[s], 0.25f);
}

TEST(ParamsInitDeterministic, OtherOutlierTypesSetNoOutlierValue) {
  for (int type : {0, 3}) {
    SCOPED_TRACE(type);
    std::unique_ptr<Params> p;
    build(p, 3, 1, 0.0f, 1.0f, 0.0f, 1.0f, kNoFloors, -1.0f);
    // Marker values unlike the starting values 0.05, -2.944 and 0, so an unwanted assignment would
    // show; all three are exact in binary.
    p->_outlier = 0.125;
    p->_outlier_logit_a = 1.5;
    p->_outlier_logit_b = 2.5;
    p->initdeterministic(1, 1, type);
    EXPECT_EQ(p->_outlier_type, type);
    EXPECT_EQ(p->_outlier, 0.125);
    EXPECT_EQ(p->_outlier_logit_a, 1.5);
    EXPECT_EQ(p->_outlier_logit_b, 2.5);
  }
}

TEST(ParamsInitDeterministic, DriftStartRespectsCap) {
  // The start is 0.8 unless a positive cap is smaller: 0.5 lowers it, 0.95 does not, and 0 and -1
  // both count as no cap here.
  const struct {
    float maxlambda, expected;
  } cases[] = {{0.5f, 0.5f}, {0.95f, 0.8f}, {0.0f, 0.8f}, {-1.0f, 0.8f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxlambda);
    std::unique_ptr<Params> p;
    build(p, 3, 2, 0.0f, 1.0f, 0.0f, 1.0f, kNoFloors, -1.0f);
    // Written directly instead of through compute_maxlambda, and before initdeterministic, which
    // reads it.
    p->_maxlambda = c.maxlambda;
    p->initdeterministic(1, 1, 1);
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(p->_lambda_up[r], c.expected);
      EXPECT_EQ(p->_lambda_down[r], c.expected);
    }
  }
}

TEST(ParamsDriftCap, ComputeAndForce) {
  std::unique_ptr<Params> p;
  build(p, 11, 1, 0.0f, 1.0f, 0.0f, 1.0f, kNoFloors, -1.0f);

  testing::internal::CaptureStdout();
  // Changing the amplitude alone does not move the cap; compute_maxlambda has to run again, giving
  // 1 - 0.1/0.2 = 0.5.
  p->_maxdriftamplitude = 0.2f;  // twice the spacing
  p->compute_maxlambda();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("_maxlambda set to 0.5") + kCapTail);
  EXPECT_EQ(p->_maxlambda, 0.5f);

  // The two directions are capped independently: 0.7 is cut to 0.5 while 0.3, already below, keeps
  // its value.
  p->_lambda_up[0] = 0.7f;
  p->_lambda_down[0] = 0.3f;
  p->force_maxlambda(0);
  EXPECT_EQ(p->_lambda_up[0], 0.5f);
  EXPECT_EQ(p->_lambda_down[0], 0.3f);

  // A cap of 0 (or no cap) changes nothing, silently.
  for (float cap : {0.0f, -1.0f}) {
    p->_maxlambda = cap;
    p->_lambda_up[0] = 0.7f;
    p->_lambda_down[0] = 0.9f;
    testing::internal::CaptureStdout();
    p->force_maxlambda(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(p->_lambda_up[0], 0.7f);
    EXPECT_EQ(p->_lambda_down[0], 0.9f);
  }

  testing::internal::CaptureStdout();
  // The result is the fixed marker -1, not the amplitude -0.5 itself, and nothing is printed.
  p->_maxdriftamplitude = -0.5f;
  p->compute_maxlambda();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(p->_maxlambda, -1.0f);
}

// The row is the input, the text is the whole report, and expected_row is compared in printed
// form.
struct FloorCase {
  const char* name;
  float floors[4];
  float row[4];
  const char* expected_out;
  const char* expected_row[4];
};

// A pass holds entries at their floors and scales the free ones to the remaining sum. In "s and d
// raised", 0.01 + 0.015 is held, so 0.97 and 0.02 are scaled by 0.975/0.99 to 0.955303 and
// 0.019697. After a pass that raised something another follows, which is why that case prints the
// same result twice.
TEST(ParamsForceAlphamin, ReportAndResult) {
  // Three of these add up to 0.1, completing the row that begins with 0.9.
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
    std::unique_ptr<Params> p;
    build(p, 3, 2, 0.0f, 1.0f, 0.0f, 1.0f, c.floors, -1.0f);
    // Only an estimated row is forced, and the constructor leaves the type at -1. Regime 1 is used
    // so that a method working on row 0 by mistake would fail.
    p->_alpha_type[1] = 1;
    for (int m = 0; m < 4; ++m) p->alpha(1, m) = c.row[m];
    testing::internal::CaptureStdout();
    p->force_alphamin(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected_out);
    double sum = 0.0;
    for (int m = 0; m < 4; ++m) {
      EXPECT_EQ(str(p->alpha(1, m)), c.expected_row[m]) << m;
      // The printed text could hide a value just under its floor, so the stored float is checked
      // as well.
      EXPECT_GE(p->alpha(1, m), c.floors[m]) << m;
      sum += p->alpha(1, m);
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
}

TEST(ParamsForceAlphamin, FixedRowIsLeftAlone) {
  const float floors[4] = {0.0f, 0.1f, 0.1f, 0.1f};
  // Both a fixed row (0) and one whose type was never set (-1) must be skipped, even with three
  // entries at 0.01 under floors of 0.1.
  for (int type : {0, -1}) {
    SCOPED_TRACE(type);
    std::unique_ptr<Params> p;
    build(p, 3, 1, 0.0f, 1.0f, 0.0f, 1.0f, floors, -1.0f);
    p->_alpha_type[0] = type;
    const float row[4] = {0.97f, 0.01f, 0.01f, 0.01f};
    for (int m = 0; m < 4; ++m) p->alpha(0, m) = row[m];
    testing::internal::CaptureStdout();
    p->force_alphamin(0);
    // The heading line must be absent too, so the type is tested before anything is printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    for (int m = 0; m < 4; ++m) EXPECT_EQ(p->alpha(0, m), row[m]);
  }
}

}  // namespace
