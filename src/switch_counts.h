// The expected regime switches of one counted position of the backward pass
// with several regimes, formed in the pass that normalises its posterior
// after the switch (backward.cpp is the only user).
//
//   sb(R, R2) = sum over S of (pred(R, S) * b(R, R2)) * (post_b / pred_b)(R2, S)
//
// with post_b the normalised posterior after the switch and pred_b the
// predicted values after the switch, all in single precision, each sum in
// double over S in ascending order from 0. The nR x nR sums are independent
// of one another: with a compile-time number of regimes they are running
// values in registers, so that each one's chain of additions overlaps with
// the others' (kept in an array they would each be loaded and stored again
// at every level, a store and reload in every link of the chain). The
// normalisation and the quotients are element-wise and run four levels at a
// time; the products of four levels are then added one by one to their sum.
#pragma once

#include <cstddef>
#include <type_traits>

#include "simd.h"

namespace switchcounts {

// One level S of every regime, in scalar code: normalises postb at S, forms
// the quotients and adds the products to acc (nR x nR, row-major by R).
template <class Regimes>
__attribute__((always_inline)) inline void level(Regimes regimes, const float* b, int nS,
                                                 double total, float* postb, const float* pred,
                                                 const float* predb, int S, double* acc) {
  const int nr = regimes;
  for (int R2 = 0; R2 < nr; ++R2) {
    const std::size_t o2 = static_cast<std::size_t>(R2) * nS + S;
    const float v = static_cast<float>(postb[o2] / total);
    postb[o2] = v;
    const float quo = v / predb[o2];
    for (int R = 0; R < nr; ++R) {
      const float a = pred[static_cast<std::size_t>(R) * nS + S] * b[static_cast<std::size_t>(R) * nr + R2];
      const float prod = a * quo;
      acc[static_cast<std::size_t>(R) * nr + R2] += static_cast<double>(prod);
    }
  }
}

// Any number of regimes: the sums stay in sb, level after level.
inline void normalise_and_count(int nR, const float* b, int nS, double total, float* postb,
                                const float* pred, const float* predb, double* sb) {
  for (int i = 0; i < nR * nR; ++i) sb[i] = 0.0;
  for (int S = 0; S < nS; ++S) level(nR, b, nS, total, postb, pred, predb, S, sb);
}

#if defined(__SSE2__)
// Levels S .. S + 3 of regime R2 after the switch: postb normalised by the
// total (double quotient, rounded to single) and stored, then divided by the
// predicted values after the switch; returns the four quotients.
__attribute__((always_inline)) inline __m128 normalise_and_divide4(float* postb,
                                                                  const float* predb, int nS,
                                                                  int R2, int S, __m128d tot2) {
  float* pb = postb + static_cast<std::size_t>(R2) * nS + S;
  __m128d lo, hi;
  simd::widen(_mm_loadu_ps(pb), lo, hi);
  const __m128 v = simd::narrow(_mm_div_pd(lo, tot2), _mm_div_pd(hi, tot2));
  _mm_storeu_ps(pb, v);
  return _mm_div_ps(v, _mm_loadu_ps(predb + static_cast<std::size_t>(R2) * nS + S));
}
#endif

// NR regimes known at compile time: the NR x NR sums in registers.
template <int NR>
void normalise_and_count_fixed(const float* b, int nS, double total, float* postb,
                               const float* pred, const float* predb, double* sb) {
  double acc[NR * NR];
#pragma GCC unroll 16
  for (int i = 0; i < NR * NR; ++i) acc[i] = 0.0;
  int S = 0;
#if defined(__SSE2__)
  const __m128d tot2 = _mm_set1_pd(total);
  for (; S + 4 <= nS; S += 4) {
    // Normalised values and quotients of the four levels, per regime after the switch.
    __m128 quo[NR];
#pragma GCC unroll 4
    for (int R2 = 0; R2 < NR; ++R2) quo[R2] = normalise_and_divide4(postb, predb, nS, R2, S, tot2);
    // The products of the four levels, added to each sum in level order.
#pragma GCC unroll 4
    for (int R = 0; R < NR; ++R) {
      const __m128 p4 = _mm_loadu_ps(pred + static_cast<std::size_t>(R) * nS + S);
#pragma GCC unroll 4
      for (int R2 = 0; R2 < NR; ++R2) {
        const __m128 a = _mm_mul_ps(p4, _mm_set1_ps(b[R * NR + R2]));
        __m128d lo, hi;
        simd::widen(_mm_mul_ps(a, quo[R2]), lo, hi);
        double& s = acc[R * NR + R2];
        s += _mm_cvtsd_f64(lo);
        s += _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
        s += _mm_cvtsd_f64(hi);
        s += _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
      }
    }
  }
#endif
  for (; S < nS; ++S) level(NR, b, nS, total, postb, pred, predb, S, acc);
#pragma GCC unroll 16
  for (int i = 0; i < NR * NR; ++i) sb[i] = acc[i];
}

#if defined(__SSE2__)
// Two regimes: for each entry regime R, the two sums sb(R, 0), sb(R, 1) are
// the lanes of one vector, and the products of a level for both regimes
// after the switch are formed in one multiplication, with the quotients of
// the two regimes interleaved per level.
inline void normalise_and_count_two(const float* b, int nS, double total, float* postb,
                                    const float* pred, const float* predb, double* sb) {
  const __m128d tot2 = _mm_set1_pd(total);
  // (b(R, 0), b(R, 1)) twice, per entry regime R.
  const __m128 w0 = _mm_setr_ps(b[0], b[1], b[0], b[1]);
  const __m128 w1 = _mm_setr_ps(b[2], b[3], b[2], b[3]);
  __m128d acc0 = _mm_setzero_pd(), acc1 = _mm_setzero_pd();
  auto add_products = [](__m128d& acc, __m128 a, __m128 quo) __attribute__((always_inline)) {
    __m128d lo, hi;
    simd::widen(_mm_mul_ps(a, quo), lo, hi);
    acc = _mm_add_pd(acc, lo);
    acc = _mm_add_pd(acc, hi);
  };
  int S = 0;
  for (; S + 4 <= nS; S += 4) {
    const __m128 quo[2] = {normalise_and_divide4(postb, predb, nS, 0, S, tot2),
                           normalise_and_divide4(postb, predb, nS, 1, S, tot2)};
    // (quo(0, S), quo(1, S), quo(0, S + 1), quo(1, S + 1)) and the next two levels.
    const __m128 qlo = _mm_unpacklo_ps(quo[0], quo[1]);
    const __m128 qhi = _mm_unpackhi_ps(quo[0], quo[1]);
    const __m128 p0 = _mm_loadu_ps(pred + S);
    const __m128 p1 = _mm_loadu_ps(pred + nS + S);
    add_products(acc0, _mm_mul_ps(_mm_unpacklo_ps(p0, p0), w0), qlo);
    add_products(acc0, _mm_mul_ps(_mm_unpackhi_ps(p0, p0), w0), qhi);
    add_products(acc1, _mm_mul_ps(_mm_unpacklo_ps(p1, p1), w1), qlo);
    add_products(acc1, _mm_mul_ps(_mm_unpackhi_ps(p1, p1), w1), qhi);
  }
  double acc[4];
  _mm_storeu_pd(acc, acc0);
  _mm_storeu_pd(acc + 2, acc1);
  for (; S < nS; ++S) level(std::integral_constant<int, 2>(), b, nS, total, postb, pred, predb, S, acc);
  for (int i = 0; i < 4; ++i) sb[i] = acc[i];
}
#endif

}  // namespace switchcounts
