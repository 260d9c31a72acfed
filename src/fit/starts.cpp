#include "fit/starts.h"

#include <gsl/gsl_rng.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/report.h"
#include "io/token_limit.h"
#include "model/data.h"
#include "model/params.h"
#include "model/params_bytes.h"
#include "model/spread_levels.h"

namespace {

// The run's one random number generator, alive only while random starts are
// drawn (released too when a start refuses to be drawn).
class Generator {
 public:
  explicit Generator(int64_t seed) : _rng(gsl_rng_alloc(gsl_rng_taus)) {
    gsl_rng_set(_rng, static_cast<unsigned long>(seed));
  }
  ~Generator() { gsl_rng_free(_rng); }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  gsl_rng* get() const { return _rng; }

 private:
  gsl_rng* _rng;  // gsl_rng_taus, seeded once
};

// Opens the -iparam file into `in`; one that cannot be opened, or is a
// directory, ends the run naming it and the reason.
void open_param_file(const std::string& path, std::ifstream& in) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    abort_run("cannot open parameter file '" + path + "': " + std::strerror(EISDIR));
  in.open(path);
  if (!in) abort_run("cannot open parameter file '" + path + "': " + std::strerror(errno));
}

// Every slot read afresh from the -iparam file; with T each is then redrawn
// and its outlier table allocated again.
std::vector<Params> starts_from_file(const RunSettings& s, const OutlierBins& bins) {
  std::vector<Params> starts;
  starts.reserve(static_cast<std::size_t>(s.nexplo));
  for (int k = 0; k < s.nexplo; ++k) {
    std::ifstream in;
    open_param_file(s.iparam, in);
    starts.emplace_back(in);
    in.close();
    Params& p = starts.back();
    // The move floors and the drift cap of the command line, when given,
    // replace the file's.
    if (s.alphamin_given)
      for (int m = 0; m < 4; ++m) p._alphamin[m] = s.alphamin[m];
    if (s.maxdriftamplitude >= 0.0) {
      p._maxdriftamplitude = static_cast<float>(s.maxdriftamplitude);
      p.compute_maxlambda();
    }
    p.alloclogit(bins);
  }
  // Redrawn switch rows give each other regime 0.01 (see initrandom).
  if (s.randompar == 'T' && starts[0]._b_type != 0 && starts[0]._nR > 100)
    abort_run("the random initial values support at most 100 regimes (each regime switch row "
              "gives every other regime 0.01), and '" + s.iparam + "' has nR " +
              std::to_string(starts[0]._nR) + " with b_type " +
              std::to_string(starts[0]._b_type) +
              ": use -randompar F, or b_type 0 to keep its regime switch");
  if (s.randompar == 'T') {
    Generator rng(s.seed);
    for (Params& p : starts) {
      p.initrandom(rng.get());
      p.alloclogit(bins);
    }
  }
  return starts;
}

// The bounds a start built from the data gets: the X range (censoring bounds)
// is the central fraction xrangefracX of the combined range of x, the S range
// (level grid) that range widened by xrangefracS about its middle.
struct Ranges {
  float xlo, xhi;  // X range
  float slo, shi;  // S range
  float lo, hi;    // the combined range of x itself
};

Ranges data_ranges(const RunSettings& s, const std::vector<Data>& records, Cohort& cohort) {
  float lo = INFINITY, hi = -INFINITY;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const std::vector<float> r = records[k].range();
    if (k == 0 || lo > r[0]) lo = r[0];
    if (k == 0 || r[1] > hi) hi = r[1];
  }
  // The smallest and largest of every process (no x is a NaN).
  lo = static_cast<float>(cohort.min(lo));
  hi = static_cast<float>(cohort.max(hi));
  const float W = hi - lo;
  if (!(W > 0.0f)) {
    std::string value;
    append_num(value, lo);
    abort_run("every x value of the data is " + value +
              ": the level grid needs data with a range of x");
  }
  const float P = ((1.0f - s.xrangefracX) * W) * 0.5f;
  const float Q = ((s.xrangefracS - 1.0f) * W) * 0.5f;
  return Ranges{lo + P, hi - P, lo - Q, hi + Q, lo, hi};
}

// The x of the largest magnitude, named by its file and record, for a range
// that single precision cannot hold (of every process: the earliest in file
// order of the largest).
[[noreturn]] void refuse_extreme_x(const std::vector<Data>& records, Cohort& cohort) {
  std::string line;
  float top = -1.0f;
  if (!records.empty()) {
    const Data* file = &records[0];
    int row = 0;
    for (const Data& d : records)
      for (int i = 0; i < d._lseq; ++i)
        if (std::fabs(d._x[i]) > std::fabs(file->_x[row])) file = &d, row = i;
    std::string value;
    append_num(value, file->_x[row]);
    top = std::fabs(file->_x[row]);
    line = "x value " + value + " (data file '" + file->_name + "', record " +
           std::to_string(row + 1) +
           ") is too large: the level grid over the range of x overflows single precision";
  }
  std::string mine(reinterpret_cast<const char*>(&top), sizeof top);
  const std::vector<std::string> all = cohort.gather(mine + line);
  float best = -1.0f;
  for (const std::string& b : all) {
    float v;
    std::memcpy(&v, b.data(), sizeof v);
    if (v > best) best = v, line = b.substr(sizeof v);
  }
  cohort.broadcast(line);
  abort_run(line);
}

