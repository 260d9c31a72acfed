// Expected statistics of one counted position, which only the M-step reads:
// the position count, the outlier weight (per outlier-table bin with the
// logistic outlier model) and, per level, the non-outlier posterior weight
// with the first two moments of the deviation x - mu.
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "data.h"
#include "model.h"
#include "params.h"

void Data::count_t(Params& params, int /*pos*/) { params._count_pos += 1; }

namespace {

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

// Deviation moments at a censored position (status ts, kBelow or kAbove):
// those of the normal law of the level truncated at the bound, with
// lambda = phi(z) / tail(z) the inverse Mills ratio at the standardised
// bound z. A tail that underflows (lambda NaN) adds no moments.
template <int ts>
__attribute__((always_inline)) inline void add_censored_moments(const Position& c, int S, double g,
                                                                float rho, float A, double Ad) {
  const float mu = c.mus[S];
  const float sigma = c.sigmas[S];
  const double s2 = c.sigma2[S];
  const float zn = (c.bound - mu) - A;
  const float z = zn / sigma;
  const double zd = z;
  const double phi = gsl_ran_gaussian_pdf(zd, 1.0);
  const double tail = ts == kBelow ? gsl_cdf_gaussian_P(zd, 1.0) : gsl_cdf_gaussian_Q(zd, 1.0);
  const double lam = phi / tail;
  if (std::isnan(lam)) return;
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

// Level S of a position of status ts, whose outlier share is f: the share of
// its posterior weight goes to the outlier total P, the rest g with the
// deviation moments (the observed deviation; the prior moments at an ignored
// position; truncated moments at a censored one) to the level's
// accumulators. `regimes` is nR, a compile-time 1 with one regime.
template <int ts, class Regimes>
__attribute__((always_inline)) inline void add_level(const Position& c, Regimes regimes, int S,
                                                     double f, double& P) {
  const int nr = regimes;
  float w = 0.0f;
  for (int R = 0; R < nr; ++R) w = w + c.post[static_cast<std::size_t>(R) * c.nS + S];
  if (!(static_cast<double>(w) > 1e-30)) return;
  P += static_cast<double>(w) * f;
  const double g = (1.0 - f) * static_cast<double>(w);
  if (!(g > 1e-30)) return;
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
    add_censored_moments<ts>(c, S, g, rho, A, Ad);
  }
}

// Every level of a position of status ts; returns its outlier weight. The
// status is the same for every level, so the loop is instantiated once per
// status and the per-level work carries no status tests.
template <int ts, class Regimes>
double add_levels(const Position& c, Regimes regimes, const float* emis, double keep, double dp) {
  double P = 0.0;
  // A level without posterior weight simply leaves its share unused.
  terms::outlier_shares(emis, c.nS, keep, dp, [&](int S, double f) __attribute__((always_inline)) {
    add_level<ts>(c, regimes, S, f, P);
  });
  return P;
}

}  // namespace

// Splits the posterior weight of each level between the outlier component
// and the normal emission and adds both to the accumulators; `emis` holds the
// position's non-outlier emissions.
void Data::count_sum_sd(Params& params, int pos, const float* post, const float* emis) {
  const int t = _status[pos];
  const float rx = _rx[pos];
  const int k = params.logit_bin(rx);
  const double pout = params._poutlier[k];
  const double dp = static_cast<double>(params._outlier_density[t]) * pout;
  const double keep = 1.0 - pout;
  const float rx2 = rx * rx;
  const Position c{post,
                   _nS,
                   _x[pos],
                   rx,
                   t == kBelow ? _xmin : _xmax,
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
  auto with_status = [&](auto regimes) {
    switch (t) {
      case kIgnored: return add_levels<kIgnored>(c, regimes, emis, keep, dp);
      case kObserved: return add_levels<kObserved>(c, regimes, emis, keep, dp);
      case kBelow: return add_levels<kBelow>(c, regimes, emis, keep, dp);
      case kAbove: return add_levels<kAbove>(c, regimes, emis, keep, dp);
      default: return 0.0;
    }
  };
  const double P = _nR == 1 ? with_status(std::integral_constant<int, 1>()) : with_status(_nR);
  params._count_outlier += P;
  _Poutl[pos] = static_cast<float>(P);
  if (params._outlier_type == 2) {
    params.count_logit(k, 0) += P;
    params.count_logit(k, 1) += 1.0 - P;
  }
}
