#include "starts.h"

#include <gsl/gsl_rng.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "data.h"
#include "format.h"
#include "params.h"
#include "report.h"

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
std::vector<Params> starts_from_file(const RunSettings& s, int nlogit) {
  std::vector<Params> starts;
  starts.reserve(static_cast<std::size_t>(s.nexplo));
  for (int k = 0; k < s.nexplo; ++k) {
    std::ifstream in;
    open_param_file(s.iparam, in);
    starts.emplace_back(in);
    in.close();
    starts.back().alloclogit(nlogit);
  }
  if (s.randompar == 'T') {
    Generator rng(s.seed);
    for (Params& p : starts) {
      p.initrandom(rng.get());
      p.alloclogit(nlogit);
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
};

Ranges data_ranges(const RunSettings& s, const std::vector<Data>& records) {
  std::vector<float> r = records[0].range();
  float lo = r[0], hi = r[1];
  for (std::size_t k = 1; k < records.size(); ++k) {
    r = records[k].range();
    if (lo > r[0]) lo = r[0];
    if (r[1] > hi) hi = r[1];
  }
  const float W = hi - lo;
  if (!(W > 0.0f)) {
    std::string value;
    append_num(value, lo);
    abort_run("every x value of the data is " + value + ": the level grid needs data with a range of x");
  }
  const float P = ((1.0f - s.xrangefracX) * W) * 0.5f;
  const float Q = ((s.xrangefracS - 1.0f) * W) * 0.5f;
  return Ranges{lo + P, hi - P, lo - Q, hi + Q};
}

// The value form of the constructor with the run's sizes, bounds, move floors
// and drift cap.
void construct(std::vector<Params>& starts, const RunSettings& s, const Ranges& g) {
  starts.emplace_back(s.nSstates, s.nRstates, g.xlo, g.xhi, g.slo, g.shi, s.alphamin,
                      static_cast<float>(s.maxdriftamplitude));
}

// The one fixed start: categories first, then the stationary density.
std::vector<Params> fixed_start(const RunSettings& s, const std::vector<Data>& records,
                                const Ranges& g, int nlogit) {
  std::vector<Params> starts;
  construct(starts, s, g);
  Params& p = starts.back();
  p.definecatmu(s.fraccat, records);
  p.definefstatkdens(records, s.etaflat);
  p.initdeterministic(s.sigmatype, s.rhotype, s.outliertype);
  p.alloclogit(nlogit);
  return starts;
}

// Random starts. Slot 0 computes the stationary density, then the categories
// (the opposite order to the fixed start); later slots copy both from slot 0.
std::vector<Params> random_starts(const RunSettings& s, const std::vector<Data>& records,
                                  const Ranges& g, int nlogit) {
  std::vector<Params> starts;
  starts.reserve(static_cast<std::size_t>(s.nexplo));
  Generator rng(s.seed);
  for (int k = 0; k < s.nexplo; ++k) {
    construct(starts, s, g);
    Params& p = starts.back();
    if (k == 0) {
      p.definefstatkdens(records, s.etaflat);
      p.definecatmu(s.fraccat, records);
    } else {
      p.copycatmufstat(starts[0]);
    }
    p.initrandom(s.sigmatype, s.rhotype, s.outliertype, rng.get());
    p.alloclogit(nlogit);
  }
  return starts;
}

}  // namespace

std::vector<Params> build_starts(const RunSettings& s, const std::vector<Data>& records, int nlogit) {
  if (s.iparam != "none") return starts_from_file(s, nlogit);
  const Ranges g = data_ranges(s, records);
  return s.randompar == 'F' ? fixed_start(s, records, g, nlogit) : random_starts(s, records, g, nlogit);
}
