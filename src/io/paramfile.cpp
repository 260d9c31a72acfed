// Parameter file: the reader (keywords in one fixed order, free layout, one
// optional trailer) and the writer (one keyword per line), kept side by side
// so that a change to one layout is made to the other.
//
// The reader takes a file only when every value is there and the model can
// run from it: counts an int can hold, finite values, probabilities in range
// and weight rows with mass. Arrays grow while their values are read, so a
// count far larger than the file is refused as cut short without memory
// being taken for it.
#include "model/params.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/report.h"
#include "io/token_limit.h"

namespace {

// A malformed parameter file ends the run with one line on standard output.
[[noreturn]] void file_error(const std::string& what) {
  throw Failure("Error in parameter input file : " + what, Failure::kStdout);
}

std::string shown(double v) {
  std::string s;
  append_num(s, v);
  return s;
}

// A value outside what the model takes: `what` says what it should be.
[[noreturn]] void value_error(const char* keyword, const std::string& what, double v) {
  file_error(std::string(keyword) + " values should " + what + " instead of \"" + shown(v) + "\"");
}

// The file being read. `token` is the last token read and is shared by all
// steps: a failed extraction leaves it as it was, so a file with a number
// that cannot be read is reported with the last keyword that was read (at
// the next keyword check, as it always has been).
struct Reader {
  std::istream& in;
  std::string token;
  const TokenLimit& limit;  // the bound on tokens of `in`
  std::size_t max_token;    // and its length

  // A token longer than the bound: no parameter file holds one.
  void check_limit() const {
    if (limit.exceeded())
      file_error("a token of the file is longer than " + std::to_string(max_token) +
                 " bytes: it is not a parameter file");
  }

  // Reads the next token; the file must have `keyword` there.
  void expect(const char* keyword) {
    in >> token;
    check_limit();
    if (token != keyword)
      file_error(std::string("keyword \"") + keyword + "\" expected instead of \"" +
                 excerpt(token) + "\"");
  }

  // The next token, or "" at the end of the file.
  std::string next() {
    in >> std::ws;
    if (in.peek() == std::istream::traits_type::eof()) {
      check_limit();
      return std::string();
    }
    in >> token;
    check_limit();
    return token;
  }

  // Whether every value so far could be read.
  bool ok() const { return !in.fail(); }

  // Reads one value of `keyword`. A file that ends where the value should be
  // is refused at once; a value that is not a number leaves the stream failed
  // and returns false.
  template <typename T>
  bool value(T& v, const char* keyword) {
    if (in.fail()) return false;
    in >> std::ws;
    if (in.peek() == std::istream::traits_type::eof())
      file_error(std::string("the file ends inside the values of \"") + keyword + "\"");
    in >> v;
    check_limit();
    return !in.fail();
  }

  // Reads `n` values of `keyword` into `v`, growing it as they come.
  template <typename T>
  void values(std::vector<T>& v, std::size_t n, const char* keyword) {
    v.clear();
    v.reserve(n < 4096 ? n : 4096);
    for (std::size_t i = 0; i < n; ++i) {
      T x{};
      if (!value(x, keyword)) break;
      v.push_back(x);
    }
  }

