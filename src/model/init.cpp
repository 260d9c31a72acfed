// Starts of a parameter set: the fixed start and the random starts (the
// level categories come from levels.cpp, the stationary density from
// stationary.cpp).
#include "model/params.h"

#include <gsl/gsl_randist.h>

#include <cmath>
#include <cstddef>

#include "base/report.h"

namespace {

// Modes of a set built from run settings; the regime switch is always
// re-estimated.
void set_modes(Params& p, int sigma_type, int rho_type, int outlier_type) {
  p._outlier_type = outlier_type;
  p._b_type = 1;
  p._sigma_type = sigma_type;
  p._rho_type = rho_type;
}

// Fixed regime transition row: a small constant chance of leaving for each
// other regime.
void fixed_b_row(Params& p, int i) {
  for (int j = 0; j < p._nR; ++j) {
    p.b(i, j) = (j == i) ? static_cast<float>(1.0 - (p._nR - 1) * 0.01) : 0.01f;
  }
}

// Every start begins Viterbi decoding from an even level distribution.
void even_level_start(Params& p) {
  for (int s = 0; s < p._nS; ++s) p._pinitS[s] = 1.0f / static_cast<float>(p._nS);
}

// ---------------------------------------------------------------------------
// Draws of the random starts. Each helper draws one group of parameters; the
// two initrandom overloads call them in their own orders (with the three
// types a regime's drift is drawn before its moves, from a parameter file
// after them), which together with the seed fixes every value drawn. No draw
// is repeated or rejected.

// One standard deviation for all levels, exponential of mean 1.
void draw_sigma(Params& p, gsl_rng* r) {
  const float s = static_cast<float>(gsl_ran_exponential(r, 1.0));
  for (int S = 0; S < p._nS; ++S) {
    p._sigma_val[S] = s;
    p._sigma2[S] = s * s;
  }
}

void set_rho(Params& p, float rho) {
  for (int S = 0; S < p._nS; ++S) p._rho_val[S] = rho;
}

// One rx coefficient for all levels, uniform on [0, 1].
void draw_rho(Params& p, gsl_rng* r) { set_rho(p, static_cast<float>(gsl_ran_beta(r, 1.0, 1.0))); }

// The outlier model from a Beta(1, 19) draw (mean 0.05): the constant of type
// 1, the intercept of type 2 with no slope. The intercept is the log of the
// draw, not its logit. Other types draw nothing.
void draw_outlier(Params& p, gsl_rng* r) {
  if (p._outlier_type == 1) {
    p._outlier = gsl_ran_beta(r, 1.0, 19.0);
  } else if (p._outlier_type == 2) {
    p._outlier_logit_a = static_cast<double>(logf(static_cast<float>(gsl_ran_beta(r, 1.0, 19.0))));
    p._outlier_logit_b = 0.0;
  }
}

// Divides row i of the move probabilities by its single-precision sum.
void normalise_alpha(Params& p, int i) {
  const float t = ((p.alpha(i, 0) + p.alpha(i, 1)) + p.alpha(i, 2)) + p.alpha(i, 3);
  for (int k = 0; k < 4; ++k) p.alpha(i, k) = p.alpha(i, k) / t;
}

// Move weights of regime i, mostly stays, rare jumps, occasional drifts:
// n exponential of mean 1, s of mean 0.01, u and d of mean 0.1. The alpha
// type says which drift entries a parameter file fixes: 1 none (u then d are
// drawn), 3 the down move, 4 the up move, 2 (or above 4) both. The row is
// then normalised and held to its floors.
void draw_moves(Params& p, int i, gsl_rng* r) {
  const int at = p._alpha_type[i];
  p.alpha(i, 0) = static_cast<float>(gsl_ran_exponential(r, 1.0));
  p.alpha(i, 1) = static_cast<float>(gsl_ran_exponential(r, 0.01));
  if (at == 1 || at == 3) p.alpha(i, 2) = static_cast<float>(gsl_ran_exponential(r, 0.1));
  if (at == 1 || at == 4) p.alpha(i, 3) = static_cast<float>(gsl_ran_exponential(r, 0.1));
  normalise_alpha(p, i);
  p.force_alphamin(i);
}

// One drift parameter for both directions of regime i, uniform on [0.3, 1),
// under the cap.
void draw_drift(Params& p, int i, gsl_rng* r) {
  const float lambda = static_cast<float>(gsl_ran_flat(r, 0.3, 1.0));
  p._lambda_up[i] = lambda;
  p._lambda_down[i] = lambda;
  p.force_maxlambda(i);
}

}  // namespace

// ---------------------------------------------------------------------------
// Fixed start

void Params::initdeterministic(int sigma_type, int rho_type, int outlier_type) {
  set_modes(*this, sigma_type, rho_type, outlier_type);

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
  even_level_start(*this);
}

// ---------------------------------------------------------------------------
// Random starts

// From run settings: the three types fix the modes and every free parameter
// is drawn.
void Params::initrandom(int sigma_type, int rho_type, int outlier_type, gsl_rng* r) {
  set_modes(*this, sigma_type, rho_type, outlier_type);
  draw_sigma(*this, r);
  if (rho_type != 0) {
    draw_rho(*this, r);
  } else {
    set_rho(*this, 0.0f);
  }
  draw_outlier(*this, r);

  for (int i = 0; i < _nR; ++i) {
    _alpha_type[i] = 1;
    _lambda_type[i] = 1;
    _pinitR[i] = 1.0f / static_cast<float>(_nR);
    draw_drift(*this, i, r);
    draw_moves(*this, i, r);
    fixed_b_row(*this, i);
  }
  even_level_start(*this);
}

// From a parameter file: the modes read are kept and only what they leave
// free is drawn. A mode still unset refuses the set before any draw.
void Params::initrandom(gsl_rng* r) {
  bool unset = _sigma_type < 0 || _rho_type < 0 || _outlier_type < 0 || _b_type < 0;
  for (int i = 0; i < _nR; ++i) unset = unset || _alpha_type[i] < 0 || _lambda_type[i] < 0;
  if (unset) {
    throw Failure("pb in void Params::initrandom(gsl_rng * r)");
  }

  if (_sigma_type != 0) draw_sigma(*this, r);
  if (_rho_type != 0) draw_rho(*this, r);
  draw_outlier(*this, r);
  if (_b_type != 0) {
    for (int i = 0; i < _nR; ++i) fixed_b_row(*this, i);
  }

  for (int i = 0; i < _nR; ++i) {
    _pinitR[i] = 1.0f / static_cast<float>(_nR);
    if (_alpha_type[i] != 0) draw_moves(*this, i, r);
    if (_lambda_type[i] != 0) draw_drift(*this, i, r);
  }
  even_level_start(*this);
}
