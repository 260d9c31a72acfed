// Starting values (init.cpp): the fixed start of a plain run, and the random
// starts with their draws, their order and what each mode leaves alone,
// checked against a second generator with the same seed that replays the
// expected sequence of variates.
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "failure_util.h"
#include "model/params.h"
#include "params_fixture.h"

namespace {

using params_fixture::grid;
using params_fixture::six_digits;

// Owns one gsl generator for the length of a test and frees it in the destructor. Copying is
// deleted because two owners of the same pointer would free it twice. Two objects built with the
// same seed give the same sequence, which is what lets a test replay the draws of the code under
// test.
struct Rng {
  gsl_rng* r;
  explicit Rng(unsigned long seed) : r(gsl_rng_alloc(gsl_rng_taus)) { gsl_rng_set(r, seed); }
  ~Rng() { gsl_rng_free(r); }
  Rng(const Rng&) = delete;
  Rng& operator=(const Rng&) = delete;
};

// A move row divided by its single-precision sum; the floor pass with zero
// floors may rescale it once more, by a sum within rounding of 1.
std::array<float, 4> normalised(std::array<float, 4> a) {
  // The sum stays in float and runs left to right. A different order of additions, or a double
  // sum, could round differently in the last bits.
  const float t = ((a[0] + a[1]) + a[2]) + a[3];
  for (float& v : a) v = v / t;
  return a;
}

void expect_row(const Params& p, int i, const std::array<float, 4>& want) {
  for (int k = 0; k < 4; ++k) {
    // The tolerance is relative, with a tiny absolute part added so that a wanted value of 0 still
    // has a nonzero margin. For 0.7 it comes to about 7e-7.
    EXPECT_NEAR(p.alpha(i, k), want[k], 1e-6 * want[k] + 1e-12) << "regime " << i << " move " << k;
  }
}

float capped(float lambda, float maxlambda) {
  // A negative maxlambda means no cap, while 0 is a real cap: 0.8 with cap 0 gives 0, and 0.8 with
  // cap -1 stays 0.8.
  return (maxlambda >= 0 && lambda > maxlambda) ? maxlambda : lambda;
}

// Both generators have consumed the same number of variates.
void expect_same_state(gsl_rng* a, gsl_rng* b) { EXPECT_EQ(gsl_rng_get(a), gsl_rng_get(b)); }

// ---------------------------------------------------------------------------
// Fixed start.

TEST(ParamsInitDeterministic, OneAndThreeRegimes) {
  Params p = grid(11, 0.0f, 1.0f, 1);
  // The arguments are the sigma, rho and outlier types in that order, as the next checks show; the
  // first one is 2 here so that a swap with another would be noticed.
  p.initdeterministic(2, 1, 1);
  EXPECT_EQ(p._sigma_type, 2);
  EXPECT_EQ(p._rho_type, 1);
  EXPECT_EQ(p._outlier_type, 1);
  EXPECT_EQ(p._b_type, 1);
  EXPECT_EQ(p._outlier, 0.05);
  EXPECT_EQ(six_digits(p.alpha(0, 0)), "0.9");
  // The three other moves share what staying leaves over: (1 - 0.9) / 3 = 0.0333333. They are
  // compared as text of six digits, so the last bits of the float do not matter.
  for (int m = 1; m < 4; ++m) EXPECT_EQ(six_digits(p.alpha(0, m)), "0.0333333");
  EXPECT_EQ(p.b(0, 0), 1.0f);
  EXPECT_EQ(p._pinitR[0], 1.0f);
  EXPECT_EQ(p._lambda_up[0], 0.8f);
  EXPECT_EQ(p._lambda_down[0], 0.8f);
  EXPECT_EQ(p._alpha_type[0], 1);
  EXPECT_EQ(p._lambda_type[0], 1);
  for (int s = 0; s < 11; ++s) {
    EXPECT_EQ(p._sigma_val[s], 1.0f);
    EXPECT_EQ(p._sigma2[s], 1.0f);
    EXPECT_EQ(p._rho_val[s], 1.0f);
    EXPECT_EQ(p._pinitS[s], 1.0f / 11.0f);
  }

  p = grid(4, 0.0f, 1.0f, 3);
  p.initdeterministic(1, 1, 2);
  // With outlier type 2 the intercept starts at the logit of 0.05: log(0.05 / 0.95) = -log(19) =
  // -2.9444. Together with a slope of 0 this stands for the same 0.05 that type 1 stores directly.
  EXPECT_EQ(p._outlier_logit_a, -2.9444389791664403);
  EXPECT_EQ(p._outlier_logit_b, 0.0);
  // Regime r stays with 0.9 - 0.1 * r, so the regimes start out different from each other. The
  // remainder is split evenly over three moves; for r = 1 that is 0.2 / 3 = 0.0666667.
  const float stay[3] = {0.9f, 0.8f, 0.7f};
  const char* rest[3] = {"0.0333333", "0.0666667", "0.1"};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(p.alpha(r, 0), stay[r]) << r;
    double sum = 0.0;
    for (int m = 0; m < 4; ++m) sum += p.alpha(r, m);
    EXPECT_NEAR(sum, 1.0, 1e-6);
    for (int m = 1; m < 4; ++m) EXPECT_EQ(six_digits(p.alpha(r, m)), rest[r]) << r << " " << m;
    EXPECT_EQ(p._pinitR[r], 1.0f / 3.0f);
    // The expected row sums to 1: 0.01 for each of the two other regimes and 1 - 2 * 0.01 = 0.98
    // on the diagonal.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(p.b(r, j), j == r ? 0.98f : 0.01f) << r << " " << j;
  }
  for (int s = 0; s < 4; ++s) EXPECT_EQ(p._pinitS[s], 0.25f);
}

