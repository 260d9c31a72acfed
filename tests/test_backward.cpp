// Backward pass: smoothed posteriors, move posteriors and expected counts
// against a brute-force enumeration of every hidden path, the posterior
// summaries of a position, and the emission and outlier statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model_fixture.h"

namespace {

using namespace fixture;

// Posterior expectations by summing over every hidden path of a short
// record: entry regime and level at the start, then per position the regime
// switch, and between positions the move and the next level.
struct Enumerated {
  int L, nS, nR;
  double Z = 0.0;
  std::vector<double> post_b, post;  // L x nR x nS
  std::vector<double> pm1up, pm1down, pm2, pm3;
  std::vector<double> calpha, cb, up1, up2, down1, down2;
  double& pb(int p, int R, int S) { return post_b[(static_cast<std::size_t>(p) * nR + R) * nS + S]; }
  double& pe(int p, int R, int S) { return post[(static_cast<std::size_t>(p) * nR + R) * nS + S]; }
};

Enumerated enumerate(const Params& P, const Data& d) {
  Enumerated e;
  const int L = d._lseq, nS = P._nS, nR = P._nR, top = nS - 1;
  e.L = L, e.nS = nS, e.nR = nR;
  e.post_b.assign(static_cast<std::size_t>(L) * nR * nS, 0.0);
  e.post = e.post_b;
  e.pm1up.assign(L, 0.0), e.pm1down = e.pm1up, e.pm2 = e.pm1up, e.pm3 = e.pm1up;
  e.calpha.assign(nR * 4, 0.0), e.cb.assign(nR * nR, 0.0);
  e.up1.assign(nR, 0.0), e.up2 = e.up1, e.down1 = e.up1, e.down2 = e.up1;
  std::vector<int> A(L), S(L), R(L), M(L);
  std::function<void(int, double)> walk = [&](int p, double w) {
    for (int r = 0; r < nR; ++r) {
      R[p] = r;
      const double wr = w * P.b(A[p], r);
      if (p == L - 1) {
        e.Z += wr;
        for (int i = 0; i < L; ++i) {
          e.pb(i, R[i], S[i]) += wr;
          e.pe(i, A[i], S[i]) += wr;
        }
        for (int i = 0; i + 1 < L; ++i) {
          const int m = M[i], s = S[i], s2 = S[i + 1], g = R[i];
          e.calpha[g * 4 + m] += wr;
          e.cb[A[i] * nR + g] += wr;
          if (m == 1) (s2 > s ? e.pm1up : e.pm1down)[i] += wr;
          if (m == 2) {
            e.pm2[i] += wr;
            if (s2 > s) e.up1[g] += (s2 - s - 1) * wr;
            if (s2 > s && s2 < top) e.up2[g] += wr;
          }
          if (m == 3) {
            e.pm3[i] += wr;
            if (s2 < s) e.down1[g] += (s - s2 - 1) * wr;
            if (s2 < s && s2 > 0) e.down2[g] += wr;
          }
        }
        continue;
      }
      for (int m = 0; m < 4; ++m)
        for (int s2 = 0; s2 < nS; ++s2) {
          const double k = kernel(P, r, m, S[p], s2);
          if (k == 0.0) continue;
          M[p] = m;
          A[p + 1] = r;
          S[p + 1] = s2;
          walk(p + 1, wr * P.alpha(r, m) * k * ref_mix(P, d, p + 1, s2));
        }
    }
  };
  for (int a = 0; a < nR; ++a)
    for (int s = 0; s < nS; ++s) {
      A[0] = a;
      S[0] = s;
      walk(0, static_cast<double>(P._pinitR[a]) * P._eta[s] * ref_mix(P, d, 0, s));
    }
  auto scale = [&](std::vector<double>& v) {
    for (double& x : v) x /= e.Z;
  };
  for (auto* v : {&e.post_b, &e.post, &e.pm1up, &e.pm1down, &e.pm2, &e.pm3, &e.calpha, &e.cb, &e.up1,
                  &e.up2, &e.down1, &e.down2})
    scale(*v);
  return e;
}

// ---- Tests -----------------------------------------------------------------

struct EnumCase {
  const char* name;
  int nS, nR;
};

TEST(Backward, MatchesEnumerationOfAllPaths) {
  const EnumCase cases[] = {
      {"three levels, two regimes", 3, 2},
      {"four levels, two regimes", 4, 2},
      {"four levels, one regime", 4, 1},
      {"two levels, two regimes", 2, 2},
  };
  const double tol = 5e-6;
  for (const EnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto P = model(c.nS, c.nR);
    // Observed, censored below, ignored, censored above.
    Data d = record({1.9f, 0.1f, 2.0f, 3.8f}, {0.2f, -0.4f, 0.1f, 0.3f}, {0, 0, 5, 0}, *P);
    ASSERT_EQ(d._status, (std::vector<int>{1, 2, 0, 3}));
    const int L = 4, nS = c.nS, nR = c.nR;
    Enumerated e = enumerate(*P, d);
    FbVar fb(*P, 100);
    fb.keep_every_row();  // the checks read every position of the buffers
    const double ll = d.FB(*P, fb, 100, 10);
    EXPECT_NEAR(ll, std::log(e.Z), 1e-5 * std::fabs(std::log(e.Z)));
    EXPECT_EQ(P->_count_pos, L);
    for (int p = 0; p < L; ++p) {
      double es = 0.0;
      for (int R = 0; R < nR; ++R) {
        double pr = 0.0;
        for (int S = 0; S < nS; ++S) {
          EXPECT_NEAR(fb._post_b[fb.idx(p, R, S)], e.pb(p, R, S), tol) << p << R << S;
          EXPECT_NEAR(fb._post[fb.idx(p, R, S)], e.pe(p, R, S), tol) << p << R << S;
          pr += e.pb(p, R, S);
          es += P->_mus[S] * e.pb(p, R, S);
        }
        EXPECT_NEAR(d.PR(p, R), pr, tol);
      }
      EXPECT_NEAR(d._ES[p], es, 2e-5);
      EXPECT_NEAR(d._PM1up[p], e.pm1up[p], tol) << p;
      EXPECT_NEAR(d._PM1down[p], e.pm1down[p], tol) << p;
      EXPECT_NEAR(d._PM2[p], e.pm2[p], tol) << p;
      EXPECT_NEAR(d._PM3[p], e.pm3[p], tol) << p;
    }
    for (int R = 0; R < nR; ++R) {
      for (int m = 0; m < 4; ++m) EXPECT_NEAR(P->count_alpha(R, m), e.calpha[R * 4 + m], tol);
      for (int R2 = 0; R2 < nR; ++R2) EXPECT_NEAR(P->count_b(R, R2), e.cb[R * nR + R2], tol);
      EXPECT_NEAR(P->_count_up1[R], e.up1[R], tol);
      EXPECT_NEAR(P->_count_up2[R], e.up2[R], tol);
      EXPECT_NEAR(P->_count_down1[R], e.down1[R], tol);
      EXPECT_NEAR(P->_count_down2[R], e.down2[R], tol);
      if (nS == 2) {
        // Every drift is one level long: no extra steps at all.
        EXPECT_EQ(P->_count_up1[R], 0.0);
        EXPECT_EQ(P->_count_down1[R], 0.0);
        EXPECT_GT(P->_count_up2[R], 0.0);
      }
    }
  }
}

// Independent computation of what the backward pass stores, from the
// forward buffers and the posteriors it has already stored for later
// positions, with the rounding stated in StoredPosteriorsFollowTheStatedRounding.
struct BackwardRef {
  std::vector<float> post_b;  // nR x nS, before normalisation
  double total = 0.0;
  // Per regime: the move shares N, Sgt, Sle, Uu, Dd summed over the levels.
  std::vector<double> n, sgt, sle, uu, dd;
};

BackwardRef backward_ref(const Params& P, const FbVar& fb, int j) {
  const int nS = P._nS, nR = P._nR, top = nS - 1;
  BackwardRef b;
  b.post_b.resize(static_cast<std::size_t>(nR) * nS);
  b.n.assign(nR, 0.0), b.sgt = b.n, b.sle = b.n, b.uu = b.n, b.dd = b.n;
  std::vector<double> r(nS), E(nS), Us(nS), Ds(nS);
  for (int R = 0; R < nR; ++R) {
    const float* q = &fb._filt_b[fb.idx(j, R, 0)];
    const float lu = P._lambda_up[R], ld = P._lambda_down[R];
    for (int S = 0; S < nS; ++S) {
      const float post = fb._post[fb.idx(j + 1, R, S)], pred = fb._pred[fb.idx(j + 1, R, S)];
      r[S] = static_cast<double>(pred) > 1e-30 ? static_cast<double>(post / pred) : 0.0;
      E[S] = (S ? E[S - 1] : 0.0) + static_cast<double>(P._eta[S]) * r[S];
    }
    Us[top] = 0.0;
    for (int k = top - 1; k >= 0; --k)
      Us[k] = (k + 1 == top ? 1.0 : static_cast<double>(1.0f - lu)) * r[k + 1] + static_cast<double>(lu) * Us[k + 1];
    Ds[0] = 0.0;
    for (int k = 1; k < nS; ++k)
      Ds[k] = (k == 1 ? 1.0 : static_cast<double>(1.0f - ld)) * r[k - 1] + static_cast<double>(ld) * Ds[k - 1];
    for (int S = 0; S < nS; ++S) {
      const float an = P.alpha(R, 0) * q[S], as = P.alpha(R, 1) * q[S];
      const float au = P.alpha(R, 2) * q[S], ad = P.alpha(R, 3) * q[S];
      const double n = (double)an * r[S], sle = (double)as * E[S], sgt = (E[top] - E[S]) * (double)as;
      double u = (double)au * Us[S], d = (double)ad * Ds[S];
      float v = static_cast<float>(n + sle + sgt + u + d);
      if (S == top) v = static_cast<float>(v + (double)au * r[top]), u += (double)au * r[top];
      if (S == 0) v = static_cast<float>(v + (double)ad * r[0]), d += (double)ad * r[0];
      b.post_b[R * nS + S] = v;
      b.total += v;
      b.n[R] += n, b.sgt[R] += sgt, b.sle[R] += sle, b.uu[R] += u, b.dd[R] += d;
    }
  }
  return b;
}

class BackwardStored : public testing::TestWithParam<PassShape> {};

TEST_P(BackwardStored, PosteriorsFollowTheStatedRounding) {
  // Ratios are single-precision quotients; the kernel sums are double with
  // single-precision (1 - lambda); the four products alpha*q are single; the
  // level value is rounded, the stays added and rounded again, then divided
  // by the double total of the stored values. The entry-regime posterior is
  // a single-precision sum of ((filt*b)*post_b)/filt_b.
  const int nS = GetParam().nS, nR = GetParam().nR, L = 30;
  auto P = model(nS, nR);
  Data d = random_record(L, *P, 13);
  FbVar fb(*P, L);
  fb.keep_every_row();  // the checks read every position of the buffers
  d.forward(*P, fb, 0, L - 1, L, L);
  d.backward(*P, fb, 0, L - 1, L, L);
  for (int R = 0; R < nR; ++R)
    for (int S = 0; S < nS; ++S) ASSERT_EQ(fb._post_b[fb.idx(L - 1, R, S)], fb._filt_b[fb.idx(L - 1, R, S)]);
  for (int j = L - 1; j >= 0; --j) {
    if (j < L - 1) {
      const BackwardRef b = backward_ref(*P, fb, j);
      for (int R = 0; R < nR; ++R)
        for (int S = 0; S < nS; ++S)
          ASSERT_EQ(fb._post_b[fb.idx(j, R, S)], static_cast<float>(b.post_b[R * nS + S] / b.total)) << j << R << S;
    }
    for (int R = 0; R < nR; ++R)
      for (int S = 0; S < nS; ++S) {
        float s = 0.0f;
        for (int R2 = 0; R2 < nR; ++R2)
          s += ((fb._filt[fb.idx(j, R, S)] * P->b(R, R2)) * fb._post_b[fb.idx(j, R2, S)]) /
               fb._filt_b[fb.idx(j, R2, S)];
        ASSERT_EQ(fb._post[fb.idx(j, R, S)], std::isnan(s) ? 0.0f : s) << j << R << S;
      }
  }
  EXPECT_EQ(P->_count_pos, 0);
}

// The expected regime switches of window position j (0 .. L-2), entry regime
// R -> regime R2 at [R * nR + R2]:
//   sb(R, R2) = sum over S of (pred(R, S) * b(R, R2)) * (post_b / pred_b)(R2, S),
// each product in single precision, the sum in double over ascending S.
std::vector<double> ref_switches(const Params& P, const FbVar& fb, int j) {
  const int nS = P._nS, nR = P._nR;
  std::vector<double> sb(static_cast<std::size_t>(nR) * nR, 0.0);
  for (int R = 0; R < nR; ++R)
    for (int R2 = 0; R2 < nR; ++R2)
      for (int S = 0; S < nS; ++S) {
        const float a = fb._pred[fb.idx(j, R, S)] * P.b(R, R2);
        const float quo = fb._post_b[fb.idx(j, R2, S)] / fb._pred_b[fb.idx(j, R2, S)];
        sb[R * nR + R2] += static_cast<double>(a * quo);
      }
  return sb;
}

TEST_P(BackwardStored, CountedPositionsStoreTheSamePosteriorsAndExactCounts) {
  // A counted position is normalised together with its switch counts
  // (ref_switches); the move posteriors are the per-regime sums added to the
  // stored single value in double and rounded; the counts add the
  // per-position sums from the last position back to the first. Narrow
  // emissions and rare outliers spread the posteriors over many orders of
  // magnitude, so that a sum taken in another order rounds differently; the
  // counts of one position at a time show that before an accumulation over
  // positions absorbs it.
  const int nS = GetParam().nS, nR = GetParam().nR, L = 60;
  auto P = model(nS, nR, 1, 0.15f);
  for (double& v : P->_poutlier) v = 1e-9;
  Data d = random_record(L, *P, 13);
  FbVar fb(*P, L);
  fb.keep_every_row();  // the checks read every position of the buffers
  d.forward(*P, fb, 0, L - 1, L, L);
  d.backward(*P, fb, 0, L - 1, L, L);
  const auto uncounted = fb._post_b, uncounted_entry = fb._post;
  d.forward(*P, fb, 0, L - 1, 0, L - 1);
  d.backward(*P, fb, 0, L - 1, 0, L - 1);
  const std::size_t cells = static_cast<std::size_t>(L) * nR * nS;
  for (std::size_t i = 0; i < cells; ++i) {
    ASSERT_EQ(fb._post_b[i], uncounted[i]) << i;
    ASSERT_EQ(fb._post[i], uncounted_entry[i]) << i;
  }
  EXPECT_EQ(P->_count_pos, L);
  std::vector<double> cb(static_cast<std::size_t>(nR) * nR, 0.0), ca(static_cast<std::size_t>(nR) * 4, 0.0);
  std::vector<std::vector<double>> ca_at(L);
  for (int j = L - 2; j >= 0; --j) {
    const std::vector<double> sb = ref_switches(*P, fb, j);
    for (std::size_t i = 0; i < sb.size(); ++i) cb[i] += sb[i];
    const BackwardRef b = backward_ref(*P, fb, j);
    float pm1up = 0.0f, pm1down = 0.0f, pm2 = 0.0f, pm3 = 0.0f;
    ca_at[j].assign(static_cast<std::size_t>(nR) * 4, 0.0);
    for (int R = 0; R < nR; ++R) {
      pm1up = static_cast<float>(pm1up + b.sgt[R]);
      pm1down = static_cast<float>(pm1down + b.sle[R]);
      pm2 = static_cast<float>(pm2 + b.uu[R]);
      pm3 = static_cast<float>(pm3 + b.dd[R]);
      const double moves[4] = {b.n[R], b.sgt[R] + b.sle[R], b.uu[R], b.dd[R]};
      for (int m = 0; m < 4; ++m) ca[R * 4 + m] += moves[m], ca_at[j][R * 4 + m] = moves[m];
    }
    ASSERT_EQ(d._PM1up[j], pm1up) << j;
    ASSERT_EQ(d._PM1down[j], pm1down) << j;
    ASSERT_EQ(d._PM2[j], pm2) << j;
    ASSERT_EQ(d._PM3[j], pm3) << j;
  }
  for (int R = 0; R < nR; ++R) {
    for (int R2 = 0; R2 < nR; ++R2) EXPECT_EQ(P->count_b(R, R2), cb[R * nR + R2]) << R << R2;
    for (int m = 0; m < 4; ++m) EXPECT_EQ(P->count_alpha(R, m), ca[R * 4 + m]) << R << m;
  }
  const auto pred = fb._pred, pred_b = fb._pred_b, post_b = fb._post_b;
  for (int j = 0; j + 1 < L; ++j) {
    P->reset_counts();
    d.forward(*P, fb, 0, L - 1, j, j);
    d.backward(*P, fb, 0, L - 1, j, j);
    ASSERT_EQ(fb._post_b, post_b);
    const std::vector<double> sb = ref_switches(*P, fb, j);
    for (int i = 0; i < nR * nR; ++i) ASSERT_EQ(P->_count_b[i], sb[i]) << "j " << j << " " << i;
    for (int i = 0; i < nR * 4; ++i) ASSERT_EQ(P->_count_alpha[i], ca_at[j][i]) << "j " << j << " " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BackwardStored, testing::ValuesIn(kPassShapes), shape_name);

TEST(Backward, PosteriorsAndCountsAreProbabilities) {
  auto P = model(5, 2);
  const int L = 40;
  Data d = random_record(L, *P, 5);
  FbVar fb(*P, 64);
  fb.keep_every_row();  // the checks read every position of the buffers
  d.FB(*P, fb, 64, 8);
  for (int j = 0; j < L; ++j) {
    double sb = 0.0, se = 0.0;
    for (int R = 0; R < 2; ++R)
      for (int S = 0; S < 5; ++S) sb += fb._post_b[fb.idx(j, R, S)], se += fb._post[fb.idx(j, R, S)];
    EXPECT_NEAR(sb, 1.0, 1e-5);
    EXPECT_NEAR(se, 1.0, 1e-5);
    EXPECT_NEAR(d.PR(j, 0) + d.PR(j, 1), 1.0, 1e-5);
    EXPECT_LE(d._PM1up[j] + d._PM1down[j] + d._PM2[j] + d._PM3[j], 1.0 + 1e-6);
  }
  EXPECT_EQ(d._PM1up[L - 1] + d._PM1down[L - 1] + d._PM2[L - 1] + d._PM3[L - 1], 0.0f);
  double moves = 0.0, switches = 0.0;
  for (int R = 0; R < 2; ++R) {
    for (int m = 0; m < 4; ++m) moves += P->count_alpha(R, m);
    for (int R2 = 0; R2 < 2; ++R2) switches += P->count_b(R, R2);
  }
  EXPECT_NEAR(moves, L - 1, 1e-4);
  EXPECT_NEAR(switches, L - 1, 1e-4);

  // One counted position at a time: its move posteriors sum to 1 and the
  // s-jump posterior is split into its upward and other part.
  for (int p : {0, 17, L - 2}) {
    P->reset_counts();
    d.forward(*P, fb, 0, L - 1, p, p);
    d.backward(*P, fb, 0, L - 1, p, p);
    EXPECT_EQ(P->_count_pos, 1);
    double all = 0.0, s = 0.0, u = 0.0, dn = 0.0;
    for (int R = 0; R < 2; ++R) {
      for (int m = 0; m < 4; ++m) all += P->count_alpha(R, m);
      s += P->count_alpha(R, 1), u += P->count_alpha(R, 2), dn += P->count_alpha(R, 3);
    }
    EXPECT_NEAR(all, 1.0, 1e-5) << p;
    EXPECT_NEAR(d._PM1up[p] + d._PM1down[p], s, 1e-6) << p;
    EXPECT_NEAR(d._PM2[p], u, 1e-6) << p;
    EXPECT_NEAR(d._PM3[p], dn, 1e-6) << p;
  }
}

TEST(Backward, SingleRegimeWithoutSwitching) {
  auto P = model(4, 1);
  const int L = 25;
  Data d = random_record(L, *P, 9);
  FbVar fb(*P, 32);
  fb.keep_every_row();  // the checks read every position of the buffers
  d.FB(*P, fb, 32, 4);
  for (int j = 0; j < L; ++j) {
    EXPECT_NEAR(d.PR(j, 0), 1.0f, 1e-5);
    EXPECT_EQ(d._MLR[j], 0);
    for (int S = 0; S < 4; ++S) {
      if (fb._filt[fb.idx(j, 0, S)] != 0.0f) {
        EXPECT_FLOAT_EQ(fb._post[fb.idx(j, 0, S)], fb._post_b[fb.idx(j, 0, S)]);
      }
    }
  }
  EXPECT_NEAR(P->count_b(0, 0), L - 1, 1e-4);
}

TEST(Backward, OnePositionRecordCountsNoMove) {
  auto P = model(4, 2);
  Data d = record({2.5f}, {0.1f}, {0}, *P);
  FbVar fb(*P, 8);
  d.FB(*P, fb, 8, 2);
  EXPECT_EQ(P->_count_pos, 1);
  for (double v : P->_count_alpha) EXPECT_EQ(v, 0.0);
  for (double v : P->_count_b) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(d._PM2[0], 0.0f);
  EXPECT_NEAR(d.PR(0, 0) + d.PR(0, 1), 1.0, 1e-6);
  EXPECT_GT(d._Poutl[0], 0.0f);
}

// ---- Posterior summaries of one position -----------------------------------

struct CICase {
  const char* name;
  std::vector<float> post;  // 2 regimes x 8 levels
  int cimin, cimax, mls, mlr;
};

TEST(CIpos, BoundsModeAndRegime) {
  auto P = model(8, 2);
  Data d = record({1.0f}, {0.0f}, {0}, *P);
  const float lo = (1.0f - 0.95f) * 0.5f;
  const float below_lo = std::nextafter(lo, 0.0f);
  const std::vector<float> zero(8, 0.0f);
  auto cat = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const CICase cases[] = {
      {"all mass on level 5", cat(zero, {0, 0, 0, 0, 0, 1, 0, 0}), 5, 5, 5, 1},
      {"exactly lo at level 0", cat({lo, 0, 0, 0, 0, 0, 0, 1.0f - lo}, zero), 0, 7, 7, 0},
      {"just below lo at level 0", cat({below_lo, 0.1f, 0, 0, 0, 0, 0, 0.8f}, zero), 1, 7, 7, 0},
      {"tied levels and regimes", cat({0, 0, 0.2f, 0, 0.2f, 0, 0.1f, 0}, {0, 0, 0.2f, 0, 0.2f, 0, 0.1f, 0}),
       2, 6, 2, 0},
      {"no mass", cat(zero, zero), 7, 7, 0, 0},
      {"upper bound never reached", cat({0, 0, 0, 0.5f, 0, 0, 0, 0}, zero), 3, 7, 3, 0},
  };
  for (const CICase& c : cases) {
    d.CIpos(0, c.post.data(), *P);
    EXPECT_EQ(d._CIminS[0], c.cimin) << c.name;
    EXPECT_EQ(d._CImaxS[0], c.cimax) << c.name;
    EXPECT_EQ(d._MLS[0], c.mls) << c.name;
    EXPECT_EQ(d._MLR[0], c.mlr) << c.name;
    double es = 0.0;
    for (int S = 0; S < 8; ++S) es += P->_mus[S] * (c.post[S] + c.post[8 + S]);
    EXPECT_NEAR(d._ES[0], es, 1e-6) << c.name;
  }
  d.CIpos(0, cases[0].post.data(), *P);
  EXPECT_EQ(d._ES[0], P->_mus[5]);
  EXPECT_EQ(d.PR(0, 0), 0.0f);
  EXPECT_EQ(d.PR(0, 1), 1.0f);
}

// ---- Emission and outlier statistics ----------------------------------------

TEST(CountSumSd, IgnoredPositionsUseTheOutlierBinOfRx) {
  auto P = model(3, 1);
  for (int k = 0; k < P->_nlogit; ++k) P->_poutlier[k] = k / 1000.0;
  // |rx| * 100 in single precision: 0.57 -> 57, 0.0149 -> 1, 0.016 -> 1.
  const std::vector<float> rx = {0.57f, -0.57f, 0.0149f, -0.016f};
  const int bins[] = {57, 57, 1, 1};
  Data d = record({1, 1, 1, 1}, rx, {5, 5, 5, 5}, *P);
  const float post[3] = {0.2f, 0.5f, 0.3f};
  const float emis[3] = {1.0f, 1.0f, 1.0f};
  for (int p = 0; p < 4; ++p) {
    P->reset_counts();
    d.count_sum_sd(*P, p, post, emis);
    const double pout = bins[p] / 1000.0;
    EXPECT_NEAR(d._Poutl[p], pout, 1e-7) << p;
    EXPECT_NEAR(P->_count_outlier, pout, 1e-7) << p;
    for (int S = 0; S < 3; ++S) {
      const double g = (1.0 - pout) * post[S];
      const double rho = P->_rho_val[S], r = rx[p];
      EXPECT_NEAR(P->_count_w[S], g, 1e-8);
      EXPECT_NEAR(P->_count_rx2[S], r * r * g, 1e-8);
      EXPECT_NEAR(P->_count_xrx[S], r * g * r * rho, 1e-8);
      EXPECT_NEAR(P->_count_x2[S], (rho * rho * r * r + P->_sigma2[S]) * g, 1e-8);
    }
  }
}

TEST(CountSumSd, NegligibleWeightsAddNothing) {
  auto P = model(4, 1);
  Data d = record({1.5f}, {0.2f}, {0}, *P);
  // Level 0: weight but no non-outlier emission -> all of it is outlier.
  // Level 1: posterior weight below the threshold. Level 2: ordinary.
  // Level 3: a weight just above the threshold, about half of it outlier, so
  // that the non-outlier weight falls below it.
  const float post[4] = {0.25f, 1e-31f, 0.5f, 1.5e-30f};
  const float emis[4] = {0.0f, 0.4f, 0.4f, 0.005f};
  d.count_sum_sd(*P, 0, post, emis);
  for (int S : {0, 1, 3}) {
    EXPECT_EQ(P->_count_w[S], 0.0) << S;
    EXPECT_EQ(P->_count_rx2[S], 0.0) << S;
    EXPECT_EQ(P->_count_xrx[S], 0.0) << S;
    EXPECT_EQ(P->_count_x2[S], 0.0) << S;
  }
  const double pout = P->_poutlier[20], dp = P->_outlier_density[1] * pout;
  const double f2 = dp / ((1.0 - pout) * 0.4f + dp);
  EXPECT_NEAR(d._Poutl[0], 0.25 + 0.5 * f2, 1e-7);
  const double g = (1.0 - f2) * 0.5, dev = 1.5f - P->_mus[2];
  EXPECT_NEAR(P->_count_w[2], g, 1e-12);
  EXPECT_NEAR(P->_count_xrx[2], 0.2f * g * dev, 1e-9);
  EXPECT_NEAR(P->_count_x2[2], dev * dev * g, 1e-9);
}

// An observed and an ignored position with one and with two regimes, over a
// level count that leaves full vector blocks and a scalar tail (21 levels),
// with some weights 0 or below the threshold and some emissions 0: the
// accumulators and the outlier weight are those of the formulas taken level
// by level in ascending order, bit for bit, whatever vector path the
// processor takes.
TEST(CountSumSd, EveryLevelBitEqualToTheScalarFormulas) {
  const int nS = 21;
  for (int nR : {1, 2}) {
    auto P = model(nS, nR);
    const std::vector<float> x = {1.7f, 1.0f}, rx = {0.3f, -0.45f};
    Data d = record(x, rx, {0, 5}, *P);
    ASSERT_EQ(d._status[0], 1);
    ASSERT_EQ(d._status[1], 0);
    std::vector<float> post(static_cast<std::size_t>(nR) * nS), emis(nS);
    for (int i = 0; i < nR * nS; ++i)
      post[i] = i % 7 == 3 ? 0.0f : i % 11 == 5 ? 1e-31f : 0.01f + 0.003f * static_cast<float>(i % 13);
    for (int S = 0; S < nS; ++S) emis[S] = S % 9 == 4 ? 0.0f : 0.05f + 0.04f * static_cast<float>(S % 6);
    P->reset_counts();
    std::vector<double> w(nS, 0.0), rx2(nS, 0.0), xrx(nS, 0.0), x2(nS, 0.0);
    for (int p = 0; p < 2; ++p) {
      d.count_sum_sd(*P, p, post.data(), emis.data());
      const double pout = ref_pi(*P, d, p);
      const double keep = 1.0 - pout, dp = static_cast<double>(P->_outlier_density[d._status[p]]) * pout;
      const double r = rx[p];
      double outl = 0.0;
      for (int S = 0; S < nS; ++S) {
        float ws = 0.0f;
        for (int R = 0; R < nR; ++R) ws = ws + post[static_cast<std::size_t>(R) * nS + S];
        if (!(static_cast<double>(ws) > 1e-30)) continue;
        const double f = dp / (keep * static_cast<double>(emis[S]) + dp);
        outl += static_cast<double>(ws) * f;
        const double g = (1.0 - f) * static_cast<double>(ws);
        if (!(g > 1e-30)) continue;
        w[S] += g;
        rx2[S] += static_cast<double>(rx[p] * rx[p]) * g;
        const float rho = P->_rho_val[S];
        if (p == 0) {
          const double dev = static_cast<double>(x[p] - P->_mus[S]);
          xrx[S] += r * g * dev;
          x2[S] += dev * dev * g;
        } else {
          xrx[S] += r * g * static_cast<double>(rx[p] * rho);
          const double rho2 = static_cast<double>(rho) * static_cast<double>(rho);
          x2[S] += (rho2 * (r * r) + static_cast<double>(P->_sigma2[S])) * g;
        }
      }
      EXPECT_EQ(d._Poutl[p], static_cast<float>(outl)) << "nR " << nR << " p " << p;
    }
    for (int S = 0; S < nS; ++S) {
      EXPECT_EQ(P->_count_w[S], w[S]) << "nR " << nR << " S " << S;
      EXPECT_EQ(P->_count_rx2[S], rx2[S]) << "nR " << nR << " S " << S;
      EXPECT_EQ(P->_count_xrx[S], xrx[S]) << "nR " << nR << " S " << S;
      EXPECT_EQ(P->_count_x2[S], x2[S]) << "nR " << nR << " S " << S;
    }
  }
}

// Moments of x - mu under the normal law of the level, restricted to one
// side of the bound, by Simpson's rule.
void truncated_moments(double mean, double sigma, double bound, bool below, double& m1, double& m2) {
  const double a = below ? bound - 12.0 * sigma : bound, b = below ? bound : bound + 12.0 * sigma;
  const int n = 20000;
  const double h = (b - a) / n;
  double z = 0.0, s1 = 0.0, s2 = 0.0;
  for (int i = 0; i <= n; ++i) {
    const double x = a + i * h, u = (x - mean) / sigma;
    const double w = (i == 0 || i == n) ? 1.0 : (i % 2 ? 4.0 : 2.0);
    const double dens = w * std::exp(-0.5 * u * u);
    z += dens, s1 += dens * x, s2 += dens * x * x;
  }
  m1 = s1 / z, m2 = s2 / z;
}

TEST(CountSumSd, CensoredPositionsUseTruncatedNormalMoments) {
  auto P = model(4, 1);
  struct Case {
    float x, rx;
    int S;
  };
  const Case cases[] = {{0.1f, 0.5f, 0}, {0.1f, -0.8f, 1}, {0.2f, 1.3f, 3},
                        {3.9f, 0.5f, 3}, {3.7f, -0.6f, 2}, {3.6f, 1.1f, 0}};
  for (const Case& c : cases) {
    Data d = record({c.x}, {c.rx}, {0}, *P);
    const int t = d._status[0];
    ASSERT_TRUE(t == 2 || t == 3);
    const int S = c.S;
    const double mu = P->_mus[S], rho = P->_rho_val[S], sigma = P->_sigma_val[S];
    const double bound = t == 2 ? kXmin : kXmax;
    float post[4] = {0, 0, 0, 0};
    post[S] = 1.0f;
    float emis[4] = {0, 0, 0, 0};
    emis[S] = static_cast<float>(ref_emission(t, c.x, c.rx, mu, rho, sigma, kXmin, kXmax));
    P->reset_counts();
    d.count_sum_sd(*P, 0, post, emis);
    double m1, m2;
    truncated_moments(mu + rho * c.rx, sigma, bound, t == 2, m1, m2);
    // Moments of x - mu from those of x.
    const double e1 = m1 - mu, e2 = m2 - 2.0 * mu * m1 + mu * mu;
    const double g = P->_count_w[S];
    ASSERT_GT(g, 0.0);
    EXPECT_NEAR(P->_count_xrx[S] / (g * c.rx), e1, 2e-5 * (1.0 + std::fabs(e1))) << c.x << " " << S;
    EXPECT_NEAR(P->_count_x2[S] / g, e2, 2e-5 * (1.0 + e2)) << c.x << " " << S;
    EXPECT_NEAR(P->_count_rx2[S], static_cast<double>(c.rx * c.rx) * g, 1e-12);
  }
}

TEST(CountSumSd, LogisticOutlierModelCountsPerBin) {
  auto P = model(3, 2, 2);
  ASSERT_EQ(P->_count_logit.size(), 600u);
  Data d = record({1.2f, 2.2f}, {0.57f, 0.571f}, {0, 0}, *P);
  const float post[6] = {0.1f, 0.2f, 0.1f, 0.3f, 0.2f, 0.1f};
  const float emis[3] = {0.3f, 0.5f, 0.2f};
  d.count_sum_sd(*P, 0, post, emis);
  d.count_sum_sd(*P, 1, post, emis);
  const double P0 = d._Poutl[0], P1 = d._Poutl[1];
  EXPECT_NEAR(P->count_logit(57, 0), P0 + P1, 1e-7);
  EXPECT_NEAR(P->count_logit(57, 1), 2.0 - P0 - P1, 1e-7);
  EXPECT_NEAR(P->_count_outlier, P0 + P1, 1e-7);
  EXPECT_EQ(P->count_logit(56, 0) + P->count_logit(58, 0), 0.0);
}

}  // namespace
