// The level recurrences of the backward pass for two regimes at once
// (backward.cpp is their only user): regime A in lane 0 of every vector,
// regime B in lane 1.
//
// The recurrences of backward_sums.h are the same for every regime, with the
// regime's own inputs and weights. Running two regimes side by side, one per
// lane, every vector operation is exactly the scalar operation of each
// regime's chain, so each lane gives the bits of the one-regime code, while
// one instruction advances both chains (the pairs of backward_sums.h join a
// climbing and a descending chain of one regime, and need a shuffle for every
// pair of inputs). The inputs per level are interleaved once per position
// (A, B, A, B, ...) so that every pair is one load.
//
// The one sum shared by the regimes, the normalising total, adds regime A's
// values over the levels and then regime B's, as the one-regime code does
// regime after regime.
#pragma once

#if defined(__SSE2__)

#include <cstddef>

#include "base/simd.h"
#include "model/model.h"
#include "passes/backward_sums.h"

namespace backpairs {

// Two regimes at one position. q2 and r2 are interleaved per level (2 * nS
// doubles): the switched filtered values (widened) and the ratios of the
// next position's posterior to its prediction. lud .. cd_in are the weights
// of backsums::Recurrence, per lane.
struct PairRecurrence {
  const float* qa;  // switched filtered values of regime A, nS
  const float* qb;  // the same of regime B
  const double* q2;
  const double* r2;
  int top;
  __m128d lud, ldd, cu_in, cd_in;
};

// The lanes of a pair as two doubles.
struct Lanes {
  double a, b;
};
inline Lanes lanes(__m128d v) {
  double t[2];
  _mm_storeu_pd(t, v);
  return {t[0], t[1]};
}

// simd::ratios of two regimes, interleaved into r2 (2 * n doubles).
inline void ratios_pair(const float* posta, const float* preda, const float* postb,
                        const float* predb, int n, double* r2) {
  const __m128d floor2 = _mm_set1_pd(1e-30);
  auto ratios4 = [&](const float* post, const float* pred, int i, __m128d& lo, __m128d& hi) {
    const __m128 pr4 = _mm_loadu_ps(pred + i);
    __m128d qlo, qhi, plo, phi;
    simd::widen(_mm_div_ps(_mm_loadu_ps(post + i), pr4), qlo, qhi);
    simd::widen(pr4, plo, phi);
    lo = _mm_and_pd(_mm_cmpgt_pd(plo, floor2), qlo);
    hi = _mm_and_pd(_mm_cmpgt_pd(phi, floor2), qhi);
  };
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128d alo, ahi, blo, bhi;
    ratios4(posta, preda, i, alo, ahi);
    ratios4(postb, predb, i, blo, bhi);
    _mm_storeu_pd(r2 + 2 * i, _mm_unpacklo_pd(alo, blo));
    _mm_storeu_pd(r2 + 2 * i + 2, _mm_unpackhi_pd(alo, blo));
    _mm_storeu_pd(r2 + 2 * i + 4, _mm_unpacklo_pd(ahi, bhi));
    _mm_storeu_pd(r2 + 2 * i + 6, _mm_unpackhi_pd(ahi, bhi));
  }
  for (; i < n; ++i) {
    simd::ratios(posta + i, preda + i, r2 + 2 * i, 1);
    simd::ratios(postb + i, predb + i, r2 + 2 * i + 1, 1);
  }
}

// What backsums::level_sums returns, per lane: the drift stops Aup, Adn and
// sy, the sum of q[S] * Y[S].
struct PairStops {
  __m128d Aup, Adn, sy;
};

