// The normal lower tail gsl_cdf_gaussian_P(bound - x[i], h), many x at a
// time, to within 2e-14 (absolute; 1e-15 as fitted): for sums whose terms
// the caller rounds and checks itself (the kernel estimate of the stationary
// density, stationary.cpp), never as a value kept on its own.
//
// With z = (bound - x) / h and t = |z|, the upper tail Q(t) is
// erfc(c) / 2 with c = t / sqrt(2), written
//   erfc(c) = tau exp(f(c) - c^2),  tau = 2 / (2 + c),
// where f is smooth and small for c up to 8.5 / sqrt(2): a polynomial of
// degree 18 in y = A tau - B, which runs over [-1, 1] (the table below,
// printed by tools/fit_normal_tail.cpp; the exp is the series of
// gauss_float.h). Beyond t = 8.5, Q is below 1e-17 and taken as 0. The lower
// tail is Q for z <= 0 and 1 - Q above; a z that is not a finite number
// gives NaN. Every path makes per element the same operations.
#pragma once

#include <cmath>
#include <cstddef>

#include "base/simd.h"
#include "model/gauss_float.h"

namespace normaltail {

inline constexpr double kA = 0x1.552f8181deff4p+1, kB = 0x1.aa5f0303bdfe8p+0;
inline constexpr double kF[19] = {
    -0x1.00d99106c9a89p-1, 0x1.07f3aeab4d8c5p-1, 0x1.6f3c7023c236p-8,
    -0x1.611d9e56aa04ep-6, 0x1.00e4bec5b97fbp-11, 0x1.0a9a646ce504fp-9,
    -0x1.5a8a2e7dc1ed8p-12, -0x1.9aaa4402aa036p-13, 0x1.56bfb0f806e0dp-14,
    0x1.31ef48481435ep-17, -0x1.cabce109d9d79p-17, 0x1.1c9737dc70d79p-19,
    0x1.7e0ede7ecp-20, -0x1.76ceefaef286cp-21, -0x1.d28243b9435e5p-27,
    0x1.c222051e50d79p-24, -0x1.a719c335e50d8p-26, -0x1.0396daf286bcap-27,
    0x1.e00ccca1af287p-29};

// f at y in Estrin's scheme (short dependency chains), for a scalar or a
// vector type V with the given multiply-add.
template <class V, class Lin, class Mul>
__attribute__((always_inline)) inline V estrin(V y, Lin lin, Mul mul, V (*c)(double)) {
  const V y2 = mul(y, y), y4 = mul(y2, y2), y8 = mul(y4, y4), y16 = mul(y8, y8);
  auto p = [&](int k) __attribute__((always_inline)) { return lin(c(kF[k]), c(kF[k + 1]), y); };
  const V q0 = lin(p(0), p(2), y2), q1 = lin(p(4), p(6), y2), q2 = lin(p(8), p(10), y2);
  const V q3 = lin(p(12), p(14), y2), q4 = lin(p(16), c(kF[18]), y2);
  const V r0 = lin(q0, q1, y4), r1 = lin(q2, q3, y4);
  return lin(lin(r0, r1, y8), q4, y16);
}

inline double lower_tail(double bound, double x, double h) {
  const double z = (bound - x) / h;
  const double t = std::fabs(z);
  const double c = t * 0.7071067811865476;
  const double tau = 2.0 / (2.0 + c);
  auto lin = [](double a, double b, double v) { return a + b * v; };
  auto mul = [](double a, double b) { return a * b; };
  const double f = estrin<double>(tau * kA - kB, lin, mul, [](double v) { return v; });
  const double arg = std::fmax(f - c * c, -708.0);
#if defined(__SSE2__)
  const double e = _mm_cvtsd_f64(gaussfloat::exp_series(_mm_set_sd(arg)));
#else
  const double e = std::exp(arg);
#endif
  const double q = t < 8.5 ? (0.5 * tau) * e : 0.0;
  return (z <= 0.0 ? q : 1.0 - q) + z * 0.0;
}

#if defined(__SSE2__)
inline __m128d lower_tail2(__m128d bound, __m128d x, __m128d h) {
  const __m128d z = _mm_div_pd(_mm_sub_pd(bound, x), h);
  const __m128d t = _mm_andnot_pd(_mm_set1_pd(-0.0), z);
  const __m128d c = _mm_mul_pd(t, _mm_set1_pd(0.7071067811865476));
  const __m128d tau = _mm_div_pd(_mm_set1_pd(2.0), _mm_add_pd(_mm_set1_pd(2.0), c));
  auto lin = [](__m128d a, __m128d b, __m128d v) { return _mm_add_pd(a, _mm_mul_pd(b, v)); };
  auto mul = [](__m128d a, __m128d b) { return _mm_mul_pd(a, b); };
  const __m128d y = _mm_sub_pd(_mm_mul_pd(tau, _mm_set1_pd(kA)), _mm_set1_pd(kB));
  const __m128d f = estrin<__m128d>(y, lin, mul, [](double v) { return _mm_set1_pd(v); });
  const __m128d arg = _mm_max_pd(_mm_sub_pd(f, _mm_mul_pd(c, c)), _mm_set1_pd(-708.0));
  const __m128d e = gaussfloat::exp_series(arg);
  const __m128d q = _mm_and_pd(_mm_cmplt_pd(t, _mm_set1_pd(8.5)),
                               _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(0.5), tau), e));
  const __m128d low = _mm_cmple_pd(z, _mm_setzero_pd());
  const __m128d p =
      _mm_or_pd(_mm_and_pd(low, q), _mm_andnot_pd(low, _mm_sub_pd(_mm_set1_pd(1.0), q)));
  return _mm_add_pd(p, _mm_mul_pd(z, _mm_setzero_pd()));
}
#endif

