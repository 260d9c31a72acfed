// The parameter set of the model, with the accumulators of one E-step.
//
// Levels are indexed 0 .. _nS-1 (0 the lowest), regimes 0 .. _nR-1, moves
// 0 n (stay), 1 s (jump to _eta), 2 u (drift up), 3 d (drift down).
// Matrices are flat row-major vectors; the small accessors below index them.
//
// Mode codes: _sigma_type and _rho_type 1 one value for all levels, 2 one
// value per level category, anything else fixed; _outlier_type 1 constant,
// 2 logistic in |rx|; _b_type and _lambda_type 1 re-estimated; _alpha_type
// above 0 re-estimated. -1 in any mode means not set yet.
#pragma once

#include <gsl/gsl_rng.h>
#include <gsl/gsl_vector.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

class Data;

// Outlier-table bin of |rx| for a nominal table of `nominal` bins:
// (int)(|rx| * 100), the product in single precision; a bin at or past the
// nominal end is the last one.
inline int outlier_bin(float rx, int nominal) {
  const float a = (rx < 0.0f ? -rx : rx) * 100.0f;
  return a < static_cast<float>(nominal) ? static_cast<int>(a) : nominal - 1;
}

// Level i of an evenly spaced grid of nS levels from smin, d = smax - smin
// wide, in single precision.
inline float grid_level(int i, int nS, float smin, float d) {
  return (static_cast<float>(i) * d) / static_cast<float>(nS - 1) + smin;
}

// The bins an outlier table holds (see Params::_logit_dense): every bin below
// `dense`, then the occurring bins of `tail`. Built from the data by
// outlier_bins (starts.cpp), so that the table grows with the rows, not with
// the largest |rx|.
struct OutlierBins {
  int nominal = 0;        // nominal number of bins, _nlogit
  int dense = 0;          // bins 0 .. dense - 1 all have a slot
  std::vector<int> tail;  // bins at or above `dense` that occur, ascending, distinct
};

struct GslVectorFree {
  void operator()(gsl_vector* v) const { gsl_vector_free(v); }
};

// A GSL vector owned by its holder; a copy of the holder gets a vector of its
// own with the same values, so that a parameter set can be copied whole.
class GslVectorCopy {
 public:
  GslVectorCopy() = default;
  GslVectorCopy(const GslVectorCopy& o) {
    if (o._v) {
      _v.reset(gsl_vector_alloc(o._v->size));
      gsl_vector_memcpy(_v.get(), o._v.get());
    }
  }
  GslVectorCopy& operator=(const GslVectorCopy& o) {
    GslVectorCopy c(o);
    _v = std::move(c._v);
    return *this;
  }
  GslVectorCopy(GslVectorCopy&&) = default;
  GslVectorCopy& operator=(GslVectorCopy&&) = default;
  gsl_vector* get() const { return _v.get(); }
  void reset(gsl_vector* v = nullptr) { _v.reset(v); }
  explicit operator bool() const { return _v != nullptr; }

 private:
  std::unique_ptr<gsl_vector, GslVectorFree> _v;
};

class Params {
 public:
  // Sizes, bounds and grid.
  int _nS = 0;                     // number of levels, at least 2
  int _nR = 0;                     // number of regimes, at least 1
  float _xmin = 0.0f;              // x below it is censored below (status 2)
  float _xmax = 0.0f;              // x above it is censored above (status 3)
  std::vector<float> _mus;         // _nS level values, evenly spaced, increasing
  int _ncat_mu = 0;                // number of level categories; 0 without a table
  // _ncat_mu category ends: category c holds levels _cat_mu[c-1] (0 for c = 0)
  // to _cat_mu[c] - 1; increasing, the last is _nS. definecatmu or the file.
  std::vector<int> _cat_mu;

  // Emission: x ~ N(_mus[S] + _rho_val[S] rx, _sigma_val[S]) at level S.
  std::vector<float> _rho_val;     // _nS coefficients of rx in the mean
  std::vector<float> _sigma_val;   // _nS standard deviations
  std::vector<float> _sigma2;      // _nS variances, written with _sigma_val as its square
  int _sigma_type = -1;            // how m_step re-estimates _sigma_val (mode codes above)
  int _rho_type = -1;              // how m_step re-estimates _rho_val (mode codes above)

