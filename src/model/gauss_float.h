// The normal density of an observation rounded to single precision, two or
// four levels at a time, with exactly the bits of
//   static_cast<float>(gsl_ran_gaussian_pdf(r, sigma)).
//
// Filling the emission table is the largest single cost of every pass, and
// nearly all of it is the library density and its exp call per position and
// level. The emission is stored in single precision, so the double density
// matters only through the float it rounds to. Here a short series gives the
// density to about 1e-12 (relative), and an interval of 2^-36 of the value
// is taken around it: far wider than the error of the series and of the
// library's density (whose exp argument -u^2/2, at most about 745 in size
// where the density is not 0, is off by at most a few hundred units in the
// last place, and exp itself by one). If both ends of the interval round to
// the same float, the library's density, which lies inside, rounds to that
// float too: that float is the emission. Otherwise (a float rounding
// boundary inside the interval, about one value in five thousand) and for a
// deviation that is not finite, the library's density is called. A level
// whose sigma is not a positive finite number takes the library's density
// at every position.
//
// The series: u = r / sigma (as r times 1 / sigma, one more rounding, far
// inside the interval), t = -u^2 / 2 (below -708 the density is far
// under the smallest float for any single-precision sigma, and t is held
// there with the lower end of the interval at 0); t = k ln 2 + s with
// |s| <= ln 2 / 2 (Cody and Waite's two-part ln 2, so s is exact to about
// 1e-23), e^s by its Taylor series to s^11 / 11! (the rest is below 1e-14 of
// e^s), scaled by 2^k through the exponent bits.
#pragma once

#include <gsl/gsl_randist.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/simd.h"

