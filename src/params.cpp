// Parameter set: construction from run settings or from a parameter file,
// the outlier table, the fixed starting values, the move floors and the drift
// cap, the text writer of the parameter file, the data-driven set-up, random
// starting values and the re-estimation step of EM.
#include "params.h"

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
#include <string>
#include <vector>

#include "data.h"
#include "format.h"
#include "report.h"

namespace {

// A malformed parameter file ends the run with one line on standard output.
[[noreturn]] void file_error(const std::string& what) {
  throw Failure("Error in parameter input file : " + what, Failure::kStdout);
}

// Reads the next token into `token` and ends the process unless it is
// `keyword`. A failed extraction leaves `token` as it was, so a file that ends
// early is reported with the last keyword that was read.
void expect(std::istream& in, std::string& token, const char* keyword) {
  in >> token;
  if (token != keyword) {
    file_error(std::string("keyword \"") + keyword + "\" expected instead of \"" + token + "\"");
  }
}

template <typename T>
void read_values(std::istream& in, std::vector<T>& v) {
  for (T& x : v) in >> x;
}

// Divides a row of weights by its sum, taken in double precision from 0 in
// column order, so that the row becomes a probability vector.
void normalise_row(float* row, int n) {
  double sum = 0.0;
  for (int j = 0; j < n; ++j) sum += row[j];
  for (int j = 0; j < n; ++j) row[j] = static_cast<float>(row[j] / sum);
}

void write_values(std::ostream& out, const std::vector<float>& v) {
  for (float x : v) out << ' ' << num(x);
}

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

Params::Params(int nS, int nR, float xmin, float xmax, float smin, float smax, const float* alphamin,
               float maxdriftamplitude)
    : _nS(nS), _nR(nR), _xmin(xmin), _xmax(xmax) {
  const std::size_t S = static_cast<std::size_t>(nS);
  const std::size_t R = static_cast<std::size_t>(nR);

  // Evenly spaced levels from smin to smax, in single precision.
  const float d = smax - smin;
  _mus.resize(S);
  for (int i = 0; i < nS; ++i) {
    _mus[i] = (static_cast<float>(i) * d) / static_cast<float>(nS - 1) + smin;
  }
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

Params::Params(std::istream& in) {
  std::string token;

  expect(in, token, "nS");
  in >> _nS;
  if (!in.fail() && _nS < 2) {
    file_error("nS should be at least 2 instead of \"" + std::to_string(_nS) + "\"");
  }
  // A count that failed to parse leaves the stream failed; the next keyword
  // check then ends the process before anything is sized by it.
  expect(in, token, "mu");
  const std::size_t S = static_cast<std::size_t>(_nS);
  _mus.assign(S, 0.0f);
  read_values(in, _mus);
  if (!in.fail() && !(_mus[S - 1] > _mus[0])) {
    file_error("the last mu value should be above the first");
  }

  expect(in, token, "eta");
  _eta.assign(S, 0.0f);
  read_values(in, _eta);

  expect(in, token, "xmin");
  in >> _xmin;
  expect(in, token, "xmax");
  in >> _xmax;

  expect(in, token, "ncat_mu");
  in >> _ncat_mu;
  if (!in.fail() && _ncat_mu < 0) {
    file_error("ncat_mu should not be negative instead of \"" + std::to_string(_ncat_mu) + "\"");
  }
  expect(in, token, "cat_mu");
  _cat_mu.assign(static_cast<std::size_t>(_ncat_mu), 0);
  read_values(in, _cat_mu);

  expect(in, token, "sigma_type");
  in >> _sigma_type;
  expect(in, token, "sigma_val");
  _sigma_val.assign(S, 0.0f);
  read_values(in, _sigma_val);

  expect(in, token, "rho_type");
  in >> _rho_type;
  expect(in, token, "rho_val");
  _rho_val.assign(S, 0.0f);
  read_values(in, _rho_val);

  expect(in, token, "outlier_type");
  in >> _outlier_type;
  if (_outlier_type == 0 || _outlier_type == 1) {
    expect(in, token, "outlier");
    in >> _outlier;
    expect(in, token, "nR");
  } else if (_outlier_type == 2) {
    expect(in, token, "outlier_logit");
    in >> _outlier_logit_a >> _outlier_logit_b;
    expect(in, token, "nR");
  } else {
    // Any other type keeps its table at the start value; the writer records
    // that value on an "outlier" line, which is optional here so that files
    // without it still read.
    in >> token;
    if (token == "outlier") {
      in >> _outlier;
      expect(in, token, "nR");
    } else if (token != "nR") {
      file_error("keyword \"nR\" expected instead of \"" + token + "\"");
    }
  }
  in >> _nR;
  if (!in.fail() && _nR < 1) {
    file_error("nR should be at least 1 instead of \"" + std::to_string(_nR) + "\"");
  }

  expect(in, token, "b_type");
  in >> _b_type;
  expect(in, token, "b");
  const std::size_t R = static_cast<std::size_t>(_nR);
  _b.assign(R * R, 0.0f);
  read_values(in, _b);

  _alpha_type.assign(R, 0);
  _alpha.assign(R * 4, 0.0f);
  _lambda_type.assign(R, 0);
  _lambda_up.assign(R, 0.0f);
  _lambda_down.assign(R, 0.0f);
  for (int r = 0; r < _nR; ++r) {
    expect(in, token, "alpha_type");
    in >> _alpha_type[r];
    expect(in, token, "alpha");
    for (int m = 0; m < 4; ++m) in >> alpha(r, m);
    expect(in, token, "lambda_type");
    in >> _lambda_type[r];
    expect(in, token, "lambda");
    in >> _lambda_up[r] >> _lambda_down[r];
  }

  // Optional trailer: one token decides, and only one of the two is taken.
  for (int m = 0; m < 4; ++m) _alphamin[m] = 0.0f;
  in >> token;
  if (token == "alphamin") {
    std::cout << "keyword \"alphamin\" found, reading alphamin values:";
    for (int m = 0; m < 4; ++m) {
      in >> _alphamin[m];
      std::cout << ' ' << num(_alphamin[m]);
    }
    std::cout << eol;
  }
  _maxdriftamplitude = -1.0f;
  if (token == "maxdriftamplitude") {
    in >> _maxdriftamplitude;
    std::cout << "keyword \"maxdriftamplitude\" read: " << num(_maxdriftamplitude) << eol;
  }
  compute_maxlambda();

  set_outlier_density(_mus[0], _mus[S - 1]);
  _pinitR.assign(R, 0.0f);
  _pinitS.assign(S, 0.0f);
  alloc_counts();

  _sigma2.assign(S, 0.0f);
  for (std::size_t s = 0; s < S; ++s) _sigma2[s] = _sigma_val[s] * _sigma_val[s];

  for (int r = 0; r < _nR; ++r) _pinitR[r] = 1.0f / static_cast<float>(_nR);
  for (int s = 0; s < _nS; ++s) _pinitS[s] = 1.0f / static_cast<float>(_nS);

  // The file holds weights; the model needs probabilities.
  for (int r = 0; r < _nR; ++r) normalise_row(&_alpha[static_cast<std::size_t>(r) * 4], 4);
  for (int r = 0; r < _nR; ++r) normalise_row(&_b[static_cast<std::size_t>(r) * R], _nR);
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

void Params::alloclogit(int n) {
  _nlogit = n;
  _poutlier.assign(static_cast<std::size_t>(n), 0.0);
  if (_outlier_type != 2) {
    for (double& p : _poutlier) p = _outlier;
    _count_logit.clear();
    _logit_start.reset();
    return;
  }
  _logit_start.reset(gsl_vector_alloc(2));
  _count_logit.assign(static_cast<std::size_t>(n) * 2, 0.0);
  const double a = _outlier_logit_a;
  const double b = _outlier_logit_b;
  for (int k = 0; k < n; ++k) {
    // Bin k stands for |rx| near k/100; the index goes through single
    // precision as every position's |rx| does.
    const double kf = static_cast<double>(static_cast<float>(k));
    _poutlier[k] = 1.0 / (1.0 + std::exp(-((kf * b) / 100.0 + a)));
  }
}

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

void Params::force_alphamin(int r) {
  if (_alpha_type[r] <= 0) return;
  std::cout << "now forcing alphamin" << eol;

  // A move once held at its floor stays there for the remaining passes; each
  // pass rescales the free moves to share what the floors leave.
  bool marked[4] = {false, false, false, false};
  for (;;) {
    double smin = 0.0;
    double sfree = 0.0;
    int newly = 0;
    std::cout << " init alpha";
    for (int j = 0; j < 4; ++j) {
      std::cout << ' ' << num(alpha(r, j));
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
    std::cout << eol;

    std::cout << " new alpha";
    for (int j = 0; j < 4; ++j) {
      if (marked[j]) {
        alpha(r, j) = _alphamin[j];
        std::cout << ' ' << num(alpha(r, j)) << "(min)";
      } else {
        alpha(r, j) = static_cast<float>((1.0 - smin) * alpha(r, j) / sfree);
        std::cout << ' ' << num(alpha(r, j));
      }
    }
    std::cout << eol;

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
  if (_maxlambda > 0.0f) {
    if (_lambda_up[r] > _maxlambda) _lambda_up[r] = _maxlambda;
    if (_lambda_down[r] > _maxlambda) _lambda_down[r] = _maxlambda;
  }
}

void Params::print(std::ostream& out) const {
  out << "nS " << _nS << eol;
  out << "mu";
  write_values(out, _mus);
  out << eol;
  out << "eta";
  write_values(out, _eta);
  out << eol;
  out << "xmin " << num(_xmin) << " xmax " << num(_xmax) << eol;
  out << "ncat_mu " << _ncat_mu << eol;
  out << "cat_mu";
  for (int c : _cat_mu) out << ' ' << c;
  out << eol;
  out << "sigma_type " << _sigma_type << eol;
  out << "sigma_val";
  write_values(out, _sigma_val);
  out << eol;
  out << "rho_type " << _rho_type << eol;
  out << "rho_val";
  write_values(out, _rho_val);
  out << eol;
  out << "outlier_type " << _outlier_type << eol;
  if (_outlier_type == 2) {
    out << "outlier_logit " << num(_outlier_logit_a) << " " << num(_outlier_logit_b) << eol;
  } else {
    out << "outlier " << num(_outlier) << eol;
  }
  out << "nR " << _nR << eol;
  out << "b_type " << _b_type << eol;
  out << "b" << eol;
  for (int r = 0; r < _nR; ++r) {
    for (int j = 0; j < _nR; ++j) out << ' ' << num(b(r, j));
    out << eol;
  }
  for (int r = 0; r < _nR; ++r) {
    out << "alpha_type " << _alpha_type[r] << eol;
    out << "alpha";
    for (int m = 0; m < 4; ++m) out << ' ' << num(alpha(r, m));
    out << eol;
    out << "lambda_type " << _lambda_type[r] << eol;
    out << "lambda " << num(_lambda_up[r]) << " " << num(_lambda_down[r]) << eol;
  }
  out << "alphamin ";
  for (int m = 0; m < 4; ++m) out << ' ' << num(_alphamin[m]);
  out << eol;
}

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
