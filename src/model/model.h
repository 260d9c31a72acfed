// Model terms every inference pass shares: the emission of an observation,
// the outlier mixture, the floored log emissions of Viterbi decoding, the
// move weights of a regime, the regime switch and its reversal in the
// backward pass.
//
// The hidden state of a position is a level S with two regime labels: the
// entry regime (the one in force for the move that led into the position) and
// the regime after the switch at the position, which governs the next move.
// Between two positions the level emits, the regime switches through _b, a
// move (n stay, s jump to _eta, u drift up, d drift down) is drawn from the
// new regime's _alpha row, and the next level follows from the move kernel.
// Drifts have geometric lengths; a drift that would pass an end of the grid
// stops there, and a u move at the top (d move at the bottom) stays put.
//
// Everything held per window position is single precision; sums are double.
// The grouping of every expression in the passes is part of the result, so
// nothing there may be reassociated (see simd.h for the vector loops).
//
// Three layouts recur in the level loops of the passes, all for speed and
// none changing a result:
// - fused recurrences: independent recurrences over the levels (some
//   climbing from the bottom, some descending from the top) share one loop,
//   so that their dependency chains overlap in the pipeline; each keeps
//   exactly its own operations in its own order, and running values stay in
//   locals (a store and reload of the previous element would lengthen the
//   chain);
// - peeled end levels: the bottom and the top level, which add the blocked
//   drift that stays put and take a full drift weight, are handled outside
//   the loop, so that the inner levels run without tests;
// - regime pairs: the level recurrences of two regimes run side by side, one
//   regime per vector lane (forward_pairs.h, backward_pairs.h), each lane
//   doing exactly its regime's scalar operations;
// - few regimes at compile time: a regime loop inside a level loop is
//   instantiated with nR a compile-time constant for one, two and three
//   regimes (with_regimes), so that it vanishes or unrolls and its running
//   values stay in registers.
#pragma once

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "base/simd.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/gauss_float.h"
#include "model/params.h"