  // Outlier model: a uniform component over the level range, mixed in with a
  // probability that is constant (type 1) or logistic in |rx| (type 2).
  int _outlier_type = -1;
  double _outlier = 0.05;          // constant outlier probability (every type but 2)
  double _outlier_logit_a = 0.0;   // intercept of the logistic (type 2)
  double _outlier_logit_b = 0.0;   // slope per unit of |rx| (type 2)
  // Nominal number of |rx| bins, 0.01 wide: a row's bin is capped at
  // _nlogit - 1 (see outlier_bin); set by alloclogit.
  int _nlogit = 0;
  // The table holds only the bins the data needs, one slot each, in
  // ascending bin order: slots 0 .. _logit_dense - 1 are bins 0 .. _logit_dense
  // - 1 (every bin, whether it occurs or not), then one slot per bin of
  // _logit_tail. Both set by alloclogit.
  int _logit_dense = 0;
  std::vector<int> _logit_tail;  // bins at or above _logit_dense that occur, ascending
  // One outlier probability per slot (bin k stands for |rx| in [k/100,
  // (k+1)/100)); filled by fill_outlier_table from alloclogit and m_step.
  std::vector<double> _poutlier;
  // Start point (a, b) of the simplex fit in m_step; type 2 only, allocated by
  // alloclogit.
  GslVectorCopy _logit_start;
  // Outlier emission by position status: [0] 1 (ignored), [1] density
  // 1/(smax - smin), [2] mass below _xmin, [3] mass above _xmax, all of the
  // uniform over the level range; set by set_outlier_density.
  float _outlier_density[4] = {0.0f, 0.0f, 0.0f, 0.0f};

