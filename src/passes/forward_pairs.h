// The level recurrences of the forward pass for two regimes at once
// (forward.cpp is their only user): regime A in lane 0 of every vector,
// regime B in lane 1, as in backward_pairs.h. Every lane performs exactly
// the scalar operations of forward.cpp's drift_sums and predict_regime for
// its regime, so each gives the bits of the one-regime code, while one
// instruction advances both regimes' chains.
#pragma once

#if defined(__SSE2__)

#include <cstddef>

#include "base/simd.h"
#include "model/model.h"

namespace fwdpairs {

// drift_sums of both regimes over q2, the switched filtered values of the
// previous position interleaved per level (2 * nS doubles): returns T per
// lane and fills the interleaved U2 and D2.
__attribute__((always_inline)) inline __m128d drift_sums_pair(const double* q2, int top,
                                                              __m128d lud, __m128d ldd,
                                                              double* U2, double* D2) {
  auto at = [](const double* v, int S) __attribute__((always_inline)) {
    return _mm_loadu_pd(v + 2 * S);
  };
  __m128d T = _mm_setzero_pd(), u = T, d = T;
  _mm_storeu_pd(U2, u);
  _mm_storeu_pd(D2 + 2 * top, d);
  for (int k = 0; k < top; ++k) {
    const __m128d qk = at(q2, k);
    T = _mm_add_pd(T, qk);
    u = _mm_add_pd(_mm_mul_pd(lud, u), qk);
    _mm_storeu_pd(U2 + 2 * (k + 1), u);
    const int kd = top - 1 - k;
    d = _mm_add_pd(_mm_mul_pd(ldd, d), at(q2, kd + 1));
    _mm_storeu_pd(D2 + 2 * kd, d);
  }
  return _mm_add_pd(T, at(q2, top));
}

// predict_regime of both regimes: the predicted and (unnormalised) filtered
// values into predA/filtA and predB/filtB; returns the two sums of the
// filtered values, one per lane. qa, qb are the switched filtered values of
// the previous position, T the lanes of drift_sums_pair.
__attribute__((always_inline)) inline __m128d predict_pair(
    const terms::RegimeMoves& ma, const terms::RegimeMoves& mb, const float* eta,
    const float* qa, const float* qb, __m128d T, const double* U2, const double* D2,
    const double* f, int top, float* predA, float* filtA, float* predB, float* filtB) {
  auto at = [](const double* v, int S) __attribute__((always_inline)) {
    return _mm_loadu_pd(v + 2 * S);
  };
  const float cuA = 1.0f - ma.lambda_up, cuB = 1.0f - mb.lambda_up;
  const float cdA = 1.0f - ma.lambda_down, cdB = 1.0f - mb.lambda_down;
  // (double)m.up * (double)cu and (double)m.down * (double)cd per lane, with
  // the full weight 1 at the end level a drift cannot pass.
  const __m128d upA_upB = _mm_setr_pd(ma.up, mb.up), dnA_dnB = _mm_setr_pd(ma.down, mb.down);
  const __m128d ucu_in = _mm_mul_pd(upA_upB, _mm_setr_pd(cuA, cuB));
  const __m128d dcd_in = _mm_mul_pd(dnA_dnB, _mm_setr_pd(cdA, cdB));
  const __m128d ucu_top = _mm_mul_pd(upA_upB, _mm_set1_pd(1.0));
  const __m128d dcd_bottom = _mm_mul_pd(dnA_dnB, _mm_set1_pd(1.0));
  // (jump, jump, stay, stay) of A and B, to multiply (eta, eta, qa, qb).
  const __m128 w_js = _mm_setr_ps(ma.jump, mb.jump, ma.stay, mb.stay);
  const __m128 up2 = _mm_setr_ps(ma.up, mb.up, 0.0f, 0.0f);
  const __m128 down2 = _mm_setr_ps(ma.down, mb.down, 0.0f, 0.0f);
  const __m128 qtop = _mm_setr_ps(qa[top], qb[top], 0.0f, 0.0f);
  const __m128 q0 = _mm_setr_ps(qa[0], qb[0], 0.0f, 0.0f);
  __m128d rs = _mm_setzero_pd();
  for (int S = 0; S <= top; ++S) {
    const __m128 e1 = _mm_load_ss(eta + S);
    const __m128 x4 = _mm_movelh_ps(_mm_unpacklo_ps(e1, e1),
                                    _mm_unpacklo_ps(_mm_load_ss(qa + S), _mm_load_ss(qb + S)));
    __m128d a1eta, a0q;
    simd::widen(_mm_mul_ps(w_js, x4), a1eta, a0q);
    const __m128d dcd = S == 0 ? dcd_bottom : dcd_in;
    const __m128d ucu = S == top ? ucu_top : ucu_in;
    const __m128d v = _mm_add_pd(
        _mm_mul_pd(dcd, at(D2, S)),
        _mm_add_pd(_mm_mul_pd(ucu, at(U2, S)), _mm_add_pd(_mm_mul_pd(a1eta, T), a0q)));
    __m128 pr = _mm_cvtpd_ps(v);
    if (S == top) pr = _mm_add_ps(pr, _mm_mul_ps(up2, qtop));
    if (S == 0) pr = _mm_add_ps(pr, _mm_mul_ps(down2, q0));
    predA[S] = _mm_cvtss_f32(pr);
    predB[S] = _mm_cvtss_f32(_mm_shuffle_ps(pr, pr, 1));
    const __m128 fv = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(pr), _mm_set1_pd(f[S])));
    filtA[S] = _mm_cvtss_f32(fv);
    filtB[S] = _mm_cvtss_f32(_mm_shuffle_ps(fv, fv, 1));
    rs = _mm_add_pd(rs, _mm_cvtps_pd(fv));
  }
  return rs;
}

}  // namespace fwdpairs

#endif
