// Forward pass: the windowed forward-backward run over a record (FB) and the
// forward recurrence of one window, which fills the predicted and filtered
// values of every window position and returns the log-likelihood of the
// positions the window counts.
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/simd.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"
#include "passes/forward_pairs.h"

double Data::FB(Params& params, FbVar& fbvar, int lwin, int overlap) {
  if (_lseq == 0) return 0.0;
  double sum = 0.0;
  for_each_window(_lseq, lwin, overlap, [&](int first, int last, int countFrom, int countTo) {
    const double ll = forward(params, fbvar, first, last, countFrom, countTo);
    backward(params, fbvar, first, last, countFrom, countTo);
    release_results(countFrom, countTo + 1);
    sum += ll;
  });
  return sum;
}

namespace {

// Window position 0: every window starts from _pinitR x _eta. Fills the
// predicted and (unnormalised) filtered values from the mixture f; returns
// their normalising sum, taken regime by regime.
double start_position(const Params& params, FbVar& fb, const double* f) {
  const int nS = fb._nS, nR = fb._nR;
  double c = 0.0;
  for (int R = 0; R < nR; ++R) {
    float* pred = &fb._pred[fb.idx(0, R, 0)];
    float* filt = &fb._filt[fb.idx(0, R, 0)];
    const float piR = params._pinitR[R];
    double rs = 0.0;
    for (int S = 0; S < nS; ++S) {
      pred[S] = piR * params._eta[S];
      filt[S] = static_cast<float>(static_cast<double>(pred[S]) * f[S]);
      rs += filt[S];
    }
    c += rs;
  }
  return c;
}

// Drift sums of one regime over the switched filtered values q of the
// previous position: returns T, the total mass, and fills U[S], the
// geometric (lambda_up) sum of the mass below S, and D[S], the geometric
// (lambda_down) sum of the mass above S. The three recurrences are fused (T
// and U climb the levels, D descends).
__attribute__((always_inline)) inline double drift_sums(const float* q, int top, double lud,
                                                        double ldd, double* U, double* D) {
  double T = 0.0, u = 0.0, d = 0.0;
  U[0] = u;
  D[top] = d;
  for (int k = 0; k < top; ++k) {
    T += q[k];
    u = lud * u + q[k];
    U[k + 1] = u;
    const int kd = top - 1 - k;
    d = ldd * d + q[kd + 1];
    D[kd] = d;
  }
  T += q[top];
  return T;
}

#if defined(SIMD_AVX2)
// The inner levels S .. of predict_regime below, eight at a time while eight
// remain below `top`, for processors with AVX-512F (simd::has_avx512): every
// lane makes the operations of a level there; the filtered values are still
// added to rs one by one. Returns the first level left.
__attribute__((target("avx512f"))) int predict_inner8(const terms::RegimeMoves& m,
                                                      const float* eta, const float* q, double T,
                                                      const double* U, const double* D,
                                                      const double* f, int S, int top,
                                                      float* pred, float* filt, double& rs) {
  const float cu_in = 1.0f - m.lambda_up;
  const float cd_in = 1.0f - m.lambda_down;
  const __m512d dcd = _mm512_set1_pd(static_cast<double>(m.down) * static_cast<double>(cd_in));
  const __m512d ucu = _mm512_set1_pd(static_cast<double>(m.up) * static_cast<double>(cu_in));
  const __m512d T8 = _mm512_set1_pd(T);
  const __m256 jump8 = _mm256_set1_ps(m.jump), stay8 = _mm256_set1_ps(m.stay);
  double sum = rs;
  for (; S + 8 <= top; S += 8) {
    const __m512d a1eta = simd::widen8(_mm256_mul_ps(jump8, _mm256_loadu_ps(eta + S)));
    const __m512d a0q = simd::widen8(_mm256_mul_ps(stay8, _mm256_loadu_ps(q + S)));
    const __m512d v = _mm512_add_pd(
        _mm512_mul_pd(dcd, _mm512_loadu_pd(D + S)),
        _mm512_add_pd(_mm512_mul_pd(ucu, _mm512_loadu_pd(U + S)),
                      _mm512_add_pd(_mm512_mul_pd(a1eta, T8), a0q)));
    const __m256 pr = simd::narrow8(v);
    _mm256_storeu_ps(pred + S, pr);
    const __m256 fv = simd::narrow8(_mm512_mul_pd(simd::widen8(pr), _mm512_loadu_pd(f + S)));
    _mm256_storeu_ps(filt + S, fv);
    float out[8];
    _mm256_storeu_ps(out, fv);
    for (int i = 0; i < 8; ++i) sum += out[i];
  }
  rs = sum;
  return S;
}
#endif

// Predicted and (unnormalised) filtered values of one regime at one
// position, from the previous position's switched filtered values q, their
// drift sums and the mixture f; returns the sum of the filtered values. The
// end levels are peeled.
__attribute__((always_inline)) inline double predict_regime(const terms::RegimeMoves& m,
                                                            const float* eta, const float* q,
                                                            double T, const double* U,
                                                            const double* D, const double* f,
                                                            int top, float* pred, float* filt) {
  const float cu_in = 1.0f - m.lambda_up;
  const float cd_in = 1.0f - m.lambda_down;
  double rs = 0.0;
  auto level = [&](int S, float cu, float cd, bool at_bottom, bool at_top)
                   __attribute__((always_inline)) {
    const float a1eta = m.jump * eta[S];
    const float a0q = m.stay * q[S];
    const double v = static_cast<double>(m.down) * static_cast<double>(cd) * D[S] +
                     (static_cast<double>(m.up) * static_cast<double>(cu) * U[S] +
                      (static_cast<double>(a1eta) * T + static_cast<double>(a0q)));
    float pr = static_cast<float>(v);
    if (at_top) {
      const float stay = m.up * q[top];
      pr = pr + stay;
    }
    if (at_bottom) {
      const float stay = m.down * q[0];
      pr = pr + stay;
    }
    pred[S] = pr;
    const float fv = static_cast<float>(static_cast<double>(pr) * f[S]);
    filt[S] = fv;
    rs += fv;
  };
  level(0, cu_in, 1.0f, true, false);
  int S = 1;
#if defined(SIMD_AVX2)
  if (simd::has_avx512()) S = predict_inner8(m, eta, q, T, U, D, f, S, top, pred, filt, rs);
#endif
  for (; S < top; ++S) level(S, cu_in, cd_in, false, false);
  level(top, 1.0f, cd_in, false, true);
  return rs;
}

// Normalises the filtered values of window position j by their sum c and
// applies the regime switch to them. (The switched predicted values are
// formed by the backward pass, at the positions whose switch counts read
// them; for inspection they are kept here for every position.)
void close_position(const Params& params, FbVar& fb, int j, double c) {
  const int nS = fb._nS, nR = fb._nR;
  simd::divide_by(&fb._filt[fb.at(j)], static_cast<std::size_t>(nR) * nS, c);
  if (!fb._switch_copies)
    terms::regime_switch(params._b.data(), nR, nS, &fb._filt[fb.at(j)], &fb._filt_b[fb.two_at(j)]);
  if (fb._every_row)
    terms::regime_switch(params._b.data(), nR, nS, &fb._pred[fb.at(j)], &fb._pred_b[fb.at(j)]);
}

#if defined(__SSE2__)
// The interleaved values of two regimes side by side (2 * nS doubles each).
struct PairWork {
  explicit PairWork(int nS) : q2(2 * nS), U2(2 * nS), D2(2 * nS) {}
  std::vector<double> q2, U2, D2;
};

// Regimes R and R + 1 at window position j, one per vector lane
// (forward_pairs.h): their predicted and filtered values, and their sums
// added to c one after the other, as regime after regime.
void predict_two_regimes(const Params& params, FbVar& fb, int j, int R, const double* f,
                         PairWork& pw, double& c) {
  const int nS = fb._nS, top = nS - 1;
  const float* qa = fb.filt_b_row(j - 1) + static_cast<std::size_t>(R) * nS;
  const float* qb = qa + nS;
  const terms::RegimeMoves ma = terms::regime_moves(params, R);
  const terms::RegimeMoves mb = terms::regime_moves(params, R + 1);
  simd::interleave_widened(qa, qb, nS, pw.q2.data());
  const __m128d T = fwdpairs::drift_sums_pair(
      pw.q2.data(), top, _mm_setr_pd(ma.lambda_up, mb.lambda_up),
      _mm_setr_pd(ma.lambda_down, mb.lambda_down), pw.U2.data(), pw.D2.data());
  double rs[2];
  _mm_storeu_pd(rs, fwdpairs::predict_pair(ma, mb, params._eta.data(), qa, qb, T, pw.U2.data(),
                                           pw.D2.data(), f, top, &fb._pred[fb.idx(j, R, 0)],
                                           &fb._filt[fb.idx(j, R, 0)],
                                           &fb._pred[fb.idx(j, R + 1, 0)],
                                           &fb._filt[fb.idx(j, R + 1, 0)]));
  c += rs[0];
  c += rs[1];
}
#else
struct PairWork {
  explicit PairWork(int) {}
};
#endif

}  // namespace

