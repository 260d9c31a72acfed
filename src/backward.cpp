// Backward pass in posterior form: the smoothed posterior of a position is
// recovered from the next one through the ratios post/pred, pushed back
// through the transposed move kernel. The counted positions get their
// posterior summaries (CIpos), their move posteriors and their expected
// move, drift and switch counts.
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "data.h"
#include "fbvar.h"
#include "model.h"
#include "params.h"
#include "simd.h"

namespace {

// Entry posterior of window position j, whose posterior after the switch is
// final.
void entry_posterior(const Params& params, FbVar& fb, int j) {
  terms::entry_posterior(params._b.data(), fb._nR, fb._nS, &fb._filt[fb.at(j)],
                         &fb._filt_b[fb.at(j)], &fb._post_b[fb.at(j)], &fb._post[fb.at(j)]);
}

// Normalises the posterior after the switch of window position j by its sum
// `total` and, in the same pass over the levels, forms the expected regime
// switches at the position, entry regime R -> regime R2:
//   sb(R, R2) = sum over S of (pred(R, S) * b(R, R2)) * (post_b / pred_b)(R2, S)
// (the emission factor cancels in the quotient, so predicted values stand for
// filtered ones). Each sum runs over S in ascending order; the quotient, which
// does not depend on R, is formed once. With one regime, four levels are
// normalised and their products formed at a time, while the sum still adds
// the products one by one; its dependency chain overlaps with the divisions.
void normalise_with_switches(const Params& params, FbVar& fb, int j, double total, double* sb) {
  const int nS = fb._nS, nR = fb._nR;
  float* postb = &fb._post_b[fb.at(j)];
  const float* predb = &fb._pred_b[fb.at(j)];
  const float* pred = &fb._pred[fb.at(j)];
  if (nR == 1) {
    const float bb = params.b(0, 0);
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
    for (; S < nS; ++S) {
      const float v = static_cast<float>(postb[S] / total);
      postb[S] = v;
      const float quo = v / predb[S];
      const float a = pred[S] * bb;
      const float prod = a * quo;
      s += static_cast<double>(prod);
    }
    sb[0] = s;
    return;
  }
  for (int i = 0; i < nR * nR; ++i) sb[i] = 0.0;
  for (int R2 = 0; R2 < nR; ++R2) {
    float* pb2 = postb + static_cast<std::size_t>(R2) * nS;
    const float* prb2 = predb + static_cast<std::size_t>(R2) * nS;
    for (int S = 0; S < nS; ++S) {
      const float v = static_cast<float>(pb2[S] / total);
      pb2[S] = v;
      const float quo = v / prb2[S];
      for (int R = 0; R < nR; ++R) {
        const float a = pred[static_cast<std::size_t>(R) * nS + S] * params.b(R, R2);
        const float prod = a * quo;
        sb[static_cast<std::size_t>(R) * nR + R2] += static_cast<double>(prod);
      }
    }
  }
}

// The recurrences over the levels of one regime at one position, fused:
// each loop below advances chains that climb from the bottom (at level
// S = i) together with chains that descend from the top (at level
// k = top - i). They run as two loops rather than one: all ten running
// values at once would not fit in the registers, and a spilled one pays a
// store and reload on its chain.
//
// r holds the ratios of the next position's posterior to its prediction, q
// the switched filtered values of this position; lud, ldd are lambda_up,
// lambda_down and cu_in, cd_in the single-precision 1 - lambda_up,
// 1 - lambda_down, all widened.
struct Recurrence {
  const float* q;
  const double* r;
  int top;
  double lud, ldd, cu_in, cd_in;
};

// Horner sums of q, for the drift stops: Aup over the levels below the top,
// Adn over the levels above the bottom.
struct DriftStops {
  double Aup, Adn;
};

// First loop. Climbing: E[S], the cumulative stationary weight of the
// ratios from the bottom; Ds[S], the down-kernel weighted ratios below S;
// Aup. Descending: Us[k], the up-kernel weighted ratios above k; Adn.
__attribute__((always_inline)) inline DriftStops kernel_sums(const Recurrence& c, const float* eta,
                                                             double* E, double* Ds, double* Us) {
  const float* q = c.q;
  const double* r = c.r;
  const int top = c.top, nS = top + 1;
  double e = 0.0, ds = 0.0, Aup = 0.0, us = 0.0, Adn = 0.0;
  // The two end levels of each direction, where the recurrences start.
  e = e + static_cast<double>(eta[0]) * r[0];
  E[0] = e;
  Ds[0] = ds;
  e = e + static_cast<double>(eta[1]) * r[1];
  E[1] = e;
  ds = c.ldd * ds + r[0];
  Ds[1] = ds;
  Aup = c.lud * Aup + q[0];
  Us[top] = us;
  us = 1.0 * r[top] + c.lud * us;
  Us[top - 1] = us;
  Adn = c.ldd * Adn + q[top];
  for (int i = 2; i < nS; ++i) {
    {
      const int S = i;
      e = e + static_cast<double>(eta[S]) * r[S];
      E[S] = e;
      ds = c.cd_in * r[S - 1] + c.ldd * ds;
      Ds[S] = ds;
      Aup = c.lud * Aup + q[S - 1];
    }
    {
      const int k = top - i;
      us = c.cu_in * r[k + 1] + c.lud * us;
      Us[k] = us;
      Adn = c.ldd * Adn + q[k + 1];
    }
  }
  return {Aup, Adn};
}

// Second loop: the expected number of steps beyond the first of a drift,
// weighted by the ratios. Climbing: Y[S] for a down move from S (Y' its
// companion); returns sy, the sum of q[S] * Y[S]. Descending: X[k] for an
// up move from k (X' its companion).
__attribute__((always_inline)) inline double drift_steps(const Recurrence& c, double* X) {
  const float* q = c.q;
  const double* r = c.r;
  const int top = c.top, nS = top + 1;
  double y = 0.0, yp = 0.0, sy = 0.0, x = 0.0, xp = 0.0;
  sy += static_cast<double>(q[0]) * y;  // Y[0] = 0
  sy += static_cast<double>(q[1]) * y;  // Y[1] = 0
  X[top] = x;
  X[top - 1] = x;
  for (int i = 2; i < nS; ++i) {
    {
      const int S = i;
      const double w0 = S - 2 == 0 ? 1.0 : c.cd_in;
      const double w = c.ldd * w0 * r[S - 2];
      const double yp_next = c.ldd * yp + w;
      y = c.ldd * (y + yp) + w;
      yp = yp_next;
      sy += static_cast<double>(q[S]) * y;
    }
    {
      const int k = top - i;
      const double w0 = k + 2 == top ? 1.0 : c.cu_in;
      const double w = c.lud * w0 * r[k + 2];
      const double xp_next = c.lud * xp + w;
      x = c.lud * (x + xp) + w;
      xp = xp_next;
      X[k] = x;
    }
  }
  return sy;
}

// Sums over the levels of one regime's posterior after the switch, split by
// the move that leaves the position: stay, s jump to a higher level (up) or
// to the same or a lower one (down), u and d drifts; sx sums q[S] * X[S].
struct MoveShares {
  double stay = 0.0, jump_up = 0.0, jump_down = 0.0, up = 0.0, down = 0.0, sx = 0.0;
};

// Posterior after the switch of one regime, level by level, into pb
// (unnormalised; each value is also added to `total`), with the move shares.
// The end levels are peeled.
__attribute__((always_inline)) inline MoveShares regime_posterior(
    const Recurrence& c, const terms::RegimeMoves& m, const double* E, const double* Us,
    const double* Ds, const double* X, float* pb, double& total) {
  const float* q = c.q;
  const double* r = c.r;
  const int top = c.top;
  const double Etot = E[top];
  MoveShares sh;
  auto level = [&](int S, bool at_bottom, bool at_top) __attribute__((always_inline)) {
    const float an = m.stay * q[S];
    const float as = m.jump * q[S];
    const float au = m.up * q[S];
    const float ad = m.down * q[S];
    const double n = static_cast<double>(an) * r[S];
    const double sle = static_cast<double>(as) * E[S];
    const double sgt = (Etot - E[S]) * static_cast<double>(as);
    double u = static_cast<double>(au) * Us[S];
    double d = static_cast<double>(ad) * Ds[S];
    float v = static_cast<float>(n + sle + sgt + u + d);
    if (at_top) {
      const double stay = static_cast<double>(au) * r[top];
      v = static_cast<float>(static_cast<double>(v) + stay);
      u += stay;
    }
    if (at_bottom) {
      const double stay = static_cast<double>(ad) * r[0];
      v = static_cast<float>(static_cast<double>(v) + stay);
      d += stay;
    }
    pb[S] = v;
    total += v;
    sh.stay += n;
    sh.jump_up += sgt;
    sh.jump_down += sle;
    sh.up += u;
    sh.down += d;
    sh.sx += static_cast<double>(q[S]) * X[S];
  };
  level(0, true, false);
  for (int S = 1; S < top; ++S) level(S, false, false);
  level(top, false, true);
  return sh;
}

// Move posteriors of counted position p (summed over the regimes in their
// stored single precision) and the move, drift-stop and drift-length counts
// of regime R. Drift stops are u moves ending below the top and d moves
// ending above the bottom (the ones reaching an end stop there by the
// boundary rule); sy is the sum of drift_steps.
void add_move_counts(Data& d, Params& params, int p, int R, const Recurrence& c,
                     const terms::RegimeMoves& m, const MoveShares& sh, const DriftStops& st,
                     double sy) {
  const float* q = c.q;
  const double* r = c.r;
  const int top = c.top;
  d._PM1up[p] = static_cast<float>(static_cast<double>(d._PM1up[p]) + sh.jump_up);
  d._PM1down[p] = static_cast<float>(static_cast<double>(d._PM1down[p]) + sh.jump_down);
  d._PM2[p] = static_cast<float>(static_cast<double>(d._PM2[p]) + sh.up);
  d._PM3[p] = static_cast<float>(static_cast<double>(d._PM3[p]) + sh.down);
  params.count_alpha(R, 0) += sh.stay;
  params.count_alpha(R, 1) += sh.jump_up + sh.jump_down;
  params.count_alpha(R, 2) += sh.up;
  params.count_alpha(R, 3) += sh.down;
  params._count_up2[R] += sh.up - static_cast<double>(m.up) * (st.Aup + q[top]) * r[top];
  params._count_down2[R] += sh.down - static_cast<double>(m.down) * (st.Adn + q[0]) * r[0];
  params._count_up1[R] += static_cast<double>(m.up) * sh.sx;
  params._count_down1[R] += static_cast<double>(m.down) * sy;
}

// A counted position: its move posteriors start from 0.
void clear_moves(Data& d, int p) {
  d._PM1up[p] = 0.0f;
  d._PM1down[p] = 0.0f;
  d._PM2[p] = 0.0f;
  d._PM3[p] = 0.0f;
}

// A counted position whose posterior after the switch (postb) is final: its
// summaries and its expected statistics.
void summarise(Data& d, Params& params, int p, const float* postb, const float* emis) {
  d.CIpos(p, postb, params);
  d.count_t(params, p);
  d.count_sum_sd(params, p, postb, emis);
}

}  // namespace