namespace gaussfloat {

// Per level: 1 / sigma and 1 / (sqrt(2 pi) sigma), in double.
struct Levels {
  std::vector<double> inv_sigma, norm;
  bool all_fast = true;  // every sigma positive and finite
  Levels(const float* sigmas, int nS) : inv_sigma(nS), norm(nS) {
    for (int S = 0; S < nS; ++S) {
      const double sd = sigmas[S];
      if (!(sd > 0.0 && sd <= DBL_MAX)) all_fast = false;
      inv_sigma[S] = 1.0 / sd;
      norm[S] = 1.0 / (2.5066282746310002 * sd);
    }
  }
};

#if defined(__SSE2__)
// e^t per lane for t in [-708, 0], to about 1e-14 relative.
inline __m128d exp_series(__m128d t) {
  const __m128d shift = _mm_set1_pd(6755399441055744.0);  // 1.5 * 2^52: rounds to an integer
  const __m128d ks = _mm_add_pd(_mm_mul_pd(t, _mm_set1_pd(1.4426950408889634)), shift);
  const __m128d k = _mm_sub_pd(ks, shift);
  const __m128i ki = _mm_sub_epi64(_mm_castpd_si128(ks), _mm_castpd_si128(shift));
  const __m128d s =
      _mm_sub_pd(_mm_sub_pd(t, _mm_mul_pd(k, _mm_set1_pd(6.93147180369123816490e-01))),
                               _mm_mul_pd(k, _mm_set1_pd(1.90821492927058770002e-10)));
  auto c = [](double v) { return _mm_set1_pd(v); };
  auto lin = [](__m128d a, __m128d b, __m128d x) { return _mm_add_pd(a, _mm_mul_pd(b, x)); };
  const __m128d s2 = _mm_mul_pd(s, s);
  const __m128d s4 = _mm_mul_pd(s2, s2);
  const __m128d s8 = _mm_mul_pd(s4, s4);
  const __m128d a0 = lin(c(1.0), c(1.0), s);
  const __m128d a1 = lin(c(1.0 / 2), c(1.0 / 6), s);
  const __m128d a2 = lin(c(1.0 / 24), c(1.0 / 120), s);
  const __m128d a3 = lin(c(1.0 / 720), c(1.0 / 5040), s);
  const __m128d a4 = lin(c(1.0 / 40320), c(1.0 / 362880), s);
  const __m128d a5 = lin(c(1.0 / 3628800), c(1.0 / 39916800), s);
  const __m128d p = lin(lin(lin(a0, a1, s2), lin(a2, a3, s2), s4), lin(a4, a5, s2), s8);
  const __m128d scale =
      _mm_castsi128_pd(_mm_slli_epi64(_mm_add_epi64(ki, _mm_set1_epi64x(1023)), 52));
  return _mm_mul_pd(p, scale);
}

// The floats of the densities of the deviations rd (two lanes) at levels S
// and S + 1 into out[0], out[1]; `library` gives a lane's density by the
// library call.
template <class Library>
__attribute__((always_inline)) inline void density2(__m128d rd, const Levels& lv, int S,
                                                     float* out, Library&& library) {
  const __m128d u = _mm_mul_pd(rd, _mm_loadu_pd(&lv.inv_sigma[S]));
  const __m128d t = _mm_mul_pd(_mm_mul_pd(u, u), _mm_set1_pd(-0.5));
  const __m128d low = _mm_set1_pd(-708.0);
  const __m128d held = _mm_cmplt_pd(t, low);
  const __m128d p = _mm_mul_pd(_mm_loadu_pd(&lv.norm[S]), exp_series(_mm_max_pd(t, low)));
  // The interval, with an absolute margin far below the smallest float (the
  // library's density may be a double denormal there) and its lower end at
  // 0 where t was held.
  const __m128d tiny = _mm_set1_pd(1e-300);
  const __m128d hi = _mm_add_pd(_mm_mul_pd(p, _mm_set1_pd(1.0 + 1.0 / 68719476736.0)), tiny);
  const __m128d lo =
      _mm_andnot_pd(held, _mm_sub_pd(_mm_mul_pd(p, _mm_set1_pd(1.0 - 1.0 / 68719476736.0)), tiny));
  const __m128 hif = _mm_cvtpd_ps(hi), lof = _mm_cvtpd_ps(lo);
  const __m128d finite = _mm_cmple_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), rd), _mm_set1_pd(DBL_MAX));
  // Equal floats at both ends (+0 and -0 compare equal; the upper end,
  // never negative, is the one kept).
  const int same = _mm_movemask_ps(_mm_cmpeq_ps(lof, hif)) & _mm_movemask_pd(finite);
  _mm_storel_pi(reinterpret_cast<__m64*>(out), hif);
  if ((same & 3) == 3) return;
  for (int i = 0; i < 2; ++i)
    if (!((same >> i) & 1)) out[i] = library(S + i);
}

// The levels S0 .. of an observed position with observation x and covariate
// rx, four at a time, while four remain: the deviations as emission() forms
// them, (x - mu) - rho * rx in single precision, then their densities.
// Returns the first level not filled.
template <class Library>
__attribute__((always_inline)) inline int observed_row_sse2(float x, float rx, const float* mus,
                                                            const float* rhos, const Levels& lv,
                                                            int nS, float* e, Library&& library) {
  const __m128 x4 = _mm_set1_ps(x), rx4 = _mm_set1_ps(rx);
  int S = 0;
  for (; S + 4 <= nS; S += 4) {
    const __m128 r4 = _mm_sub_ps(_mm_sub_ps(x4, _mm_loadu_ps(mus + S)),
                                 _mm_mul_ps(_mm_loadu_ps(rhos + S), rx4));
    const __m128d lo = _mm_cvtps_pd(r4), hi = _mm_cvtps_pd(_mm_movehl_ps(r4, r4));
    density2(lo, lv, S, e + S, library);
    density2(hi, lv, S + 2, e + S + 2, library);
  }
  return S;
}
#endif

