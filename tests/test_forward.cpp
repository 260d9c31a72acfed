// Forward pass: emissions, log-likelihood against a dense double-precision
// forward algorithm over explicit transition matrices, and the window schedule.
#include <gtest/gtest.h>
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model_fixture.h"

namespace {

using namespace fixture;

// Explicit transition matrix from (entry regime A, level S) at p to (entry
// regime A2, level S2) at p + 1: switch A -> A2, then a move of regime A2.
std::vector<double> transition(const Params& P) {
  const int nS = P._nS, nR = P._nR, n = nS * nR;
  // The matrix is flat and row-major, with a state numbered regime * nS + level. With nS = 3 and
  // nR = 2 (n = 6), going from regime 1, level 2 to regime 0, level 1 is row 5, column 1, so index
  // 5 * 6 + 1 = 31.
  std::vector<double> T(static_cast<std::size_t>(n) * n, 0.0);
  for (int A = 0; A < nR; ++A)
    for (int S = 0; S < nS; ++S)
      for (int A2 = 0; A2 < nR; ++A2)
        for (int S2 = 0; S2 < nS; ++S2) {
          double k = 0.0;
          for (int m = 0; m < 4; ++m) k += static_cast<double>(P.alpha(A2, m)) * kernel(P, A2, m, S, S2);
          T[static_cast<std::size_t>(A * nS + S) * n + A2 * nS + S2] = P.b(A, A2) * k;
        }
  return T;
}

// Dense forward algorithm over one window, restarted from the start
// distribution: the sum of the log normalisers of the counted positions.
double dense_window(const Params& P, const Data& d, int first, int last, int cf, int ct) {
  const int nS = P._nS, nR = P._nR, n = nS * nR;
  const std::vector<double> T = transition(P);
  std::vector<double> a(n), a2(n);
  double ll = 0.0;
  for (int p = first; p <= last; ++p) {
    for (int A2 = 0; A2 < nR; ++A2)
      for (int S2 = 0; S2 < nS; ++S2) {
        double v = 0.0;
        // The first position has no predecessor, so a is not read here; it gets its first values
        // from the normalising step at the end of this pass.
        if (p == first) {
          v = static_cast<double>(P._pinitR[A2]) * P._eta[S2];
        } else {
          for (int i = 0; i < n; ++i) v += a[i] * T[static_cast<std::size_t>(i) * n + A2 * nS + S2];
        }
        // The new values go to a2 because a is still read for every other target state of this
        // position.
        a2[A2 * nS + S2] = v * ref_mix(P, d, p, S2);
      }
    double c = 0.0;
    for (double v : a2) c += v;
    // Dividing by c makes a sum to one, so the next c is the probability of that position given
    // the earlier ones in the window, and the logs add up to a log-likelihood.
    for (int i = 0; i < n; ++i) a[i] = a2[i] / c;
    // Positions outside cf..ct still advance the state; they only add nothing to the sum. That is
    // how the overlap warms up a window.
    if (cf <= p && p <= ct) ll += std::log(c);
  }
  return ll;
}

// All four bounds are inclusive: first..last is what a window runs over, countFrom..countTo the
// part whose log normalisers it adds.
struct Win {
  int first, last, countFrom, countTo;
};

// ---- Tests -----------------------------------------------------------------

class Emission : public testing::TestWithParam<PassShape> {};

TEST_P(Emission, EachStatusMatchesTheNormalLaw) {
  const int nS = GetParam().nS;
  auto P = model(nS, GetParam().nR);
  // Censoring bound of the record (0.3) differs from the parameter set's.
  Data d = record({1.3f, 0.1f, 3.9f, 2.0f, -1.0f}, {0.4f, -0.7f, 1.2f, 0.3f, 0.2f},
                  {0.0f, 0.0f, 0.0f, 5.0f, 0.0f}, *P, 0.3f);
  // One record covers all the statuses: 1.3 is observed (1), 0.1 and -1.0 lie below the bound 0.3
  // (2), 3.9 is censored at the top (3), and the fourth position, with a 5 in the third list, is
  // ignored (0).
  ASSERT_EQ(d._status, (std::vector<int>{1, 2, 3, 0, 2}));
  FbVar fb(*P, 16);
  d.forward(*P, fb, 0, 4, 0, 4);
  for (int p = 0; p < 5; ++p) {
    const int t = d._status[p];
    for (int S = 0; S < nS; ++S) {
      // Emissions are stored per position and level only; regimes share them.
      const float e = fb._emis[fb.emis_at(p) + S];
      const double ref = ref_emission(t, d._x[p], d._rx[p], P->_mus[S], P->_rho_val[S],
                                      P->_sigma_val[S], 0.3, kXmax);
      EXPECT_NEAR(e, ref, 1e-5 * ref) << "p " << p << " S " << S;
      // The residual is a single-precision value: (bound or x - mu) - rho*rx.
      const float xv = t == 2 ? 0.3f : (t == 3 ? kXmax : d._x[p]);
      const float rhorx = P->_rho_val[S] * d._rx[p];
      const double r = (xv - P->_mus[S]) - rhorx;
      const double sd = P->_sigma_val[S];
      // An ignored position gives 1, an observed one the density, and a censored one the tail
      // beyond its bound: lower for status 2, upper for status 3.
      const double exact = t == 0   ? 1.0
                           : t == 1 ? gsl_ran_gaussian_pdf(r, sd)
                           : t == 2 ? gsl_cdf_gaussian_P(r, sd)
                                    : gsl_cdf_gaussian_Q(r, sd);
      // Bit equality holds only if the residual is formed in single precision and the result is
      // rounded once, from double to float.
      EXPECT_EQ(e, static_cast<float>(exact)) << "p " << p << " S " << S;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Emission, testing::ValuesIn(kPassShapes), shape_name);

TEST(Forward, LogLikelihoodMatchesDenseForward) {
  const RecordCase cases[] = {
      {"one level of three, observed", 3, 1, {2.1f, 1.9f, 2.4f}, {0.1f, -0.2f, 0.3f}, {0, 0, 0}, 0.3f},
      {"mixed statuses, one regime",
       3,
       1,
       {0.1f, 1.2f, 3.8f, 2.0f, 0.7f, 3.9f},
       {0.57f, -0.3f, 0.2f, 1.5f, -0.0149f, 0.8f},
       {0, 0, 0, 5, 0, 0},
       0.3f},
      {"mixed statuses, two regimes",
       3,
       2,
       {0.1f, 1.2f, 3.8f, 2.0f, 0.7f, 3.9f},
       {0.57f, -0.3f, 0.2f, 1.5f, -0.0149f, 0.8f},
       {0, 0, 0, 5, 0, 0},
       0.3f},
      {"four levels, two regimes, single-step up drift",
       4,
       2,
       {3.2f, 0.6f, 1.1f, 3.9f},
       {0.0f, 0.9f, -1.1f, 0.05f},
       {0, 0, 0, 0},
       0.0f},
      {"a single position", 3, 2, {1.4f}, {0.3f}, {0}, 0.3f},
  };
  for (const RecordCase& c : cases) {
    auto P = model(c.nS, c.nR);
    // Only regime 0 is changed. A value of 0 leaves an up move no continuation, so it climbs
    // exactly one level.
    P->_lambda_up[0] = c.lambda_up0;
    Data d = record(c.x, c.rx, c.seqs, *P);
    FbVar fb(*P, 10000);
    const int L = d._lseq;
    // The window length of 10000 far exceeds every record here, so one window covers it all and a
    // single dense run is a fair reference.
    const double ll = d.FB(*P, fb, 10000, 500);
    const double ref = dense_window(*P, d, 0, L - 1, 0, L - 1);
    EXPECT_NEAR(ll, ref, 1e-5 * std::fabs(ref)) << c.name;
    EXPECT_EQ(P->_count_pos, L) << c.name;
  }
}

class ForwardStored : public testing::TestWithParam<PassShape> {};

TEST_P(ForwardStored, ValuesFollowTheStatedRounding) {
  // Prediction: v = a3*cd*D + (a2*cu*U + (a1*eta*T + a0*q)) in double, where
  // only a1*eta and a0*q are single-precision products, rounded to single; the
  // stays at the ends are added in single precision. Filtered values: the
  // stored products pred*f, normalised by the double sum of the stored values
  // taken regime by regime. Switch: single-precision products b*filt summed
  // in double. The first position predicts pinitR * eta in single precision.
  const int nS = GetParam().nS, nR = GetParam().nR, top = nS - 1, L = 40;
  auto P = model(nS, nR);
  Data d = random_record(L, *P, 21);
  FbVar fb(*P, L);
  fb.keep_every_row();  // the checks read every position of the buffers
  d.forward(*P, fb, 0, L - 1, 0, L - 1);
  // Holds the products before normalisation, indexed R * nS + S; they can be divided only once c
  // has been summed over all regimes.
  std::vector<float> raw(static_cast<std::size_t>(nR) * nS);
  std::vector<double> U(nS), D(nS);
  for (int j = 0; j < L; ++j) {
    const int t = d._status[j];
    const double pi = ref_pi(*P, d, j);
    double c = 0.0;
    for (int R = 0; R < nR; ++R) {
      if (j == 0) {
        double rs = 0.0;
        for (int S = 0; S < nS; ++S) {
          const float pred = P->_pinitR[R] * P->_eta[S];
          ASSERT_EQ(fb._pred[fb.idx(0, R, S)], pred) << "R " << R << " S " << S;
          const double f = (1.0 - pi) * fb._emis[fb.emis_at(0) + S] + pi * P->_outlier_density[t];
          // The product is formed in double and rounded on storing; rs then adds the rounded
          // value, not the double, which the exact checks below depend on.
          raw[R * nS + S] = static_cast<float>(pred * f);
          rs += raw[R * nS + S];
        }
        c += rs;
        continue;
      }
      // The source is the previous position's values after the regime switch, so R is already the
      // arriving regime and no switch weight appears in the prediction.
      const float* q = &fb._filt_b[fb.idx(j - 1, R, 0)];
      const float a0 = P->alpha(R, 0), a1 = P->alpha(R, 1), a2 = P->alpha(R, 2), a3 = P->alpha(R, 3);
      const float lu = P->_lambda_up[R], ld = P->_lambda_down[R];
      double T = 0.0;
      for (int S = 0; S < nS; ++S) T += q[S];
      U[0] = 0.0;
      // U[S] is the mass arriving from below S, with a factor lu for each level passed. For lu =
      // 0.5 and q = {0.2, 0.4, ...}, U[1] = 0.2 and U[2] = 0.5 * 0.2 + 0.4 = 0.5.
      for (int k = 0; k < top; ++k) U[k + 1] = static_cast<double>(lu) * U[k] + q[k];
      D[top] = 0.0;
      // The mirror image for mass from above; it must run downwards because D[k] needs D[k + 1].
      for (int k = top - 1; k >= 0; --k) D[k] = static_cast<double>(ld) * D[k + 1] + q[k + 1];
      double rs = 0.0;
      for (int S = 0; S < nS; ++S) {
        // A drift stops at a level with probability 1 - lu, but at the top it must stop. From two
        // levels below the top, 1 - lu lands one level up and lu on the top, so no mass is lost.
        const float cu = S == top ? 1.0f : 1.0f - lu;
        const float cd = S == 0 ? 1.0f : 1.0f - ld;
        const float a1eta = a1 * P->_eta[S], a0q = a0 * q[S];
        // Keep the grouping: floating-point addition is not associative, and another order could
        // change the last bit and fail the equality below.
        const double v = (double)a3 * (double)cd * D[S] +
                         ((double)a2 * (double)cu * U[S] + ((double)a1eta * T + (double)a0q));
        float pred = static_cast<float>(v);
        // U[top] leaves out q[top], so an up move from the top level would vanish; its weight
        // stays in place instead. The bottom level does the same for down moves.
        if (S == top) pred += a2 * q[top];
        if (S == 0) pred += a3 * q[0];
        ASSERT_EQ(fb._pred[fb.idx(j, R, S)], pred) << "j " << j << " R " << R << " S " << S;
        const double f = (1.0 - pi) * fb._emis[fb.emis_at(j) + S] + pi * P->_outlier_density[t];
        raw[R * nS + S] = static_cast<float>(pred * f);
        rs += raw[R * nS + S];
      }
      c += rs;
    }
    for (int R = 0; R < nR; ++R)
      for (int S = 0; S < nS; ++S) {
        ASSERT_EQ(fb._filt[fb.idx(j, R, S)], static_cast<float>(raw[R * nS + S] / c)) << "j " << j;
        double sw = 0.0, sp = 0.0;
        for (int R2 = 0; R2 < nR; ++R2) {
          // The cast is outside the product, so each product is rounded to single before it enters
          // the double sum.
          sw += static_cast<double>(P->b(R2, R) * fb._filt[fb.idx(j, R2, S)]);
          sp += static_cast<double>(P->b(R2, R) * fb._pred[fb.idx(j, R2, S)]);
        }
        ASSERT_EQ(fb._filt_b[fb.idx(j, R, S)], static_cast<float>(sw)) << "j " << j;
        ASSERT_EQ(fb._pred_b[fb.idx(j, R, S)], static_cast<float>(sp)) << "j " << j;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForwardStored, testing::ValuesIn(kPassShapes), shape_name);

TEST(Forward, FirstPositionCountedOnlyFromCountFrom) {
  auto P = model(3, 2);
  Data d = random_record(8, *P, 7);
  FbVar fb(*P, 16);
  // The two calls differ only in whether position 2 is counted, so their difference is the log of
  // that position's normaliser.
  const double with = d.forward(*P, fb, 2, 6, 2, 6);
  const double without = d.forward(*P, fb, 2, 6, 3, 6);
  // The first position's normaliser: the start distribution times the emission.
  double c = 0.0;
  for (int R = 0; R < 2; ++R)
    for (int S = 0; S < 3; ++S) c += static_cast<double>(P->_pinitR[R]) * P->_eta[S] * ref_mix(*P, d, 2, S);
  EXPECT_NEAR(with - without, std::log(c), 1e-6);
  EXPECT_NEAR(without, dense_window(*P, d, 2, 6, 3, 6), 1e-5 * std::fabs(without));
}

// A record length and window settings with the windows they should produce.
struct ScheduleCase {
  int L, lwin, overlap;
  std::vector<Win> windows;
};

TEST(Forward, WindowScheduleCountsEveryPositionOnce) {
  // With h = overlap / 2 rounded down, windows start lwin - overlap apart, and each but the last
  // stops counting h positions before its end. For L 14, lwin 10, overlap 4, the first runs 0..9
  // and counts 0..7, the second starts at 6 and counts from 8. A window is the last only if its
  // counted part reaches the record's end, so L 8 needs one window and L 9 two.
  const ScheduleCase cases[] = {
      {8, 10, 4, {{0, 7, 0, 7}}},
      {9, 10, 4, {{0, 8, 0, 7}, {6, 8, 8, 8}}},
      {14, 10, 4, {{0, 9, 0, 7}, {6, 13, 8, 13}}},
      {20, 10, 4, {{0, 9, 0, 7}, {6, 15, 8, 13}, {12, 19, 14, 19}}},
      {12, 10, 5, {{0, 9, 0, 7}, {5, 11, 8, 11}}},  // odd overlap: h = 2
      {1, 10000, 500, {{0, 0, 0, 0}}},
      {9750, 10000, 500, {{0, 9749, 0, 9749}}},
      {9751, 10000, 500, {{0, 9750, 0, 9749}, {9500, 9750, 9750, 9750}}},
      {9751, 10000, 501, {{0, 9750, 0, 9749}, {9499, 9750, 9750, 9750}}},  // h = 250
      {19250, 10000, 500, {{0, 9999, 0, 9749}, {9500, 19249, 9750, 19249}}},
      {19251,
       10000,
       500,
       {{0, 9999, 0, 9749}, {9500, 19250, 9750, 19249}, {19000, 19250, 19250, 19250}}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "L " << c.L << " lwin " << c.lwin << " overlap " << c.overlap);
    auto P = model(3, c.L < 100 ? 2 : 1);
    Data d = random_record(c.L, *P, 11u + c.L);
    FbVar fb(*P, c.lwin);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN marks every slot, so one still NaN after the run belongs to a position that no window
    // wrote.
    std::fill(d._Poutl.begin(), d._Poutl.end(), nan);
    const double ll = d.FB(*P, fb, c.lwin, c.overlap);
    EXPECT_EQ(P->_count_pos, c.L);
    int unwritten = 0;
    for (float v : d._Poutl) unwritten += std::isnan(v) ? 1 : 0;
    EXPECT_EQ(unwritten, 0);
    // Copies, because the window-by-window run below writes the same members again.
    const std::vector<float> es = d._ES, pm2 = d._PM2;
    const double count_b = P->count_b(0, 0);

    // The same windows run one by one give the same sum and results.
    P->reset_counts();
    double sum = 0.0, dense = 0.0;
    for (const Win& w : c.windows) {
      sum += d.forward(*P, fb, w.first, w.last, w.countFrom, w.countTo);
      // The backward pass must follow its own forward pass: both use fb, and the next window's
      // forward pass overwrites it.
      d.backward(*P, fb, w.first, w.last, w.countFrom, w.countTo);
      dense += dense_window(*P, d, w.first, w.last, w.countFrom, w.countTo);
    }
    EXPECT_EQ(ll, sum);
    // The absolute term keeps the tolerance usable when the log-likelihood is close to zero.
    EXPECT_NEAR(ll, dense, 1e-5 * std::fabs(dense) + 1e-6);
    EXPECT_EQ(d._ES, es);
    EXPECT_EQ(d._PM2, pm2);
    EXPECT_EQ(P->count_b(0, 0), count_b);
  }
}

// If every emission is 1, each normaliser is the sum of a distribution, 1, and its log is 0. The
// tolerance leaves room for single-precision rounding over 60 positions.
TEST(Forward, IgnoredPositionsCarryNoInformation) {
  auto P = model(4, 2);
  const int L = 60;
  Data d = record(std::vector<float>(L, 1.0f), std::vector<float>(L, 0.3f),
                  std::vector<float>(L, 5.0f), *P);
  FbVar fb(*P, 10000);
  const double ll = d.FB(*P, fb, 10000, 500);
  EXPECT_NEAR(ll, 0.0, 1e-4);
}

// One buffer serves records of different lengths, each longer than the window of 12, so values
// left from an earlier record must not reach a later result.
TEST(Forward, RepeatedPassesGiveTheSameValue) {
  auto P = model(4, 2);
  Data a = random_record(30, *P, 3), b = random_record(25, *P, 4);
  FbVar fb(*P, 12);
  const double first = a.FB(*P, fb, 12, 4);
  b.FB(*P, fb, 12, 4);
  EXPECT_EQ(a.FB(*P, fb, 12, 4), first);
  // An empty record has no position to add, so the result is exactly zero.
  Data empty = record({}, {}, {}, *P);
  EXPECT_EQ(empty.FB(*P, fb, 12, 4), 0.0);
}

}  // namespace