// Positions first .. last, after the forward pass over the same window;
// counts the positions countFrom .. countTo. A position's posterior after the
// switch follows from the next position's posterior, and its entry posterior
// from that.
void Data::backward(Params& params, FbVar& fbvar, int first, int last, int countFrom,
                    int countTo) {
  const int nS = _nS, nR = _nR, top = nS - 1;
  const int J = last - first;
  if (J < 0) return;
  FbVar& fb = fbvar;
  const std::size_t cell = static_cast<std::size_t>(nR) * nS;
  std::vector<double> r(nS), E(nS), Us(nS), Ds(nS), X(nS);
  std::vector<double> sb(static_cast<std::size_t>(nR) * nR);

  // Last window position: the filtered values already see the whole window.
  {
    const float* src = &fb._filt_b[fb.at(J)];
    float* dst = &fb._post_b[fb.at(J)];
    for (std::size_t i = 0; i < cell; ++i) dst[i] = src[i];
    entry_posterior(params, fb, J);
    if (countFrom <= last && last <= countTo) {
      clear_moves(*this, last);
      summarise(*this, params, last, dst, &fb._emis[fb.emis_at(J)]);
    }
  }

  for (int j = J - 1; j >= 0; --j) {
    const int p = first + j;
    const bool counted = countFrom <= p && p <= countTo;
    if (counted) clear_moves(*this, p);
    double total = 0.0;
    for (int R = 0; R < nR; ++R) {
      const terms::RegimeMoves m = terms::regime_moves(params, R);
      const Recurrence c{&fb._filt_b[fb.idx(j, R, 0)],
                         r.data(),
                         top,
                         m.lambda_up,
                         m.lambda_down,
                         static_cast<double>(1.0f - m.lambda_up),
                         static_cast<double>(1.0f - m.lambda_down)};
      simd::ratios(&fb._post[fb.idx(j + 1, R, 0)], &fb._pred[fb.idx(j + 1, R, 0)], r.data(), nS);
      // The drift stops and lengths only feed the counts of counted
      // positions; computing them for the few uncounted ones as well keeps
      // the loops simple.
      const DriftStops st = kernel_sums(c, params._eta.data(), E.data(), Ds.data(), Us.data());
      const double sy = drift_steps(c, X.data());
      const MoveShares sh = regime_posterior(c, m, E.data(), Us.data(), Ds.data(), X.data(),
                                             &fb._post_b[fb.idx(j, R, 0)], total);
      if (counted) add_move_counts(*this, params, p, R, c, m, sh, st, sy);
    }

    // Normalise (a counted position also takes its regime switch counts).
    float* pbj = &fb._post_b[fb.at(j)];
    if (counted)
      normalise_with_switches(params, fb, j, total, sb.data());
    else
      simd::divide_by(pbj, cell, total);
    entry_posterior(params, fb, j);

    if (!counted) continue;
    summarise(*this, params, p, pbj, &fb._emis[fb.emis_at(j)]);
    for (int R = 0; R < nR; ++R)
      for (int R2 = 0; R2 < nR; ++R2)
        params.count_b(R, R2) += sb[static_cast<std::size_t>(R) * nR + R2];
  }
}

