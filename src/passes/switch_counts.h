// The expected regime switches of one counted position of the backward pass,
// formed in the pass that normalises its posterior after the switch
// (backward.cpp is the only user): with several regimes, and at the end with
// one.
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

#include "base/simd.h"
#include "passes/level_counts.h"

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

// ---- One regime

// The levels S .. nS - 1 of one regime in one_regime_switches below:
// each normalised value stored, and the products of the predicted value, the
// switch weight bb and the quotient added to s one by one.
__attribute__((always_inline)) inline double one_regime_tail(float bb, int nS, double total,
                                                            float* postb, const float* pred,
                                                            const float* predb, int S, double s) {
  for (; S < nS; ++S) {
    const float v = static_cast<float>(postb[S] / total);
    postb[S] = v;
    const float quo = v / predb[S];
    const float a = pred[S] * bb;
    const float prod = a * quo;
    s += static_cast<double>(prod);
  }
  return s;
}

#if defined(__SSE2__)
// The products of a block of four levels S .. S + 3 whose normalised values
// v are stored: (pred * bb) * (v / predb), added to s in level order.
__attribute__((always_inline)) inline void add_products4(__m128 v, const float* pred,
                                                         const float* predb, __m128 bb4, int S,
                                                         double& s) {
  const __m128 ratio = _mm_div_ps(v, _mm_loadu_ps(predb + S));
  const __m128 a = _mm_mul_ps(_mm_loadu_ps(pred + S), bb4);
  float prod[4];
  _mm_storeu_ps(prod, _mm_mul_ps(a, ratio));
  s += static_cast<double>(prod[0]);
  s += static_cast<double>(prod[1]);
  s += static_cast<double>(prod[2]);
  s += static_cast<double>(prod[3]);
}
#endif

// The one-regime case of normalise_with_switches: four levels are
// normalised and their products formed at a time, while the sum still adds
// the products one by one; its dependency chain overlaps with the divisions.
inline double one_regime_switches(float bb, int nS, double total, float* postb,
                                  const float* pred, const float* predb) {
  double s = 0.0;
  int S = 0;
#if defined(__SSE2__)
  const __m128d tot2 = _mm_set1_pd(total);
  const __m128 bb4 = _mm_set1_ps(bb);
  for (; S + 4 <= nS; S += 4) {
    __m128d lo, hi;
    simd::widen(_mm_loadu_ps(postb + S), lo, hi);
    const __m128 v = simd::narrow(_mm_div_pd(lo, tot2), _mm_div_pd(hi, tot2));
    _mm_storeu_ps(postb + S, v);
    add_products4(v, pred, predb, bb4, S, s);
  }
#endif
  return one_regime_tail(bb, nS, total, postb, pred, predb, S, s);
}

#if defined(SIMD_AVX2)
// The same with the four normalisations of a block in one division of four
// doubles (simd.h, has_avx2).
__attribute__((target("avx2"))) inline double one_regime_switches_avx2(
    float bb, int nS, double total, float* postb, const float* pred, const float* predb) {
  double s = 0.0;
  int S = 0;
  const __m256d tot4 = _mm256_set1_pd(total);
  const __m128 bb4 = _mm_set1_ps(bb);
  for (; S + 4 <= nS; S += 4) {
    const __m128 v = _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(postb + S)), tot4));
    _mm_storeu_ps(postb + S, v);
    add_products4(v, pred, predb, bb4, S, s);
  }
  return one_regime_tail(bb, nS, total, postb, pred, predb, S, s);
}

// The levels S .. S + 7 of one_regime_switches_avx512 below: normalised by
// the total (tot8) and stored, their products added to s one by one.
__attribute__((target("avx512f"), always_inline)) inline void switches8(
    __m512d tot8, __m256 bb8, float* postb, const float* pred, const float* predb, int S,
    double& s) {
  const __m256 v =
      simd::narrow8(_mm512_div_pd(simd::widen8(_mm256_loadu_ps(postb + S)), tot8));
  _mm256_storeu_ps(postb + S, v);
  const __m256 ratio = _mm256_div_ps(v, _mm256_loadu_ps(predb + S));
  const __m256 a = _mm256_mul_ps(_mm256_loadu_ps(pred + S), bb8);
  float prod[8];
  _mm256_storeu_ps(prod, _mm256_mul_ps(a, ratio));
  for (int i = 0; i < 8; ++i) s += static_cast<double>(prod[i]);
}

// The same eight levels at a time with AVX-512F (simd::has_avx512); the
// products are still added one by one.
__attribute__((target("avx512f"))) inline double one_regime_switches_avx512(
    float bb, int nS, double total, float* postb, const float* pred, const float* predb) {
  double s = 0.0;
  int S = 0;
  const __m512d tot8 = _mm512_set1_pd(total);
  const __m256 bb8 = _mm256_set1_ps(bb);
  for (; S + 8 <= nS; S += 8) switches8(tot8, bb8, postb, pred, predb, S, s);
  return one_regime_tail(bb, nS, total, postb, pred, predb, S, s);
}

// one_regime_switches_avx512 at a counted position of status ts (observed or
// ignored) whose expected statistics go straight to the accumulators: each
// block of eight levels also adds its statistics (level_counts.h) as soon as
// it is normalised, so that the chain of the outlier weight runs beside that
// of the switch sum instead of after it. Returns the switch sum; `rest` is
// the first level whose statistics are still to be added, P their outlier
// weight so far.
template <int ts>
__attribute__((target("avx512f"))) double one_regime_switches_counted(
    float bb, int nS, double total, float* postb, const float* pred, const float* predb,
    const levelcounts::Position& c, const float* emis, const levelcounts::Mixture& mx,
    int& rest, double& P) {
  double s = 0.0, p = 0.0;
  int S = 0;
  const __m512d tot8 = _mm512_set1_pd(total);
  const __m256 bb8 = _mm256_set1_ps(bb);
  const __m512d keep8 = _mm512_set1_pd(mx.keep), dp8 = _mm512_set1_pd(mx.dp);
  for (; S + 8 <= nS; S += 8) {
    switches8(tot8, bb8, postb, pred, predb, S, s);
    levelcounts::add_level_oct<ts>(c, std::integral_constant<int, 1>(), emis, keep8, dp8, S, p);
  }
  rest = S;
  P = p;
  return one_regime_tail(bb, nS, total, postb, pred, predb, S, s);
}
#endif

}  // namespace switchcounts
