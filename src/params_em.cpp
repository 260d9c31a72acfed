// Data-driven set-up of a parameter set (level categories, stationary level
// density), random starting values, and the re-estimation step of EM: the
// accumulator reset, the M-step and the objective of the logistic outlier fit.
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_multimin.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_sort_vector.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "data.h"
#include "format.h"
#include "params.h"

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

// Half-open range of the levels of category c; an empty category has
// end <= start. Entries outside the grid are clipped to it.
void category_range(const std::vector<int>& cat, int c, int nS, int& start, int& end) {
  start = (c == 0) ? 0 : cat[c - 1];
  end = cat[c];
  start = std::max(0, std::min(start, nS));
  end = std::max(0, std::min(end, nS));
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
    std::cerr << "pb in void Params::initrandom(gsl_rng * r)" << eol;
    std::exit(1);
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

// ---------------------------------------------------------------------------
// Accumulators and M-step

void Params::reset_counts() {
  _count_pos = 0;
  std::fill(_count_alpha.begin(), _count_alpha.end(), 0.0);
  std::fill(_count_up1.begin(), _count_up1.end(), 0.0);
  std::fill(_count_up2.begin(), _count_up2.end(), 0.0);
  std::fill(_count_down1.begin(), _count_down1.end(), 0.0);
  std::fill(_count_down2.begin(), _count_down2.end(), 0.0);
  std::fill(_count_b.begin(), _count_b.end(), 0.0);
  _count_outlier = 0.0;
  std::fill(_count_w.begin(), _count_w.end(), 0.0);
  std::fill(_count_rx2.begin(), _count_rx2.end(), 0.0);
  std::fill(_count_xrx.begin(), _count_xrx.end(), 0.0);
  std::fill(_count_x2.begin(), _count_x2.end(), 0.0);
  if (_outlier_type == 2) std::fill(_count_logit.begin(), _count_logit.end(), 0.0);
}

double compute_loglik_poutlier(const gsl_vector* v, void* params) {
  const Params& p = *static_cast<const Params*>(params);
  const double a = gsl_vector_get(v, 0);
  const double b = gsl_vector_get(v, 1);
  // Only bins that exist in the count table take part.
  const int n = std::min(p._nlogit, static_cast<int>(p._count_logit.size() / 2));
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double c0 = p._count_logit[static_cast<std::size_t>(k) * 2];
    const double c1 = p._count_logit[static_cast<std::size_t>(k) * 2 + 1];
    if (c0 + c1 > 1e-30) {
      const double q = 1.0 / (1.0 + std::exp(-((b * 0.01) * k + a)));
      sum += c0 * std::log(q) + std::log(1.0 - q) * c1;
    }
  }
  return -sum;
}