  // Regimes and moves.
  int _b_type = -1;                // 1: m_step re-estimates _b
  std::vector<float> _b;           // _nR x _nR, b(from, to): regime switch, rows sum to 1
  std::vector<int> _alpha_type;    // _nR; above 0: m_step re-estimates the row of _alpha
  std::vector<float> _alpha;       // _nR x 4 move probabilities n, s, u, d; rows sum to 1
  float _alphamin[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // floors of the moves, all regimes
  std::vector<int> _lambda_type;   // _nR; 1: m_step re-estimates both drift parameters
  // _nR drift parameters lambda of up moves: a drift of k >= 1 levels has
  // weight (1 - lambda) lambda^(k-1).
  std::vector<float> _lambda_up;
  std::vector<float> _lambda_down;  // _nR, the same for down moves
  float _maxdriftamplitude = -1.0f;  // bound on the mean drift length in level units; < 0 none
  // Cap on both drift parameters from _maxdriftamplitude (compute_maxlambda):
  // -1 without a bound; from 0 up it caps (0: drifts of one level step only).
  float _maxlambda = -1.0f;

  // Start and stationary distributions.
  // _nS stationary level distribution: target of an s move and the level
  // distribution at the start of every forward window; definefstatkdens,
  // copycatmufstat or the file.
  std::vector<float> _eta;
  // _nR regime distribution at the start of every forward window and at the
  // first Viterbi position; _nS level distribution at that position. Every
  // start sets them even.
  std::vector<float> _pinitR;
  std::vector<float> _pinitS;

  // Accumulators of the E-step over the counted positions: cleared by
  // reset_counts, summed by Data::count_t, Data::count_sum_sd and the backward
  // pass, read by m_step.
  int _count_pos = 0;              // positions counted
  double _count_outlier = 0.0;     // posterior outlier probability
  // 2 per slot of the outlier table: [0] outlier probability, [1] its
  // complement; type 2 only, allocated by alloclogit.
  std::vector<double> _count_logit;
  std::vector<double> _count_w;    // _nS posterior weight of the non-outlier component
  std::vector<double> _count_rx2;  // _nS that weight times rx^2
  std::vector<double> _count_xrx;  // _nS that weight times rx times E[x - mu]
  std::vector<double> _count_x2;   // _nS that weight times E[(x - mu)^2]
  std::vector<double> _count_alpha;  // _nR x 4 expected moves n, s, u, d
  // _nR expected drift continuations and drift stops of up moves:
  // _lambda_up = up1 / (up1 + up2).
  std::vector<double> _count_up1;
  std::vector<double> _count_up2;
  std::vector<double> _count_down1;  // _nR, the same for down moves
  std::vector<double> _count_down2;
  std::vector<double> _count_b;    // _nR x _nR expected regime switches from -> to

  // inline accessors of the flat matrices and the outlier bin: here
  float& alpha(int r, int m) { return _alpha[static_cast<std::size_t>(r) * 4 + m]; }
  float alpha(int r, int m) const { return _alpha[static_cast<std::size_t>(r) * 4 + m]; }
  float& b(int r, int r2) { return _b[static_cast<std::size_t>(r) * _nR + r2]; }
  float b(int r, int r2) const { return _b[static_cast<std::size_t>(r) * _nR + r2]; }
  double& count_alpha(int r, int m) { return _count_alpha[static_cast<std::size_t>(r) * 4 + m]; }
  double& count_b(int r, int r2) { return _count_b[static_cast<std::size_t>(r) * _nR + r2]; }
  double& count_logit(int k, int i) { return _count_logit[static_cast<std::size_t>(k) * 2 + i]; }

  // Slot in the outlier table of the bin of |rx| (see outlier_bin). Bins
  // below _logit_dense are their own slots; the few above it are looked up
  // in _logit_tail.
  int logit_bin(float rx) const {
    const float a = (rx < 0.0f ? -rx : rx) * 100.0f;
    return a < static_cast<float>(_logit_dense) ? static_cast<int>(a) : tail_slot(a);
  }
  int logit_slots() const { return _logit_dense + static_cast<int>(_logit_tail.size()); }
  // The bin that slot s of the outlier table stands for.
  int slot_bin(int s) const {
    return s < _logit_dense ? s : _logit_tail[static_cast<std::size_t>(s - _logit_dense)];
  }

  // construction, outlier densities, accumulators, outlier table, drift cap
  // and move floors: params.cpp
  // From run settings: the level grid over [smin, smax], the censoring bounds
  // [xmin, xmax], the move floors and the drift amplitude bound.
  Params(int nS, int nR, float xmin, float xmax, float smin, float smax, const float* alphamin,
         float maxdriftamplitude);
  Params(const Params&) = default;  // a whole copy, accumulators included
  Params& operator=(const Params&) = default;
  Params(Params&&) = default;
  Params& operator=(Params&&) = default;
  void set_outlier_density(float smin, float smax);
  void alloc_counts();  // sizes the accumulators for _nS and _nR
  // Sizes the outlier table (and, for type 2, _count_logit and _logit_start)
  // to the slots of `bins`, then fills it; after the start values are set.
  void alloclogit(const OutlierBins& bins);
  // The same for every bin of a nominal size of n (n slots, no tail).
  void alloclogit(int n);
  // Fills _poutlier from the outlier model: the logistic of type 2, the
  // constant _outlier otherwise. Used by alloclogit and m_step.
  void fill_outlier_table();
  void compute_maxlambda();     // _maxlambda from _maxdriftamplitude and the grid step
  void force_maxlambda(int r);  // caps both drift parameters of regime r
  // Raises the moves of regime r below their floors to them, rescales the
  // others, and reports on standard output (or on `report`); nothing for
  // _alpha_type[r] <= 0.
  void force_alphamin(int r);
  void force_alphamin(int r, std::ostream& report);

  // parameter file reader and writer: paramfile.cpp
  // From a parameter file; ends the process on a malformed file, and on a
  // token longer than `max_token` bytes (a file that is no parameter file).
  explicit Params(std::istream& in, std::size_t max_token = std::size_t(1) << 20);
  void print(std::ostream& out) const;

  // categories: levels.cpp; stationary density: stationary.cpp;
  // fixed and random starts: init.cpp
  // The category table of the levels (cat_mu) from the quantiles of every x
  // of the records, fraccat apart (the values sorted over up to `threads`
  // workers; the table does not depend on it).
  void definecatmu(double fraccat, const std::vector<Data>& data, int threads = 1);
  // What definecatmu reads, for data held by several processes: the indices
  // into the N sorted x of the quantiles it takes, fraccat apart; the level
  // boundaries below which it counts the rows (status not ignored, x below
  // the midpoint of levels i - 1 and i, for i = 1 .. _nS - 1); and the table
  // from the values at those indices and those counts.
  static std::vector<int64_t> category_quantiles(double fraccat, int64_t N);
  std::vector<float> category_bounds() const;
  void categories_from(double fraccat, int64_t N, const std::vector<double>& quantiles,
                       const std::vector<int64_t>& below);
  // The stationary level density _eta (fstat) by a kernel density estimate
  // (kdens) from every x of the records, or even when flat.
  // `threads` workers share the levels; the result does not depend on it.
  void definefstatkdens(const std::vector<Data>& data, bool flat, int threads = 1);
  // Copies cat_mu and fstat (the category table and _eta) of the first start
  // to a further one.
  void copycatmufstat(const Params& other);
  // The fixed start of a plain run: modes from the settings, fixed values.
  void initdeterministic(int sigma_type, int rho_type, int outlier_type);
  // A random start from run settings: the modes given, everything drawn.
  void initrandom(int sigma_type, int rho_type, int outlier_type, gsl_rng* r);
  // A random start from a parameter file: modes kept, what they free drawn.
  void initrandom(gsl_rng* r);

  // accumulator reset and re-estimation: mstep.cpp
  void reset_counts();
  // New parameters from the accumulators; iter (the EM iteration) shares
  // the simplex iteration budget of the logistic outlier fit.
  void m_step(int iter);
  // The levels that share one rx coefficient or one variance under an
  // emission mode, as half-open ranges [first, end): type 1 all levels, type
  // 2 each non-empty category in order, any other type none.
  std::vector<std::pair<int, int>> level_groups(int type) const;

 private:
  int tail_slot(float a) const;  // logit_bin past the dense part: params.cpp
};

// logistic outlier objective: mstep.cpp
// Negative expected log-likelihood of the outlier indicators under the
// logistic model with intercept v[0] and slope v[1]; `params` is the Params.
double compute_loglik_poutlier(const gsl_vector* v, void* params);