namespace terms {

// Calls f(regimes) with the number of regimes nR as a compile-time constant
// (std::integral_constant) for one, two and three regimes, and as an int
// otherwise: the regime loops inside level loops then unroll, and their
// running values stay in registers, for the common small cases.
template <class F>
decltype(auto) with_regimes(int nR, F&& f) {
  switch (nR) {
    case 1: return f(std::integral_constant<int, 1>());
    case 2: return f(std::integral_constant<int, 2>());
    case 3: return f(std::integral_constant<int, 3>());
    default: return f(nR);
  }
}

// Non-outlier emission of one observation at a level. A censored position
// evaluates the normal tail at its censoring bound.
inline float emission(int t, float x, float rx, float mu, float rho, float sigma, float xmin,
                      float xmax) {
  if (t == kIgnored) return 1.0f;
  const float xv = t == kBelow ? xmin : (t == kAbove ? xmax : x);
  const float rhorx = rho * rx;
  const float r = (xv - mu) - rhorx;
  const double rd = r;
  const double sd = sigma;
  double e = 1.0;
  if (t == kObserved)
    e = gsl_ran_gaussian_pdf(rd, sd);
  else if (t == kBelow)
    e = gsl_cdf_gaussian_P(rd, sd);
  else if (t == kAbove)
    e = gsl_cdf_gaussian_Q(rd, sd);
  return static_cast<float>(e);
}

// Fills the emission buffer for the window positions 0 .. last-first by the
// library calls alone, level by level: what fill_emissions below gives bit
// for bit (and the benchmark's yardstick, the emission floor).
inline void fill_emissions_by_library(const Data& d, const Params& params, FbVar& fb, int first,
                                      int last) {
  const int nS = d._nS;
  for (int p = first; p <= last; ++p) {
    float* e = &fb._emis[fb.emis_at(p - first)];
    const int t = d._status[p];
    for (int S = 0; S < nS; ++S)
      e[S] = emission(t, d._x[p], d._rx[p], params._mus[S], params._rho_val[S],
                      params._sigma_val[S], d._xmin, d._xmax);
  }
}

// Fills the emission buffer for the window positions 0 .. last-first. The
// normal densities of observed positions come from gauss_float.h, four
// levels at a time, with the library's bits (`wide` false keeps its two-lane
// path, for the tests).
inline void fill_emissions(const Data& d, const Params& params, FbVar& fb, int first, int last,
                           bool wide = true) {
  const int nS = d._nS;
  const float* mus = params._mus.data();
  const float* rhos = params._rho_val.data();
  const float* sigmas = params._sigma_val.data();
  const gaussfloat::Levels fast(sigmas, nS);
  for (int p = first; p <= last; ++p) {
    float* e = &fb._emis[fb.emis_at(p - first)];
    const int t = d._status[p];
    if (t == kIgnored) {
      for (int S = 0; S < nS; ++S) e[S] = 1.0f;
      continue;
    }
    const float x = d._x[p];
    const float rx = d._rx[p];
    auto library = [&](int S) __attribute__((always_inline)) {
      return emission(t, x, rx, mus[S], rhos[S], sigmas[S], d._xmin, d._xmax);
    };
    int S = 0;
    if (t == kObserved && fast.all_fast)
      S = gaussfloat::observed_row(x, rx, mus, rhos, fast, nS, e, library, wide);
    for (; S < nS; ++S) e[S] = library(S);
  }
}

// Outlier probability of position p (from its bin of |rx|) and the outlier
// density of its status.
struct Outlier {
  double pi, density;
};
inline Outlier outlier(const Data& d, const Params& params, int p) {
  return {params._poutlier[params.logit_bin(d._rx[p])],
          static_cast<double>(params._outlier_density[d._status[p]])};
}

// Emission with the outlier mixture, per level:
// f[S] = (1 - pi) * emis[S] + pi * density, in double.
inline void mixture(const Data& d, const Params& params, int p, const float* emis, double* f) {
  const Outlier o = outlier(d, params, p);
  simd::affine(emis, d._nS, 1.0 - o.pi, o.pi * o.density, f);
}

// Outlier share of each level of a position, given `keep` = 1 - pi and
// dp = pi * density: each(S, dp / (keep * emis[S] + dp)) for S < n, in
// ascending order. The shares are independent of one another and are formed
// two at a time; `each` runs in line with their formation.
template <class Each>
__attribute__((always_inline)) inline void outlier_shares(const float* emis, int n, double keep,
                                                          double dp, Each&& each) {
  int S = 0;
#if defined(__SSE2__)
  const __m128d dp2 = _mm_set1_pd(dp);
  const __m128d keep2 = _mm_set1_pd(keep);
  for (; S + 2 <= n; S += 2) {
    const __m128d f2 =
        _mm_div_pd(dp2, _mm_add_pd(_mm_mul_pd(keep2, simd::load2_pd(emis + S)), dp2));
    double f[2];
    _mm_storeu_pd(f, f2);
    each(S, f[0]);
    each(S + 1, f[1]);
  }
#endif
  for (; S < n; ++S) each(S, dp / (keep * static_cast<double>(emis[S]) + dp));
}

// Log emission with the outlier mixture, floored at -1000 (also for -inf and
// NaN), for Viterbi scores.
inline float floored_log(double od, double pi, float e) {
  const double v = std::log(od * pi + static_cast<double>(e) * (1.0 - pi));
  const float vf = static_cast<float>(v);
  if (std::fabs(vf) <= FLT_MAX && vf > -1000.0f) return vf;
  return -1000.0f;
}

inline void floored_logs(const Data& d, const Params& params, int p, const float* emis,
                         float* out) {
  const Outlier o = outlier(d, params, p);
  for (int S = 0; S < d._nS; ++S) out[S] = floored_log(o.density, o.pi, emis[S]);
}

// The move weights of one regime (its _alpha row) and its drift continuation
// probabilities.
struct RegimeMoves {
  float stay, jump, up, down;    // alpha(R, 0 .. 3): n, s, u, d
  float lambda_up, lambda_down;  // probability that a u (d) drift goes one level further
};
inline RegimeMoves regime_moves(const Params& params, int R) {
  return {params.alpha(R, 0), params.alpha(R, 1),   params.alpha(R, 2),
          params.alpha(R, 3), params._lambda_up[R], params._lambda_down[R]};
}

// Regime switch of one window position: dst[R][S] = sum over R2 of
// b(R2, R) * src[R2][S], each product in single precision, the sum in double
// over R2 in ascending order, starting from 0. `b` is the row-major nR x nR
// switch matrix, src and dst nR rows of nS values. The levels are
// independent of one another, so four run at a time; the regime loops are
// compiled for one to three regimes (with_regimes).
#if defined(SIMD_AVX2)
// The levels of regime R below, eight at a time while eight remain, for
// processors with AVX-512F (simd::has_avx512): every lane makes the
// operations of a level. Returns the first level left.
template <class Regimes>
__attribute__((target("avx512f"))) int regime_switch8(const float* b, Regimes regimes, int nS,
                                                      const float* src, int R, float* o) {
  const int nR = regimes;
  int S = 0;
  for (; S + 8 <= nS; S += 8) {
    __m512d acc = _mm512_setzero_pd();
    for (int R2 = 0; R2 < nR; ++R2) {
      const __m256 s8 = _mm256_loadu_ps(src + static_cast<std::size_t>(R2) * nS + S);
      const __m256 w8 = _mm256_set1_ps(b[static_cast<std::size_t>(R2) * nR + R]);
      acc = _mm512_add_pd(acc, simd::widen8(_mm256_mul_ps(w8, s8)));
    }
    _mm256_storeu_ps(o + S, simd::narrow8(acc));
  }
  return S;
}
#endif

template <class Regimes>
inline void regime_switch_in(const float* b, Regimes regimes, int nS, const float* src,
                             float* dst) {
  const int nR = regimes;
  for (int R = 0; R < nR; ++R) {
    float* o = dst + static_cast<std::size_t>(R) * nS;
    int S = 0;
#if defined(SIMD_AVX2)
    if (simd::has_avx512()) S = regime_switch8(b, regimes, nS, src, R, o);
#endif
#if defined(__SSE2__)
    // The weights of the switches into R, taken once: read from b inside the
    // loop, they were loaded again after every store (a store through o
    // might change b, as far as the compiler knows), which stalled the loop.
    constexpr int kHeld = 4;
    __m128 w[kHeld];
    const int held = nR <= kHeld ? nR : 0;
    for (int R2 = 0; R2 < held; ++R2) w[R2] = _mm_set1_ps(b[static_cast<std::size_t>(R2) * nR + R]);
    for (; S + 4 <= nS; S += 4) {
      __m128d lo = _mm_setzero_pd(), hi = _mm_setzero_pd();
      for (int R2 = 0; R2 < nR; ++R2) {
        const __m128 s4 = _mm_loadu_ps(src + static_cast<std::size_t>(R2) * nS + S);
        const __m128 w4 = R2 < held ? w[R2] : _mm_set1_ps(b[static_cast<std::size_t>(R2) * nR + R]);
        __m128d plo, phi;
        simd::widen(_mm_mul_ps(w4, s4), plo, phi);
        lo = _mm_add_pd(lo, plo);
        hi = _mm_add_pd(hi, phi);
      }
      _mm_storeu_ps(o + S, simd::narrow(lo, hi));
    }
#endif
    for (; S < nS; ++S) {
      double acc = 0.0;
      for (int R2 = 0; R2 < nR; ++R2) {
        const float prod =
            b[static_cast<std::size_t>(R2) * nR + R] * src[static_cast<std::size_t>(R2) * nS + S];
        acc += static_cast<double>(prod);
      }
      o[S] = static_cast<float>(acc);
    }
  }
}

inline void regime_switch(const float* b, int nR, int nS, const float* src, float* dst) {
  with_regimes(nR, [&](auto regimes) { regime_switch_in(b, regimes, nS, src, dst); });
}

// The regime switch undone in the backward pass: the posterior of (entry
// regime R, level S) from the posterior after the switch, where the switch
// R -> R2 is weighted by its share of the filtered mass that reached
// (R2, S):
//   post[R][S] = sum over R2 of ((filt[R][S] * b(R, R2)) * postb[R2][S]) / filtb[R2][S]
// in single precision, summed over R2 in ascending order from 0; a 0/0 (no
// filtered mass) gives 0. filt and filtb are the filtered values before and
// after the switch, all four blocks nR rows of nS values. The levels are
// independent of one another, so four run at a time; the regime loops are
// compiled for one to three regimes (with_regimes).
template <class Regimes>
inline float entry_level(const float* b, Regimes regimes, int nS, const float* filt,
                         const float* filtb, const float* postb, int R, int S) {
  const int nR = regimes;
  const float fr = filt[static_cast<std::size_t>(R) * nS + S];
  float acc = 0.0f;
  for (int R2 = 0; R2 < nR; ++R2) {
    const std::size_t o2 = static_cast<std::size_t>(R2) * nS + S;
    const float a = fr * b[static_cast<std::size_t>(R) * nR + R2];
    const float c = a * postb[o2];
    acc = acc + c / filtb[o2];
  }
  return std::isnan(acc) ? 0.0f : acc;
}

#if defined(__SSE2__)
// entry_level for the four levels S .. S+3.
template <class Regimes>
inline __m128 entry_levels4(const float* b, Regimes regimes, int nS, const float* filt,
                            const float* filtb, const float* postb, int R, int S) {
  const int nR = regimes;
  const __m128 fr = _mm_loadu_ps(filt + static_cast<std::size_t>(R) * nS + S);
  __m128 acc = _mm_setzero_ps();
  for (int R2 = 0; R2 < nR; ++R2) {
    const std::size_t o2 = static_cast<std::size_t>(R2) * nS + S;
    const __m128 a = _mm_mul_ps(fr, _mm_set1_ps(b[static_cast<std::size_t>(R) * nR + R2]));
    const __m128 c = _mm_mul_ps(a, _mm_loadu_ps(postb + o2));
    acc = _mm_add_ps(acc, _mm_div_ps(c, _mm_loadu_ps(filtb + o2)));
  }
  return _mm_andnot_ps(_mm_cmpunord_ps(acc, acc), acc);
}
#endif

template <class Regimes>
inline void entry_posterior_in(const float* b, Regimes regimes, int nS, const float* filt,
                               const float* filtb, const float* postb, float* post) {
  const int nR = regimes;
  for (int R = 0; R < nR; ++R) {
    float* o = post + static_cast<std::size_t>(R) * nS;
    int S = 0;
#if defined(__SSE2__)
    for (; S + 4 <= nS; S += 4)
      _mm_storeu_ps(o + S, entry_levels4(b, regimes, nS, filt, filtb, postb, R, S));
#endif
    for (; S < nS; ++S) o[S] = entry_level(b, regimes, nS, filt, filtb, postb, R, S);
  }
}

inline void entry_posterior(const float* b, int nR, int nS, const float* filt, const float* filtb,
                            const float* postb, float* post) {
  with_regimes(nR, [&](auto regimes) {
    entry_posterior_in(b, regimes, nS, filt, filtb, postb, post);
  });
}

// The move and drift counts of regime R at one counted position, in the
// order the backward pass forms them: count_alpha 0 .. 3, then the drift
// stops up2 and down2, then the drift continuations up1 and down1.
inline void add_regime_counts(Params& params, int R, const double* t) {
  for (int m = 0; m < 4; ++m) params.count_alpha(R, m) += t[m];
  params._count_up2[R] += t[4];
  params._count_down2[R] += t[5];
  params._count_up1[R] += t[6];
  params._count_down1[R] += t[7];
}

}  // namespace terms
