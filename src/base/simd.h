// Element-wise vector kernels of the inference passes.
//
// Why the vector paths give the scalar bits: every lane performs exactly the
// IEEE operation of the scalar code (a single-precision product, a widening
// to double, a double quotient rounded to single, ...), in the same rounding
// mode and with denormals kept (SSE2 does not flush them unless told to), so
// each element comes out bit for bit as the scalar loop computes it. The
// scalar loops take the elements that do not fill a vector, and all of them
// on targets without SSE2 (x86-64 always has it).
//
// What is never vectorised: a sum across levels. Its order is part of the
// result (two builds must give the same bits), so every such sum runs over
// the levels one after another in ascending order, even where the terms it
// adds were formed four at a time.
#pragma once

#include <cstddef>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SIMD_AVX2 1
#endif

namespace simd {

#if defined(SIMD_AVX2)
// Whether this processor runs the AVX2 paths (asked once). They are chosen at
// run time, in functions built for AVX2 alone, and make per element exactly
// the operations of the paths beside them (no fused multiply-add is enabled:
// it would round once where the code rounds twice); a vector of four doubles
// halves the divisions and the series terms, which bound the loops that use
// them. The environment variable DRIFTSEG_NO_AVX2 keeps the two-lane paths,
// so that the tests check those on any machine.
inline bool has_avx2() {
  static const bool yes =
      __builtin_cpu_supports("avx2") && std::getenv("DRIFTSEG_NO_AVX2") == nullptr;
  return yes;
}

// Whether this processor runs the AVX-512 paths (vectors of eight doubles),
// chosen the same way and for the same reason; DRIFTSEG_NO_AVX512 keeps the
// AVX2 paths (and DRIFTSEG_NO_AVX2 the two-lane ones, below both).
inline bool has_avx512() {
  static const bool yes = has_avx2() && __builtin_cpu_supports("avx512f") &&
                          std::getenv("DRIFTSEG_NO_AVX512") == nullptr;
  return yes;
}
#endif

// Asks for the `bytes` bytes from p in the cache ahead of their use (to be
// read, or to be written), one request per 64-byte line. The passes walk
// window buffers of several megabytes one row of levels per position; their
// rows come from the shared cache at best, and a request a few positions
// ahead has them there in time. Only a hint: no value depends on it.
inline void prefetch(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(c + o, 0);
}
inline void prefetch_for_write(void* p, std::size_t bytes) {
  char* c = static_cast<char*>(p);
  for (std::size_t o = 0; o < bytes; o += 64) __builtin_prefetch(c + o, 1);
}

#if defined(__SSE2__)
// Four floats to double precision (exact), as two pairs.
inline void widen(__m128 v, __m128d& lo, __m128d& hi) {
  lo = _mm_cvtps_pd(v);
  hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
}
// Two pairs of doubles rounded to single precision, as four floats.
inline __m128 narrow(__m128d lo, __m128d hi) {
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}
// Two floats from memory to double precision (exact).
inline __m128d load2_pd(const float* p) {
  return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
#endif

#if defined(SIMD_AVX2)
// Eight floats widened to double, eight doubles rounded to single, and the
// larger of two vectors of eight doubles (AVX-512F), every lane. The
// unmasked intrinsics of GCC 12 pass an undefined vector (a variable
// initialised with itself) as the source of the lanes a mask leaves out,
// and its uninitialised-use analysis reports that wherever one is inlined.
// The zero-masked forms with all eight lanes selected compile to the same
// instructions (the mask is dropped) and have nothing undefined in them.
__attribute__((target("avx512f"), always_inline)) inline __m512d widen8(__m256 v) {
  return _mm512_maskz_cvtps_pd(0xFF, v);
}
__attribute__((target("avx512f"), always_inline)) inline __m256 narrow8(__m512d v) {
  return _mm512_maskz_cvtpd_ps(0xFF, v);
}
__attribute__((target("avx512f"), always_inline)) inline __m512d max8(__m512d a, __m512d b) {
  return _mm512_maskz_max_pd(0xFF, a, b);
}

// divide_by below, eight doubles per division.
__attribute__((target("avx512f"))) inline void divide_by_avx512(float* v, std::size_t n,
                                                                double c) {
  std::size_t i = 0;
  const __m512d c8 = _mm512_set1_pd(c);
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(
        v + i, simd::narrow8(_mm512_div_pd(simd::widen8(_mm256_loadu_ps(v + i)), c8)));
  for (; i < n; ++i) v[i] = static_cast<float>(v[i] / c);
}

// divide_by below, four doubles per division.
__attribute__((target("avx2"))) inline void divide_by_avx2(float* v, std::size_t n, double c) {
  std::size_t i = 0;
  const __m256d c4 = _mm256_set1_pd(c);
  for (; i + 4 <= n; i += 4)
    _mm_storeu_ps(v + i, _mm256_cvtpd_ps(_mm256_div_pd(_mm256_cvtps_pd(_mm_loadu_ps(v + i)), c4)));
  for (; i < n; ++i) v[i] = static_cast<float>(v[i] / c);
}
#endif

// v[i] = (float)((double)v[i] / c) for i < n: normalisation by a double sum.
inline void divide_by(float* v, std::size_t n, double c) {
#if defined(SIMD_AVX2)
  if (has_avx512()) return divide_by_avx512(v, n, c);
  if (has_avx2()) return divide_by_avx2(v, n, c);
#endif
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d c2 = _mm_set1_pd(c);
  for (; i + 4 <= n; i += 4) {
    __m128d lo, hi;
    widen(_mm_loadu_ps(v + i), lo, hi);
    _mm_storeu_ps(v + i, narrow(_mm_div_pd(lo, c2), _mm_div_pd(hi, c2)));
  }
#endif
  for (; i < n; ++i) v[i] = static_cast<float>(v[i] / c);
}

// r[i] = (double)(post[i] / pred[i]), the quotient in single precision, or 0
// where (double)pred[i] is not above 1e-30, for i < n.
inline void ratios(const float* post, const float* pred, double* r, int n) {
  int i = 0;
#if defined(__SSE2__)
  const __m128d floor2 = _mm_set1_pd(1e-30);
  for (; i + 4 <= n; i += 4) {
    const __m128 pr4 = _mm_loadu_ps(pred + i);
    const __m128 q4 = _mm_div_ps(_mm_loadu_ps(post + i), pr4);
    __m128d qlo, qhi, plo, phi;
    widen(q4, qlo, qhi);
    widen(pr4, plo, phi);
    _mm_storeu_pd(r + i, _mm_and_pd(_mm_cmpgt_pd(plo, floor2), qlo));
    _mm_storeu_pd(r + i + 2, _mm_and_pd(_mm_cmpgt_pd(phi, floor2), qhi));
  }
#endif
  for (; i < n; ++i) {
    if (static_cast<double>(pred[i]) > 1e-30) {
      const float ratio = post[i] / pred[i];
      r[i] = ratio;
    } else {
      r[i] = 0.0;
    }
  }
}

// Two rows of n floats widened and interleaved: out[2i] = a[i],
// out[2i + 1] = b[i] (the inputs of two regimes run side by side, one per
// lane).
inline void interleave_widened(const float* a, const float* b, int n, double* out) {
  int i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    __m128d alo, ahi, blo, bhi;
    widen(_mm_loadu_ps(a + i), alo, ahi);
    widen(_mm_loadu_ps(b + i), blo, bhi);
    _mm_storeu_pd(out + 2 * i, _mm_unpacklo_pd(alo, blo));
    _mm_storeu_pd(out + 2 * i + 2, _mm_unpackhi_pd(alo, blo));
    _mm_storeu_pd(out + 2 * i + 4, _mm_unpacklo_pd(ahi, bhi));
    _mm_storeu_pd(out + 2 * i + 6, _mm_unpackhi_pd(ahi, bhi));
  }
#endif
  for (; i < n; ++i) {
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
}

// out[i] = a * (double)x[i] + b for i < n.
inline void affine(const float* x, int n, double a, double b, double* out) {
  int i = 0;
#if defined(__SSE2__)
  const __m128d a2 = _mm_set1_pd(a), b2 = _mm_set1_pd(b);
  for (; i + 4 <= n; i += 4) {
    __m128d lo, hi;
    widen(_mm_loadu_ps(x + i), lo, hi);
    _mm_storeu_pd(out + i, _mm_add_pd(_mm_mul_pd(a2, lo), b2));
    _mm_storeu_pd(out + i + 2, _mm_add_pd(_mm_mul_pd(a2, hi), b2));
  }
#endif
  for (; i < n; ++i) out[i] = a * static_cast<double>(x[i]) + b;
}

}  // namespace simd
