// Parameter set: construction from run settings, the outlier densities, the
// accumulator allocation, the outlier table, the drift cap and the move
// floors.
#include "model/params.h"

#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <vector>

#include "base/format.h"

Params::Params(int nS, int nR, float xmin, float xmax, float smin, float smax, const float* alphamin,
               float maxdriftamplitude)
    : _nS(nS), _nR(nR), _xmin(xmin), _xmax(xmax) {
  const std::size_t S = static_cast<std::size_t>(nS);
  const std::size_t R = static_cast<std::size_t>(nR);

  // Evenly spaced levels from smin to smax, in single precision.
  const float d = smax - smin;
  _mus.resize(S);
  for (int i = 0; i < nS; ++i) _mus[i] = grid_level(i, nS, smin, d);
  std::cout << "_mus " << num(_mus[0]) << " " << num(_mus[1]) << " ... " << num(_mus[nS - 1]) << eol;

  for (int m = 0; m < 4; ++m) _alphamin[m] = alphamin[m];

  _maxdriftamplitude = maxdriftamplitude;
  compute_maxlambda();

  _alpha.assign(R * 4, 0.0f);
  _b.assign(R * R, 0.0f);
  _lambda_up.assign(R, 0.0f);
  _lambda_down.assign(R, 0.0f);
  _pinitR.assign(R, 0.0f);
  _pinitS.assign(S, 0.0f);
  set_outlier_density(smin, smax);
  _rho_val.assign(S, 0.0f);
  _sigma_val.assign(S, 0.0f);
  _sigma2.assign(S, 0.0f);
  alloc_counts();
  _alpha_type.assign(R, -1);
  _lambda_type.assign(R, -1);

  _ncat_mu = 0;
  _cat_mu.clear();
  _sigma_type = -1;
  _rho_type = -1;
  _outlier_type = -1;
  _b_type = -1;

  _eta.assign(S, 0.0f);
}

// The outlier component is uniform over the level range [smin, smax]: a
// density for an observed value, the mass beyond the bound for a censored one.
void Params::set_outlier_density(float smin, float smax) {
  _outlier_density[0] = 1.0f;
  _outlier_density[1] = 1.0f / (smax - smin);
  _outlier_density[2] = (_xmin - smin) / (smax - smin);
  _outlier_density[3] = (smax - _xmax) / (smax - smin);
}

// The E-step accumulators, sized for _nS levels and _nR regimes.
void Params::alloc_counts() {
  const std::size_t S = static_cast<std::size_t>(_nS);
  const std::size_t R = static_cast<std::size_t>(_nR);
  _count_alpha.assign(R * 4, 0.0);
  _count_up1.assign(R, 0.0);
  _count_up2.assign(R, 0.0);
  _count_down1.assign(R, 0.0);
  _count_down2.assign(R, 0.0);
  _count_w.assign(S, 0.0);
  _count_rx2.assign(S, 0.0);
  _count_xrx.assign(S, 0.0);
  _count_x2.assign(S, 0.0);
  _count_b.assign(R * R, 0.0);
}

void Params::alloclogit(const OutlierBins& bins) {
  _nlogit = bins.nominal;
  _logit_dense = bins.dense;
  _logit_tail = bins.tail;
  const std::size_t n = static_cast<std::size_t>(logit_slots());
  _poutlier.assign(n, 0.0);
  if (_outlier_type == 2) {
    _logit_start.reset(gsl_vector_alloc(2));
    _count_logit.assign(n * 2, 0.0);
  } else {
    _count_logit.clear();
    _logit_start.reset();
  }
  fill_outlier_table();
}

void Params::alloclogit(int n) {
  OutlierBins every;
  every.nominal = n;
  every.dense = n;
  alloclogit(every);
}

// A bin past the dense part has the slot of its place in the tail. Every row
// of the data has its bin there; a bin that is not (a row the table was not
// built for) gets the nearest slot above it, or the last one.
int Params::tail_slot(float a) const {
  const int k = a < static_cast<float>(_nlogit) ? static_cast<int>(a) : _nlogit - 1;
  if (k < _logit_dense) return k;
  const auto at = std::lower_bound(_logit_tail.begin(), _logit_tail.end(), k);
  const int s = _logit_dense + static_cast<int>(at - _logit_tail.begin());
  return std::min(s, logit_slots() - 1);
}

// Bin k of the logistic table stands for |rx| near k/100, and its argument is
// formed as ((double)(float)k * b) / 100 + a: the index goes through single
// precision as every position's |rx| does. The objective of the fit,
// compute_loglik_poutlier, forms the same argument as (b * 0.01) * k + a. The
// two roundings differ in the last bits and both are kept exactly as they
// are: the stored parameter files, traces and path files were produced with
// them.
void Params::fill_outlier_table() {
  if (_outlier_type != 2) {
    std::fill(_poutlier.begin(), _poutlier.end(), _outlier);
    return;
  }
  const double a = _outlier_logit_a;
  const double b = _outlier_logit_b;
  const int n = logit_slots();
  for (int s = 0; s < n; ++s) {
    const double kf = static_cast<double>(static_cast<float>(slot_bin(s)));
    _poutlier[s] = 1.0 / (1.0 + std::exp(-((kf * b) / 100.0 + a)));
  }
}

void Params::force_alphamin(int r) { force_alphamin(r, std::cout); }

void Params::force_alphamin(int r, std::ostream& report) {
  if (_alpha_type[r] <= 0) return;
  report << "now forcing alphamin" << eol;

  // A move once held at its floor stays there for the remaining passes; each
  // pass rescales the free moves to share what the floors leave.
  bool marked[4] = {false, false, false, false};
  for (;;) {
    double smin = 0.0;
    double sfree = 0.0;
    int newly = 0;
    report << " init alpha";
    for (int j = 0; j < 4; ++j) {
      report << ' ' << num(alpha(r, j));
      if (_alphamin[j] > alpha(r, j) && !marked[j]) {
        marked[j] = true;
        ++newly;
      }
      if (marked[j]) {
        smin += _alphamin[j];
      } else {
        sfree += alpha(r, j);
      }
    }
    report << eol;

    report << " new alpha";
    for (int j = 0; j < 4; ++j) {
      if (marked[j]) {
        alpha(r, j) = _alphamin[j];
        report << ' ' << num(alpha(r, j)) << "(min)";
      } else {
        alpha(r, j) = static_cast<float>((1.0 - smin) * alpha(r, j) / sfree);
        report << ' ' << num(alpha(r, j));
      }
    }
    report << eol;

    if (newly == 0) return;
  }
}

void Params::compute_maxlambda() {
  if (_maxdriftamplitude < 0.0f) {
    _maxlambda = -1.0f;
    return;
  }
  // A drift of parameter lambda has mean length spacing / (1 - lambda) in
  // level units; lambda <= v keeps it within the amplitude.
  const float v = 1.0f - (_mus[1] - _mus[0]) / _maxdriftamplitude;
  _maxlambda = (v < 0.0f) ? 0.0f : v;
  std::cout << "_maxlambda set to " << num(_maxlambda)
            << " (based on grid size and user provided \"maxdriftamplitude\")" << eol;
}

void Params::force_maxlambda(int r) {
  // A cap of 0 (an amplitude of one level step or less) holds drifts to a
  // single step, the shortest the model has.
  if (_maxlambda >= 0.0f) {
    if (_lambda_up[r] > _maxlambda) _lambda_up[r] = _maxlambda;
    if (_lambda_down[r] > _maxlambda) _lambda_down[r] = _maxlambda;
  }
}