#if defined(SIMD_AVX2)
#define GAUSSFLOAT_AVX2 1
// The same with four doubles per vector, for processors with AVX2 (chosen at
// run time): every lane makes the operations of the two-lane code above, so
// the results are the same bits; only the instruction count halves. (No
// fused multiply-add is enabled, and none may be: it would round once where
// the code rounds twice.)
__attribute__((target("avx2"), always_inline)) inline __m256d set4(double v) {
  return _mm256_set1_pd(v);
}
__attribute__((target("avx2"), always_inline)) inline __m256d lin4(__m256d a, __m256d b,
                                                                   __m256d x) {
  return _mm256_add_pd(a, _mm256_mul_pd(b, x));
}
__attribute__((target("avx2"), always_inline)) inline __m256d exp_series4(__m256d t) {
  const __m256d shift = _mm256_set1_pd(6755399441055744.0);
  const __m256d ks = _mm256_add_pd(_mm256_mul_pd(t, _mm256_set1_pd(1.4426950408889634)), shift);
  const __m256d k = _mm256_sub_pd(ks, shift);
  const __m256i ki = _mm256_sub_epi64(_mm256_castpd_si256(ks), _mm256_castpd_si256(shift));
  const __m256d s =
      _mm256_sub_pd(_mm256_sub_pd(t, _mm256_mul_pd(k, _mm256_set1_pd(6.93147180369123816490e-01))),
                    _mm256_mul_pd(k, _mm256_set1_pd(1.90821492927058770002e-10)));
  const __m256d s2 = _mm256_mul_pd(s, s);
  const __m256d s4 = _mm256_mul_pd(s2, s2);
  const __m256d s8 = _mm256_mul_pd(s4, s4);
  const __m256d a0 = lin4(set4(1.0), set4(1.0), s);
  const __m256d a1 = lin4(set4(1.0 / 2), set4(1.0 / 6), s);
  const __m256d a2 = lin4(set4(1.0 / 24), set4(1.0 / 120), s);
  const __m256d a3 = lin4(set4(1.0 / 720), set4(1.0 / 5040), s);
  const __m256d a4 = lin4(set4(1.0 / 40320), set4(1.0 / 362880), s);
  const __m256d a5 = lin4(set4(1.0 / 3628800), set4(1.0 / 39916800), s);
  const __m256d p = lin4(lin4(lin4(a0, a1, s2), lin4(a2, a3, s2), s4), lin4(a4, a5, s2), s8);
  const __m256d scale = _mm256_castsi256_pd(
      _mm256_slli_epi64(_mm256_add_epi64(ki, _mm256_set1_epi64x(1023)), 52));
  return _mm256_mul_pd(p, scale);
}

template <class Library>
__attribute__((target("avx2"), always_inline)) inline void density4(__m256d rd, const Levels& lv,
                                                                    int S,
                                                     float* out, Library&& library) {
  const __m256d u = _mm256_mul_pd(rd, _mm256_loadu_pd(&lv.inv_sigma[S]));
  const __m256d t = _mm256_mul_pd(_mm256_mul_pd(u, u), _mm256_set1_pd(-0.5));
  const __m256d low = _mm256_set1_pd(-708.0);
  const __m256d held = _mm256_cmp_pd(t, low, _CMP_LT_OQ);
  const __m256d p =
      _mm256_mul_pd(_mm256_loadu_pd(&lv.norm[S]), exp_series4(_mm256_max_pd(t, low)));
  const __m256d tiny = _mm256_set1_pd(1e-300);
  const __m256d hi =
      _mm256_add_pd(_mm256_mul_pd(p, _mm256_set1_pd(1.0 + 1.0 / 68719476736.0)), tiny);
  const __m256d lo = _mm256_andnot_pd(
      held, _mm256_sub_pd(_mm256_mul_pd(p, _mm256_set1_pd(1.0 - 1.0 / 68719476736.0)), tiny));
  const __m128 hif = _mm256_cvtpd_ps(hi), lof = _mm256_cvtpd_ps(lo);
  const __m256d finite = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), rd),
                                       _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ);
  const int same = _mm_movemask_ps(_mm_cmpeq_ps(lof, hif)) & _mm256_movemask_pd(finite);
  _mm_storeu_ps(out, hif);
  if (same == 15) return;
  for (int i = 0; i < 4; ++i)
    if (!((same >> i) & 1)) out[i] = library(S + i);
}

