// Helpers for end-to-end tests: run the real binary in a scratch directory
// and collect its exit status, standard output and standard error; pick
// lines and fields out of what it wrote; generate small data files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cli {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::string quote(const std::string& a) {
  std::string q = "'";
  for (char c : a) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// A fresh scratch directory per test, removed when the test ends.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/driftseg-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::system(("rm -rf " + quote(dir)).c_str()); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Runs `bin args...` with `cwd` as working directory.
inline Result run(const std::string& cwd, const std::string& bin,
                  const std::vector<std::string>& args) {
  std::string cmd = "cd " + quote(cwd) + " && " + quote(bin);
  for (const std::string& a : args) cmd += " " + quote(a);
  const std::string o = cwd + "/.stdout", e = cwd + "/.stderr";
  cmd += " >" + quote(o) + " 2>" + quote(e);
  Result r;
  const int w = std::system(cmd.c_str());
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  r.out = read_file(o);
  r.err = read_file(e);
  std::remove(o.c_str());
  std::remove(e.c_str());
  return r;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// The lines of `lines` that begin with `p`.
inline std::vector<std::string> with_prefix(const std::vector<std::string>& lines,
                                            const std::string& p) {
  std::vector<std::string> v;
  for (const std::string& l : lines)
    if (l.compare(0, p.size(), p) == 0) v.push_back(l);
  return v;
}

// The number that follows the first `key` in `line`; NaN when `key` is absent.
inline double field_after(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key);
  return at == std::string::npos ? NAN : std::strtod(line.c_str() + at + key.size(), nullptr);
}

// A scratch directory to run the program in. `lead` is put before the
// arguments of every run (for example the data files a test group shares).
struct RunDir {
  Scratch dir;
  std::vector<std::string> lead;
  Result run(const std::vector<std::string>& args) const {
    std::vector<std::string> all = lead;
    all.insert(all.end(), args.begin(), args.end());
    return cli::run(dir.dir, DRIFTSEG_BIN, all);
  }
  std::string file(const std::string& name) const { return read_file(dir.path(name)); }
};

// A data file of `n` rows: a piecewise-constant profile with noise, a few
// missing values and outliers, at positions 1000, 2000, ... of chr1, from a
// fixed linear congruential generator (no dependency on the library).
inline std::string profile(int n, unsigned seed) {
  unsigned long long s = seed;
  auto uni = [&]() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>((s >> 11) & ((1ULL << 53) - 1)) / 9007199254740992.0;
  };
  std::string t = "pos\tx\trx\tseqs\n";
  double level = 3.0;
  char buf[128];
  for (int i = 0; i < n; ++i) {
    if (uni() < 0.01) level = 1.0 + 6.0 * uni();
    const double rx = (uni() - 0.5) * 0.6;
    double x = level + 0.5 * rx + 0.3 * std::sqrt(-2.0 * std::log(uni() + 1e-12)) *
                                      std::cos(6.283185307179586 * uni());
    if (uni() < 0.03) x = 10.0 * uni();
    if (uni() < 0.01) x = -1.0;
    std::snprintf(buf, sizeof buf, "chr1:%d\t%.5g\t%.4g\t%.3g\n", 1000 * (i + 1), x, rx,
                  uni() * 1.5);
    t += buf;
  }
  return t;
}

// A parameter file whose modes re-estimate nothing: three levels 0, 5, 10,
// one regime. Every EM iteration has the same log-likelihood, so every gain
// is exactly 0.
constexpr const char kFrozenParams[] =
    "nS 3\nmu 0 5 10\neta 0.2 0.5 0.3\nxmin 0.5 xmax 9.5\nncat_mu 1\ncat_mu 3\n"
    "sigma_type 0\nsigma_val 1 1 1\nrho_type 0\nrho_val 0.5 0.5 0.5\noutlier_type 0\n"
    "outlier 0.05\nnR 1\nb_type 0\nb\n 1\nalpha_type 0\nalpha 0.9 0.05 0.025 0.025\n"
    "lambda_type 0\nlambda 0.5 0.5\n";

// kFrozenParams with no outlier mass and a vanishing spread: a position off
// the level grid has a likelihood of 0, so the log-likelihood is not finite.
inline std::string diverging_params() {
  std::string bad = kFrozenParams;
  bad.replace(bad.find("sigma_val 1 1 1"), 15, "sigma_val 1e-30 1e-30 1e-30");
  bad.replace(bad.find("outlier 0.05"), 12, "outlier 0");
  return bad;
}

}  // namespace cli