// backsums::kernel_sums and backsums::drift_steps of both regimes in one
// loop, into the interleaved E2, Ds2, Us2, X2 (2 * nS doubles each). Each
// lane performs the scalar operations of kernel_sums and drift_steps in
// their order. each(S) runs as in backsums::level_sums.
template <class Each>
__attribute__((always_inline)) inline PairStops level_sums_pair(const PairRecurrence& c,
                                                                const float* eta, double* E2,
                                                                double* Ds2, double* Us2,
                                                                double* X2, Each&& each) {
  const double* q2 = c.q2;
  const double* r2 = c.r2;
  const int top = c.top, nS = top + 1;
  auto at = [](const double* v, int S) __attribute__((always_inline)) {
    return _mm_loadu_pd(v + 2 * S);
  };
  auto put = [](double* v, int S, __m128d x) __attribute__((always_inline)) {
    _mm_storeu_pd(v + 2 * S, x);
  };
  auto eta_of = [&](int S) __attribute__((always_inline)) {
    return _mm_set1_pd(static_cast<double>(eta[S]));
  };
  const __m128d zero = _mm_setzero_pd();
  // The two end levels of each direction, where the recurrences start.
  __m128d e = zero, ds = zero, Aup = zero, us = zero, Adn = zero;
  e = _mm_add_pd(e, _mm_mul_pd(eta_of(0), at(r2, 0)));
  put(E2, 0, e);
  put(Ds2, 0, ds);
  e = _mm_add_pd(e, _mm_mul_pd(eta_of(1), at(r2, 1)));
  put(E2, 1, e);
  ds = _mm_add_pd(_mm_mul_pd(c.ldd, ds), at(r2, 0));
  put(Ds2, 1, ds);
  Aup = _mm_add_pd(_mm_mul_pd(c.lud, Aup), at(q2, 0));
  put(Us2, top, us);
  us = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(1.0), at(r2, top)), _mm_mul_pd(c.lud, us));
  put(Us2, top - 1, us);
  Adn = _mm_add_pd(_mm_mul_pd(c.ldd, Adn), at(q2, top));
  __m128d sy = zero, y = zero, yp = zero, x = zero, xp = zero;
  sy = _mm_add_pd(sy, _mm_mul_pd(at(q2, 0), y));  // Y[0] = 0
  sy = _mm_add_pd(sy, _mm_mul_pd(at(q2, 1), y));  // Y[1] = 0
  put(X2, top, x);
  put(X2, top - 1, x);
  each(0);
  each(1);
  // (lambda * w0) of the drift steps: w0 = 1 at the first step, then the
  // single-precision 1 - lambda.
  const __m128d lwd_first = _mm_mul_pd(c.ldd, _mm_set1_pd(1.0));
  const __m128d lwu_first = _mm_mul_pd(c.lud, _mm_set1_pd(1.0));
  const __m128d lwd_in = _mm_mul_pd(c.ldd, c.cd_in);
  const __m128d lwu_in = _mm_mul_pd(c.lud, c.cu_in);
  for (int i = 2; i < nS; ++i) {
    const int S = i, k = top - i;
    // Climbing.
    e = _mm_add_pd(e, _mm_mul_pd(eta_of(S), at(r2, S)));
    put(E2, S, e);
    ds = _mm_add_pd(_mm_mul_pd(c.cd_in, at(r2, S - 1)), _mm_mul_pd(c.ldd, ds));
    put(Ds2, S, ds);
    Aup = _mm_add_pd(_mm_mul_pd(c.lud, Aup), at(q2, S - 1));
    const __m128d wd = _mm_mul_pd(i == 2 ? lwd_first : lwd_in, at(r2, S - 2));
    const __m128d yp_next = _mm_add_pd(_mm_mul_pd(c.ldd, yp), wd);
    y = _mm_add_pd(_mm_mul_pd(c.ldd, _mm_add_pd(y, yp)), wd);
    yp = yp_next;
    sy = _mm_add_pd(sy, _mm_mul_pd(at(q2, S), y));
    // Descending.
    us = _mm_add_pd(_mm_mul_pd(c.cu_in, at(r2, k + 1)), _mm_mul_pd(c.lud, us));
    put(Us2, k, us);
    Adn = _mm_add_pd(_mm_mul_pd(c.ldd, Adn), at(q2, k + 1));
    const __m128d wu = _mm_mul_pd(i == 2 ? lwu_first : lwu_in, at(r2, k + 2));
    const __m128d xp_next = _mm_add_pd(_mm_mul_pd(c.lud, xp), wu);
    x = _mm_add_pd(_mm_mul_pd(c.lud, _mm_add_pd(x, xp)), wu);
    xp = xp_next;
    put(X2, k, x);
    each(S);
  }
  return {Aup, Adn, sy};
}