  // Reads a count: one an int cannot hold is refused at once, naming it.
  int count(const char* keyword) {
    int v = 0;
    if (!value(v, keyword) && (v == INT_MAX || v == INT_MIN))
      file_error(std::string(keyword) +
                 " cannot be held as a count (it should be at most 2147483647)");
    return v;
  }
};

// Every value of `v` passes `ok`; the first that does not is refused, `what`
// saying what it should be.
template <class Ok>
void check_values(const std::vector<float>& v, const char* keyword, const char* what, Ok ok) {
  for (float x : v)
    if (!ok(x)) value_error(keyword, what, x);
}

// A row of weights of regime r: no negative entry and a positive sum.
void check_weights(const float* row, int n, const char* keyword, int r) {
  double sum = 0.0;
  for (int j = 0; j < n; ++j) {
    if (!(row[j] >= 0.0f)) value_error(keyword, "not be negative", row[j]);
    sum += row[j];
  }
  if (!(sum > 0.0))
    file_error(std::string("the ") + keyword + " weights of regime " + std::to_string(r) +
               " should have a positive sum");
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

// The steps of the reader, in file order. A count that fails to parse leaves
// the stream failed; the next keyword check then ends the run before anything
// is sized by it, and no check runs on values that were not read.

// nS, mu, eta, xmin, xmax.
void read_grid(Reader& f, Params& p) {
  f.expect("nS");
  p._nS = f.count("nS");
  if (f.ok() && p._nS < 2)
    file_error("nS should be at least 2 instead of \"" + std::to_string(p._nS) + "\"");
  const std::size_t S = static_cast<std::size_t>(p._nS);
  f.expect("mu");
  f.values(p._mus, S, "mu");
  if (f.ok() && !(p._mus[S - 1] > p._mus[0]))
    file_error("the last mu value should be above the first");
  // As the writer writes them, or the file it writes could not be read back.
  if (f.ok() && shown(p._mus[0]) == shown(p._mus[S - 1]))
    file_error("the first and last mu values should differ in six significant digits instead of "
               "both \"" + shown(p._mus[0]) + "\"");

  f.expect("eta");
  f.values(p._eta, S, "eta");
  if (f.ok()) {
    check_values(p._eta, "eta", "be between 0 and 1",
                 [](float x) { return x >= 0.0f && x <= 1.0f; });
    // The stationary levels: without mass no jump lands anywhere.
    double sum = 0.0;
    for (float x : p._eta) sum += x;
    if (!(sum > 0.0)) file_error("the eta values should have a positive sum");
  }

  f.expect("xmin");
  f.value(p._xmin, "xmin");
  f.expect("xmax");
  f.value(p._xmax, "xmax");
  if (f.ok() && !(p._xmin <= p._xmax))
    file_error("xmin should not be above xmax instead of \"" + shown(p._xmin) + "\" and \"" +
               shown(p._xmax) + "\"");
  // The censoring bounds lie on the grid: the outlier masses below xmin and
  // above xmax are the grid's parts beyond them.
  if (f.ok() && !(p._xmin >= p._mus[0]))
    file_error("xmin should not be below the first mu value instead of \"" + shown(p._xmin) +
               "\" and \"" + shown(p._mus[0]) + "\"");
  if (f.ok() && !(p._xmax <= p._mus[S - 1]))
    file_error("xmax should not be above the last mu value instead of \"" + shown(p._xmax) +
               "\" and \"" + shown(p._mus[S - 1]) + "\"");
}

// ncat_mu, cat_mu.
void read_categories(Reader& f, Params& p) {
  f.expect("ncat_mu");
  p._ncat_mu = f.count("ncat_mu");
  if (f.ok() && p._ncat_mu < 0)
    file_error("ncat_mu should not be negative instead of \"" + std::to_string(p._ncat_mu) + "\"");
  f.expect("cat_mu");
  f.values(p._cat_mu, static_cast<std::size_t>(p._ncat_mu), "cat_mu");
}

// sigma_type, sigma_val, rho_type, rho_val. A spread must be above 0.
void read_emission(Reader& f, Params& p) {
  const std::size_t S = static_cast<std::size_t>(p._nS);
  f.expect("sigma_type");
  f.value(p._sigma_type, "sigma_type");
  f.expect("sigma_val");
  f.values(p._sigma_val, S, "sigma_val");
  if (f.ok())
    check_values(p._sigma_val, "sigma_val", "be above 0", [](float x) { return x > 0.0f; });

  f.expect("rho_type");
  f.value(p._rho_type, "rho_type");
  f.expect("rho_val");
  f.values(p._rho_val, S, "rho_val");
}

// outlier_type and the line of its model, up to and including the "nR"
// keyword that follows them.
void read_outlier(Reader& f, Params& p) {
  f.expect("outlier_type");
  f.value(p._outlier_type, "outlier_type");
  if (p._outlier_type == 0 || p._outlier_type == 1) {
    f.expect("outlier");
    f.value(p._outlier, "outlier");
    f.expect("nR");
  } else if (p._outlier_type == 2) {
    f.expect("outlier_logit");
    if (f.value(p._outlier_logit_a, "outlier_logit")) f.value(p._outlier_logit_b, "outlier_logit");
    f.expect("nR");
  } else {
    // Any other type keeps its table at the start value; the writer records
    // that value on an "outlier" line, which is optional here so that files
    // without it still read.
    f.in >> f.token;
    f.check_limit();
    if (f.token == "outlier") {
      f.value(p._outlier, "outlier");
      f.expect("nR");
    } else if (f.token != "nR") {
      file_error("keyword \"nR\" expected instead of \"" + excerpt(f.token) + "\"");
    }
  }
  if (f.ok() && !(p._outlier >= 0.0 && p._outlier <= 1.0))
    file_error("outlier should be between 0 and 1 instead of \"" + shown(p._outlier) + "\"");
}

// The value of nR, b_type, b, then per regime alpha_type, alpha,
// lambda_type, lambda. nR x nR transition weights must be countable in an int.
void read_regimes(Reader& f, Params& p) {
  p._nR = f.count("nR");
  if (f.ok() && p._nR < 1)
    file_error("nR should be at least 1 instead of \"" + std::to_string(p._nR) + "\"");
  if (f.ok() && p._nR > 46340)
    file_error("nR should be at most 46340 instead of \"" + std::to_string(p._nR) + "\"");

  f.expect("b_type");
  f.value(p._b_type, "b_type");
  f.expect("b");
  const std::size_t R = static_cast<std::size_t>(p._nR);
  f.values(p._b, R * R, "b");
  for (int r = 0; f.ok() && r < p._nR; ++r) check_weights(&p.b(r, 0), p._nR, "b", r);

  p._alpha_type.assign(R, 0);
  p._alpha.assign(R * 4, 0.0f);
  p._lambda_type.assign(R, 0);
  p._lambda_up.assign(R, 0.0f);
  p._lambda_down.assign(R, 0.0f);
  for (int r = 0; r < p._nR; ++r) {
    f.expect("alpha_type");
    f.value(p._alpha_type[r], "alpha_type");
    f.expect("alpha");
    for (int m = 0; m < 4; ++m) f.value(p.alpha(r, m), "alpha");
    if (f.ok()) check_weights(&p.alpha(r, 0), 4, "alpha", r);
    f.expect("lambda_type");
    f.value(p._lambda_type[r], "lambda_type");
    f.expect("lambda");
    if (f.value(p._lambda_up[r], "lambda")) f.value(p._lambda_down[r], "lambda");
    // No keyword follows the last regime's values to report a bad one.
    if (!f.ok() && r == p._nR - 1) file_error("a value of \"lambda\" is not a finite number");
    // 1 is a limit the M-step reaches (no drift seen to stop), so it reads back.
    if (f.ok())
      check_values({p._lambda_up[r], p._lambda_down[r]}, "lambda", "be between 0 and 1",
                   [](float x) { return x >= 0.0f && x <= 1.0f; });
  }
}

// Optional trailer: the move floors, then the drift amplitude, each
// optional, and then nothing but whitespace: a typo, a second trailer or a
// second parameter set would otherwise be dropped unseen. A trailer that is
// there must be whole: floors of 0 or more summing below 1, a finite drift
// amplitude.
void read_trailer(Reader& f, Params& p) {
  for (int m = 0; m < 4; ++m) p._alphamin[m] = 0.0f;
  p._maxdriftamplitude = -1.0f;
  std::string t = f.next();
  const bool floors = t == "alphamin";
  if (floors) {
    // The sum as read and as the writer writes the values (six digits may
    // round floors just below 1 in sum up to 1): both stay below 1, so that
    // every file written reads back.
    double sum = 0.0, written = 0.0;
    for (int m = 0; m < 4; ++m) {
      if (!f.value(p._alphamin[m], "alphamin"))
        file_error("a value of \"alphamin\" is not a finite number");
      if (!(p._alphamin[m] >= 0.0f)) value_error("alphamin", "not be negative", p._alphamin[m]);
      sum += static_cast<double>(p._alphamin[m]);
      written += static_cast<double>(std::strtof(shown(p._alphamin[m]).c_str(), nullptr));
    }
    if (!(sum < 1.0) || !(written < 1.0))
      file_error("the alphamin values should sum strictly below 1");
    t = f.next();
  }
  const bool amplitude = t == "maxdriftamplitude";
  if (amplitude) {
    if (!f.value(p._maxdriftamplitude, "maxdriftamplitude"))
      file_error("the value of \"maxdriftamplitude\" is not a finite number");
    t = f.next();
  }
  if (!t.empty())
    file_error("unexpected \"" + excerpt(t) +
               "\" after the last values: a parameter file holds one parameter set, which ends "
               "with its \"lambda\", \"alphamin\" or \"maxdriftamplitude\" values");
  // Said once the whole file is taken.
  if (floors) {
    std::cout << "keyword \"alphamin\" found, reading alphamin values:";
    for (int m = 0; m < 4; ++m) std::cout << ' ' << num(p._alphamin[m]);
    std::cout << eol;
  }
  if (amplitude)
    std::cout << "keyword \"maxdriftamplitude\" read: " << num(p._maxdriftamplitude) << eol;
}

}  // namespace

Params::Params(std::istream& source, std::size_t max_token) {
  // Every byte goes through the bound on tokens.
  TokenLimit limit(source.rdbuf(), max_token);
  std::istream in(&limit);
  Reader f{in, std::string(), limit, max_token};
  read_grid(f, *this);
  read_categories(f, *this);
  read_emission(f, *this);
  read_outlier(f, *this);
  read_regimes(f, *this);
  read_trailer(f, *this);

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
  // A capped fit keeps its cap when read back.
  if (_maxdriftamplitude >= 0.0f) out << "maxdriftamplitude " << num(_maxdriftamplitude) << eol;
}
