// Re-estimation step of EM: clearing the accumulators, the objective of the
// logistic outlier fit, and the M-step as one fit per parameter group (rx
// coefficient, variance, outlier model, moves and drift, regime switch), each
// reading only the accumulators and the values fitted before it.
#include "model/params.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_multimin.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace {

// Half-open range of the levels of category c; an empty category has
// end <= start. Entries outside the grid are clipped to it.
void category_range(const std::vector<int>& cat, int c, int nS, int& start, int& end) {
  start = (c == 0) ? 0 : cat[c - 1];
  end = cat[c];
  start = std::max(0, std::min(start, nS));
  end = std::max(0, std::min(end, nS));
}

// Runs fit(p, start, end) over the level groups of an emission mode
// (Params::level_groups).
template <typename Fit>
void for_level_groups(Params& p, int type, Fit fit) {
  for (const std::pair<int, int>& g : p.level_groups(type)) fit(p, g.first, g.second);
}

// Coefficient of rx over levels [start, end): weighted least squares of the
// deviation from the level on rx; only values in [0, 1] are accepted.
void fit_rho(Params& p, int start, int end) {
  double sxrx = 0.0;
  double srx2 = 0.0;
  for (int S = start; S < end; ++S) {
    sxrx += p._count_xrx[S];
    srx2 += p._count_rx2[S];
  }
  const double rho = sxrx / srx2;
  if (!std::isnan(rho) && rho >= 0.0 && rho <= 1.0) {
    for (int S = start; S < end; ++S) p._rho_val[S] = static_cast<float>(rho);
  }
}

// Residual variance over levels [start, end) with the coefficients just set.
// Only a variance that single precision holds as a positive finite number is
// taken: a negative value can only come from rounding, and a zero, one that
// rounds to zero or one that overflows (an rx coefficient or data of absurd
// size) would make every later emission a NaN; each keeps the old value.
void fit_sigma(Params& p, int start, int end) {
  double sx2 = 0.0;
  double sxrx = 0.0;
  double srx2 = 0.0;
  double sw = 0.0;
  for (int S = start; S < end; ++S) {
    const float rho = p._rho_val[S];
    sx2 += p._count_x2[S];
    sxrx += static_cast<double>(rho) * p._count_xrx[S];
    srx2 += static_cast<double>(rho * rho) * p._count_rx2[S];
    sw += p._count_w[S];
  }
  const double v = ((sx2 - 2.0 * sxrx) + srx2) / sw;
  const float v2 = static_cast<float>(v);
  if (v2 > 0.0f && std::isfinite(v2)) {
    for (int S = start; S < end; ++S) {
      p._sigma2[S] = v2;
      p._sigma_val[S] = static_cast<float>(std::sqrt(v));
    }
  }
}

// Nelder-Mead fit of the logistic outlier model, started from the current
// coefficients with a unit step in both.
void fit_logistic_outlier(Params& p, int iter) {
  if (!p._logit_start) p._logit_start.reset(gsl_vector_alloc(2));
  gsl_vector* start = p._logit_start.get();
  gsl_vector_set(start, 0, p._outlier_logit_a);
  gsl_vector_set(start, 1, p._outlier_logit_b);
  gsl_vector* step = gsl_vector_alloc(2);
  gsl_vector_set_all(step, 1.0);

  gsl_multimin_function function;
  function.f = compute_loglik_poutlier;
  function.n = 2;
  function.params = &p;

  // A non-finite objective (a bin probability rounding to 0 or 1) makes the
  // minimiser report an error; it then ends the fit instead of the process.
  gsl_error_handler_t* handler = gsl_set_error_handler_off();
  gsl_multimin_fminimizer* s = gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex, 2);
  if (gsl_multimin_fminimizer_set(s, &function, start, step) == GSL_SUCCESS) {
    // The iteration budget is shared with EM: late EM iterations refine the
    // fit by a single simplex step each.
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
  p._outlier_logit_a = gsl_vector_get(x, 0);
  p._outlier_logit_b = gsl_vector_get(x, 1);
  gsl_vector_free(step);
  gsl_multimin_fminimizer_free(s);
}

