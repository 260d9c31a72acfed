// Viterbi decoding: the decoded path against a brute-force search over every
// path of a short record and a dense log-domain Viterbi over whole sequences,
// window joins, later-window starts and tie preferences.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model_fixture.h"

namespace {

using namespace fixture;

const double kNegInf = -std::numeric_limits<double>::infinity();

// Log emission with the outlier mixture, floored at -1000.
double ref_logemis(const Params& P, const Data& d, int p, int S) {
  const double v = std::log(ref_mix(P, d, p, S));
  return v > -1000.0 ? v : -1000.0;
}

// Best log weight of a move of regime R from S to S2, and that move.
double best_move(const Params& P, int R, int S, int S2, int& move) {
  double best = kNegInf;
  move = 0;
  for (int m = 0; m < 4; ++m) {
    const double v = std::log(static_cast<double>(P.alpha(R, m)) * kernel(P, R, m, S, S2));
    if (v > best) best = v, move = m;
  }
  return best;
}

// Score of the step from (R, S) at p to (R2, S2) at p + 1: move, emission of
// p + 1, then the switch at p + 1.
double step(const Params& P, const Data& d, int p, int R, int S, int R2, int S2, int& move) {
  return best_move(P, R, S, S2, move) + ref_logemis(P, d, p + 1, S2) + std::log(P.b(R, R2));
}

double start(const Params& P, const Data& d, int p, int R, int S) {
  return std::log(static_cast<double>(P._pinitR[R]) * P._pinitS[S]) + ref_logemis(P, d, p, S);
}

// Score of the decoded path of positions first .. last (from the start
// distribution); -inf when a step is impossible or a move does not match.
double path_score(const Params& P, const Data& d, int first, int last) {
  double s = start(P, d, first, d._VitR[first], d._VitS[first]);
  for (int p = first; p < last; ++p) {
    const int R = d._VitR[p], S = d._VitS[p], S2 = d._VitS[p + 1], m = d._VitM[p];
    const double k = static_cast<double>(P.alpha(R, m)) * kernel(P, R, m, S, S2);
    s += std::log(k) + ref_logemis(P, d, p + 1, S2) + std::log(P.b(R, d._VitR[p + 1]));
  }
  return s;
}

struct Path {
  std::vector<int> R, S, M;
  double score = kNegInf;
};

// Dense Viterbi over (regime after the switch, level) for positions
// first .. last; with fixR >= 0 the path starts from that state with score 0
// and every other state at -1000, without the emission of `first`.
Path dense_viterbi(const Params& P, const Data& d, int first, int last, int fixR = -1, int fixS = -1) {
  const int nS = P._nS, nR = P._nR, n = nS * nR, J = last - first;
  std::vector<double> V(n), V2(n);
  std::vector<std::vector<int>> from(J + 1, std::vector<int>(n, -1)), mv(J + 1, std::vector<int>(n, 0));
  for (int R = 0; R < nR; ++R)
    for (int S = 0; S < nS; ++S)
      V[R * nS + S] = fixR < 0 ? start(P, d, first, R, S) : (R == fixR && S == fixS ? 0.0 : -1000.0);
  for (int j = 0; j < J; ++j) {
    for (int i2 = 0; i2 < n; ++i2) {
      V2[i2] = kNegInf;
      for (int i = 0; i < n; ++i) {
        int m;
        const double v = V[i] + step(P, d, first + j, i / nS, i % nS, i2 / nS, i2 % nS, m);
        if (v > V2[i2]) V2[i2] = v, from[j + 1][i2] = i, mv[j + 1][i2] = m;
      }
    }
    V.swap(V2);
  }
  Path path;
  int i = 0;
  for (int k = 0; k < n; ++k)
    if (V[k] > V[i]) i = k;
  path.score = V[i];
  path.R.assign(J + 1, 0), path.S = path.R, path.M = path.R;
  int m = 0;
  for (int j = J; j >= 0; --j) {
    path.R[j] = i / nS, path.S[j] = i % nS, path.M[j] = m;
    if (j > 0) m = mv[j][i], i = from[j][i];
  }
  return path;
}

// Best and second-best score over every (regime, level) sequence of a
// short record.
void brute_force(const Params& P, const Data& d, Path& best, double& second) {
  const int L = d._lseq, nS = P._nS, nR = P._nR;
  std::vector<int> R(L), S(L), M(L);
  second = kNegInf;
  std::function<void(int, double)> walk = [&](int p, double s) {
    if (p == L - 1) {
      if (s > best.score) {
        second = best.score;
        best.score = s, best.R = R, best.S = S, best.M = M;
        best.M[L - 1] = 0;
      } else if (s > second) {
        second = s;
      }
      return;
    }
    for (int r = 0; r < nR; ++r)
      for (int s2 = 0; s2 < nS; ++s2) {
        R[p + 1] = r, S[p + 1] = s2;
        const double v = step(P, d, p, R[p], S[p], r, s2, M[p]);
        if (v > kNegInf) walk(p + 1, s + v);
      }
  };
  for (int r = 0; r < nR; ++r)
    for (int s = 0; s < nS; ++s) {
      R[0] = r, S[0] = s;
      walk(0, start(P, d, 0, r, s));
    }
}

// The buffers of a single-precision Viterbi recursion over one window that
// starts from the start distribution, each [position][regime][level].
struct ViterbiBuffers {
  int nS, nR;
  std::vector<float> vit, vit_b;
  std::vector<int> bpM, bpS, bpR;
  std::size_t at(int p, int R, int S) const { return (static_cast<std::size_t>(p) * nR + R) * nS + S; }
};

// Log emission with the outlier mixture, od * pi + e * (1 - pi) in double,
// rounded to single and floored at -1000 (also for -inf and NaN).
float ref_floored_log(const Params& P, const Data& d, int p, float e) {
  const double pi = ref_pi(P, d, p), od = P._outlier_density[d._status[p]];
  const float v = static_cast<float>(std::log(od * pi + static_cast<double>(e) * (1.0 - pi)));
  return std::isfinite(v) && v > -1000.0f ? v : -1000.0f;
}

// Written from the definition of the recursion: the scores are sums of
// single-precision logs; a drift from s to k pays log alpha_u (or alpha_d),
// one log lambda per level passed beyond the first and log(1 - lambda) when it
// ends at an inner level; the best source of a drift is found level by level,
// a nearer source replacing only with a strictly greater score. Candidates are
// tried in the order stay, jump, drift up, drift down, blocked drift at an
// end, and only a strictly greater score replaces. `emis` are the stored
// non-outlier emissions, L x nS.
ViterbiBuffers ref_viterbi(const Params& P, const Data& d, const float* emis) {
  const int L = d._lseq, nS = P._nS, nR = P._nR, top = nS - 1;
  ViterbiBuffers b{nS, nR, {}, {}, {}, {}, {}};
  const std::size_t n = static_cast<std::size_t>(L) * nR * nS;
  b.vit.assign(n, 0.0f), b.vit_b = b.vit;
  b.bpM.assign(n, -1), b.bpS = b.bpM, b.bpR = b.bpM;
  std::vector<float> le(nS), Q(nS), Dn(nS);
  std::vector<int> QS(nS), DS(nS);
  for (int p = 0; p < L; ++p) {
    for (int S = 0; S < nS; ++S) le[S] = ref_floored_log(P, d, p, emis[p * nS + S]);
    if (p == 0) {
      for (int R = 0; R < nR; ++R)
        for (int S = 0; S < nS; ++S) b.vit_b[b.at(0, R, S)] = logf(P._pinitR[R] * P._pinitS[S]) + le[S];
      continue;
    }
    for (int R = 0; R < nR; ++R) {
      const float* V = &b.vit_b[b.at(p - 1, R, 0)];
      const float la0 = logf(P.alpha(R, 0)), la2 = logf(P.alpha(R, 2)), la3 = logf(P.alpha(R, 3));
      const float lu = P._lambda_up[R], ld = P._lambda_down[R];
      int best = 0;
      for (int S = 1; S < nS; ++S)
        if (V[S] > V[best]) best = S;
      Q[1] = V[0], QS[1] = 0;
      for (int k = 1; k < top; ++k) {
        const float further = logf(lu) + Q[k];
        Q[k + 1] = V[k] > further ? V[k] : further;
        QS[k + 1] = V[k] > further ? k : QS[k];
      }
      Dn[top - 1] = V[top], DS[top - 1] = top;
      for (int k = top - 1; k > 0; --k) {
        const float further = logf(ld) + Dn[k];
        Dn[k - 1] = V[k] > further ? V[k] : further;
        DS[k - 1] = V[k] > further ? k : DS[k];
      }
      for (int k = 0; k < nS; ++k) {
        float score = la0 + V[k];
        int from = k, mv = 0;
        auto consider = [&](float c, int s, int m) {
          if (c > score) score = c, from = s, mv = m;
        };
        consider(logf(P.alpha(R, 1) * P._eta[k]) + V[best], best, 1);
        if (k > 0) consider((la2 + (k == top ? 0.0f : logf(1.0f - lu))) + Q[k], QS[k], 2);
        if (k < top) consider((la3 + (k == 0 ? 0.0f : logf(1.0f - ld))) + Dn[k], DS[k], 3);
        if (k == top) consider(la2 + V[top], top, 2);
        if (k == 0) consider(la3 + V[0], 0, 3);
        b.vit[b.at(p, R, k)] = score + le[k];
        b.bpS[b.at(p, R, k)] = from;
        b.bpM[b.at(p, R, k)] = mv;
      }
    }
    for (int R2 = 0; R2 < nR; ++R2)
      for (int k = 0; k < nS; ++k) {
        int from = 0;
        float score = logf(P.b(0, R2)) + b.vit[b.at(p, 0, k)];
        for (int R = 1; R < nR; ++R) {
          const float c = logf(P.b(R, R2)) + b.vit[b.at(p, R, k)];
          if (c > score) score = c, from = R;
        }
        b.vit_b[b.at(p, R2, k)] = score;
        b.bpR[b.at(p, R2, k)] = from;
      }
  }
  return b;
}

// ---- Tests -----------------------------------------------------------------

TEST(Viterbi, ShortRecordsMatchBruteForce) {
  const RecordCase cases[] = {
      {"one position", 4, 2, {2.9f}, {0.2f}, {0}, 0.3f},
      {"one regime", 4, 1, {0.1f, 1.4f, 3.9f, 3.6f, 0.6f, 2.6f}, {0.1f, 0.3f, -0.2f, 0.4f, 0.0f, 1.0f},
       {0, 0, 0, 0, 0, 0}, 0.3f},
      {"two regimes with an ignored position", 3, 2, {1.9f, 0.1f, 2.0f, 3.8f, 3.9f},
       {0.2f, -0.4f, 0.1f, 0.3f, 0.0f}, {0, 0, 5, 0, 0}, 0.3f},
      {"drift from the bottom to the top", 4, 2, {0.3f, 0.3f, 2.5f, 4.0f, 4.1f}, {0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0}, 0.5f},
      {"up drift without tail (lambda 0)", 4, 2, {0.0f, 2.7f, 1.3f, 4.0f}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto P = model(c.nS, c.nR);
    P->_lambda_up[0] = c.lambda_up0;
    Data d = record(c.x, c.rx, c.seqs, *P);
    const int L = d._lseq;
    FbVar fb(*P, 10000);
    d.VIT(*P, fb, 10000, 500);
    Path best;
    double second;
    brute_force(*P, d, best, second);
    const double score = path_score(*P, d, 0, L - 1);
    EXPECT_NEAR(score, best.score, 1e-4 * std::fabs(best.score));
    EXPECT_EQ(d._VitM[L - 1], 0);
    if (best.score - second > 1e-3) {
      EXPECT_EQ(d._VitR, best.R);
      EXPECT_EQ(d._VitS, best.S);
      EXPECT_EQ(d._VitM, best.M);
    }
  }
}

// Piecewise-constant data at the level values with small noise: the optimal
// path is not in doubt, so windowed decoding must find the full-sequence one.
Data staircase(int L, const Params& P, const std::vector<int>& changes) {
  std::vector<float> x(L), rx(L, 0.0f), seqs(L, 0.0f);
  int level = 1, c = 0;
  for (int i = 0; i < L; ++i) {
    if (c < static_cast<int>(changes.size()) && i == changes[c]) level = (level + 1 + c % 2) % P._nS, ++c;
    x[i] = P._mus[level] + 0.02f * static_cast<float>((i * 37) % 7 - 3);
  }
  return record(x, rx, seqs, P);
}

struct JoinCase {
  int L, lwin, overlap;
  std::vector<int> changes;
};

TEST(Viterbi, WindowJoinsFollowTheFullSequenceOptimum) {
  const JoinCase cases[] = {
      {20, 10, 4, {5, 7, 8, 14}},
      {27, 10, 5, {6, 7, 13, 20, 21}},
      {9751, 10000, 500, {100, 9499, 9500, 9749, 9750}},
      {19250, 10000, 500, {9500, 9750, 9751, 19000, 19249}},
      {19251, 10000, 500, {9499, 9760, 19000, 19001, 19250}},
  };
  for (const JoinCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "L " << c.L << " lwin " << c.lwin);
    auto P = model(4, 1, 1, 0.1f);
    for (double& v : P->_poutlier) v = 0.001;
    Data d = staircase(c.L, *P, c.changes);
    std::fill(d._VitS.begin(), d._VitS.end(), -1);
    FbVar fb(*P, c.lwin);
    d.VIT(*P, fb, c.lwin, c.overlap);
    const Path ref = dense_viterbi(*P, d, 0, c.L - 1);
    EXPECT_EQ(d._VitS, ref.S);
    EXPECT_EQ(d._VitM, ref.M);
    EXPECT_EQ(d._VitR, std::vector<int>(c.L, 0));
    EXPECT_EQ(d._VitM[c.L - 1], 0);
    EXPECT_TRUE(std::isfinite(path_score(*P, d, 0, c.L - 1)));
  }
}

TEST(Viterbi, TwoRegimeWindowsJoinIntoAnOptimalPath) {
  auto P = model(4, 2, 1, 0.1f);
  for (double& v : P->_poutlier) v = 0.001;
  const int L = 26;
  Data d = staircase(L, *P, {4, 9, 10, 17, 22});
  FbVar fb(*P, 10);
  d.VIT(*P, fb, 10, 4);
  const Path ref = dense_viterbi(*P, d, 0, L - 1);
  EXPECT_NEAR(path_score(*P, d, 0, L - 1), ref.score, 1e-4 * std::fabs(ref.score));
  EXPECT_EQ(d._VitS, ref.S);
}

TEST(Viterbi, RegimeSwitchesAreFollowedBack) {
  // A regime that can only stay and a drifting one: the climb is decoded in
  // regime 1, the flat parts in regime 0. The back pointer of a level must be
  // read in the entry regime's cell, where the move came from.
  auto P = model(4, 2, 1, 0.1f);
  for (double& v : P->_poutlier) v = 0.001;
  const float stay[4] = {1.0f, 0.0f, 0.0f, 0.0f}, climb[4] = {0.02f, 0.02f, 0.94f, 0.02f};
  for (int m = 0; m < 4; ++m) P->alpha(0, m) = stay[m], P->alpha(1, m) = climb[m];
  P->_lambda_up[0] = P->_lambda_up[1] = 0.1f;
  P->b(0, 0) = P->b(1, 1) = 0.8f;
  P->b(0, 1) = P->b(1, 0) = 0.2f;
  const int levels[] = {0, 0, 0, 0, 1, 2, 2, 2, 2, 2};
  std::vector<float> x;
  for (int l : levels) x.push_back(P->_mus[l] + 0.01f);
  Data d = record(x, std::vector<float>(10, 0.0f), std::vector<float>(10, 0.0f), *P);
  FbVar fb(*P, 16);
  d.VIT(*P, fb, 16, 4);
  const Path ref = dense_viterbi(*P, d, 0, 9);
  EXPECT_EQ(ref.R, (std::vector<int>{0, 0, 0, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d._VitR, ref.R);
  EXPECT_EQ(d._VitS, ref.S);
  EXPECT_EQ(d._VitM, ref.M);
}

TEST(Viterbi, LaterWindowStartsFromTheDecodedState) {
  auto P = model(4, 2);
  Data d = record({0.4f, 1.5f, 3.9f, 2.7f, 2.6f, 0.2f, 1.4f}, {0.1f, 0.2f, 0.3f, -0.1f, 0.0f, 0.5f, 0.2f},
                  {0, 0, 0, 0, 0, 0, 0}, *P);
  for (int fixR = 0; fixR < 2; ++fixR)
    for (int fixS : {0, 3}) {
      std::fill(d._VitR.begin(), d._VitR.end(), -7);
      std::fill(d._VitS.begin(), d._VitS.end(), -7);
      std::fill(d._VitM.begin(), d._VitM.end(), -7);
      d._VitR[1] = fixR, d._VitS[1] = fixS;
      FbVar fb(*P, 8);
      d.viterbi(*P, fb, 1, 6, 3, 5);
      const Path ref = dense_viterbi(*P, d, 1, 6, fixR, fixS);
      for (int p = 0; p < 7; ++p) {
        const bool written = p >= 3 && p <= 5;
        EXPECT_EQ(d._VitR[p], written ? ref.R[p - 1] : (p == 1 ? fixR : -7)) << p;
        EXPECT_EQ(d._VitS[p], written ? ref.S[p - 1] : (p == 1 ? fixS : -7)) << p;
        EXPECT_EQ(d._VitM[p], written ? ref.M[p - 1] : -7) << p;
      }
    }
  // After the start only ignored positions and regimes that differ only in
  // their start weight: the path keeps the start state.
  P->b(0, 0) = P->b(1, 1) = 0.9f;
  P->b(0, 1) = P->b(1, 0) = 0.1f;
  for (int m = 0; m < 4; ++m) P->alpha(1, m) = P->alpha(0, m);
  P->_lambda_up[1] = P->_lambda_up[0];
  P->_lambda_down[1] = P->_lambda_down[0];
  Data quiet = record(std::vector<float>(7, 1.0f), std::vector<float>(7, 0.1f), std::vector<float>(7, 5.0f), *P);
  for (int fixR = 0; fixR < 2; ++fixR)
    for (int fixS = 0; fixS < 4; ++fixS) {
      quiet._VitR[1] = fixR, quiet._VitS[1] = fixS;
      FbVar fb(*P, 8);
      quiet.viterbi(*P, fb, 1, 6, 2, 6);
      for (int p = 2; p < 7; ++p) {
        EXPECT_EQ(quiet._VitR[p], fixR) << p;
        EXPECT_EQ(quiet._VitS[p], fixS) << p;
        EXPECT_EQ(quiet._VitM[p], 0) << p;
      }
    }
}

TEST(Viterbi, FlooredEmissionsKeepPathsThroughImpossiblePositions) {
  // Without outliers, x = 1 lies a hundred standard deviations from every
  // level: each log emission there is floored at -1000 instead of -inf.
  auto P = model(3, 1, 1, 0.01f);
  for (double& v : P->_poutlier) v = 0.0;
  Data d = record({2.0f, 1.0f, 2.0f, 2.0f}, {0, 0, 0, 0}, {0, 0, 0, 0}, *P);
  FbVar fb(*P, 8);
  d.VIT(*P, fb, 8, 2);
  EXPECT_EQ(d._VitS, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(d._VitM, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(dense_viterbi(*P, d, 0, 3).S, d._VitS);
}

TEST(Viterbi, TiesPreferTheLowestRegimeLevelAndTheEarlierMove) {
  // Ignored positions and symmetric parameters: every state scores the same.
  auto P = model(3, 2);
  P->_pinitR = {0.5f, 0.5f};
  P->_pinitS = {1.0f / 3, 1.0f / 3, 1.0f / 3};
  for (int R = 0; R < 2; ++R)
    for (int R2 = 0; R2 < 2; ++R2) P->b(R, R2) = 0.5f;
  // alpha_n = alpha_s * eta[0] exactly: the stay and the jump to level 0 tie.
  const float alpha[4] = {0.25f, 0.5f, 0.125f, 0.125f};
  P->_eta = {0.5f, 0.25f, 0.25f};
  for (int m = 0; m < 4; ++m) P->alpha(0, m) = P->alpha(1, m) = alpha[m];
  P->_lambda_up[1] = P->_lambda_up[0];
  P->_lambda_down[1] = P->_lambda_down[0];
  const int L = 6;
  Data d = record(std::vector<float>(L, 1.0f), std::vector<float>(L, 0.1f), std::vector<float>(L, 5.0f), *P);
  FbVar fb(*P, 16);
  d.VIT(*P, fb, 16, 4);
  EXPECT_EQ(d._VitR, std::vector<int>(L, 0));
  EXPECT_EQ(d._VitS, std::vector<int>(L, 0));
  EXPECT_EQ(d._VitM, std::vector<int>(L, 0));
}

// Compares every stored score, back pointer and move with the reference.
void expect_stored_as_reference(const Params& P, const FbVar& fb, const Data& d, int L) {
  const ViterbiBuffers ref = ref_viterbi(P, d, fb._emis.data());
  for (int p = 1; p < L; ++p)
    for (int R = 0; R < P._nR; ++R)
      for (int S = 0; S < P._nS; ++S) {
        const std::size_t i = fb.idx(p, R, S);
        ASSERT_EQ(fb._vit[i], ref.vit[ref.at(p, R, S)]) << p << " " << R << " " << S;
        ASSERT_EQ(fb._bpS[i], ref.bpS[ref.at(p, R, S)]) << p << " " << R << " " << S;
        ASSERT_EQ(fb._bpM[i], ref.bpM[ref.at(p, R, S)]) << p << " " << R << " " << S;
      }
}

TEST(Viterbi, TiesInsideTheGridKeepTheEarlierMoveFourLevelsAtATime) {
  // A flat start and ignored positions, so every level of the first row
  // scores alike, and log alpha_n
  // = log alpha_u + log(1 - lambda_u) exactly (log 0.25 = 2 log 0.5): at
  // every level strictly inside the grid the stay and the u drift into the
  // second row tie. Thirteen levels give two blocks of four inner levels
  // and a scalar tail; each must keep the stay, as the scalar loop does.
  auto P = model(13, 1);
  P->_pinitS.assign(13, 1.0f / 13);
  const float alpha[4] = {0.25f, 0.125f, 0.5f, 0.125f};
  for (int m = 0; m < 4; ++m) P->alpha(0, m) = alpha[m];
  P->_lambda_up[0] = 0.5f;
  P->_lambda_down[0] = 0.5f;
  const int L = 8;
  Data d = record(std::vector<float>(L, 1.0f), std::vector<float>(L, 0.1f),
                  std::vector<float>(L, 5.0f), *P);
  FbVar fb(*P, L);
  fb.keep_every_row();
  d.viterbi(*P, fb, 0, L - 1, 0, L - 1);
  expect_stored_as_reference(*P, fb, d, L);
  for (int S = 1; S < 12; ++S) EXPECT_EQ(fb._bpM[fb.idx(1, 0, S)], 0) << S;
}

class ViterbiStored : public testing::TestWithParam<PassShape> {};

TEST_P(ViterbiStored, ScoresAndBackPointersFollowTheStatedRounding) {
  const int nS = GetParam().nS, nR = GetParam().nR, L = 40;
  auto P = model(nS, nR);
  Data d = random_record(L, *P, 17);
  FbVar fb(*P, L);
  fb.keep_every_row();  // the checks read every position of the buffers
  d.viterbi(*P, fb, 0, L - 1, 0, L - 1);
  const ViterbiBuffers ref = ref_viterbi(*P, d, fb._emis.data());
  for (int p = 0; p < L; ++p)
    for (int R = 0; R < nR; ++R)
      for (int S = 0; S < nS; ++S) {
        const std::size_t i = fb.idx(p, R, S);
        ASSERT_EQ(fb._vit_b[i], ref.vit_b[ref.at(p, R, S)]) << p << " " << R << " " << S;
        ASSERT_EQ(fb._bpR[i], ref.bpR[ref.at(p, R, S)]) << p << " " << R << " " << S;
        if (p == 0) continue;
        ASSERT_EQ(fb._vit[i], ref.vit[ref.at(p, R, S)]) << p << " " << R << " " << S;
        ASSERT_EQ(fb._bpS[i], ref.bpS[ref.at(p, R, S)]) << p << " " << R << " " << S;
        ASSERT_EQ(fb._bpM[i], ref.bpM[ref.at(p, R, S)]) << p << " " << R << " " << S;
      }
  // The path: the best final state (lowest regime, then level, among ties),
  // then the back pointers: the entry regime behind the state after the
  // switch, and the level and move stored in that entry regime's cell.
  int R = 0, S = 0;
  for (int r = 0; r < nR; ++r)
    for (int s = 0; s < nS; ++s)
      if (ref.vit_b[ref.at(L - 1, r, s)] > ref.vit_b[ref.at(L - 1, R, S)]) R = r, S = s;
  int M = 0;
  for (int p = L - 1; p >= 0; --p) {
    EXPECT_EQ(d._VitR[p], R) << p;
    EXPECT_EQ(d._VitS[p], S) << p;
    EXPECT_EQ(d._VitM[p], M) << p;
    if (p == 0) break;
    const int A = ref.bpR[ref.at(p, R, S)];
    M = ref.bpM[ref.at(p, A, S)];
    S = ref.bpS[ref.at(p, A, S)];
    R = A;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ViterbiStored, testing::ValuesIn(kPassShapes), shape_name);

}  // namespace
