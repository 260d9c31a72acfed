// Parameter set: construction from run settings or from a parameter file,
// the outlier table, the fixed starting values, the move floors and the drift
// cap, and the text writer of the parameter file.
#include "params.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <string>

#include "format.h"

namespace {

// Ends the process after the one-line report of a malformed parameter file.
[[noreturn]] void file_error(const std::string& what) {
  std::cout << "Error in parameter input file : " << what << eol;
  std::exit(1);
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
  _count_alpha.assign(R * 4, 0.0);
  _count_up1.assign(R, 0.0);
  _count_up2.assign(R, 0.0);
  _count_down1.assign(R, 0.0);
  _count_down2.assign(R, 0.0);

  // The outlier component is uniform over the level range: a density for an
  // observed value, the mass beyond the bound for a censored one.
  _outlier_density[0] = 1.0f;
  _outlier_density[1] = 1.0f / (smax - smin);
  _outlier_density[2] = (xmin - smin) / (smax - smin);
  _outlier_density[3] = (smax - xmax) / (smax - smin);

  _rho_val.assign(S, 0.0f);
  _sigma_val.assign(S, 0.0f);
  _sigma2.assign(S, 0.0f);
  _count_w.assign(S, 0.0);
  _count_rx2.assign(S, 0.0);
  _count_xrx.assign(S, 0.0);
  _count_x2.assign(S, 0.0);
  _count_b.assign(R * R, 0.0);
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

  const float width = _mus[S - 1] - _mus[0];
  _outlier_density[0] = 1.0f;
  _outlier_density[1] = 1.0f / width;
  _outlier_density[2] = (_xmin - _mus[0]) / width;
  _outlier_density[3] = (_mus[S - 1] - _xmax) / width;

  _pinitR.assign(R, 0.0f);
  _pinitS.assign(S, 0.0f);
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

  _sigma2.assign(S, 0.0f);
  for (std::size_t s = 0; s < S; ++s) _sigma2[s] = _sigma_val[s] * _sigma_val[s];

  for (int r = 0; r < _nR; ++r) _pinitR[r] = 1.0f / static_cast<float>(_nR);
  for (int s = 0; s < _nS; ++s) _pinitS[s] = 1.0f / static_cast<float>(_nS);

  // The file holds weights; the model needs probabilities.
  for (int r = 0; r < _nR; ++r) normalise_row(&_alpha[static_cast<std::size_t>(r) * 4], 4);
  for (int r = 0; r < _nR; ++r) normalise_row(&_b[static_cast<std::size_t>(r) * R], _nR);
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
    for (int j = 0; j < _nR; ++j) {
      b(r, j) = (j == r) ? static_cast<float>(1.0 - (_nR - 1) * 0.01) : 0.01f;
    }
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