// Outlier model: the rate of type 1 or the logistic of type 2, then the table
// from it. Any other type keeps the table alloclogit filled.
void fit_outlier(Params& p, int iter) {
  if (p._outlier_type == 1) {
    // Without any counted position there is nothing to estimate from.
    if (p._count_pos != 0) {
      p._outlier = p._count_outlier / p._count_pos;
      p.fill_outlier_table();
    }
  } else if (p._outlier_type == 2) {
    fit_logistic_outlier(p, iter);
    p.fill_outlier_table();
  }
}

// Move probabilities and drift parameters per regime, each held to its floor
// or cap. A regime without posterior mass keeps its move row.
void fit_moves(Params& p) {
  for (int r = 0; r < p._nR; ++r) {
    if (p._alpha_type[r] > 0) {
      const double s = (((0.0 + p.count_alpha(r, 0)) + p.count_alpha(r, 1)) + p.count_alpha(r, 2)) +
                       p.count_alpha(r, 3);
      if (s != 0.0 && std::isfinite(s)) {
        for (int m = 0; m < 4; ++m) p.alpha(r, m) = static_cast<float>(p.count_alpha(r, m) / s);
        p.force_alphamin(r);
      }
    }
    if (p._lambda_type[r] == 1) {
      const float hu = static_cast<float>(p._count_up1[r] / (p._count_up2[r] + p._count_up1[r]));
      if (std::isfinite(hu)) p._lambda_up[r] = hu;
      const float hd =
          static_cast<float>(p._count_down1[r] / (p._count_down2[r] + p._count_down1[r]));
      if (std::isfinite(hd)) p._lambda_down[r] = hd;
      p.force_maxlambda(r);
    }
  }
}

// Regime transition rows; a regime without posterior mass keeps its row.
void fit_regime_switch(Params& p) {
  for (int r = 0; r < p._nR; ++r) {
    double s = 0.0;
    for (int r2 = 0; r2 < p._nR; ++r2) s += p.count_b(r, r2);
    if (s != 0.0 && std::isfinite(s)) {
      for (int r2 = 0; r2 < p._nR; ++r2) p.b(r, r2) = static_cast<float>(p.count_b(r, r2) / s);
    }
  }
}

}  // namespace

std::vector<std::pair<int, int>> Params::level_groups(int type) const {
  std::vector<std::pair<int, int>> groups;
  if (type == 1) {
    groups.emplace_back(0, _nS);
  } else if (type == 2) {
    for (int c = 0; c < _ncat_mu; ++c) {
      int start, end;
      category_range(_cat_mu, c, _nS, start, end);
      if (end > start) groups.emplace_back(start, end);
    }
  }
  return groups;
}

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
  // Only slots that exist in the count table take part, in ascending bin
  // order; a bin without counts adds nothing, whether it has a slot or not.
  const int n = std::min(p.logit_slots(), static_cast<int>(p._count_logit.size() / 2));
  double sum = 0.0;
  for (int s = 0; s < n; ++s) {
    const double c0 = p._count_logit[static_cast<std::size_t>(s) * 2];
    const double c1 = p._count_logit[static_cast<std::size_t>(s) * 2 + 1];
    const int k = p.slot_bin(s);
    if (c0 + c1 > 1e-30) {
      // Not the table's rounding of the argument, on purpose: see
      // Params::fill_outlier_table.
      const double q = 1.0 / (1.0 + std::exp(-((b * 0.01) * k + a)));
      sum += c0 * std::log(q) + std::log(1.0 - q) * c1;
    }
  }
  return -sum;
}

// The groups in this order: the variance uses the coefficients just fitted.
void Params::m_step(int iter) {
  for_level_groups(*this, _rho_type, fit_rho);
  for_level_groups(*this, _sigma_type, fit_sigma);
  fit_outlier(*this, iter);
  fit_moves(*this);
  if (_b_type == 1) fit_regime_switch(*this);
}