// backsums::MoveShares of both regimes, per lane.
struct PairShares {
  __m128d stay, jump_up, jump_down, up, down, sx;
};

// backsums::regime_posterior of both regimes: the unnormalised posteriors
// after the switch into pa and pb, the move shares per lane. Regime A's
// values are added to `total` level by level, then regime B's.
__attribute__((always_inline)) inline PairShares regime_posterior_pair(
    const PairRecurrence& c, const terms::RegimeMoves& ma, const terms::RegimeMoves& mb,
    const double* E2, const double* Us2, const double* Ds2, const double* X2, float* pa,
    float* pb, double& total) {
  const double* q2 = c.q2;
  const double* r2 = c.r2;
  const int top = c.top;
  auto at = [](const double* v, int S) __attribute__((always_inline)) {
    return _mm_loadu_pd(v + 2 * S);
  };
  const __m128d Etot = at(E2, top);
  // Move weights (stay, jump) and (up, down) of A and B, in the lanes of
  // the products with (qa, qb, qa, qb).
  const __m128 w_sj = _mm_setr_ps(ma.stay, mb.stay, ma.jump, mb.jump);
  const __m128 w_ud = _mm_setr_ps(ma.up, mb.up, ma.down, mb.down);
  // Running values in locals, the end levels tested in the loop: kept in a
  // struct behind the level's lambda, the sums were stored at every level.
  const __m128d zero = _mm_setzero_pd();
  __m128d stay_s = zero, jump_up_s = zero, jump_down_s = zero, up_s = zero, down_s = zero,
          sx_s = zero;
  double tot = total;
  for (int S = 0; S <= top; ++S) {
    const __m128 qq = _mm_unpacklo_ps(_mm_load_ss(c.qa + S), _mm_load_ss(c.qb + S));
    const __m128 q4 = _mm_movelh_ps(qq, qq);
    __m128d an, as, au, ad;
    simd::widen(_mm_mul_ps(w_sj, q4), an, as);
    simd::widen(_mm_mul_ps(w_ud, q4), au, ad);
    const __m128d ES = at(E2, S);
    const __m128d n = _mm_mul_pd(an, at(r2, S));
    const __m128d sle = _mm_mul_pd(as, ES);
    const __m128d sgt = _mm_mul_pd(_mm_sub_pd(Etot, ES), as);
    __m128d u = _mm_mul_pd(au, at(Us2, S));
    __m128d d = _mm_mul_pd(ad, at(Ds2, S));
    __m128 v = _mm_cvtpd_ps(_mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(n, sle), sgt), u), d));
    if (S == top) {
      const __m128d stay = _mm_mul_pd(au, at(r2, top));
      v = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(v), stay));
      u = _mm_add_pd(u, stay);
    }
    if (S == 0) {
      const __m128d stay = _mm_mul_pd(ad, at(r2, 0));
      v = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(v), stay));
      d = _mm_add_pd(d, stay);
    }
    const float va = _mm_cvtss_f32(v);
    pa[S] = va;
    pb[S] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
    tot += static_cast<double>(va);
    stay_s = _mm_add_pd(stay_s, n);
    jump_up_s = _mm_add_pd(jump_up_s, sgt);
    jump_down_s = _mm_add_pd(jump_down_s, sle);
    up_s = _mm_add_pd(up_s, u);
    down_s = _mm_add_pd(down_s, d);
    sx_s = _mm_add_pd(sx_s, _mm_mul_pd(at(q2, S), at(X2, S)));
  }
  for (int S = 0; S <= top; ++S) tot += static_cast<double>(pb[S]);
  total = tot;
  return PairShares{stay_s, jump_up_s, jump_down_s, up_s, down_s, sx_s};
}

}  // namespace backpairs

#endif