// Whether the nS levels from `from` over `width` are all finite.
bool finite_levels(int nS, float from, float width) {
  if (!std::isfinite(from) || !std::isfinite(width)) return false;
  for (int i = 0; i < nS; ++i)
    if (!std::isfinite(grid_level(i, nS, from, width))) return false;
  return true;
}

// A grid that overflows: the fault of -Srange when the grid over the range
// of x itself (-Srange 1) would not, else of the x of the largest magnitude.
[[noreturn]] void refuse_overflow(const RunSettings& s, const std::vector<Data>& records,
                                  const Ranges& g, Cohort& cohort) {
  if (finite_levels(s.nSstates, g.lo, g.hi - g.lo)) {
    std::string factor, width, from;
    append_num(factor, s.xrangefracS);
    append_num(width, g.hi - g.lo);
    append_num(from, g.lo);
    abort_run("option -Srange " + factor + " widens the range of x (" + width + " wide from " +
              from + ") beyond single precision: the level grid overflows; use a smaller -Srange");
  }
  refuse_extreme_x(records, cohort);
}

// The bounds and every level of the grid must be finite and the levels
// strictly increasing in single precision: a range that overflows would
// fill the fit with infinities, one too narrow for nS levels would give
// levels that cannot be told apart. The uniform density over the grid,
// 1 / width, must be finite too (a width of subnormal size has none), and
// the first and last levels must differ as the parameter file writes them,
// or it cannot be read back.
void check_grid(const RunSettings& s, const std::vector<Data>& records, const Ranges& g,
                Cohort& cohort) {
  const float d = g.shi - g.slo;
  bool finite = std::isfinite(g.xlo) && std::isfinite(g.xhi) && std::isfinite(g.slo) &&
                std::isfinite(g.shi) && std::isfinite(d);
  std::string grid;
  append_num(grid, d);
  grid = "the level grid over the range of x (" + grid + " wide from ";
  append_num(grid, g.slo);
  grid += ") is too narrow";
  float prev = 0.0f;
  for (int i = 0; finite && i < s.nSstates; ++i) {
    const float level = grid_level(i, s.nSstates, g.slo, d);
    if (!std::isfinite(level)) finite = false;
    if (finite && i > 0 && !(level > prev))
      abort_run(grid + " for " + std::to_string(s.nSstates) +
                " levels in single precision: use fewer levels (-nS) or rescale x");
    prev = level;
  }
  if (!finite) refuse_overflow(s, records, g, cohort);
  if (!std::isfinite(1.0f / d))
    abort_run(grid + " for single precision: the density over it, 1 / width, overflows; "
              "rescale x");
  std::string first, last;
  append_num(first, grid_level(0, s.nSstates, g.slo, d));
  append_num(last, grid_level(s.nSstates - 1, s.nSstates, g.slo, d));
  if (first == last)
    abort_run(grid + " to be written: its first and last levels are both " + first +
              " in six significant digits; rescale x");
}

// The value form of the constructor with the run's sizes, bounds, move floors
// and drift cap.
void construct(std::vector<Params>& starts, const RunSettings& s, const Ranges& g) {
  starts.emplace_back(s.nSstates, s.nRstates, g.xlo, g.xhi, g.slo, g.shi, s.alphamin,
                      static_cast<float>(s.maxdriftamplitude));
}

// The categories and the stationary density from the records of one
// process, or of every process of a cohort that folds file by file.
struct Levels {
  const RunSettings& s;
  const std::vector<Data>& records;
  Cohort& cohort;
  std::unique_ptr<SpreadValues> spread;  // what the processes hold, once asked for

  void categories(Params& p) {
    if (!cohort.per_file()) return p.definecatmu(s.fraccat, records, s.threads);
    define_categories_across(p, s.fraccat, values(), cohort);
  }
  void density(Params& p) {
    if (!cohort.per_file()) return p.definefstatkdens(records, s.etaflat, s.threads);
    define_kernel_across(p, s.etaflat, values(), cohort, s.threads);
  }
  const SpreadValues& values() {
    if (!spread) spread = std::make_unique<SpreadValues>(spread_values(records, cohort));
    return *spread;
  }
};

