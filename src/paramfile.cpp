// Parameter file: the reader (keywords in one fixed order, free layout, one
// optional trailer) and the writer (one keyword per line), kept side by side
// so that a change to one layout is made to the other.
#include "params.h"

#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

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

// The steps of the reader, in file order. `token` is the last token read and
// is shared by all steps, so that a file ending early is reported with the
// last keyword that was read. A count that fails to parse leaves the stream
// failed; the next keyword check then ends the process before anything is
// sized by it.

// nS, mu, eta, xmin, xmax.
void read_grid(std::istream& in, std::string& token, Params& p) {
  expect(in, token, "nS");
  in >> p._nS;
  if (!in.fail() && p._nS < 2) {
    file_error("nS should be at least 2 instead of \"" + std::to_string(p._nS) + "\"");
  }
  expect(in, token, "mu");
  const std::size_t S = static_cast<std::size_t>(p._nS);
  p._mus.assign(S, 0.0f);
  read_values(in, p._mus);
  if (!in.fail() && !(p._mus[S - 1] > p._mus[0])) {
    file_error("the last mu value should be above the first");
  }

  expect(in, token, "eta");
  p._eta.assign(S, 0.0f);
  read_values(in, p._eta);

  expect(in, token, "xmin");
  in >> p._xmin;
  expect(in, token, "xmax");
  in >> p._xmax;
}

// ncat_mu, cat_mu.
void read_categories(std::istream& in, std::string& token, Params& p) {
  expect(in, token, "ncat_mu");
  in >> p._ncat_mu;
  if (!in.fail() && p._ncat_mu < 0) {
    file_error("ncat_mu should not be negative instead of \"" + std::to_string(p._ncat_mu) + "\"");
  }
  expect(in, token, "cat_mu");
  p._cat_mu.assign(static_cast<std::size_t>(p._ncat_mu), 0);
  read_values(in, p._cat_mu);
}

// sigma_type, sigma_val, rho_type, rho_val.
void read_emission(std::istream& in, std::string& token, Params& p) {
  const std::size_t S = static_cast<std::size_t>(p._nS);
  expect(in, token, "sigma_type");
  in >> p._sigma_type;
  expect(in, token, "sigma_val");
  p._sigma_val.assign(S, 0.0f);
  read_values(in, p._sigma_val);

  expect(in, token, "rho_type");
  in >> p._rho_type;
  expect(in, token, "rho_val");
  p._rho_val.assign(S, 0.0f);
  read_values(in, p._rho_val);
}

// outlier_type and the line of its model, up to and including the "nR"
// keyword that follows them.
void read_outlier(std::istream& in, std::string& token, Params& p) {
  expect(in, token, "outlier_type");
  in >> p._outlier_type;
  if (p._outlier_type == 0 || p._outlier_type == 1) {
    expect(in, token, "outlier");
    in >> p._outlier;
    expect(in, token, "nR");
  } else if (p._outlier_type == 2) {
    expect(in, token, "outlier_logit");
    in >> p._outlier_logit_a >> p._outlier_logit_b;
    expect(in, token, "nR");
  } else {
    // Any other type keeps its table at the start value; the writer records
    // that value on an "outlier" line, which is optional here so that files
    // without it still read.
    in >> token;
    if (token == "outlier") {
      in >> p._outlier;
      expect(in, token, "nR");
    } else if (token != "nR") {
      file_error("keyword \"nR\" expected instead of \"" + token + "\"");
    }
  }
}

// The value of nR, b_type, b, then per regime alpha_type, alpha,
// lambda_type, lambda.
void read_regimes(std::istream& in, std::string& token, Params& p) {
  in >> p._nR;
  if (!in.fail() && p._nR < 1) {
    file_error("nR should be at least 1 instead of \"" + std::to_string(p._nR) + "\"");
  }

  expect(in, token, "b_type");
  in >> p._b_type;
  expect(in, token, "b");
  const std::size_t R = static_cast<std::size_t>(p._nR);
  p._b.assign(R * R, 0.0f);
  read_values(in, p._b);

  p._alpha_type.assign(R, 0);
  p._alpha.assign(R * 4, 0.0f);
  p._lambda_type.assign(R, 0);
  p._lambda_up.assign(R, 0.0f);
  p._lambda_down.assign(R, 0.0f);
  for (int r = 0; r < p._nR; ++r) {
    expect(in, token, "alpha_type");
    in >> p._alpha_type[r];
    expect(in, token, "alpha");
    for (int m = 0; m < 4; ++m) in >> p.alpha(r, m);
    expect(in, token, "lambda_type");
    in >> p._lambda_type[r];
    expect(in, token, "lambda");
    in >> p._lambda_up[r] >> p._lambda_down[r];
  }
}

// Optional trailer: one token decides, and only one of the two is taken.
void read_trailer(std::istream& in, std::string& token, Params& p) {
  for (int m = 0; m < 4; ++m) p._alphamin[m] = 0.0f;
  in >> token;
  if (token == "alphamin") {
    std::cout << "keyword \"alphamin\" found, reading alphamin values:";
    for (int m = 0; m < 4; ++m) {
      in >> p._alphamin[m];
      std::cout << ' ' << num(p._alphamin[m]);
    }
    std::cout << eol;
  }
  p._maxdriftamplitude = -1.0f;
  if (token == "maxdriftamplitude") {
    in >> p._maxdriftamplitude;
    std::cout << "keyword \"maxdriftamplitude\" read: " << num(p._maxdriftamplitude) << eol;
  }
}

}  // namespace

Params::Params(std::istream& in) {
  std::string token;
  read_grid(in, token, *this);
  read_categories(in, token, *this);
  read_emission(in, token, *this);
  read_outlier(in, token, *this);
  read_regimes(in, token, *this);
  read_trailer(in, token, *this);

  // What the file does not hold follows from what it does.
  const std::size_t S = static_cast<std::size_t>(_nS);
  const std::size_t R = static_cast<std::size_t>(_nR);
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