TEST(ParamsInitDeterministic, OtherOutlierTypesSetNoOutlierValue) {
  for (int type : {0, 3}) {
    SCOPED_TRACE(type);
    Params p = grid(3, 0.0f, 1.0f, 1);
    // These marker values differ from what types 1 and 2 would write (0.05, -2.94 and 0), so a
    // stray write for type 0 or 3 shows up.
    p._outlier = 0.125;
    p._outlier_logit_a = 1.5;
    p._outlier_logit_b = 2.5;
    p.initdeterministic(1, 1, type);
    EXPECT_EQ(p._outlier_type, type);
    EXPECT_EQ(p._outlier, 0.125);
    EXPECT_EQ(p._outlier_logit_a, 1.5);
    EXPECT_EQ(p._outlier_logit_b, 2.5);
  }
}

// The uncapped start is 0.8. A cap of 0.5 cuts it, 0.95 leaves it alone, 0 forces the drift to 0,
// and a negative value switches the cap off.
TEST(ParamsInitDeterministic, DriftStartRespectsCap) {
  const struct {
    float maxlambda, expected;
  } cases[] = {{0.5f, 0.5f}, {0.95f, 0.8f}, {0.0f, 0.0f}, {-1.0f, 0.8f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxlambda);
    Params p = grid(3, 0.0f, 1.0f, 2);
    p._maxlambda = c.maxlambda;
    p.initdeterministic(1, 1, 1);
    for (int r = 0; r < 2; ++r) {
      EXPECT_EQ(p._lambda_up[r], c.expected);
      EXPECT_EQ(p._lambda_down[r], c.expected);
    }
  }
}

// ---------------------------------------------------------------------------
// Random, from run settings: the three types fix the modes.

struct TypesCase {
  int sigma_type, rho_type, outlier_type, nR;
  float maxlambda;
};

// GoogleTest finds this overload through the namespace of its argument and uses it to describe the
// parameter in test output. It has to stay in the same namespace as the struct; without it the
// case would be shown as raw bytes.
void PrintTo(const TypesCase& c, std::ostream* os) {
  *os << "sigma " << c.sigma_type << " rho " << c.rho_type << " outlier " << c.outlier_type
      << " nR " << c.nR << " maxlambda " << c.maxlambda;
}

class RandomFromSettings : public testing::TestWithParam<TypesCase> {};