// The one fixed start: categories first, then the stationary density.
std::vector<Params> fixed_start(const RunSettings& s, Levels& levels, const Ranges& g,
                                const OutlierBins& bins) {
  std::vector<Params> starts;
  construct(starts, s, g);
  Params& p = starts.back();
  levels.categories(p);
  levels.density(p);
  p.initdeterministic(s.sigmatype, s.rhotype, s.outliertype);
  p.alloclogit(bins);
  return starts;
}

// Random starts. Slot 0 computes the stationary density, then the categories
// (the opposite order to the fixed start); later slots copy both from slot 0.
std::vector<Params> random_starts(const RunSettings& s, Levels& levels, const Ranges& g,
                                  const OutlierBins& bins) {
  std::vector<Params> starts;
  starts.reserve(static_cast<std::size_t>(s.nexplo));
  Generator rng(s.seed);
  for (int k = 0; k < s.nexplo; ++k) {
    construct(starts, s, g);
    Params& p = starts.back();
    if (k == 0) {
      levels.density(p);
      levels.categories(p);
    } else {
      p.copycatmufstat(starts[0]);
    }
    p.initrandom(s.sigmatype, s.rhotype, s.outliertype, rng.get());
    p.alloclogit(bins);
  }
  return starts;
}

// The starts of the root on every process, as bytes (the random values are
// drawn there; elsewhere the sets are made anew to receive them).
std::vector<Params> the_roots(std::vector<Params>& mine, Cohort& cohort) {
  std::string count = std::to_string(mine.size());
  cohort.broadcast(count);
  const std::size_t n = static_cast<std::size_t>(std::stoul(count));
  std::vector<Params> starts;
  for (std::size_t k = 0; k < n; ++k) {
    std::string bytes = cohort.root() ? params_bytes(mine[k]) : std::string();
    cohort.broadcast(bytes);
    if (cohort.root()) {
      starts.push_back(std::move(mine[k]));
    } else {
      const float none[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      starts.emplace_back(2, 1, 0.0f, 1.0f, 0.0f, 1.0f, none, -1.0f);
      params_from_bytes(starts.back(), bytes);
    }
  }
  return starts;
}

}  // namespace

bool param_file_sizes(const std::string& path, int64_t& nS, int64_t& nR) {
  // Tokens bounded as the reader bounds them: an endless token ends the
  // look-ahead, and the reader names the fault.
  std::ifstream file(path);
  TokenLimit limit(file.rdbuf(), TokenLimit::kDefault);
  std::istream in(&limit);
  std::string token;
  auto number = [&](int64_t& v) {
    if (!(in >> token)) return false;
    char* end = nullptr;
    const long long n = std::strtoll(token.c_str(), &end, 10);
    if (end == token.c_str() || *end != '\0') return false;
    v = static_cast<int64_t>(n);
    return true;
  };
  // Whether the next n tokens are there before a keyword (a token that
  // begins with a letter) or the end of the file.
  auto holds = [&](int64_t n) {
    for (int64_t k = 0; k < n; ++k)
      if (!(in >> token) || std::isalpha(static_cast<unsigned char>(token[0]))) return false;
    return true;
  };
  // Sizes the reader refuses, and sizes of values the file does not hold,
  // are not taken: the reader names such a file's fault.
  if (!(in >> token) || token != "nS" || !number(nS)) return false;
  if (nS < 2 || nS > INT32_MAX || !(in >> token) || token != "mu" || !holds(nS)) return false;
  nR = 1;
  while (in >> token) {
    if (token != "nR") continue;
    if (!number(nR)) {
      nR = 1;
      break;
    }
    if (nR < 1 || nR > 46340) return false;
    if (!(in >> token) || token != "b_type" || !(in >> token) || !(in >> token) || token != "b" ||
        !holds(nR * nR))
      return false;
    break;
  }
  return true;
}

std::vector<Params> build_starts(const RunSettings& s, const std::vector<Data>& records,
                                 const OutlierBins& bins, Cohort& cohort) {
  if (s.iparam != "none") {
    if (!cohort.per_file()) return starts_from_file(s, bins);
    // Read (and drawn) on the root alone.
    std::vector<Params> starts;
    std::exception_ptr failed;
    if (cohort.root()) {
      try {
        starts = starts_from_file(s, bins);
      } catch (...) {
        failed = std::current_exception();
      }
    }
    cohort.settle(failed);
    return the_roots(starts, cohort);
  }
  const Ranges g = data_ranges(s, records, cohort);
  check_grid(s, records, g, cohort);
  Levels levels{s, records, cohort, nullptr};
  std::vector<Params> starts = s.randompar == 'F' ? fixed_start(s, levels, g, bins)
                                                  : random_starts(s, levels, g, bins);
  return cohort.per_file() ? the_roots(starts, cohort) : std::move(starts);
}
