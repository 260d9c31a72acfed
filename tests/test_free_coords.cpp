// The free parameters as coordinates without bounds: which parameters the
// modes free, the round trip of a set through its coordinates, that every
// point of the coordinate space decodes to a valid set (floors and drift
// cap held), and the weights of parameters the data does not inform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/free_coords.h"
#include "model/params.h"
#include "params_fixture.h"

namespace {

const float kFloors[4] = {0.0f, 0.01f, 0.005f, 0.002f};

// A set of nR regimes with every free value distinct, rows normalised as the
// M-step leaves them, floors and a drift cap (grid step 0.1, amplitude 0.5:
// cap 0.8).
Params varied(int nR, int outlier_type) {
  testing::internal::CaptureStdout();
  Params p(31, nR, 0.2f, 2.8f, 0.0f, 3.0f, kFloors, 0.5f);
  p._ncat_mu = 3;
  p._cat_mu = {10, 20, 31};
  p.initdeterministic(2, 2, outlier_type);
  p._outlier = 0.0371;
  p._outlier_logit_a = -3.25;
  p._outlier_logit_b = 0.625;
  p.alloclogit(300);
  testing::internal::GetCapturedStdout();
  for (int S = 0; S < p._nS; ++S) {
    const int c = S < 10 ? 0 : S < 20 ? 1 : 2;
    p._rho_val[S] = 0.125f + 0.25f * c;
    p._sigma_val[S] = 0.17f + 0.05f * c;
    p._sigma2[S] = p._sigma_val[S] * p._sigma_val[S];
  }
  for (int r = 0; r < nR; ++r) {
    const double w[4] = {0.9 - 0.1 * r, 0.04 + 0.01 * r, 0.03, 0.02 + 0.005 * r};
    const double s = ((w[0] + w[1]) + w[2]) + w[3];
    for (int m = 0; m < 4; ++m) p.alpha(r, m) = static_cast<float>(w[m] / s);
    p._lambda_up[r] = 0.5f + 0.1f * r;
    p._lambda_down[r] = 0.3f + 0.05f * r;
    double bs = 0.0;
    for (int r2 = 0; r2 < nR; ++r2) bs += r2 == r ? 0.9 : 0.1 / nR;
    for (int r2 = 0; r2 < nR; ++r2)
      p.b(r, r2) = static_cast<float>((r2 == r ? 0.9 : 0.1 / nR) / bs);
  }
  return p;
}

std::string block(const Params& p) {
  std::ostringstream o;
  p.print(o);
  return o.str();
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Every parameter the coordinates carry, compared bit for bit.
void expect_same_free_values(const Params& got, const Params& want) {
  EXPECT_TRUE(same_bits(got._rho_val, want._rho_val));
  EXPECT_TRUE(same_bits(got._sigma_val, want._sigma_val));
  EXPECT_TRUE(same_bits(got._sigma2, want._sigma2));
  EXPECT_TRUE(same_bits(got._alpha, want._alpha));
  EXPECT_TRUE(same_bits(got._lambda_up, want._lambda_up));
  EXPECT_TRUE(same_bits(got._lambda_down, want._lambda_down));
  EXPECT_TRUE(same_bits(got._b, want._b));
  EXPECT_EQ(got._outlier_logit_a, want._outlier_logit_a);
  EXPECT_EQ(got._outlier_logit_b, want._outlier_logit_b);
}

TEST(FreeCoords, LayoutFollowsTheModes) {
  struct Case {
    int nR, sigma, rho, outlier, b;
    std::vector<int> alpha, lambda;
    std::size_t size;
  };
  // Three categories; per regime 4 move weights, 2 drift logits; nR switch
  // weights per row when there are two regimes or more.
  const Case cases[] = {
      {1, 2, 2, 2, 1, {1}, {1}, 3 + 3 + 2 + 4 + 2},
      {1, 1, 0, 1, 1, {1}, {1}, 1 + 0 + 1 + 4 + 2},
      {1, 0, 1, 0, 1, {0}, {2}, 0 + 1 + 0 + 0 + 0},
      {2, 2, 2, 2, 1, {1, 1}, {1, 1}, 3 + 3 + 2 + 8 + 4 + 4},
      {2, 2, 2, 2, 0, {1, 0}, {0, 1}, 3 + 3 + 2 + 4 + 2 + 0},
      {3, 3, 3, 3, 1, {1, 1, 1}, {1, 1, 1}, 0 + 0 + 0 + 12 + 6 + 9},
  };
  for (const Case& c : cases) {
    Params p = varied(c.nR, 2);
    p._sigma_type = c.sigma;
    p._rho_type = c.rho;
    p._outlier_type = c.outlier;
    p._b_type = c.b;
    p._alpha_type = c.alpha;
    p._lambda_type = c.lambda;
    const FreeCoords coords(p);
    EXPECT_EQ(coords.size(), c.size) << c.nR << " " << c.sigma << " " << c.rho;
    // Whatever the coordinates hold, a held parameter keeps its value.
    Params q = p;
    coords.decode(std::vector<double>(coords.size(), 0.7), q);
    const bool free_sigma = c.sigma == 1 || c.sigma == 2, free_rho = c.rho == 1 || c.rho == 2;
    EXPECT_EQ(same_bits(q._sigma_val, p._sigma_val), !free_sigma);
    EXPECT_EQ(same_bits(q._rho_val, p._rho_val), !free_rho);
    EXPECT_EQ(same_bits(q._b, p._b), c.b != 1 || c.nR == 1);
    for (int r = 0; r < c.nR; ++r) {
      bool moves_kept = true;
      for (int m = 0; m < 4; ++m) moves_kept = moves_kept && q.alpha(r, m) == p.alpha(r, m);
      EXPECT_EQ(moves_kept, c.alpha[r] <= 0);
      EXPECT_EQ(q._lambda_up[r] == p._lambda_up[r], c.lambda[r] != 1);
    }
    EXPECT_EQ(same_bits(q._poutlier, p._poutlier), c.outlier != 1 && c.outlier != 2);
  }
}

TEST(FreeCoords, RoundTripGivesTheSetBack) {
  for (int nR : {1, 2, 3}) {
    for (int outlier_type : {1, 2}) {
      const Params p = varied(nR, outlier_type);
      const FreeCoords coords(p);
      const std::vector<double> u = coords.encode(p);
      // Into the set itself: nothing moves by a bit.
      Params same = p;
      coords.decode(u, same);
      EXPECT_EQ(block(same), block(p));
      expect_same_free_values(same, p);
      EXPECT_TRUE(same_bits(same._poutlier, p._poutlier));
      EXPECT_EQ(same._outlier, p._outlier);

      // Into the fixed start, whose every free value differs: the floats come
      // back to the bit (the rows sum to one in single precision already, so
      // they are not divided again), the double rate within 1e-12.
      Params other = varied(nR, outlier_type);
      testing::internal::CaptureStdout();
      other.initdeterministic(2, 2, outlier_type);
      other.alloclogit(300);
      testing::internal::GetCapturedStdout();
      ASSERT_NE(block(other), block(p));
      coords.decode(u, other);
      expect_same_free_values(other, p);
      EXPECT_NEAR(other._outlier, p._outlier, 1e-12 * p._outlier);
      for (std::size_t k = 0; k < p._poutlier.size(); ++k)
        EXPECT_NEAR(other._poutlier[k], p._poutlier[k], 1e-12) << k;
      const std::vector<double> again = coords.encode(other);
      for (std::size_t i = 0; i < u.size(); ++i) EXPECT_NEAR(again[i], u[i], 1e-12) << i;
    }
  }
}

TEST(FreeCoords, EveryPointIsAValidSetWithinFloorsAndCap) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> wide(-40.0, 40.0);
  for (int nR : {1, 2, 3}) {
    const Params base = varied(nR, 2);
    const FreeCoords coords(base);
    for (int trial = 0; trial < 200; ++trial) {
      std::vector<double> u = coords.encode(base);
      for (std::size_t i = 0; i < u.size(); ++i)
        if (coords.kind(i) != CoordKind::kRho) u[i] = trial % 2 ? wide(gen) : u[i] + wide(gen) / 20;
      Params p = base;
      coords.decode(u, p);
      for (int S = 0; S < p._nS; ++S) {
        ASSERT_TRUE(std::isfinite(p._sigma_val[S]) && p._sigma_val[S] > 0.0f);
        ASSERT_TRUE(std::isfinite(p._sigma2[S]) && p._sigma2[S] > 0.0f);
      }
      for (int r = 0; r < nR; ++r) {
        double sum = 0.0;
        for (int m = 0; m < 4; ++m) {
          sum += p.alpha(r, m);
          EXPECT_GE(p.alpha(r, m), kFloors[m] * (1 - 1e-6)) << r << " " << m;
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
        EXPECT_LE(p._lambda_up[r], p._maxlambda);
        EXPECT_LE(p._lambda_down[r], p._maxlambda);
        EXPECT_GE(p._lambda_up[r], 0.0f);
        double bs = 0.0;
        for (int r2 = 0; r2 < nR; ++r2) {
          EXPECT_GE(p.b(r, r2), 0.0f);
          bs += p.b(r, r2);
        }
        EXPECT_NEAR(bs, 1.0, 1e-6);
      }
      // The outlier table follows the new coefficients.
      Params refilled = p;
      refilled.fill_outlier_table();
      EXPECT_TRUE(same_bits(refilled._poutlier, p._poutlier));
    }
  }
}

TEST(FreeCoords, ParametersTheDataDoesNotInformWeighNothing) {
  Params p = varied(2, 2);
  const FreeCoords coords(p);
  p.reset_counts();
  for (double w : coords.weights(p)) EXPECT_EQ(w, 0.0);
  // Counts in bin 0 alone (every |rx| 0): the intercept is informed, the
  // slope not. Moves of regime 0 but no drift continuations.
  p.count_logit(0, 0) = 3.0;
  p.count_logit(0, 1) = 97.0;
  p.count_alpha(0, 0) = 90.0;
  p.count_alpha(0, 1) = 10.0;
  p._count_w[0] = 50.0;
  const std::vector<double> w = coords.weights(p);
  // Layout: 3 rho, 3 log-sigma, intercept, slope, then regime 0's moves.
  ASSERT_GE(w.size(), 12u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w[i], 0.0);  // no rx at all
  EXPECT_EQ(w[3], 100.0);                            // 2 x 50 positions of category 0
  EXPECT_EQ(w[4], 0.0);
  EXPECT_GT(w[6], 0.0);
  EXPECT_EQ(w[7], 0.0);
  for (int m = 0; m < 4; ++m) EXPECT_DOUBLE_EQ(w[8 + m], 100.0 * p.alpha(0, m));
  EXPECT_EQ(w[12], 0.0);  // regime 0's drift parameters
  EXPECT_EQ(w[13], 0.0);
}

}  // namespace
