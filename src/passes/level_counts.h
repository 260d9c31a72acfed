// What the level loop of the expected statistics of one counted position
// reads (counts.cpp), and its block of eight levels with AVX-512F, which the
// backward pass also runs inside the loop that normalises the position's
// posterior (backward.cpp).
#pragma once

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include <cmath>
#include <cstddef>

#include "base/simd.h"
#include "model/data.h"
#include "model/params.h"

namespace levelcounts {

// What the level loop of one position reads and where it adds.
struct Position {
  const float* post;  // _nR rows of _nS posterior values after the switch
  int nS;
  float x, rx;        // observation and covariate
  float bound;        // censoring bound of a censored position (_xmin below, _xmax above)
  double rxd, rx2d;   // rx and the single-precision rx * rx, widened
  const float *mus, *rhos, *sigmas, *sigma2;  // level parameters, _nS each
  double *cw, *crx2, *cxrx, *cx2;  // _count_w, _count_rx2, _count_xrx, _count_x2, _nS each
};

// What the level loop of position pos of record d reads.
inline Position position(const Data& d, Params& params, int pos, const float* post) {
  const int t = d._status[pos];
  const float rx = d._rx[pos];
  const float rx2 = rx * rx;
  return Position{post,
                  d._nS,
                  d._x[pos],
                  rx,
                  t == kBelow ? d._xmin : d._xmax,
                  rx,
                  rx2,
                  params._mus.data(),
                  params._rho_val.data(),
                  params._sigma_val.data(),
                  params._sigma2.data(),
                  params._count_w.data(),
                  params._count_rx2.data(),
                  params._count_xrx.data(),
                  params._count_x2.data()};
}

// The inverse Mills ratio lambda = phi(z) / tail(z) at the standardised
// bound z of level S of a censored position (status ts, kBelow or kAbove):
// what its deviation moments need beside the level's parameters. NaN where
// the tail underflows.
template <int ts>
__attribute__((always_inline)) inline double inverse_mills(const Position& c, int S) {
  const float A = c.rx * c.rhos[S];
  const float zn = (c.bound - c.mus[S]) - A;
  const float z = zn / c.sigmas[S];
  const double zd = z;
  const double phi = gsl_ran_gaussian_pdf(zd, 1.0);
  const double tail = ts == kBelow ? gsl_cdf_gaussian_P(zd, 1.0) : gsl_cdf_gaussian_Q(zd, 1.0);
  return phi / tail;
}

// What level S of a position of status ts adds to the level accumulators
// once its non-outlier weight g (above 1e-30) is known: g with the deviation
// moments (the observed deviation; the prior moments at an ignored position;
// at a censored one those of the normal law of the level truncated at the
// bound, from its inverse Mills ratio `lam`, none when that is NaN).
template <int ts>
__attribute__((always_inline)) inline void add_moments(const Position& c, int S, double g,
                                                       double lam) {
  c.cw[S] += g;
  c.crx2[S] += c.rx2d * g;
  const float rho = c.rhos[S];
  const float A = c.rx * rho;
  const double Ad = A;
  if constexpr (ts == kIgnored) {
    c.cxrx[S] += c.rxd * g * Ad;
    const double rho2 = static_cast<double>(rho) * static_cast<double>(rho);
    const double rxsq = c.rxd * c.rxd;
    const double s2 = c.sigma2[S];
    c.cx2[S] += (rho2 * rxsq + s2) * g;
  } else if constexpr (ts == kObserved) {
    const float d = c.x - c.mus[S];
    const double dd = d;
    c.cxrx[S] += c.rxd * g * dd;
    c.cx2[S] += dd * dd * g;
  } else {
    if (std::isnan(lam)) return;
    const float mu = c.mus[S];
    const float sigma = c.sigmas[S];
    const double s2 = c.sigma2[S];
    const float zn = (c.bound - mu) - A;
    const float z = zn / sigma;
    const double zd = z;
    const float twice = c.rx + c.rx;
    const float B1 = twice * rho;
    const float B = B1 * sigma;
    const double Bd = B;
    const double sd = sigma;
    if constexpr (ts == kBelow) {
      c.cxrx[S] += (Ad - sd * lam) * c.rxd * g;
      c.cx2[S] += (Ad * Ad - Bd * lam + s2 * (1.0 - zd * lam)) * g;
    } else {
      c.cxrx[S] += (Ad + sd * lam) * c.rxd * g;
      c.cx2[S] += (Bd * lam + Ad * Ad + s2 * (1.0 + zd * lam)) * g;
    }
  }
}

#if defined(__SSE2__)
// add_moments for the two levels S, S + 1 of an observed or ignored
// position, side by side with the non-outlier weights g: a lane adds +0.0
// where `on` is clear, which leaves a sum bit for bit as it was (the sums
// start at +0.0, so none is ever -0.0).
template <int ts>
__attribute__((always_inline)) inline void add_moments2(const Position& c, int S, __m128d on,
                                                        __m128d g) {
  auto add = [&](double* acc, __m128d v) __attribute__((always_inline)) {
    _mm_storeu_pd(acc + S, _mm_add_pd(_mm_loadu_pd(acc + S), _mm_and_pd(on, v)));
  };
  const __m128d rxd = _mm_set1_pd(c.rxd);
  add(c.cw, g);
  add(c.crx2, _mm_mul_pd(_mm_set1_pd(c.rx2d), g));
  if constexpr (ts == kIgnored) {
    const __m128 rho4 =
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.rhos + S)));
    const __m128d Ad = _mm_cvtps_pd(_mm_mul_ps(_mm_set1_ps(c.rx), rho4));
    add(c.cxrx, _mm_mul_pd(_mm_mul_pd(rxd, g), Ad));
    const __m128d rho = _mm_cvtps_pd(rho4);
    const __m128d rho2 = _mm_mul_pd(rho, rho);
    const __m128d s2 = simd::load2_pd(c.sigma2 + S);
    add(c.cx2, _mm_mul_pd(_mm_add_pd(_mm_mul_pd(rho2, _mm_mul_pd(rxd, rxd)), s2), g));
  } else {
    const __m128 mu4 =
        _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c.mus + S)));
    const __m128d dd = _mm_cvtps_pd(_mm_sub_ps(_mm_set1_ps(c.x), mu4));
    add(c.cxrx, _mm_mul_pd(_mm_mul_pd(rxd, g), dd));
    add(c.cx2, _mm_mul_pd(_mm_mul_pd(dd, dd), g));
  }
}
#endif

