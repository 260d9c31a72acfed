// The runs the speed tables of bench_speed measure: simulated data files,
// records and starts set up as the driver sets them up, and the emission
// floor.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "fit/starts.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"
#include "run/settings.h"

namespace bench {

// A data file of n positions with nR regimes made by driftseg-simulate
// (`sim`) with a fixed seed, once, and kept in the bench directory `dir`.
inline std::string sim_file(const std::string& sim, const std::string& dir, long n, int nR) {
  const std::string name = "sim_n" + std::to_string(n) + "_r" + std::to_string(nR) + ".txt";
  const std::string path = dir + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    double rss;
    run_program({sim, "--seed", "2024", "--n", std::to_string(n), "--nS", "60", "--nR",
                 std::to_string(nR), "--bstay", "0.999", "--alpha", "0.985,0.005,0.005,0.005",
                 "--out", name},
                dir, rss);
    if (stat(path.c_str(), &st) != 0) die("driftseg-simulate did not write " + path);
  }
  return path;
}

// The records and the fixed start of a plain run with nS levels and nR
// regimes, set up as the driver does.
struct Run {
  std::vector<Data> records;
  std::vector<Params> starts;
};

inline Run set_up(const std::string& path, int nS, int nR) {
  Run r;
  RunSettings s;
  s.datafilev = {path};
  s.nSstates = nS;
  s.nRstates = nR;
  r.records.emplace_back(path);
  r.starts = build_starts(s, r.records, outlier_bins(r.records, s.absrxtrunc));
  const Params& p = r.starts[0];
  for (Data& d : r.records) d.allocalgovar(p._nS, p._nR, p._xmin, p._xmax, s.absrxtrunc, s.seqsmax);
  return r;
}

// The emission floor over windows first..last (window-sized table per worker):
// the library's density and tail calls, one per position and level.
inline void fill_range(const Data& d, const Params& p, FbVar& fb, int from, int to) {
  for (int first = from; first <= to; first += fb._lwin) {
    const int last = std::min(to, first + fb._lwin - 1);
    terms::fill_emissions_by_library(d, p, fb, first, last);
  }
}

inline double floor_time(const Data& d, const Params& p, int threads, int reps) {
  std::vector<FbVar> fbs;
  for (int t = 0; t < threads; ++t) {
    fbs.emplace_back(p, kWindow);
    fbs.back()._emis.assign(static_cast<std::size_t>(kWindow) * p._nS, 0.0f);
  }
  const int L = d._lseq;
  return best_of(reps, [&] {
    std::vector<std::thread> pool;
    const int chunk = (L + threads - 1) / threads;
    for (int t = 1; t < threads; ++t)
      pool.emplace_back(
          [&, t] { fill_range(d, p, fbs[t], t * chunk, std::min(L, (t + 1) * chunk) - 1); });
    fill_range(d, p, fbs[0], 0, std::min(L, chunk) - 1);
    for (std::thread& th : pool) th.join();
  });
}

}  // namespace bench