TEST_P(RandomFromSettings, DrawsInOrder) {
  const TypesCase& c = GetParam();
  Params p = grid(3, 0.0f, 2.0f, c.nR);
  p._maxlambda = c.maxlambda;
  // Markers for the values that an outlier type must leave alone; they are checked again in the
  // branches below.
  p._outlier = 0.123;
  p._outlier_logit_a = 7.0;
  Rng gen(1234), ref(1234);
  // Whatever the call prints is captured and dropped to keep the test log readable. GoogleTest
  // allows one stdout capture at a time, so it is ended right after the call.
  testing::internal::CaptureStdout();
  p.initrandom(c.sigma_type, c.rho_type, c.outlier_type, gen.r);
  testing::internal::GetCapturedStdout();

  // Replay: sigma, rho (unless type 0), outlier (types 1 and 2), then per
  // regime its drift parameter before its four move weights.
  const float s = static_cast<float>(gsl_ran_exponential(ref.r, 1.0));
  // For type 0 the reference must skip the draw altogether, not just ignore its result. One extra
  // draw here would shift every later expected value.
  const float rho = c.rho_type != 0 ? static_cast<float>(gsl_ran_beta(ref.r, 1.0, 1.0)) : 0.0f;
  double pout = 0.0;
  // Beta(1, 19) has mean 1 / 20 = 0.05, the same value the fixed start uses.
  if (c.outlier_type == 1 || c.outlier_type == 2) pout = gsl_ran_beta(ref.r, 1.0, 19.0);

  EXPECT_EQ(p._sigma_type, c.sigma_type);
  EXPECT_EQ(p._rho_type, c.rho_type);
  EXPECT_EQ(p._outlier_type, c.outlier_type);
  EXPECT_EQ(p._b_type, 1);
  EXPECT_EQ(p._sigma_val, std::vector<float>(3, s));
  EXPECT_EQ(p._sigma2, std::vector<float>(3, s * s));
  EXPECT_EQ(p._rho_val, std::vector<float>(3, rho));
  if (c.outlier_type == 1) {
    EXPECT_EQ(p._outlier, pout);
  } else if (c.outlier_type == 2) {
    // The intercept is the log of the drawn probability (not its logit).
    EXPECT_EQ(p._outlier_logit_a, static_cast<double>(std::log(static_cast<float>(pout))));
    // A looser check against the double logarithm. Rounding the probability to float moves its log
    // by at most about 6e-8, and rounding a log near -3 to float adds about 1.2e-7, so 1e-6 leaves
    // room.
    EXPECT_NEAR(p._outlier_logit_a, std::log(pout), 1e-6);
    EXPECT_EQ(p._outlier_logit_b, 0.0);
    EXPECT_EQ(p._outlier, 0.123);
  } else {
    EXPECT_EQ(p._outlier, 0.123);
    EXPECT_EQ(p._outlier_logit_a, 7.0);
  }

  for (int i = 0; i < c.nR; ++i) {
    // One drift draw per regime serves both directions. The cap is applied after the draw, so the
    // number of variates used does not depend on maxlambda.
    const float lambda = static_cast<float>(gsl_ran_flat(ref.r, 0.3, 1.0));
    std::array<float, 4> a;
    // The weights are exponentials with means 1, 0.01, 0.1 and 0.1, so staying usually dominates:
    // at the means its share is 1 / 1.21, about 0.83.
    a[0] = static_cast<float>(gsl_ran_exponential(ref.r, 1.0));
    a[1] = static_cast<float>(gsl_ran_exponential(ref.r, 0.01));
    a[2] = static_cast<float>(gsl_ran_exponential(ref.r, 0.1));
    a[3] = static_cast<float>(gsl_ran_exponential(ref.r, 0.1));
    EXPECT_EQ(p._alpha_type[i], 1);
    EXPECT_EQ(p._lambda_type[i], 1);
    EXPECT_EQ(p._lambda_up[i], capped(lambda, c.maxlambda)) << i;
    EXPECT_EQ(p._lambda_down[i], capped(lambda, c.maxlambda)) << i;
    expect_row(p, i, normalised(a));
    for (int j = 0; j < c.nR; ++j) {
      // The diagonal is computed in double and then rounded to float. For nR = 3 it is 0.98, and
      // for nR = 1 it is exactly 1.
      EXPECT_EQ(p.b(i, j), i == j ? static_cast<float>(1.0 - (c.nR - 1) * 0.01) : 0.01f);
    }
    EXPECT_EQ(p._pinitR[i], 1.0f / static_cast<float>(c.nR));
  }
  EXPECT_EQ(p._pinitS, std::vector<float>(3, 1.0f / 3.0f));
  // Catches a surplus draw at the very end, which none of the value checks above would reveal.
  expect_same_state(gen.r, ref.r);
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomFromSettings,
                         testing::Values(TypesCase{2, 2, 2, 2, -1.0f},  // logistic outliers
                                         TypesCase{1, 0, 1, 3, 0.5f},   // no rho draw, cap 0.5
                                         TypesCase{1, 1, 0, 1, 0.0f},   // no outlier draw
                                         TypesCase{2, 2, 3, 2, 0.31f}));