// The outlier mixture of position pos: keep = 1 - pi and dp = pi * density.
struct Mixture {
  double keep, dp;
};
inline Mixture mixture_of(const Data& d, const Params& params, int pos) {
  const double pout = params._poutlier[params.logit_bin(d._rx[pos])];
  return {1.0 - pout, static_cast<double>(params._outlier_density[d._status[pos]]) * pout};
}

#if defined(SIMD_AVX2)
// acc[S .. S + 7] += v where `on`, +0.0 elsewhere.
__attribute__((target("avx512f"), always_inline)) inline void add8(int S, __mmask8 on,
                                                                   double* acc, __m512d v) {
  _mm512_storeu_pd(acc + S, _mm512_add_pd(_mm512_loadu_pd(acc + S), _mm512_maskz_mov_pd(on, v)));
}

// add_moments for the levels S .. S + 7 of an observed or ignored position,
// with AVX-512F (simd::has_avx512), from the non-outlier weights g, where
// `on`: every lane makes the scalar operations of its level.
template <int ts>
__attribute__((target("avx512f"), always_inline)) inline void add_moments8(const Position& c,
                                                                           int S, __mmask8 on,
                                                                           __m512d g) {
  const __m512d rxd = _mm512_set1_pd(c.rxd), rx2d = _mm512_set1_pd(c.rx2d);
  add8(S, on, c.cw, g);
  add8(S, on, c.crx2, _mm512_mul_pd(rx2d, g));
  if constexpr (ts == kIgnored) {
    const __m256 rho8 = _mm256_loadu_ps(c.rhos + S);
    const __m512d Ad = simd::widen8(_mm256_mul_ps(_mm256_set1_ps(c.rx), rho8));
    add8(S, on, c.cxrx, _mm512_mul_pd(_mm512_mul_pd(rxd, g), Ad));
    const __m512d rho = simd::widen8(rho8);
    const __m512d rho2 = _mm512_mul_pd(rho, rho);
    const __m512d s2 = simd::widen8(_mm256_loadu_ps(c.sigma2 + S));
    const __m512d v = _mm512_add_pd(_mm512_mul_pd(rho2, _mm512_mul_pd(rxd, rxd)), s2);
    add8(S, on, c.cx2, _mm512_mul_pd(v, g));
  } else {
    const __m512d dd =
        simd::widen8(_mm256_sub_ps(_mm256_set1_ps(c.x), _mm256_loadu_ps(c.mus + S)));
    add8(S, on, c.cxrx, _mm512_mul_pd(_mm512_mul_pd(rxd, g), dd));
    add8(S, on, c.cx2, _mm512_mul_pd(_mm512_mul_pd(dd, dd), g));
  }
}