#if defined(GAUSSFLOAT_AVX2)
__attribute__((target("avx2"), always_inline)) inline __m256d lin4(__m256d a, __m256d b,
                                                                   __m256d v) {
  return _mm256_add_pd(a, _mm256_mul_pd(b, v));
}
__attribute__((target("avx2"), always_inline)) inline __m256d mul4(__m256d a, __m256d b) {
  return _mm256_mul_pd(a, b);
}
__attribute__((target("avx2"), always_inline)) inline __m256d set4(double v) {
  return _mm256_set1_pd(v);
}
// estrin above with four doubles per vector, the same operations per lane.
__attribute__((target("avx2"), always_inline)) inline __m256d estrin4(__m256d y) {
  const __m256d y2 = mul4(y, y), y4 = mul4(y2, y2), y8 = mul4(y4, y4), y16 = mul4(y8, y8);
  __m256d p[9];
  for (int k = 0; k < 9; ++k) p[k] = lin4(set4(kF[2 * k]), set4(kF[2 * k + 1]), y);
  const __m256d q0 = lin4(p[0], p[1], y2), q1 = lin4(p[2], p[3], y2), q2 = lin4(p[4], p[5], y2);
  const __m256d q3 = lin4(p[6], p[7], y2), q4 = lin4(p[8], set4(kF[18]), y2);
  const __m256d r0 = lin4(q0, q1, y4), r1 = lin4(q2, q3, y4);
  return lin4(lin4(r0, r1, y8), q4, y16);
}

// lower_tails below with four doubles per vector (simd::has_avx2).
__attribute__((target("avx2"))) inline void lower_tails_avx2(const double* x, int n,
                                                             double bound, double h,
                                                             double* out) {
  int i = 0;
  const __m256d b4 = _mm256_set1_pd(bound), h4 = _mm256_set1_pd(h);
  for (; i + 4 <= n; i += 4) {
    const __m256d z = _mm256_div_pd(_mm256_sub_pd(b4, _mm256_loadu_pd(x + i)), h4);
    const __m256d t = _mm256_andnot_pd(_mm256_set1_pd(-0.0), z);
    const __m256d c = _mm256_mul_pd(t, _mm256_set1_pd(0.7071067811865476));
    const __m256d tau = _mm256_div_pd(_mm256_set1_pd(2.0), _mm256_add_pd(_mm256_set1_pd(2.0), c));
    const __m256d y = _mm256_sub_pd(_mm256_mul_pd(tau, _mm256_set1_pd(kA)), _mm256_set1_pd(kB));
    const __m256d f = estrin4(y);
    const __m256d arg =
        _mm256_max_pd(_mm256_sub_pd(f, _mm256_mul_pd(c, c)), _mm256_set1_pd(-708.0));
    const __m256d e = gaussfloat::exp_series4(arg);
    const __m256d q = _mm256_and_pd(_mm256_cmp_pd(t, _mm256_set1_pd(8.5), _CMP_LT_OQ),
                                    _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.5), tau), e));
    const __m256d low = _mm256_cmp_pd(z, _mm256_setzero_pd(), _CMP_LE_OQ);
    const __m256d p = _mm256_blendv_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), q), q, low);
    _mm256_storeu_pd(out + i, _mm256_add_pd(p, _mm256_mul_pd(z, _mm256_setzero_pd())));
  }
  for (; i < n; ++i) out[i] = lower_tail(bound, x[i], h);
}
#endif

// out[i] = the lower tail at bound - x[i], for i < n, by the widest path the
// processor runs (`wide` false keeps the two-lane path, for the tests).
inline void lower_tails(const double* x, int n, double bound, double h, double* out,
                        bool wide = true) {
#if defined(GAUSSFLOAT_AVX2)
  if (wide && simd::has_avx2()) return lower_tails_avx2(x, n, bound, h, out);
#endif
  (void)wide;
  int i = 0;
#if defined(__SSE2__)
  const __m128d b2 = _mm_set1_pd(bound), h2 = _mm_set1_pd(h);
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, lower_tail2(b2, _mm_loadu_pd(x + i), h2));
#endif
  for (; i < n; ++i) out[i] = lower_tail(bound, x[i], h);
}

}  // namespace normaltail
