// Re-estimation from hand-set accumulators (mstep.cpp): rx coefficient,
// variances, outlier model (constant and logistic), move probabilities, drift
// parameters and regime transitions, with their guards.
#include <gsl/gsl_multimin.h>
#include <gsl/gsl_vector.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/params.h"
#include "params_fixture.h"

namespace {

// Four levels 0, 1, 2, 3, two regimes, deterministic start values (every rho
// and sigma 1, alpha rows from 0.9 and 0.8, lambdas 0.8, b 0.99 / 0.01),
// 300 outlier bins, cleared accumulators.
Params make(int sigma_type, int rho_type, int outlier_type) {
  return params_fixture::fixed_start(4, 2, 0.0f, 3.0f, sigma_type, rho_type, outlier_type, 300);
}

void set4(std::vector<double>& v, double a, double b, double c, double d) { v = {a, b, c, d}; }

std::string m_step_output(Params& p, int iter) {
  testing::internal::CaptureStdout();
  p.m_step(iter);
  return testing::internal::GetCapturedStdout();
}

// Residual variance over levels [start, end) for the given coefficients, the
// coefficient's square in single precision as the model stores it.
double residual_variance(const Params& p, int start, int end) {
  double x2 = 0, xrx = 0, rx2 = 0, w = 0;
  for (int S = start; S < end; ++S) {
    const float rho = p._rho_val[S];
    x2 += p._count_x2[S];
    xrx += rho * p._count_xrx[S];
    rx2 += static_cast<double>(rho * rho) * p._count_rx2[S];
    w += p._count_w[S];
  }
  return (x2 - 2 * xrx + rx2) / w;
}

// ---------------------------------------------------------------------------
// Emission parameters.

struct EmissionCase {
  const char* name;
  int type;  // used for both rho and sigma
  std::vector<int> cats;
  std::vector<double> xrx, rx2;
  std::vector<float> rho;      // expected coefficients
  std::vector<int> sigma_set;  // expected variance groups: -1 keeps the old value
};

// Test names show the case name, not a dump of the struct.
void PrintTo(const EmissionCase& c, std::ostream* os) { *os << c.name; }

class Emission : public testing::TestWithParam<EmissionCase> {};

TEST_P(Emission, CoefficientThenVariance) {
  const EmissionCase& c = GetParam();
  Params p = make(c.type, c.type, 0);
  p._cat_mu = c.cats;
  p._ncat_mu = static_cast<int>(c.cats.size());
  p._count_xrx = c.xrx;
  p._count_rx2 = c.rx2;
  set4(p._count_x2, 2.0, 3.0, 5.0, 7.0);
  set4(p._count_w, 4.0, 4.0, 6.0, 6.0);
  p.m_step(0);

  EXPECT_EQ(p._rho_val, c.rho);
  // The variance uses the coefficients just set.
  for (int S = 0; S < 4; ++S) {
    const int g = c.sigma_set[S];
    if (g < 0) {
      EXPECT_EQ(p._sigma2[S], 1.0f) << S;
      EXPECT_EQ(p._sigma_val[S], 1.0f) << S;
      continue;
    }
    int start = S, end = S + 1;
    while (start > 0 && c.sigma_set[start - 1] == g) --start;
    while (end < 4 && c.sigma_set[end] == g) ++end;
    const double v = residual_variance(p, start, end);
    EXPECT_EQ(p._sigma2[S], static_cast<float>(v)) << S;
    EXPECT_EQ(p._sigma_val[S], static_cast<float>(std::sqrt(v))) << S;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Emission,
    testing::Values(
        // One coefficient for all levels: 0.6 / 4.
        EmissionCase{"shared", 1, {4}, {0.2, 0.3, 0.1, 0.0}, {1, 1, 1, 1},
                     {0.15f, 0.15f, 0.15f, 0.15f}, {0, 0, 0, 0}},
        // A ratio of 1.2 is out of range: the coefficients stay 1, the
        // variance is still re-estimated with them.
        EmissionCase{"ratio_above_one", 1, {4}, {0.3, 0.3, 0.3, 0.3}, {0.25, 0.25, 0.25, 0.25},
                     {1, 1, 1, 1}, {0, 0, 0, 0}},
        // A negative ratio is out of range too.
        EmissionCase{"negative_ratio", 1, {4}, {-0.3, 0.1, 0.1, 0.0}, {1, 1, 1, 1},
                     {1, 1, 1, 1}, {0, 0, 0, 0}},
        // Per category {0,1} | {} | {2,3}: 0.2 / 0.5 = 0.4 in the first, 1.2
        // in the last (kept); the empty middle category changes nothing.
        EmissionCase{"per_category", 2, {2, 2, 4}, {0.1, 0.1, 0.6, 0.6}, {0.25, 0.25, 0.5, 0.5},
                     {0.4f, 0.4f, 1, 1}, {0, 0, 1, 1}},
        // Categories {0} | {} | {1,2}; level 3 lies in no category and keeps
        // its values.
        EmissionCase{"uncovered_level", 2, {1, 1, 3}, {0.5, 0.25, 0.25, 0.9}, {1, 1, 1, 1},
                     {0.5f, 0.25f, 0.25f, 1}, {0, 1, 1, -1}}),
    [](const testing::TestParamInfo<EmissionCase>& info) { return std::string(info.param.name); });

TEST(Emission, OtherTypesChangeNothing) {
  Params p = make(0, 3, 0);
  set4(p._count_xrx, 0.1, 0.1, 0.1, 0.1);
  set4(p._count_rx2, 1, 1, 1, 1);
  set4(p._count_x2, 2, 2, 2, 2);
  set4(p._count_w, 1, 1, 1, 1);
  p.m_step(0);
  EXPECT_EQ(p._rho_val, std::vector<float>(4, 1.0f));
  EXPECT_EQ(p._sigma2, std::vector<float>(4, 1.0f));
}

TEST(Emission, UndefinedOrNegativeVarianceKeepsOldValue) {
  // No weight at all: 0/0. Rounding-sized negative: with rho 1 (type 0 keeps
  // it) 0.1 - 2 x 1 + 0.5 < 0.
  for (bool negative : {false, true}) {
    Params p = make(1, 0, 0);
    if (negative) {
      set4(p._count_x2, 0.1, 0, 0, 0);
      set4(p._count_xrx, 1, 0, 0, 0);
      set4(p._count_rx2, 0.5, 0, 0, 0);
      set4(p._count_w, 1, 0, 0, 0);
    }
    p.m_step(0);
    EXPECT_EQ(p._sigma2, std::vector<float>(4, 1.0f)) << negative;
    EXPECT_EQ(p._sigma_val, std::vector<float>(4, 1.0f)) << negative;
  }
}

// Variances that single precision cannot hold as a positive finite number
// keep the old value: each would make every later emission NaN. With rho 0
// (type 0 keeps it) the variance is count_x2 / count_w.
TEST(Emission, VarianceBeyondSinglePrecisionKeepsOldValue) {
  const struct {
    const char* name;
    double x2, w;
    bool taken;  // the new variance replaces the old one (1)
  } cases[] = {
      {"ordinary", 5.0, 2.0, true},
      {"smallest normal single", 1.1754943508222875e-38, 1.0, true},
      {"+inf", 1e300, 1e-300, false},
      {"above the single range", 1e39, 1.0, false},
      {"zero", 0.0, 1.0, false},
      {"rounds to single zero", 1e-50, 1.0, false},
  };
  for (const auto& c : cases) {
    Params p = make(1, 0, 0);
    for (float& r : p._rho_val) r = 0.0f;
    set4(p._count_x2, c.x2, 0, 0, 0);
    set4(p._count_w, c.w, 0, 0, 0);
    p.m_step(0);
    const double v = c.taken ? c.x2 / c.w : 1.0;
    EXPECT_EQ(p._sigma2, std::vector<float>(4, static_cast<float>(v))) << c.name;
    EXPECT_EQ(p._sigma_val, std::vector<float>(4, static_cast<float>(std::sqrt(v)))) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Constant outlier probability.

TEST(OutlierConstant, RateOfCountedPositions) {
  Params p = make(0, 0, 1);
  p._count_pos = 60;
  p._count_outlier = 4.5;
  p.m_step(0);
  EXPECT_EQ(p._outlier, 4.5 / 60);
  EXPECT_EQ(p._poutlier, std::vector<double>(300, 4.5 / 60));
}

TEST(OutlierConstant, NoCountedPositionKeepsModel) {
  Params p = make(0, 0, 1);
  p._count_pos = 0;
  p._count_outlier = 0.0;
  p.m_step(0);
  EXPECT_EQ(p._outlier, 0.05);
  EXPECT_EQ(p._poutlier, std::vector<double>(300, 0.05));
}

// ---------------------------------------------------------------------------
// Logistic outlier model.

// Expected negative log-likelihood of the outlier indicators, written
// directly from the model: bin k stands for |rx| = k / 100.
double nll(const std::vector<double>& counts, double a, double b) {
  double s = 0.0;
  for (std::size_t k = 0; k < counts.size() / 2; ++k) {
    const double c0 = counts[2 * k], c1 = counts[2 * k + 1];
    if (c0 + c1 <= 1e-30) continue;
    const double eta = a + b * (static_cast<double>(k) / 100.0);
    // log q = -log(1 + e^-eta), log(1 - q) = -log(1 + e^eta)
    s -= c0 * -std::log1p(std::exp(-eta)) + c1 * -std::log1p(std::exp(eta));
  }
  return s;
}

double reference_objective(const gsl_vector* v, void* counts) {
  return nll(*static_cast<std::vector<double>*>(counts), gsl_vector_get(v, 0), gsl_vector_get(v, 1));
}

// Bin counts drawn exactly from the logistic model with intercept a and slope
// b: 100 positions per bin in bins 0 .. nbins-1.
void logistic_counts(Params& p, double a, double b, int nbins) {
  for (int k = 0; k < nbins; ++k) {
    const double q = 1.0 / (1.0 + std::exp(-(a + b * k / 100.0)));
    p.count_logit(k, 0) = 100 * q;
    p.count_logit(k, 1) = 100 * (1 - q);
  }
}

TEST(OutlierLogistic, ObjectiveOnEmptyBinsIsZero) {
  Params p = make(0, 0, 2);
  gsl_vector* v = gsl_vector_alloc(2);
  gsl_vector_set(v, 0, -1.5);
  gsl_vector_set(v, 1, 0.7);
  EXPECT_EQ(compute_loglik_poutlier(v, &p), 0.0);
  gsl_vector_free(v);
}

TEST(OutlierLogistic, ObjectiveMatchesModel) {
  Params p = make(0, 0, 2);
  p.count_logit(0, 0) = 1.0;
  p.count_logit(0, 1) = 3.0;
  p.count_logit(150, 0) = 2.0;
  p.count_logit(150, 1) = 0.5;
  p.count_logit(299, 1) = 4.0;
  gsl_vector* v = gsl_vector_alloc(2);
  gsl_vector_set(v, 0, -1.5);
  gsl_vector_set(v, 1, 0.7);
  EXPECT_NEAR(compute_loglik_poutlier(v, &p), nll(p._count_logit, -1.5, 0.7), 1e-10);
  gsl_vector_free(v);
}

// The objective forms the logistic's argument as (b 0.01) k + a, which is not
// the outlier table's rounding; bin 55 with this slope is one where the two
// give other bits.
TEST(OutlierLogistic, ObjectiveKeepsItsOwnRounding) {
  Params p = make(0, 0, 2);
  const int k = 55;
  const double a = -1.0, b = 1.2345678901, c0 = 2.0, c1 = 5.0;
  p.count_logit(k, 0) = c0;
  p.count_logit(k, 1) = c1;
  gsl_vector* v = gsl_vector_alloc(2);
  gsl_vector_set(v, 0, a);
  gsl_vector_set(v, 1, b);
  const double q = 1.0 / (1.0 + std::exp(-((b * 0.01) * k + a)));
  const double table_q = 1.0 / (1.0 + std::exp(-((static_cast<double>(k) * b) / 100.0 + a)));
  EXPECT_EQ(compute_loglik_poutlier(v, &p), -(c0 * std::log(q) + std::log(1.0 - q) * c1));
  EXPECT_NE(compute_loglik_poutlier(v, &p), -(c0 * std::log(table_q) + std::log(1.0 - table_q) * c1));
  gsl_vector_free(v);
}

TEST(OutlierLogistic, FitRecoversModelAndRebuildsTable) {
  struct Truth {
    double a, b;
  };
  for (Truth t : {Truth{std::log(0.1 / 0.9), 0.0}, Truth{-2.0, 1.0}}) {
    Params p = make(0, 0, 2);
    logistic_counts(p, t.a, t.b, 300);
    const double before = nll(p._count_logit, p._outlier_logit_a, p._outlier_logit_b);
    p.m_step(0);
    const double a = p._outlier_logit_a, b = p._outlier_logit_b;
    EXPECT_NEAR(a, t.a, 2e-3);
    EXPECT_NEAR(b, t.b, 2e-3);
    EXPECT_LT(nll(p._count_logit, a, b), before);
    for (int k : {0, 1, 150, 299}) {
      EXPECT_DOUBLE_EQ(p._poutlier[k], 1.0 / (1.0 + std::exp(-(a + b * k / 100.0)))) << k;
    }
  }
}

// The simplex budget continues the EM iteration count: iteration j may run
// 100 - j simplex steps, at least one.
TEST(OutlierLogistic, IterationBudgetFollowsEmIteration) {
  struct Budget {
    int iter, steps;
  };
  std::vector<double> points;
  // Far from the optimum the best vertex moves at steps 1, 2, 5, 7 and 8.
  const std::vector<Budget> budgets = {{120, 1}, {99, 1}, {98, 2}, {95, 5},
                                       {93, 7},  {92, 8}, {0, 100}};
  for (Budget bud : budgets) {
    Params p = make(0, 0, 2);
    logistic_counts(p, -8.0, 6.0, 300);
    std::vector<double> counts = p._count_logit;

    // Reference run of the same minimiser with an explicit step limit.
    gsl_multimin_function f{reference_objective, 2, &counts};
    gsl_vector* x0 = gsl_vector_alloc(2);
    gsl_vector_set(x0, 0, p._outlier_logit_a);
    gsl_vector_set(x0, 1, p._outlier_logit_b);
    gsl_vector* step = gsl_vector_alloc(2);
    gsl_vector_set_all(step, 1.0);
    gsl_multimin_fminimizer* s = gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex, 2);
    gsl_multimin_fminimizer_set(s, &f, x0, step);
    for (int i = 0; i < bud.steps; ++i) {
      if (gsl_multimin_fminimizer_iterate(s)) break;
      if (gsl_multimin_test_size(gsl_multimin_fminimizer_size(s), 1e-4) != GSL_CONTINUE) break;
    }
    const double ea = gsl_vector_get(gsl_multimin_fminimizer_x(s), 0);
    const double eb = gsl_vector_get(gsl_multimin_fminimizer_x(s), 1);
    gsl_multimin_fminimizer_free(s);
    gsl_vector_free(step);
    gsl_vector_free(x0);

    p.m_step(bud.iter);
    EXPECT_DOUBLE_EQ(p._outlier_logit_a, ea) << bud.iter;
    EXPECT_DOUBLE_EQ(p._outlier_logit_b, eb) << bud.iter;
    points.push_back(p._outlier_logit_a + 10 * p._outlier_logit_b);
  }
  // The budgets really differ: each larger budget ends at another point.
  EXPECT_EQ(points[0], points[1]);
  for (std::size_t i = 2; i < points.size(); ++i) EXPECT_NE(points[i - 1], points[i]) << i;
}

TEST(OutlierLogistic, ResetClearsBinCounts) {
  Params p = make(0, 0, 2);
  logistic_counts(p, -2.0, 1.0, 300);
  p._count_pos = 7;
  p._count_outlier = 2;
  p._count_w[1] = p._count_x2[2] = p._count_xrx[3] = p._count_rx2[0] = 1;
  p.count_alpha(1, 2) = p.count_b(0, 1) = 1;
  p._count_up1[0] = p._count_up2[1] = p._count_down1[0] = p._count_down2[1] = 1;
  p.reset_counts();
  EXPECT_EQ(p._count_pos, 0);
  EXPECT_EQ(p._count_outlier, 0.0);
  for (const std::vector<double>* v :
       {&p._count_logit, &p._count_w, &p._count_x2, &p._count_xrx, &p._count_rx2, &p._count_alpha,
        &p._count_b, &p._count_up1, &p._count_up2, &p._count_down1, &p._count_down2}) {
    for (double c : *v) EXPECT_EQ(c, 0.0);
  }
}

// ---------------------------------------------------------------------------
// Moves, drift parameters, regime transitions.

TEST(Regimes, ProportionsFloorsAndEmptyRows) {
  Params p = make(0, 0, 0);
  p._alphamin[1] = 0.3f;
  // Regime 0: 4, 2, 1, 1 moves -> 0.5, 0.25, 0.125, 0.125, then s is raised
  // to its floor. Regime 1 has no mass and keeps its row untouched (no floor
  // report for it).
  p.count_alpha(0, 0) = 4;
  p.count_alpha(0, 1) = 2;
  p.count_alpha(0, 2) = 1;
  p.count_alpha(0, 3) = 1;
  const std::vector<float> row1 = {p.alpha(1, 0), p.alpha(1, 1), p.alpha(1, 2), p.alpha(1, 3)};
  const std::string out = m_step_output(p, 0);
  EXPECT_EQ(out.find("now forcing alphamin"), out.rfind("now forcing alphamin"));
  EXPECT_NE(out.find(" init alpha 0.5 0.25 0.125 0.125\n"), std::string::npos) << out;
  EXPECT_EQ(p.alpha(0, 1), 0.3f);
  EXPECT_NEAR(p.alpha(0, 0) + p.alpha(0, 1) + p.alpha(0, 2) + p.alpha(0, 3), 1.0, 1e-6);
  EXPECT_EQ(std::vector<float>({p.alpha(1, 0), p.alpha(1, 1), p.alpha(1, 2), p.alpha(1, 3)}), row1);
}

TEST(Regimes, AlphaTypeZeroKeepsRow) {
  Params p = make(0, 0, 0);
  p._alpha_type[0] = 0;
  p.count_alpha(0, 0) = 1;
  p.count_alpha(0, 3) = 1;
  const std::string out = m_step_output(p, 0);
  EXPECT_EQ(p.alpha(0, 0), 0.9f);
  EXPECT_EQ(out, "");  // regime 1 has no mass either
}

TEST(Regimes, DriftEstimatesAndCap) {
  struct DriftCase {
    float maxlambda;
    int type0;
    float up0, down0;  // expected for regime 0 (counts 1:3 up, 3:1 down)
  };
  for (DriftCase c : {DriftCase{-1.0f, 1, 0.25f, 0.75f}, DriftCase{0.0f, 1, 0.0f, 0.0f},
                      DriftCase{0.3f, 1, 0.25f, 0.3f}, DriftCase{0.3f, 2, 0.8f, 0.8f}}) {
    Params p = make(0, 0, 0);
    p._maxlambda = c.maxlambda;
    p._lambda_type[0] = c.type0;
    p._count_up1[0] = 1;
    p._count_up2[0] = 3;
    p._count_down1[0] = 3;
    p._count_down2[0] = 1;
    // Regime 1: no upward drift seen (0/0 keeps 0.8), downward 2 of 3;
    // its 0.8 is capped whenever there is a cap (0 included).
    p._count_down1[1] = 2;
    p._count_down2[1] = 1;
    p.m_step(0);
    EXPECT_EQ(p._lambda_up[0], c.up0) << c.maxlambda << " " << c.type0;
    EXPECT_EQ(p._lambda_down[0], c.down0) << c.maxlambda << " " << c.type0;
    const float cap = c.maxlambda >= 0 ? c.maxlambda : 1.0f;
    EXPECT_EQ(p._lambda_up[1], std::min(0.8f, cap));
    EXPECT_EQ(p._lambda_down[1], std::min(static_cast<float>(2.0 / 3.0), cap));
  }
}

TEST(Regimes, TransitionRows) {
  for (int b_type : {1, 0}) {
    Params p = make(0, 0, 0);
    p._b_type = b_type;
    p.count_b(0, 0) = 3;
    p.count_b(0, 1) = 1;  // regime 1 has no mass: its row stays
    p.m_step(0);
    if (b_type == 1) {
      EXPECT_EQ(p._b, std::vector<float>({0.75f, 0.25f, 0.01f, 0.99f}));
    } else {
      EXPECT_EQ(p._b, std::vector<float>({0.99f, 0.01f, 0.01f, 0.99f}));
    }
  }
}

TEST(Regimes, FixedParametersUntouched) {
  Params p = make(1, 1, 1);
  p._eta = {0.1f, 0.2f, 0.3f, 0.4f};
  p._count_pos = 10;
  p._count_outlier = 1;
  set4(p._count_w, 1, 1, 1, 1);
  set4(p._count_x2, 1, 1, 1, 1);
  const std::vector<float> mus = p._mus;
  const std::vector<double> w = p._count_w;
  p.m_step(0);
  EXPECT_EQ(p._mus, mus);
  EXPECT_EQ(p._eta, std::vector<float>({0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_EQ(p._pinitR, std::vector<float>(2, 0.5f));
  EXPECT_EQ(p._pinitS, std::vector<float>(4, 0.25f));
  EXPECT_EQ(p._count_w, w);  // the statistics are read, not consumed
  EXPECT_EQ(p._count_pos, 10);
}

}  // namespace