void Params::m_step(int iter) {
  // 1. Coefficient of rx: weighted least squares of the deviation from the
  // level on rx, over all levels or per category; only values in [0, 1] are
  // accepted.
  auto fit_rho = [this](int start, int end) {
    double sxrx = 0.0;
    double srx2 = 0.0;
    for (int S = start; S < end; ++S) {
      sxrx += _count_xrx[S];
      srx2 += _count_rx2[S];
    }
    const double rho = sxrx / srx2;
    if (!std::isnan(rho) && rho >= 0.0 && rho <= 1.0) {
      for (int S = start; S < end; ++S) _rho_val[S] = static_cast<float>(rho);
    }
  };
  if (_rho_type == 1) {
    fit_rho(0, _nS);
  } else if (_rho_type == 2) {
    for (int c = 0; c < _ncat_mu; ++c) {
      int start, end;
      category_range(_cat_mu, c, _nS, start, end);
      if (end > start) fit_rho(start, end);
    }
  }

  // 2. Residual variance with the coefficients just set. A negative value
  // can only come from rounding and is rejected like a NaN.
  auto fit_sigma = [this](int start, int end) {
    double sx2 = 0.0;
    double sxrx = 0.0;
    double srx2 = 0.0;
    double sw = 0.0;
    for (int S = start; S < end; ++S) {
      const float rho = _rho_val[S];
      sx2 += _count_x2[S];
      sxrx += static_cast<double>(rho) * _count_xrx[S];
      srx2 += static_cast<double>(rho * rho) * _count_rx2[S];
      sw += _count_w[S];
    }
    const double v = ((sx2 - 2.0 * sxrx) + srx2) / sw;
    if (v >= 0.0) {
      for (int S = start; S < end; ++S) {
        _sigma2[S] = static_cast<float>(v);
        _sigma_val[S] = static_cast<float>(std::sqrt(v));
      }
    }
  };
  if (_sigma_type == 1) {
    fit_sigma(0, _nS);
  } else if (_sigma_type == 2) {
    for (int c = 0; c < _ncat_mu; ++c) {
      int start, end;
      category_range(_cat_mu, c, _nS, start, end);
      if (end > start) fit_sigma(start, end);
    }
  }

  // 3. Outlier model.
  if (_outlier_type == 1) {
    // Without any counted position there is nothing to estimate from.
    if (_count_pos != 0) {
      _outlier = _count_outlier / _count_pos;
      std::fill(_poutlier.begin(), _poutlier.end(), _outlier);
    }
  } else if (_outlier_type == 2) {
    if (!_logit_start) _logit_start.reset(gsl_vector_alloc(2));
    gsl_vector* start = _logit_start.get();
    gsl_vector_set(start, 0, _outlier_logit_a);
    gsl_vector_set(start, 1, _outlier_logit_b);
    gsl_vector* step = gsl_vector_alloc(2);
    gsl_vector_set_all(step, 1.0);

    gsl_multimin_function function;
    function.f = compute_loglik_poutlier;
    function.n = 2;
    function.params = this;

    // A non-finite objective (a bin probability rounding to 0 or 1) makes
    // the minimiser report an error; it then ends the fit instead of the
    // process.
    gsl_error_handler_t* handler = gsl_set_error_handler_off();
    gsl_multimin_fminimizer* s =
        gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex, 2);
    if (gsl_multimin_fminimizer_set(s, &function, start, step) == GSL_SUCCESS) {
      // The iteration budget is shared with EM: late EM iterations refine
      // the fit by a single simplex step each.
      int k = iter;
      for (;;) {
        ++k;
        if (gsl_multimin_fminimizer_iterate(s) != 0) break;
        if (gsl_multimin_test_size(gsl_multimin_fminimizer_size(s), 1e-4) != GSL_CONTINUE) break;
        if (k > 99) break;
      }
    }
    gsl_set_error_handler(handler);

    const gsl_vector* x = gsl_multimin_fminimizer_x(s);
    _outlier_logit_a = gsl_vector_get(x, 0);
    _outlier_logit_b = gsl_vector_get(x, 1);
    gsl_vector_free(step);
    gsl_multimin_fminimizer_free(s);

    const double a = _outlier_logit_a;
    const double b = _outlier_logit_b;
    for (int k = 0; k < _nlogit; ++k) {
      const double kf = static_cast<double>(static_cast<float>(k));
      _poutlier[k] = 1.0 / (1.0 + std::exp(-((kf * b) / 100.0 + a)));
    }
  }

  // 4. Moves and drift parameters per regime. A regime without posterior
  // mass keeps its row.
  for (int r = 0; r < _nR; ++r) {
    if (_alpha_type[r] > 0) {
      const double s =
          (((0.0 + count_alpha(r, 0)) + count_alpha(r, 1)) + count_alpha(r, 2)) + count_alpha(r, 3);
      if (s != 0.0 && std::isfinite(s)) {
        for (int m = 0; m < 4; ++m) alpha(r, m) = static_cast<float>(count_alpha(r, m) / s);
        force_alphamin(r);
      }
    }
    if (_lambda_type[r] == 1) {
      const float hu = static_cast<float>(_count_up1[r] / (_count_up2[r] + _count_up1[r]));
      if (std::isfinite(hu)) _lambda_up[r] = hu;
      const float hd = static_cast<float>(_count_down1[r] / (_count_down2[r] + _count_down1[r]));
      if (std::isfinite(hd)) _lambda_down[r] = hd;
      force_maxlambda(r);
    }
  }

  // 5. Regime transitions.
  if (_b_type == 1) {
    for (int r = 0; r < _nR; ++r) {
      double s = 0.0;
      for (int r2 = 0; r2 < _nR; ++r2) s += count_b(r, r2);
      if (s != 0.0 && std::isfinite(s)) {
        for (int r2 = 0; r2 < _nR; ++r2) b(r, r2) = static_cast<float>(count_b(r, r2) / s);
      }
    }
  }
}
