// Start of a parameter set: the level categories and the stationary level
// density from the records, their copy to a further start, the fixed start
// and the random starts. The only part of the parameter set that reads
// records.
#include "params.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_sort_vector.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <vector>

#include "data.h"
#include "format.h"
#include "report.h"

namespace {

// Every x of every record, whatever its status, files in order and rows in
// file order, sorted ascending. The caller releases the vector.
gsl_vector* sorted_x(const std::vector<Data>& data) {
  std::size_t n = 0;
  for (const Data& d : data) n += d._x.size();
  gsl_vector* v = gsl_vector_alloc(n);
  std::size_t j = 0;
  for (const Data& d : data) {
    for (float x : d._x) gsl_vector_set(v, j++, static_cast<double>(x));
  }
  gsl_sort_vector(v);
  return v;
}

// Fixed regime transition row: a small constant chance of leaving for each
// other regime.
void fixed_b_row(Params& p, int i) {
  for (int j = 0; j < p._nR; ++j) {
    p.b(i, j) = (j == i) ? static_cast<float>(1.0 - (p._nR - 1) * 0.01) : 0.01f;
  }
}

// Divides row i of the move probabilities by its single-precision sum.
void normalise_alpha(Params& p, int i) {
  const float t = ((p.alpha(i, 0) + p.alpha(i, 1)) + p.alpha(i, 2)) + p.alpha(i, 3);
  for (int k = 0; k < 4; ++k) p.alpha(i, k) = p.alpha(i, k) / t;
}

}  // namespace

// ---------------------------------------------------------------------------
// Level categories and stationary level density

void Params::definecatmu(double fraccat, const std::vector<Data>& data) {
  gsl_vector* v = sorted_x(data);
  const int N = static_cast<int>(v->size);

  // Boundary between level i-1 and level i.
  auto boundary = [this](int i) { return static_cast<double>(_mus[i - 1] + _mus[i]) * 0.5; };

  std::vector<int> ends;
  int prev = 0;
  float e = static_cast<float>(fraccat);
  // For each quantile fraccat, 2 fraccat, ... below 1, pick the level boundary
  // nearest to the quantile among those above the previous pick that leave
  // enough observed rows below them.
  while (1 > e) {
    int idx = static_cast<int>(e * static_cast<float>(N));
    if (idx >= N) idx = N - 1;
    if (idx < 0) idx = 0;
    const double q = gsl_vector_get(v, static_cast<std::size_t>(idx));

    int best = _nS - 1;
    for (int i = prev + 1; i <= _nS - 1; ++i) {
      if (std::fabs(q - boundary(best)) > std::fabs(q - boundary(i))) {
        const float mid = (_mus[i - 1] + _mus[i]) * 0.5f;
        int c = 0;
        for (const Data& d : data) c += d.nxinfmu(mid);
        if (static_cast<double>(c) / static_cast<double>(N) > 0.9 * fraccat) best = i;
      }
    }
    if (best > prev) {
      ends.push_back(best);
      prev = best;
    }

    const float next = static_cast<float>(static_cast<double>(e) + fraccat);
    // A step that does not move e up in single precision would never
    // reach 1.
    if (!(next > e)) break;
    e = next;
  }
  ends.push_back(_nS);

  gsl_vector_free(v);
  _ncat_mu = static_cast<int>(ends.size());
  _cat_mu = ends;
}