// density4 of four deviations in memory, for callers built without AVX.
template <class Library>
__attribute__((target("avx2"))) inline void density4_of(const double* rd, const Levels& lv, int S,
                                                        float* out, Library&& library) {
  density4(_mm256_loadu_pd(rd), lv, S, out, library);
}

template <class Library>
__attribute__((target("avx2"))) inline int observed_row_avx2(float x, float rx, const float* mus,
                                                             const float* rhos, const Levels& lv,
                                                             int nS, float* e, Library&& library) {
  const __m128 x4 = _mm_set1_ps(x), rx4 = _mm_set1_ps(rx);
  int S = 0;
  for (; S + 4 <= nS; S += 4) {
    const __m128 r4 = _mm_sub_ps(_mm_sub_ps(x4, _mm_loadu_ps(mus + S)),
                                 _mm_mul_ps(_mm_loadu_ps(rhos + S), rx4));
    density4(_mm256_cvtps_pd(r4), lv, S, e + S, library);
  }
  return S;
}

// (The widening, rounding and maximum are simd::widen8, narrow8 and max8,
// and the shift its zero-masked form with every lane, for the reason given
// there.)
// The same with eight doubles per vector, for processors with AVX-512F
// (chosen at run time, simd::has_avx512): again every lane makes the
// operations of the two-lane code.
__attribute__((target("avx512f"), always_inline)) inline __m512d set8(double v) {
  return _mm512_set1_pd(v);
}
__attribute__((target("avx512f"), always_inline)) inline __m512d lin8(__m512d a, __m512d b,
                                                                      __m512d x) {
  return _mm512_add_pd(a, _mm512_mul_pd(b, x));
}
__attribute__((target("avx512f"), always_inline)) inline __m512d exp_series8(__m512d t) {
  const __m512d shift = set8(6755399441055744.0);
  const __m512d ks = _mm512_add_pd(_mm512_mul_pd(t, set8(1.4426950408889634)), shift);
  const __m512d k = _mm512_sub_pd(ks, shift);
  const __m512i ki = _mm512_sub_epi64(_mm512_castpd_si512(ks), _mm512_castpd_si512(shift));
  const __m512d s =
      _mm512_sub_pd(_mm512_sub_pd(t, _mm512_mul_pd(k, set8(6.93147180369123816490e-01))),
                    _mm512_mul_pd(k, set8(1.90821492927058770002e-10)));
  const __m512d s2 = _mm512_mul_pd(s, s);
  const __m512d s4 = _mm512_mul_pd(s2, s2);
  const __m512d s8 = _mm512_mul_pd(s4, s4);
  const __m512d a0 = lin8(set8(1.0), set8(1.0), s);
  const __m512d a1 = lin8(set8(1.0 / 2), set8(1.0 / 6), s);
  const __m512d a2 = lin8(set8(1.0 / 24), set8(1.0 / 120), s);
  const __m512d a3 = lin8(set8(1.0 / 720), set8(1.0 / 5040), s);
  const __m512d a4 = lin8(set8(1.0 / 40320), set8(1.0 / 362880), s);
  const __m512d a5 = lin8(set8(1.0 / 3628800), set8(1.0 / 39916800), s);
  const __m512d p = lin8(lin8(lin8(a0, a1, s2), lin8(a2, a3, s2), s4), lin8(a4, a5, s2), s8);
  const __m512d scale = _mm512_castsi512_pd(
      _mm512_maskz_slli_epi64(0xFF, _mm512_add_epi64(ki, _mm512_set1_epi64(1023)), 52));
  return _mm512_mul_pd(p, scale);
}