TEST(RandomFromSettings, CapBindsForLargeDraws) {
  // Over several regimes some drift draw from [0.3, 1) exceeds 0.5.
  Params p = grid(3, 0.0f, 2.0f, 6);
  p._maxlambda = 0.5f;
  Rng gen(99);
  testing::internal::CaptureStdout();
  p.initrandom(2, 2, 2, gen.r);
  testing::internal::GetCapturedStdout();
  // A maximum of exactly 0.5 means that no regime exceeds the cap and at least one was cut to it.
  // Six draws all below 0.5 would have a chance of (2/7)^6, about 0.0005, and the fixed seed keeps
  // the outcome the same from run to run.
  EXPECT_EQ(*std::max_element(p._lambda_up.begin(), p._lambda_up.end()), 0.5f);
  EXPECT_EQ(p._lambda_up, p._lambda_down);
}

// ---------------------------------------------------------------------------
// Random, from a parameter file: the modes read are kept and decide what is redrawn.

struct FileModes {
  // The name becomes part of the test name, so it must be unique and made of letters, digits and
  // underscores. The length of alpha_type sets the number of regimes, and lambda_type needs the
  // same length because both are indexed by regime.
  const char* name;
  int sigma_type, rho_type, outlier_type, b_type;
  std::vector<int> alpha_type, lambda_type;
};

void PrintTo(const FileModes& c, std::ostream* os) { *os << c.name; }

class RandomFromFile : public testing::TestWithParam<FileModes> {};