void Params::definefstatkdens(const std::vector<Data>& data, bool flat) {
  _eta.resize(static_cast<std::size_t>(_nS));
  if (flat) {
    for (int i = 0; i < _nS; ++i) _eta[i] = static_cast<float>(1.0 / _nS);
    return;
  }

  gsl_vector* v = sorted_x(data);
  const int N = static_cast<int>(v->size);
  const double* x = v->data;  // contiguous: the vector was allocated with stride 1

  const double iqr = gsl_vector_get(v, static_cast<std::size_t>(0.75 * N)) -
                     gsl_vector_get(v, static_cast<std::size_t>(N * 0.25));
  double sum = 0.0;
  double sumsq = 0.0;
  for (int j = 0; j < N; ++j) {
    sum += x[j];
    sumsq += x[j] * x[j];
  }
  const double mean = sum / N;
  const double variance = sumsq / N - mean * mean;
  const double sd = std::sqrt(variance);
  // Scott's rule with the robust spread.
  const double h = std::min(iqr / 1.34, sd) * 1.06 * std::pow(static_cast<double>(N), -0.2);
  std::cout << "bwscott " << num(h) << eol;

  const float delta = _mus[1] - _mus[0];
  const double w = 1.0 / static_cast<double>(N + 1);
  const double half = static_cast<double>(delta) * 0.5;
  // One pseudo-observation spread evenly over the grid keeps every level
  // reachable by an s move.
  const float g = delta / ((_mus[_nS - 1] - _mus[0]) + delta);
  float T = 0.0f;
  for (int i = 0; i < _nS; ++i) {
    const double hi = static_cast<float>(static_cast<double>(_mus[i]) + half);
    const double lo = static_cast<float>(static_cast<double>(_mus[i]) - half);
    float eta = static_cast<float>(w * static_cast<double>(g));
    // Share of each kernel that falls into the cell [lo, hi] of level i.
    for (int j = 0; j < N; ++j) {
      eta = static_cast<float>(
          w * (gsl_cdf_gaussian_P(hi - x[j], h) - gsl_cdf_gaussian_P(lo - x[j], h)) +
          static_cast<double>(eta));
    }
    _eta[i] = eta;
    T = T + eta;
  }
  for (int i = 0; i < _nS; ++i) _eta[i] = _eta[i] / T;

  gsl_vector_free(v);
}

void Params::copycatmufstat(const Params& other) {
  _ncat_mu = other._ncat_mu;
  _cat_mu = other._cat_mu;
  _eta.resize(static_cast<std::size_t>(_nS));
  std::copy(other._eta.begin(), other._eta.begin() + _nS, _eta.begin());
}

// ---------------------------------------------------------------------------
// Fixed start

void Params::initdeterministic(int sigma_type, int rho_type, int outlier_type) {
  _outlier_type = outlier_type;
  _b_type = 1;
  _sigma_type = sigma_type;
  _rho_type = rho_type;

  for (int s = 0; s < _nS; ++s) {
    _sigma_val[s] = 1.0f;
    _sigma2[s] = 1.0f;
    _rho_val[s] = 1.0f;
  }

  if (outlier_type == 1) {
    _outlier = 0.05;
  } else if (outlier_type == 2) {
    // ln(0.05 / 0.95): an outlier probability of 0.05 at every |rx|.
    _outlier_logit_a = -2.9444389791664403;
    _outlier_logit_b = 0.0;
  }

  for (int r = 0; r < _nR; ++r) {
    _alpha_type[r] = 1;
    _lambda_type[r] = 1;
    _pinitR[r] = 1.0f / static_cast<float>(_nR);
    _lambda_up[r] = 0.8f;
    _lambda_down[r] = 0.8f;
    force_maxlambda(r);
    alpha(r, 0) = static_cast<float>(0.9 - r * 0.1);
    const float rest = (1.0f - alpha(r, 0)) / 3.0f;
    alpha(r, 1) = rest;
    alpha(r, 2) = rest;
    alpha(r, 3) = rest;
    fixed_b_row(*this, r);
  }

  for (int s = 0; s < _nS; ++s) _pinitS[s] = 1.0f / static_cast<float>(_nS);
}

// ---------------------------------------------------------------------------
// Random starting values