template <class Library>
__attribute__((target("avx512f"), always_inline)) inline void density8(__m512d rd,
                                                                       const Levels& lv, int S,
                                                                       float* out,
                                                                       Library&& library) {
  const __m512d u = _mm512_mul_pd(rd, _mm512_loadu_pd(&lv.inv_sigma[S]));
  const __m512d t = _mm512_mul_pd(_mm512_mul_pd(u, u), set8(-0.5));
  const __m512d low = set8(-708.0);
  const __mmask8 held = _mm512_cmp_pd_mask(t, low, _CMP_LT_OQ);
  const __m512d p =
      _mm512_mul_pd(_mm512_loadu_pd(&lv.norm[S]), exp_series8(simd::max8(t, low)));
  const __m512d tiny = set8(1e-300);
  const __m512d hi = _mm512_add_pd(_mm512_mul_pd(p, set8(1.0 + 1.0 / 68719476736.0)), tiny);
  const __m512d lo = _mm512_maskz_sub_pd(
      static_cast<__mmask8>(~held), _mm512_mul_pd(p, set8(1.0 - 1.0 / 68719476736.0)), tiny);
  const __m256 hif = simd::narrow8(hi), lof = simd::narrow8(lo);
  const __mmask8 finite = _mm512_cmp_pd_mask(_mm512_abs_pd(rd), set8(DBL_MAX), _CMP_LE_OQ);
  const int same = _mm256_movemask_ps(_mm256_cmp_ps(lof, hif, _CMP_EQ_OQ)) & finite;
  _mm256_storeu_ps(out, hif);
  if (same == 255) return;
  for (int i = 0; i < 8; ++i)
    if (!((same >> i) & 1)) out[i] = library(S + i);
}

// density8 of eight deviations in memory, for callers built without AVX.
template <class Library>
__attribute__((target("avx512f"))) inline void density8_of(const double* rd, const Levels& lv,
                                                           int S, float* out, Library&& library) {
  density8(_mm512_loadu_pd(rd), lv, S, out, library);
}

template <class Library>
__attribute__((target("avx512f"))) inline int observed_row_avx512(float x, float rx,
                                                                  const float* mus,
                                                                  const float* rhos,
                                                                  const Levels& lv, int nS,
                                                                  float* e, Library&& library) {
  const __m256 x8 = _mm256_set1_ps(x), rx8 = _mm256_set1_ps(rx);
  int S = 0;
  for (; S + 8 <= nS; S += 8) {
    const __m256 r8 = _mm256_sub_ps(_mm256_sub_ps(x8, _mm256_loadu_ps(mus + S)),
                                    _mm256_mul_ps(_mm256_loadu_ps(rhos + S), rx8));
    density8(simd::widen8(r8), lv, S, e + S, library);
  }
  // The last four, if four remain.
  if (S + 4 <= nS) {
    const __m128 x4 = _mm_set1_ps(x), rx4 = _mm_set1_ps(rx);
    const __m128 r4 = _mm_sub_ps(_mm_sub_ps(x4, _mm_loadu_ps(mus + S)),
                                 _mm_mul_ps(_mm_loadu_ps(rhos + S), rx4));
    density4(_mm256_cvtps_pd(r4), lv, S, e + S, library);
    S += 4;
  }
  return S;
}

#endif

// The observed levels filled four at a time (see observed_row_sse2), by the
// widest path the processor runs; `wide` false keeps the two-lane path.
template <class Library>
inline int observed_row(float x, float rx, const float* mus, const float* rhos, const Levels& lv,
                        int nS, float* e, Library&& library, bool wide = true) {
#if defined(GAUSSFLOAT_AVX2)
  if (wide && simd::has_avx512())
    return observed_row_avx512(x, rx, mus, rhos, lv, nS, e, library);
  if (wide && simd::has_avx2()) return observed_row_avx2(x, rx, mus, rhos, lv, nS, e, library);
#endif
#if defined(__SSE2__)
  return observed_row_sse2(x, rx, mus, rhos, lv, nS, e, library);
#else
  (void)wide;
  return 0;
#endif
}

}  // namespace gaussfloat