TEST_P(RandomFromFile, RedrawsWhatModesLeaveFree) {
  const FileModes& c = GetParam();
  const int nR = static_cast<int>(c.alpha_type.size());
  Params p = grid(3, 0.0f, 2.0f, nR);
  p._maxlambda = 0.6f;
  p._sigma_type = c.sigma_type;
  p._rho_type = c.rho_type;
  p._outlier_type = c.outlier_type;
  p._b_type = c.b_type;
  p._alpha_type = c.alpha_type;
  p._lambda_type = c.lambda_type;
  // Values "read from the file".
  p._sigma_val.assign(3, 2.0f);
  p._sigma2.assign(3, 4.0f);
  p._rho_val.assign(3, 0.25f);
  p._outlier = 0.2;
  p._outlier_logit_a = -1.0;
  p._outlier_logit_b = 0.5;
  for (int i = 0; i < nR; ++i) {
    for (int j = 0; j < nR; ++j) p.b(i, j) = 1.0f / nR;
    // This row already sums to 1, so normalising it again changes it by no more than rounding.
    p.alpha(i, 0) = 0.7f;
    p.alpha(i, 1) = 0.1f;
    p.alpha(i, 2) = 0.12f;
    p.alpha(i, 3) = 0.08f;
    // The two drifts differ, and 0.9 lies above the cap of 0.6. A regime with lambda type 0
    // therefore shows that kept values are neither capped nor made equal.
    p._lambda_up[i] = 0.9f;
    p._lambda_down[i] = 0.4f;
  }
  // Zeros cannot be mistaken for the uniform values expected afterwards, so the reset of both
  // start distributions is visible in each case, whatever the modes.
  p._pinitR.assign(nR, 0.0f);
  p._pinitS.assign(3, 0.0f);
  // A copy from before the call, compared entry by entry at i * nR + j when b_type is 0.
  const std::vector<float> b_before = p._b;

  Rng gen(777), ref(777);
  testing::internal::CaptureStdout();
  p.initrandom(gen.r);
  testing::internal::GetCapturedStdout();

  // Replay: sigma, rho, outlier, then per regime its moves before its drift.
  if (c.sigma_type != 0) {
    const float s = static_cast<float>(gsl_ran_exponential(ref.r, 1.0));
    EXPECT_EQ(p._sigma_val, std::vector<float>(3, s));
    EXPECT_EQ(p._sigma2, std::vector<float>(3, s * s));
  } else {
    EXPECT_EQ(p._sigma_val, std::vector<float>(3, 2.0f));
    EXPECT_EQ(p._sigma2, std::vector<float>(3, 4.0f));
  }
  if (c.rho_type != 0) {
    EXPECT_EQ(p._rho_val, std::vector<float>(3, static_cast<float>(gsl_ran_beta(ref.r, 1.0, 1.0))));
  } else {
    EXPECT_EQ(p._rho_val, std::vector<float>(3, 0.25f));
  }
  if (c.outlier_type == 1) {
    EXPECT_EQ(p._outlier, gsl_ran_beta(ref.r, 1.0, 19.0));
  } else if (c.outlier_type == 2) {
    const float pout = static_cast<float>(gsl_ran_beta(ref.r, 1.0, 19.0));
    EXPECT_EQ(p._outlier_logit_a, static_cast<double>(std::log(pout)));
    EXPECT_EQ(p._outlier_logit_b, 0.0);
  } else {
    EXPECT_EQ(p._outlier, 0.2);
    EXPECT_EQ(p._outlier_logit_a, -1.0);
    EXPECT_EQ(p._outlier_logit_b, 0.5);
  }
  for (int i = 0; i < nR; ++i) {
    for (int j = 0; j < nR; ++j) {
      const float fixed = i == j ? static_cast<float>(1.0 - (nR - 1) * 0.01) : 0.01f;
      EXPECT_EQ(p.b(i, j), c.b_type != 0 ? fixed : b_before[i * nR + j]);
    }
  }

  for (int i = 0; i < nR; ++i) {
    const int at = c.alpha_type[i];
    if (at != 0) {
      // Weights the type does not redraw keep their old value before the row is normalised, so
      // they still change in the end. With type 2 and draws of 1 and 0.01, the sum is 1 + 0.01 +
      // 0.12 + 0.08 = 1.21 and the kept 0.12 becomes about 0.099.
      std::array<float, 4> a = {0.7f, 0.1f, 0.12f, 0.08f};
      a[0] = static_cast<float>(gsl_ran_exponential(ref.r, 1.0));
      a[1] = static_cast<float>(gsl_ran_exponential(ref.r, 0.01));
      // The reference draws just the weights that the type frees, u before d, so that it stays in
      // step with the generator under test.
      if (at == 1 || at == 3) a[2] = static_cast<float>(gsl_ran_exponential(ref.r, 0.1));
      if (at == 1 || at == 4) a[3] = static_cast<float>(gsl_ran_exponential(ref.r, 0.1));
      expect_row(p, i, normalised(a));
    } else {
      expect_row(p, i, {0.7f, 0.1f, 0.12f, 0.08f});
    }
    if (c.lambda_type[i] != 0) {
      // Here the drift follows the moves of its regime, the reverse of the order in the start from
      // run settings. Any nonzero lambda type redraws it.
      const float lambda = capped(static_cast<float>(gsl_ran_flat(ref.r, 0.3, 1.0)), 0.6f);
      EXPECT_EQ(p._lambda_up[i], lambda) << i;
      EXPECT_EQ(p._lambda_down[i], lambda) << i;
    } else {
      EXPECT_EQ(p._lambda_up[i], 0.9f) << i;
      EXPECT_EQ(p._lambda_down[i], 0.4f) << i;
    }
    EXPECT_EQ(p._pinitR[i], 1.0f / static_cast<float>(nR));
  }
  EXPECT_EQ(p._pinitS, std::vector<float>(3, 1.0f / 3.0f));
  // The modes themselves are kept.
  EXPECT_EQ(p._alpha_type, c.alpha_type);
  EXPECT_EQ(p._lambda_type, c.lambda_type);
  EXPECT_EQ(p._sigma_type, c.sigma_type);
  // With all modes 0 this proves that the generator was not touched at all.
  expect_same_state(gen.r, ref.r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RandomFromFile,
    testing::Values(
        // Every alpha type: 1 draws all, 2 keeps u and d, 3 keeps d, 4 keeps
        // u, 5 keeps u and d, 0 keeps the row; lambda types 0 and 2 differ.
        FileModes{"alpha_types", 1, 2, 2, 1, {1, 2, 3, 4, 5, 0}, {1, 0, 2, 1, 0, 1}},
        FileModes{"constant_outlier", 2, 0, 1, 0, {1, 1}, {1, 1}},
        FileModes{"other_outlier_type", 0, 1, 3, 1, {3}, {0}},
        // All modes 0: nothing is drawn, only the start distributions reset.
        FileModes{"all_zero", 0, 0, 0, 0, {0, 0}, {0, 0}}),
    [](const testing::TestParamInfo<FileModes>& info) { return std::string(info.param.name); });

TEST(RandomFromFile, ZeroDriftEntriesStayZero) {
  Params p = grid(3, 0.0f, 2.0f, 1);
  p._sigma_type = p._rho_type = p._outlier_type = p._b_type = 1;
  p._alpha_type = {2};
  p._lambda_type = {1};
  // Type 2 keeps these two weights, and dividing 0 by the row sum gives exactly 0. The two redrawn
  // weights then share the whole probability, as the last check confirms.
  p.alpha(0, 2) = 0.0f;
  p.alpha(0, 3) = 0.0f;
  Rng gen(5);
  testing::internal::CaptureStdout();
  p.initrandom(gen.r);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(p.alpha(0, 2), 0.0f);
  EXPECT_EQ(p.alpha(0, 3), 0.0f);
  EXPECT_NEAR(p.alpha(0, 0) + p.alpha(0, 1), 1.0, 1e-6);
}

// Every mode that can be left unset stops the process before any draw.
TEST(RandomFromFileDeathTest, UnsetModeIsRefused) {
  // The text is a pattern matched from start to end, so the parentheses and the star of the
  // signature are escaped.
  const char* kMessage = "^pb in void Params::initrandom\\(gsl_rng \\* r\\)$";
  for (int which = 0; which < 7; ++which) {
    Params p = grid(3, 0.0f, 2.0f, 2);
    // All modes start out valid, so in cases 0 to 5 the single one changed below must be what
    // causes the refusal.
    p._sigma_type = p._rho_type = p._outlier_type = p._b_type = 1;
    p._alpha_type = {1, 1};
    p._lambda_type = {1, 1};
    switch (which) {
      case 0: p._sigma_type = -1; break;
      case 1: p._rho_type = -1; break;
      case 2: p._outlier_type = -1; break;
      case 3: p._b_type = -1; break;
      // One unset regime among several is enough, and the next case shows that -2 is refused just
      // like -1.
      case 4: p._alpha_type[1] = -1; break;
      case 5: p._lambda_type[0] = -2; break;
      default: p = grid(3, 0.0f, 2.0f, 2); break;  // fresh set: every mode -1
    }
    Rng gen(3);
    EXPECT_TRUE(failure::is_error(failure::of([&] { p.initrandom(gen.r); }), kMessage)) << which;
  }
}

}  // namespace
