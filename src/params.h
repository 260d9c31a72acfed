// The parameter set of the model, with the accumulators of one E-step.
//
// Levels are indexed 0 .. _nS-1 (0 the lowest), regimes 0 .. _nR-1, moves
// 0 n (stay), 1 s (jump to _eta), 2 u (drift up), 3 d (drift down).
// Matrices are flat row-major vectors; the small accessors below index them.
#pragma once

#include <gsl/gsl_rng.h>
#include <gsl/gsl_vector.h>

#include <istream>
#include <memory>
#include <ostream>
#include <vector>

class Data;

struct GslVectorFree {
  void operator()(gsl_vector* v) const { gsl_vector_free(v); }
};

class Params {
 public:
  // Sizes, bounds and grid.
  int _nS = 0;
  int _nR = 0;
  float _xmin = 0.0f;
  float _xmax = 0.0f;
  std::vector<float> _mus;
  int _ncat_mu = 0;
  std::vector<int> _cat_mu;

  // Emission.
  std::vector<float> _rho_val;
  std::vector<float> _sigma_val;
  std::vector<float> _sigma2;
  int _sigma_type = -1;
  int _rho_type = -1;

  // Outlier model.
  int _outlier_type = -1;
  double _outlier = 0.05;
  double _outlier_logit_a = 0.0;
  double _outlier_logit_b = 0.0;
  int _nlogit = 0;
  std::vector<double> _poutlier;
  std::unique_ptr<gsl_vector, GslVectorFree> _logit_start;
  float _outlier_density[4] = {0.0f, 0.0f, 0.0f, 0.0f};

  // Regimes and moves.
  int _b_type = -1;
  std::vector<float> _b;  // _nR x _nR, b(from, to)
  std::vector<int> _alpha_type;
  std::vector<float> _alpha;  // _nR x 4
  float _alphamin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<int> _lambda_type;
  std::vector<float> _lambda_up;
  std::vector<float> _lambda_down;
  float _maxdriftamplitude = -1.0f;
  float _maxlambda = -1.0f;

  // Start and stationary distributions.
  std::vector<float> _eta;
  std::vector<float> _pinitR;
  std::vector<float> _pinitS;

  // Accumulators of the E-step.
  int _count_pos = 0;
  double _count_outlier = 0.0;
  std::vector<double> _count_logit;  // _nlogit x 2, outlier type 2 only
  std::vector<double> _count_w;
  std::vector<double> _count_rx2;
  std::vector<double> _count_xrx;
  std::vector<double> _count_x2;
  std::vector<double> _count_alpha;  // _nR x 4
  std::vector<double> _count_up1;
  std::vector<double> _count_up2;
  std::vector<double> _count_down1;
  std::vector<double> _count_down2;
  std::vector<double> _count_b;  // _nR x _nR

  float& alpha(int r, int m) { return _alpha[static_cast<std::size_t>(r) * 4 + m]; }
  float alpha(int r, int m) const { return _alpha[static_cast<std::size_t>(r) * 4 + m]; }
  float& b(int r, int r2) { return _b[static_cast<std::size_t>(r) * _nR + r2]; }
  float b(int r, int r2) const { return _b[static_cast<std::size_t>(r) * _nR + r2]; }
  double& count_alpha(int r, int m) { return _count_alpha[static_cast<std::size_t>(r) * 4 + m]; }
  double& count_b(int r, int r2) { return _count_b[static_cast<std::size_t>(r) * _nR + r2]; }
  double& count_logit(int k, int i) { return _count_logit[static_cast<std::size_t>(k) * 2 + i]; }

  // Outlier-table bin of a position: (int)(|rx| * 100), the product in single
  // precision; a bin at or past the end of the table uses the last one.
  int logit_bin(float rx) const {
    const float a = (rx < 0.0f ? -rx : rx) * 100.0f;
    return a < static_cast<float>(_nlogit) ? static_cast<int>(a) : _nlogit - 1;
  }

  // construction, outlier densities, accumulators, outlier table, drift cap
  // and move floors: params.cpp
  // From run settings: the level grid over [smin, smax], the censoring bounds
  // [xmin, xmax], the move floors and the drift amplitude bound.
  Params(int nS, int nR, float xmin, float xmax, float smin, float smax, const float* alphamin,
         float maxdriftamplitude);
  Params(Params&&) = default;
  Params& operator=(Params&&) = default;
  void set_outlier_density(float smin, float smax);
  void alloc_counts();
  void alloclogit(int n);
  // Fills _poutlier from the outlier model: the logistic of type 2, the
  // constant _outlier otherwise. Used by alloclogit and m_step.
  void fill_outlier_table();
  void compute_maxlambda();
  void force_maxlambda(int r);
  void force_alphamin(int r);

  // parameter file reader and writer: paramfile.cpp
  // From a parameter file; ends the process on a malformed file.
  explicit Params(std::istream& in);
  void print(std::ostream& out) const;

  // categories, stationary density, fixed and random starts: init.cpp
  void definecatmu(double fraccat, const std::vector<Data>& data);
  void definefstatkdens(const std::vector<Data>& data, bool flat);
  void copycatmufstat(const Params& other);
  void initdeterministic(int sigma_type, int rho_type, int outlier_type);
  void initrandom(int sigma_type, int rho_type, int outlier_type, gsl_rng* r);
  void initrandom(gsl_rng* r);

  // accumulator reset and re-estimation: mstep.cpp
  void reset_counts();
  void m_step(int iter);
};

// logistic outlier objective: mstep.cpp
// Negative expected log-likelihood of the outlier indicators under the
// logistic model with intercept v[0] and slope v[1]; `params` is the Params.
double compute_loglik_poutlier(const gsl_vector* v, void* params);
