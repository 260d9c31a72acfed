// driftseg-simulate: draws sequences from the drifting-level model that
// driftseg fits, and writes them as a data file plus, optionally, a truth file
// holding the hidden path that produced them.
//
// The hidden state of position p is a level S_p on an evenly spaced grid and
// an entry regime A_p. Between two positions the events happen in this order:
//   1. level S_p emits the observation of p;
//   2. the regime switches: R_p is drawn from row A_p of the switch matrix b;
//   3. a move is drawn with the move probabilities alpha[R_p] of the new
//      regime: n (stay), s (jump to a level drawn from eta), u (drift up),
//      d (drift down);
//   4. the level of p + 1 follows from the move; A_{p+1} = R_p.
// Drift lengths are geometric: k >= 1 levels with probability
// (1 - lambda) lambda^(k-1), truncated at the end of the grid, where the whole
// remaining tail lands on the end level; a drift from the end level stays.
//
// Every position consumes the random stream in the same fixed order whatever
// the length of the run, so a shorter run is a prefix of a longer one drawn
// with the same seed.
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kProg = "driftseg-simulate";

const char* const kUsage =
    "usage: driftseg-simulate [options]\n"
    "Draws one sequence from the drifting-level model and writes it as a data file.\n"
    "\n"
    "Output:\n"
    "  --out FILE        data file (header \"pos\\tx\\trx\\tseqs\", then one record per line);\n"
    "                    default: standard output\n"
    "  --truth FILE      truth file: per position the regime after the switch, the level\n"
    "                    index and value, the move to the next position (0 n, 1 s, 2 u,\n"
    "                    3 d), and 0/1 flags outlier, missing, badseqs; default: none\n"
    "  --n N             number of positions (default 4000)\n"
    "  --seed S          seed of the mt19937 generator (default 1)\n"
    "\n"
    "Level grid:\n"
    "  --nS N            number of levels, at least 2 (default 50)\n"
    "  --smin V          lowest level (default 0)\n"
    "  --smax V          highest level (default 10)\n"
    "  --eta flat|normal distribution of the target of an s jump and of the first level:\n"
    "                    flat over the grid, or a normal with mean (smin+smax)/2 and sd\n"
    "                    (smax-smin)/4 evaluated at the levels and normalised (default normal)\n"
    "\n"
    "Regimes and moves:\n"
    "  --nR N            number of regimes, at least 1 (default 1); the first entry regime\n"
    "                    is drawn uniformly\n"
    "  --bstay P         probability of keeping the regime; the rest is spread evenly over\n"
    "                    the other regimes (default 0.99)\n"
    "  --alpha n,s,u,d   move probabilities (default 0.97,0.01,0.01,0.01). Give 4 values\n"
    "                    or 4*nR values (one row per regime). With 4 values and nR > 1,\n"
    "                    regime r uses s,u,d multiplied by (r+1) and n = 1 - s - u - d\n"
    "  --lambda up,down  drift parameters in [0,1) (default 0.5,0.5); 2 values for all\n"
    "                    regimes or 2*nR values (one pair per regime)\n"
    "\n"
    "Observations:\n"
    "  --rho V           coefficient of rx in the mean of x (default 0.5)\n"
    "  --sigma V         standard deviation of x around its mean (default 0.3)\n"
    "  --rxsd V          rx is normal with mean 0 and this sd (default 0.3)\n"
    "  --outlier P       share of outliers: x uniform over [smin, smax] (default 0.05)\n"
    "  --negshare P      share of missing positions, written with x = -1 (default 0.01)\n"
    "  --badseqs P       share of positions with seqs uniform in [2, 3]; the others have\n"
    "                    seqs uniform in [0, 1.5] (default 0.02)\n"
    "  --help            print this text\n"
    "\n"
    "Per position, draws are taken in this order: rx, the normal noise of x, the outlier\n"
    "indicator, the outlier value, the missing indicator, the badseqs indicator, seqs,\n"
    "the regime switch, the move, and the target or drift length of the move.\n";

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", kProg, msg.c_str());
  std::fflush(stderr);
  std::exit(1);
}

double parse_double(const std::string& opt, const std::string& s) {
  if (s.empty()) fail("option " + opt + " needs a number");
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || errno == ERANGE || !std::isfinite(v))
    fail("option " + opt + ": not a finite number: '" + s + "'");
  return v;
}