// Posterior summaries of one counted position: mean level value, most
// likely level and regime, regime probabilities and the central credible
// interval of levels.
void Data::CIpos(int pos, const float* post, Params& params) {
  const int nS = _nS, nR = _nR;
  const float lo = (1.0f - _cilevel) * 0.5f;
  const float hi = (_cilevel + 1.0f) * 0.5f;
  const float* mus = params._mus.data();
  // Results are stored once at the end. With few regimes, the per-regime
  // sums are fused into the level loop; with many, they run in a loop of
  // their own.
  constexpr int kFusedRegimes = 8;
  const bool fused = nR <= kFusedRegimes;
  float rowsum[kFusedRegimes] = {};
  float es = 0.0f;
  float tot = 0.0f;
  float best = -1.0f;
  int mls = 0, cimin = -1, cimax = -1;
  // `regimes` is nR, a compile-time 1 with one regime.
  auto levels = [&](auto regimes) {
    const int nr = regimes;
    for (int S = 0; S < nS; ++S) {
      float m = 0.0f;
      for (int R = 0; R < nr; ++R) m = m + post[static_cast<std::size_t>(R) * nS + S];
      if (fused)
        for (int R = 0; R < nr; ++R)
          rowsum[R] = rowsum[R] + post[static_cast<std::size_t>(R) * nS + S];
      const float contrib = mus[S] * m;
      es = es + contrib;
      tot = tot + m;
      if (cimin == -1 && tot >= lo) cimin = S;
      if (cimax == -1 && tot >= hi) cimax = S;
      if (m > best) {
        best = m;
        mls = S;
      }
    }
  };
  if (nR == 1)
    levels(std::integral_constant<int, 1>());
  else
    levels(nR);
  _ES[pos] = es;
  _MLS[pos] = mls;
  _CIminS[pos] = cimin == -1 ? nS - 1 : cimin;
  _CImaxS[pos] = cimax == -1 ? nS - 1 : cimax;

  float bestR = 0.0f;
  int mlr = 0;
  for (int R = 0; R < nR; ++R) {
    float s = 0.0f;
    if (fused) {
      s = rowsum[R];
    } else {
      const float* row = post + static_cast<std::size_t>(R) * nS;
      for (int S = 0; S < nS; ++S) s = s + row[S];
    }
    PR(pos, R) = s;
    if (s > bestR) {
      bestR = s;
      mlr = R;
    }
  }
  _MLR[pos] = mlr;
}