// The split of the posterior weight w of levels S .. S + 7 of a position,
// for processors with AVX-512F (simd::has_avx512): the share f of each goes
// to the outlier weight P (the weights w * f added one after another), and
// the rest, (1 - f) w, is returned, with `on` the lanes where both w and it
// exceed 1e-30 (the others add nothing to their level). The count of a
// position (add_level_oct) and the ledger of a window running beside others
// (held_counts.cpp) split alike, so that the fold adds the same bits.
template <class Regimes>
__attribute__((target("avx512f"), always_inline)) inline __m512d split_oct(
    const float* post, int nS, Regimes regimes, const float* emis, __m512d keep8, __m512d dp8,
    int S, double& P, __mmask8& on) {
  const int nr = regimes;
  const __m512d one = _mm512_set1_pd(1.0), tiny = _mm512_set1_pd(1e-30);
  const __m512d f = _mm512_div_pd(
      dp8, _mm512_add_pd(_mm512_mul_pd(keep8, simd::widen8(_mm256_loadu_ps(emis + S))), dp8));
  __m256 w8 = _mm256_setzero_ps();
  for (int R = 0; R < nr; ++R)
    w8 = _mm256_add_ps(w8, _mm256_loadu_ps(post + static_cast<std::size_t>(R) * nS + S));
  const __m512d w = simd::widen8(w8);
  const __mmask8 has_w = _mm512_cmp_pd_mask(w, tiny, _CMP_GT_OQ);
  double out[8];
  _mm512_storeu_pd(out, _mm512_maskz_mov_pd(has_w, _mm512_mul_pd(w, f)));
  for (int i = 0; i < 8; ++i) P += out[i];
  const __m512d g = _mm512_mul_pd(_mm512_sub_pd(one, f), w);
  on = has_w & _mm512_cmp_pd_mask(g, tiny, _CMP_GT_OQ);
  return g;
}

// The levels S .. S + 7 of a position of status ts (observed or ignored),
// for processors with AVX-512F (simd::has_avx512): what counts.cpp's
// add_level_pair does per lane, with the weights w * f of the levels added
// to the outlier weight P one after another. keep8 and dp8 hold the
// mixture's keep and dp.
template <int ts, class Regimes>
__attribute__((target("avx512f"), always_inline)) inline void add_level_oct(
    const Position& c, Regimes regimes, const float* emis, __m512d keep8, __m512d dp8, int S,
    double& P) {
  __mmask8 on;
  const __m512d g = split_oct(c.post, c.nS, regimes, emis, keep8, dp8, S, P, on);
  add_moments8<ts>(c, S, on, g);
}
#endif

}  // namespace levelcounts