void Params::initrandom(int sigma_type, int rho_type, int outlier_type, gsl_rng* r) {
  _outlier_type = outlier_type;
  _b_type = 1;
  _sigma_type = sigma_type;
  _rho_type = rho_type;

  const float s = static_cast<float>(gsl_ran_exponential(r, 1.0));
  float rho = 0.0f;
  if (rho_type != 0) rho = static_cast<float>(gsl_ran_beta(r, 1.0, 1.0));
  for (int S = 0; S < _nS; ++S) {
    _sigma_val[S] = s;
    _sigma2[S] = s * s;
    _rho_val[S] = rho;
  }

  if (outlier_type == 1) {
    _outlier = gsl_ran_beta(r, 1.0, 19.0);
  } else if (outlier_type == 2) {
    const double p = gsl_ran_beta(r, 1.0, 19.0);
    _outlier_logit_a = static_cast<double>(logf(static_cast<float>(p)));
    _outlier_logit_b = 0.0;
  }

  for (int i = 0; i < _nR; ++i) {
    _alpha_type[i] = 1;
    _lambda_type[i] = 1;
    _pinitR[i] = 1.0f / static_cast<float>(_nR);

    const float lambda = static_cast<float>(gsl_ran_flat(r, 0.3, 1.0));
    _lambda_up[i] = lambda;
    _lambda_down[i] = lambda;
    force_maxlambda(i);

    // Mostly stays, rare jumps, occasional drifts.
    alpha(i, 0) = static_cast<float>(gsl_ran_exponential(r, 1.0));
    alpha(i, 1) = static_cast<float>(gsl_ran_exponential(r, 0.01));
    alpha(i, 2) = static_cast<float>(gsl_ran_exponential(r, 0.1));
    alpha(i, 3) = static_cast<float>(gsl_ran_exponential(r, 0.1));
    normalise_alpha(*this, i);
    force_alphamin(i);

    fixed_b_row(*this, i);
  }

  for (int S = 0; S < _nS; ++S) _pinitS[S] = 1.0f / static_cast<float>(_nS);
}

void Params::initrandom(gsl_rng* r) {
  bool unset = _sigma_type < 0 || _rho_type < 0 || _outlier_type < 0 || _b_type < 0;
  for (int i = 0; i < _nR; ++i) unset = unset || _alpha_type[i] < 0 || _lambda_type[i] < 0;
  if (unset) {
    throw Failure("pb in void Params::initrandom(gsl_rng * r)");
  }

  if (_sigma_type != 0) {
    const float s = static_cast<float>(gsl_ran_exponential(r, 1.0));
    for (int S = 0; S < _nS; ++S) {
      _sigma_val[S] = s;
      _sigma2[S] = s * s;
    }
  }
  if (_rho_type != 0) {
    const float rho = static_cast<float>(gsl_ran_beta(r, 1.0, 1.0));
    for (int S = 0; S < _nS; ++S) _rho_val[S] = rho;
  }

  if (_outlier_type == 1) {
    _outlier = gsl_ran_beta(r, 1.0, 19.0);
  } else if (_outlier_type == 2) {
    _outlier_logit_a = static_cast<double>(logf(static_cast<float>(gsl_ran_beta(r, 1.0, 19.0))));
    _outlier_logit_b = 0.0;
  }

  if (_b_type != 0) {
    for (int i = 0; i < _nR; ++i) fixed_b_row(*this, i);
  }

  for (int i = 0; i < _nR; ++i) {
    _pinitR[i] = 1.0f / static_cast<float>(_nR);

    const int at = _alpha_type[i];
    if (at != 0) {
      // The alpha type says which drift entries the file fixes: 1 none,
      // 3 the down move, 4 the up move, 2 (or above 4) both.
      alpha(i, 0) = static_cast<float>(gsl_ran_exponential(r, 1.0));
      alpha(i, 1) = static_cast<float>(gsl_ran_exponential(r, 0.01));
      if (at == 1) {
        alpha(i, 2) = static_cast<float>(gsl_ran_exponential(r, 0.1));
        alpha(i, 3) = static_cast<float>(gsl_ran_exponential(r, 0.1));
      } else if (at == 3) {
        alpha(i, 2) = static_cast<float>(gsl_ran_exponential(r, 0.1));
      } else if (at == 4) {
        alpha(i, 3) = static_cast<float>(gsl_ran_exponential(r, 0.1));
      }
      normalise_alpha(*this, i);
      force_alphamin(i);
    }

    if (_lambda_type[i] != 0) {
      const float lambda = static_cast<float>(gsl_ran_flat(r, 0.3, 1.0));
      _lambda_up[i] = lambda;
      _lambda_down[i] = lambda;
      force_maxlambda(i);
    }
  }

  for (int S = 0; S < _nS; ++S) _pinitS[S] = 1.0f / static_cast<float>(_nS);
}