long parse_long(const std::string& opt, const std::string& s) {
  if (s.empty()) fail("option " + opt + " needs an integer");
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE) fail("option " + opt + ": not an integer: '" + s + "'");
  return v;
}

std::vector<double> parse_list(const std::string& opt, const std::string& s) {
  std::vector<double> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = s.find(',', from);
    out.push_back(parse_double(opt, s.substr(from, comma == std::string::npos ? std::string::npos
                                                                                 : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

void check_prob(const std::string& opt, double v) {
  if (!(v >= 0.0 && v <= 1.0)) fail("option " + opt + " must lie in [0, 1]");
}

struct Settings {
  std::string out = "-";
  std::string truth;
  long n = 4000;
  unsigned long seed = 1;
  long nS = 50;
  double smin = 0.0;
  double smax = 10.0;
  bool etaflat = false;
  long nR = 1;
  double bstay = 0.99;
  std::vector<double> alpha = {0.97, 0.01, 0.01, 0.01};
  std::vector<double> lambda = {0.5, 0.5};
  double rho = 0.5;
  double sigma = 0.3;
  double rxsd = 0.3;
  double outlier = 0.05;
  double negshare = 0.01;
  double badseqs = 0.02;
};

// One branch per option, in the order of the usage text: longer than the
// other functions, but a flat list of options reads best as one.
Settings parse_args(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::fputs(kUsage, stdout);
      std::fflush(stdout);
      std::exit(0);
    }
    std::string val;
    const std::size_t eq = opt.find('=');
    if (opt.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      val = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
    } else {
      if (i + 1 >= argc) fail("option " + opt + " needs a value (see --help)");
      val = argv[++i];
    }
    if (opt == "--out") {
      s.out = val;
    } else if (opt == "--truth") {
      s.truth = val;
    } else if (opt == "--n") {
      s.n = parse_long(opt, val);
    } else if (opt == "--seed") {
      const long v = parse_long(opt, val);
      if (v < 0) fail("option --seed must not be negative");
      s.seed = static_cast<unsigned long>(v);
    } else if (opt == "--nS") {
      s.nS = parse_long(opt, val);
    } else if (opt == "--smin") {
      s.smin = parse_double(opt, val);
    } else if (opt == "--smax") {
      s.smax = parse_double(opt, val);
    } else if (opt == "--eta") {
      if (val == "flat") s.etaflat = true;
      else if (val == "normal") s.etaflat = false;
      else fail("option --eta must be flat or normal");
    } else if (opt == "--nR") {
      s.nR = parse_long(opt, val);
    } else if (opt == "--bstay") {
      s.bstay = parse_double(opt, val);
    } else if (opt == "--alpha") {
      s.alpha = parse_list(opt, val);
    } else if (opt == "--lambda") {
      s.lambda = parse_list(opt, val);
    } else if (opt == "--rho") {
      s.rho = parse_double(opt, val);
    } else if (opt == "--sigma") {
      s.sigma = parse_double(opt, val);
    } else if (opt == "--rxsd") {
      s.rxsd = parse_double(opt, val);
    } else if (opt == "--outlier") {
      s.outlier = parse_double(opt, val);
    } else if (opt == "--negshare") {
      s.negshare = parse_double(opt, val);
    } else if (opt == "--badseqs") {
      s.badseqs = parse_double(opt, val);
    } else {
      fail("unknown option " + opt + " (see --help)");
    }
  }

  if (s.n < 0) fail("option --n must not be negative");
  if (s.nS < 2 || s.nS > 100000) fail("option --nS must lie in [2, 100000]");
  if (s.nR < 1 || s.nR > 1000) fail("option --nR must lie in [1, 1000]");
  if (!(s.smax > s.smin)) fail("option --smax must be greater than --smin");
  check_prob("--bstay", s.bstay);
  check_prob("--outlier", s.outlier);
  check_prob("--negshare", s.negshare);
  check_prob("--badseqs", s.badseqs);
  if (!(s.sigma >= 0.0)) fail("option --sigma must not be negative");
  if (!(s.rxsd >= 0.0)) fail("option --rxsd must not be negative");
  if (s.alpha.size() != 4 && s.alpha.size() != static_cast<std::size_t>(4 * s.nR))
    fail("option --alpha needs 4 or 4*nR values");
  for (double a : s.alpha) check_prob("--alpha", a);
  if (s.lambda.size() != 2 && s.lambda.size() != static_cast<std::size_t>(2 * s.nR))
    fail("option --lambda needs 2 or 2*nR values");
  for (double l : s.lambda)
    if (!(l >= 0.0 && l < 1.0)) fail("option --lambda values must lie in [0, 1)");
  return s;
}

// Index drawn from the probabilities w (summing to 1) by inverting the
// cumulative sum at one uniform draw; rounding slack falls on the last index.
int draw_index(gsl_rng* rng, const double* w, int n) {
  const double u = gsl_rng_uniform(rng);
  double c = 0.0;
  for (int i = 0; i < n - 1; ++i) {
    c += w[i];
    if (u < c) return i;
  }
  return n - 1;
}

struct GslRngFree {
  void operator()(gsl_rng* r) const { gsl_rng_free(r); }
};

struct FileClose {
  void operator()(std::FILE* f) const {
    if (f != stdout) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;

FilePtr open_out(const std::string& path) {
  if (path == "-") return FilePtr(stdout);
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail("cannot create " + path + ": " + std::strerror(errno));
  return FilePtr(f);
}


// The model the sequence is drawn from, in double precision.
struct Model {
  int nS = 0, nR = 0;
  std::vector<double> mu;     // level values, nS
  std::vector<double> eta;    // stationary level distribution, nS
  std::vector<double> b;      // regime switch, nR x nR, row = from, column = to
  std::vector<double> alpha;  // move probabilities n, s, u, d, nR x 4
  std::vector<double> lup, ldown;  // drift parameters per regime
};

// Stationary level distribution: flat, or a normal bump over the middle of
// the grid evaluated at the levels and normalised.
std::vector<double> stationary(const Settings& s, const std::vector<double>& mu) {
  std::vector<double> eta(mu.size());
  const double mid = 0.5 * (s.smin + s.smax);
  const double sd = 0.25 * (s.smax - s.smin);
  double sum = 0.0;
  for (std::size_t i = 0; i < mu.size(); ++i) {
    const double z = (mu[i] - mid) / sd;
    eta[i] = s.etaflat ? 1.0 : std::exp(-0.5 * z * z);
    sum += eta[i];
  }
  for (double& e : eta) e /= sum;
  return eta;
}

// Move probabilities of regime r: one row for all regimes (regime r moving
// r + 1 times as often), or one row per regime.
void move_row(const Settings& s, int r, double* row) {
  if (s.alpha.size() == 4) {
    double rest = 0.0;
    for (int m = 1; m < 4; ++m) {
      row[m] = s.alpha[m] * (r + 1);
      rest += row[m];
    }
    if (rest > 1.0 + 1e-9)
      fail("option --alpha: regime " + std::to_string(r) +
           " would have s+u+d above 1; give 4*nR values instead");
    row[0] = r == 0 ? s.alpha[0] : 1.0 - rest;
  } else {
    for (int m = 0; m < 4; ++m) row[m] = s.alpha[r * 4 + m];
  }
  const double sum = row[0] + row[1] + row[2] + row[3];
  if (std::fabs(sum - 1.0) > 1e-6)
    fail("option --alpha: the row of regime " + std::to_string(r) + " does not sum to 1");
  for (int m = 0; m < 4; ++m) row[m] /= sum;
}

Model build_model(const Settings& s) {
  Model M;
  M.nS = static_cast<int>(s.nS);
  M.nR = static_cast<int>(s.nR);
  const int nS = M.nS, nR = M.nR;
  M.mu.resize(nS);
  for (int i = 0; i < nS; ++i) M.mu[i] = s.smin + (s.smax - s.smin) * i / (nS - 1);
  M.eta = stationary(s, M.mu);
  M.b.resize(static_cast<std::size_t>(nR) * nR);
  for (int r = 0; r < nR; ++r)
    for (int r2 = 0; r2 < nR; ++r2)
      M.b[r * nR + r2] = nR == 1 ? 1.0 : (r == r2 ? s.bstay : (1.0 - s.bstay) / (nR - 1));
  M.alpha.resize(static_cast<std::size_t>(nR) * 4);
  for (int r = 0; r < nR; ++r) move_row(s, r, &M.alpha[r * 4]);
  M.lup.resize(nR);
  M.ldown.resize(nR);
  for (int r = 0; r < nR; ++r) {
    const std::size_t k = s.lambda.size() == 2 ? 0 : 2 * static_cast<std::size_t>(r);
    M.lup[r] = s.lambda[k];
    M.ldown[r] = s.lambda[k + 1];
  }
  return M;
}

// Level of the next position after move m of regime R from level S: a drift
// goes one level, then one more with probability lambda each time, and stops
// at an end of the grid.
int next_level(gsl_rng* g, const Model& M, int R, int m, int S) {
  const int top = M.nS - 1;
  switch (m) {
    case 0:
      return S;
    case 1:
      return draw_index(g, M.eta.data(), M.nS);
    case 2:
      if (S < top) {
        ++S;
        while (S < top && gsl_rng_uniform(g) < M.lup[R]) ++S;
      }
      return S;
    default:
      if (S > 0) {
        --S;
        while (S > 0 && gsl_rng_uniform(g) < M.ldown[R]) --S;
      }
      return S;
  }
}

// Draws the sequence and writes it (and the truth, when asked) position by
// position.
void simulate(const Settings& s, const Model& M, gsl_rng* g, std::FILE* out, std::FILE* truth) {
  std::fputs("pos\tx\trx\tseqs\n", out);
  if (truth) std::fputs("pos\tregime\tlevel\tmu\tmove\toutlier\tmissing\tbadseqs\n", truth);

  // Start: entry regime uniform, level from eta.
  int A = static_cast<int>(gsl_rng_uniform_int(g, static_cast<unsigned long>(M.nR)));
  int S = draw_index(g, M.eta.data(), M.nS);

  for (long p = 0; p < s.n; ++p) {
    // 1. Emission.
    const double rx = gsl_ran_gaussian(g, s.rxsd);
    const double noise = gsl_ran_gaussian(g, 1.0);
    const bool outl = gsl_rng_uniform(g) < s.outlier;
    const double uvalue = gsl_ran_flat(g, s.smin, s.smax);
    double x = outl ? uvalue : M.mu[S] + s.rho * rx + s.sigma * noise;
    const bool missing = gsl_rng_uniform(g) < s.negshare;
    if (missing) x = -1.0;
    const bool bad = gsl_rng_uniform(g) < s.badseqs;
    const double seqs = bad ? gsl_ran_flat(g, 2.0, 3.0) : gsl_ran_flat(g, 0.0, 1.5);

    // 2. Regime switch, 3. move with the probabilities of the new regime.
    const int R = draw_index(g, &M.b[static_cast<std::size_t>(A) * M.nR], M.nR);
    const int m = draw_index(g, &M.alpha[static_cast<std::size_t>(R) * 4], 4);

    std::fprintf(out, "%ld\t%.6g\t%.6g\t%.6g\n", p + 1, x, rx, seqs);
    if (truth)
      std::fprintf(truth, "%ld\t%d\t%d\t%.6g\t%d\t%d\t%d\t%d\n", p + 1, R, S, M.mu[S], m,
                   outl ? 1 : 0, missing ? 1 : 0, bad ? 1 : 0);

    // 4. Level of the next position.
    S = next_level(g, M, R, m, S);
    A = R;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parse_args(argc, argv);
  const Model M = build_model(s);

  std::unique_ptr<gsl_rng, GslRngFree> rng(gsl_rng_alloc(gsl_rng_mt19937));
  gsl_rng_set(rng.get(), s.seed);

  FilePtr out = open_out(s.out);
  FilePtr truth;
  if (!s.truth.empty()) truth = open_out(s.truth);
  simulate(s, M, rng.get(), out.get(), truth.get());

  if (std::fflush(out.get()) != 0 || std::ferror(out.get()))
    fail("write error on " + (s.out == "-" ? std::string("standard output") : s.out));
  if (truth && (std::fflush(truth.get()) != 0 || std::ferror(truth.get())))
    fail("write error on " + s.truth);
  return 0;
}