// Positions first .. last; returns the sum of the log normalising sums of the
// positions countFrom .. countTo.
double Data::forward(Params& params, FbVar& fbvar, int first, int last, int countFrom,
                     int countTo) {
  const int nS = _nS, nR = _nR, top = nS - 1;
  const int J = last - first;
  if (J < 0) return 0.0;
  FbVar& fb = fbvar;
  fb.ensure_fb();
  fb._switch_copies = nR == 1 && params.b(0, 0) == 1.0f && !fb._every_row;
  terms::fill_emissions(*this, params, fb, first, last);
  std::vector<double> f(nS), U(nS), D(nS);
  PairWork pw(nS);

  terms::mixture(*this, params, first, &fb._emis[fb.emis_at(0)], f.data());
  double c = start_position(params, fb, f.data());
  close_position(params, fb, 0, c);
  double ll = first >= countFrom ? std::log(c) : 0.0;

  for (int j = 1; j <= J; ++j) {
    const int p = first + j;
    terms::mixture(*this, params, p, &fb._emis[fb.emis_at(j)], f.data());
    c = 0.0;
    int R = 0;
#if defined(__SSE2__)
    for (; R + 2 <= nR; R += 2) predict_two_regimes(params, fb, j, R, f.data(), pw, c);
#endif
    for (; R < nR; ++R) {
      const float* q = fb.filt_b_row(j - 1) + static_cast<std::size_t>(R) * nS;
      const terms::RegimeMoves m = terms::regime_moves(params, R);
      const double T = drift_sums(q, top, m.lambda_up, m.lambda_down, U.data(), D.data());
      c += predict_regime(m, params._eta.data(), q, T, U.data(), D.data(), f.data(), top,
                          &fb._pred[fb.idx(j, R, 0)], &fb._filt[fb.idx(j, R, 0)]);
    }
    close_position(params, fb, j, c);
    if (countFrom <= p && p <= countTo) ll += std::log(c);
  }
  return ll;
}
