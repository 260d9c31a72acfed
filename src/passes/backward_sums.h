// The recurrences over the levels of one regime at one position of the
// backward pass (backward.cpp is their only user): the kernel sums of the
// ratios, the expected drift lengths, and the posterior of the regime with
// its move shares.
#pragma once

#include <cstddef>

#include "base/simd.h"
#include "model/model.h"

namespace backsums {

// The recurrences over the levels of one regime at one position, fused:
// each loop below advances chains that climb from the bottom (at level
// S = i) together with chains that descend from the top (at level
// k = top - i). As scalar code they run as two loops (kernel_sums,
// drift_steps): all ten running values at once would not fit in the
// registers. With vectors, level_sums runs them in one loop, two chains per
// register.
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

// Both loops above in one, with their recurrences in pairs: each pair joins
// a climbing chain and a descending chain of the same form (ds with us, Aup
// with Adn, y with x, y' with x'), one per lane of a vector, so that every
// lane performs exactly the scalar operations of its chain in their order.
// The running stationary sum e and the sum sy stay scalar. Returns what
// kernel_sums returns; sy as drift_steps returns it.
//
// each(S) is called for every level S in ascending order inside the loop:
// work of another position that has to walk the levels, and whose own
// chains can run beside the long ones here (see regimes in backward.cpp).
template <class Each>
__attribute__((always_inline)) inline DriftStops level_sums(const Recurrence& c, const float* eta,
                                                            double* E, double* Ds, double* Us,
                                                            double* X, double& sy_out,
                                                            Each&& each) {
#if defined(__SSE2__)
  const float* q = c.q;
  const double* r = c.r;
  const int top = c.top, nS = top + 1;
  // The two end levels of each direction, where the recurrences start (as in
  // kernel_sums and drift_steps).
  double e = 0.0, ds = 0.0, Aup = 0.0, us = 0.0, Adn = 0.0;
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
  double sy = 0.0;
  sy += static_cast<double>(q[0]) * 0.0;  // Y[0] = 0
  sy += static_cast<double>(q[1]) * 0.0;  // Y[1] = 0
  X[top] = 0.0;
  X[top - 1] = 0.0;
  each(0);
  each(1);
  // Lane 0 climbs (level S = i), lane 1 descends (level k = top - i).
  __m128d dsus = _mm_set_pd(us, ds);
  __m128d stops = _mm_set_pd(Adn, Aup);
  __m128d yx = _mm_setzero_pd(), ypxp = _mm_setzero_pd();
  const __m128d cdcu = _mm_set_pd(c.cu_in, c.cd_in);  // kernel weight of one more level
  const __m128d lam = _mm_set_pd(c.lud, c.ldd);       // lambda of ds, y (down) and us, x (up)
  const __m128d lam_stops = _mm_set_pd(c.ldd, c.lud);  // lambda of Aup (up) and Adn (down)
  // (lambda * w0) of the drift steps: w0 = 1 at the first step, where the
  // step ends at an end level, then the single-precision 1 - lambda.
  const __m128d lw_first = _mm_mul_pd(lam, _mm_set1_pd(1.0));
  const __m128d lw_in = _mm_mul_pd(lam, cdcu);
  auto pair = [](const double* lo, const double* hi) __attribute__((always_inline)) {
    return _mm_loadh_pd(_mm_load_sd(lo), hi);
  };
  for (int i = 2; i < nS; ++i) {
    const int S = i, k = top - i;
    e = e + static_cast<double>(eta[S]) * r[S];
    E[S] = e;
    dsus = _mm_add_pd(_mm_mul_pd(cdcu, pair(r + S - 1, r + k + 1)), _mm_mul_pd(lam, dsus));
    _mm_storel_pd(Ds + S, dsus);
    _mm_storeh_pd(Us + k, dsus);
    const __m128d qq = _mm_set_pd(static_cast<double>(q[k + 1]), static_cast<double>(q[S - 1]));
    stops = _mm_add_pd(_mm_mul_pd(lam_stops, stops), qq);
    const __m128d w = _mm_mul_pd(i == 2 ? lw_first : lw_in, pair(r + S - 2, r + k + 2));
    const __m128d yp_next = _mm_add_pd(_mm_mul_pd(lam, ypxp), w);
    yx = _mm_add_pd(_mm_mul_pd(lam, _mm_add_pd(yx, ypxp)), w);
    ypxp = yp_next;
    sy += static_cast<double>(q[S]) * _mm_cvtsd_f64(yx);
    _mm_storeh_pd(X + k, yx);
    each(S);
  }
  double st[2];
  _mm_storeu_pd(st, stops);
  sy_out = sy;
  return {st[0], st[1]};
#else
  sy_out = drift_steps(c, X);
  const DriftStops st = kernel_sums(c, eta, E, Ds, Us);
  for (int S = 0; S <= c.top; ++S) each(S);
  return st;
#endif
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

}  // namespace backsums
