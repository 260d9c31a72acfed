// The posterior summaries of one counted position (Data::CIpos) as a walk
// over its levels in ascending order, one level(S) call per level, so that
// the backward pass can run it inside the level recurrences of the position
// before (backward.cpp, regimes): the mean level value, the most likely
// level, the central credible interval and the regime probabilities.
#pragma once

#include <cstddef>

#include "model/data.h"

// `regimes` is nR, a compile-time constant for one to three regimes.
template <class Regimes>
struct CiWalk {
  // With few regimes, the per-regime sums are fused into the level walk; with
  // many, store() runs them in a loop of its own.
  static constexpr int kFusedRegimes = 8;

  const float* post;  // nR rows of nS posterior values after the switch
  int nS;
  Regimes regimes;
  const float* mus;
  float lo, hi;  // the credible interval's tail probabilities
  bool fused;
  float rowsum[kFusedRegimes] = {};
  float es = 0.0f;
  float tot = 0.0f;
  float best = -1.0f;
  int mls = 0, cimin = -1, cimax = -1;

  CiWalk(const float* p, int n, Regimes r, const float* levels, float cilevel)
      : post(p),
        nS(n),
        regimes(r),
        mus(levels),
        lo((1.0f - cilevel) * 0.5f),
        hi((cilevel + 1.0f) * 0.5f),
        fused(static_cast<int>(r) <= kFusedRegimes) {}

  __attribute__((always_inline)) void level(int S) {
    const int nr = regimes;
    float m = 0.0f;
    for (int R = 0; R < nr; ++R) m = m + post[static_cast<std::size_t>(R) * nS + S];
    if (fused)
      for (int R = 0; R < nr; ++R)
        rowsum[R] = rowsum[R] + post[static_cast<std::size_t>(R) * nS + S];
    const float contrib = mus[S] * m;
    es = es + contrib;
    tot = tot + m;
    if (cimin == -1 && tot >= lo) cimin = S;
    if (cimax == -1 && tot >= hi) cimax = S;
    if (m > best) {
      best = m;
      mls = S;
    }
  }

  // The results of position pos, once every level has been walked.
  void store(Data& d, int pos) const {
    const int nR = regimes;
    d._ES[pos] = es;
    d._MLS[pos] = mls;
    d._CIminS[pos] = cimin == -1 ? nS - 1 : cimin;
    d._CImaxS[pos] = cimax == -1 ? nS - 1 : cimax;
    float bestR = 0.0f;
    int mlr = 0;
    for (int R = 0; R < nR; ++R) {
      float s = 0.0f;
      if (fused) {
        s = rowsum[R];
      } else {
        const float* row = post + static_cast<std::size_t>(R) * nS;
        for (int S = 0; S < nS; ++S) s = s + row[S];
      }
      d.PR(pos, R) = s;
      if (s > bestR) {
        bestR = s;
        mlr = R;
      }
    }
    d._MLR[pos] = mlr;
  }
};
