// bench_passes: times the hot passes of the model on one long sequence.
//
// It builds one record (generated in memory, or read from a data file), sets
// up a parameter set the way a plain run does (value constructor, level
// categories, stationary density, deterministic start, outlier table), then
// times, with windows of 10000 positions overlapping by 500:
//   - the E-step: reset_counts + Data::FB,
//   - the M-step: Params::m_step,
//   - Viterbi decoding: Data::VIT,
// and prints positions per second for each and the peak resident set size.
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "base/format.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"

namespace {

const char* const kUsage =
    "usage: bench_passes [options]\n"
    "  --n N          positions of the generated sequence (default 1000000)\n"
    "  --file PATH    read this data file instead of generating one\n"
    "  --nS N         number of levels (default 100)\n"
    "  --nR N         number of regimes (default 1)\n"
    "  --iters N      EM iterations to time, each one E-step and one M-step (default 1)\n"
    "  --seed S       seed of the generator (default 1)\n"
    "  --eta flat|kernel  stationary level distribution (default flat: the kernel estimate\n"
    "                 costs n*nS normal tail evaluations of set-up, which is not timed)\n";

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "bench_passes: " << msg << eol;
  std::exit(1);
}

long to_long(const char* opt, const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (*s == '\0' || *end != '\0' || v < 0) die(std::string("bad value for ") + opt + ": " + s);
  return v;
}

// A sequence of piecewise-constant levels in [0, 10] with occasional jumps
// and short drifts, normal noise, a covariate, 5% outliers, 1% missing
// positions (x = -1) and 2% positions with a seqs value above the limit.
Data generate(long n, unsigned long seed) {
  gsl_rng* g = gsl_rng_alloc(gsl_rng_mt19937);
  gsl_rng_set(g, seed);
  std::vector<std::string> pos(static_cast<std::size_t>(n));
  std::vector<float> x(pos.size()), rx(pos.size()), seqs(pos.size());
  double level = 5.0;
  for (std::size_t i = 0; i < pos.size(); ++i) {
    pos[i] = std::to_string(i + 1);
    const double u = gsl_rng_uniform(g);
    if (u < 0.003) level = gsl_ran_flat(g, 0.0, 10.0);
    else if (u < 0.006) level = std::min(10.0, level + 0.2);
    else if (u < 0.009) level = std::max(0.0, level - 0.2);
    const double r = gsl_ran_gaussian(g, 0.3);
    double v = level + 0.5 * r + gsl_ran_gaussian(g, 0.3);
    if (gsl_rng_uniform(g) < 0.05) v = gsl_ran_flat(g, 0.0, 10.0);
    if (gsl_rng_uniform(g) < 0.01) v = -1.0;
    x[i] = static_cast<float>(v);
    rx[i] = static_cast<float>(r);
    seqs[i] = static_cast<float>(gsl_rng_uniform(g) < 0.02 ? 2.5 : gsl_ran_flat(g, 0.0, 1.5));
  }
  gsl_rng_free(g);
  return Data("generated", std::move(pos), std::move(x), std::move(rx), std::move(seqs));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, double secs, long positions) {
  std::cout << what << " seconds " << num(secs) << " positions/s " << num(positions / secs)
            << eol;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 1000000, nS = 100, nR = 1, iters = 1;
  unsigned long seed = 1;
  std::string file;
  bool etaflat = true;
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    if (std::strcmp(opt, "--help") == 0) {
      std::cout << kUsage;
      std::cout.flush();
      return 0;
    }
    if (i + 1 >= argc) die(std::string("option ") + opt + " needs a value");
    const char* val = argv[++i];
    if (std::strcmp(opt, "--n") == 0) n = to_long(opt, val);
    else if (std::strcmp(opt, "--file") == 0) file = val;
    else if (std::strcmp(opt, "--nS") == 0) nS = to_long(opt, val);
    else if (std::strcmp(opt, "--nR") == 0) nR = to_long(opt, val);
    else if (std::strcmp(opt, "--iters") == 0) iters = to_long(opt, val);
    else if (std::strcmp(opt, "--seed") == 0) seed = static_cast<unsigned long>(to_long(opt, val));
    else if (std::strcmp(opt, "--eta") == 0) {
      if (std::strcmp(val, "flat") == 0) etaflat = true;
      else if (std::strcmp(val, "kernel") == 0) etaflat = false;
      else die("option --eta must be flat or kernel");
    } else die(std::string("unknown option ") + opt);
  }
  if (nS < 2) die("--nS must be at least 2");
  if (nR < 1 || nR > 9) die("--nR must lie in [1, 9]");
  if (file.empty() && n < 1) die("--n must be at least 1");
  if (iters < 1) die("--iters must be at least 1");

  const auto tsetup = std::chrono::steady_clock::now();
  std::vector<Data> data;
  if (file.empty()) data.push_back(generate(n, seed));
  else data.emplace_back(file);
  Data& d = data[0];
  const long lseq = d._lseq;

  // Ranges as a plain run derives them: the central 90% of the x range for the
  // censoring bounds, the range widened by 10% for the level grid.
  const std::vector<float> r = d.range();
  const float w = r[1] - r[0];
  const float p = ((1.0f - 0.9f) * w) * 0.5f, q = ((1.1f - 1.0f) * w) * 0.5f;
  const float alphamin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  Params params(static_cast<int>(nS), static_cast<int>(nR), r[0] + p, r[1] - p, r[0] - q,
                r[1] + q, alphamin, -1.0f);
  params.definecatmu(0.13, data);
  params.definefstatkdens(data, etaflat);
  params.initdeterministic(2, 2, 2);
  params.alloclogit(static_cast<int>(1.0f + d.absrxmax()) * 100);
  d.allocalgovar(params._nS, params._nR, params._xmin, params._xmax, 200.0f, 1.9f);
  FbVar fbvar(params, 10000);
  std::cout << "bench positions " << lseq << " nS " << nS << " nR " << nR << " setup seconds "
            << num(seconds_since(tsetup)) << eol;

  double te = 0.0, tm = 0.0;
  for (long it = 0; it < iters; ++it) {
    auto t0 = std::chrono::steady_clock::now();
    params.reset_counts();
    const double loglik = d.FB(params, fbvar, 10000, 500);
    const double e = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    params.m_step(static_cast<int>(it));
    const double m = seconds_since(t0);
    te += e;
    tm += m;
    std::cout << "iter " << it << " loglik " << num(loglik) << " estep " << num(e) << " mstep "
              << num(m) << eol;
  }
  const auto t0 = std::chrono::steady_clock::now();
  d.VIT(params, fbvar, 10000, 500);
  const double tv = seconds_since(t0);

  report("estep", te / iters, lseq);
  report("mstep", tm / iters, lseq);
  report("viterbi", tv, lseq);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::cout << "peak_rss_mb " << num(ru.ru_maxrss / 1024.0) << eol;
  return 0;
}
