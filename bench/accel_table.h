// The accel table of bench_speed: plain EM against -accel squarem on
// simulated copy-ratio profiles, and the wall time of a whole run against
// circular binary segmentation (DNAcopy's segment, when R has it).
//
// Per profile (n positions, one regime or two, with and without drifts),
// both fits run as whole runs of driftseg on all allowed CPUs (the thread
// count changes no byte, so no E-step count). From the run summaries: the
// E-steps of each, the E-steps until each is within 0.01 of plain EM's final
// log-likelihood, and the gap of the final log-likelihoods; from the
// segment tables: how many breakpoints differ between the two, and the
// recall and precision of each against the simulated path (within 2 rows).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace bench {

struct AccelOptions {
  std::string sim, driftseg, dir;
  std::vector<long> sizes;  // positions of the profiles
  int threads = 1;          // all allowed CPUs
  int itermax = 100;        // -itermax of both fits (the default run)
  double eps = 0.01;        // -eps of both (the default)
};

// One simulated profile: its data file, truth file and model size.
struct AccelCase {
  long n;
  int nR;
  bool drifts;
  std::string name() const {
    return "cr_n" + std::to_string(n) + "_r" + std::to_string(nR) + (drifts ? "d" : "n");
  }
};

// Copy ratios on a grid of 31 levels over [0, 3] (1 is the normal copy
// number), noise 0.2, 1% outliers, 0.5% missing values, no covariate. Drifts:
// a step of one grid level (0.1) continued with probability 0.7.
inline void make_profile(const AccelOptions& o, const AccelCase& c) {
  struct stat st;
  const std::string data = c.name() + ".txt";
  if (stat((o.dir + "/" + data).c_str(), &st) == 0) return;
  std::vector<std::string> args = {o.sim,
                                   "--seed",
                                   "11",
                                   "--n",
                                   std::to_string(c.n),
                                   "--nS",
                                   "31",
                                   "--smin",
                                   "0",
                                   "--smax",
                                   "3",
                                   "--lambda",
                                   "0.7,0.7",
                                   "--sigma",
                                   "0.2",
                                   "--rho",
                                   "0",
                                   "--rxsd",
                                   "0",
                                   "--outlier",
                                   "0.01",
                                   "--negshare",
                                   "0.005",
                                   "--badseqs",
                                   "0",
                                   "--out",
                                   data,
                                   "--truth",
                                   c.name() + ".truth"};
  if (c.nR == 1) {
    args.insert(args.end(), {"--alpha", c.drifts ? "0.994,0.002,0.002,0.002" : "0.998,0.002,0,0"});
  } else {
    args.insert(args.end(), {"--nR", "2", "--bstay", "0.9995", "--alpha",
                             c.drifts ? "0.998,0.001,0.0005,0.0005,0.98,0.004,0.008,0.008"
                                      : "0.999,0.001,0,0,0.99,0.01,0,0"});
  }
  double rss;
  run_program(args, o.dir, rss);
  if (stat((o.dir + "/" + data).c_str(), &st) != 0) die("driftseg-simulate did not write " + data);
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The numbers of a one-line JSON array of the run summary.
inline std::vector<double> summary_array(const std::string& text, const std::string& key) {
  std::vector<double> v;
  std::size_t at = text.find("\"" + key + "\": [");
  if (at == std::string::npos) return v;
  at = text.find('[', at) + 1;
  const std::size_t end = text.find(']', at);
  while (at < end) {
    char* next = nullptr;
    v.push_back(std::strtod(text.c_str() + at, &next));
    at = static_cast<std::size_t>(next - text.c_str());
    while (at < end && (text[at] == ',' || text[at] == ' ')) ++at;
  }
  return v;
}

// The breakpoints of a segment table of one chromosome with row-number
// coordinates: the first row of every segment after the first.
inline std::vector<long> seg_breakpoints(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  std::vector<long> b;
  bool first = true;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, chrom;
    long start = 0;
    f >> id >> chrom >> start;
    if (!first) b.push_back(start);
    first = false;
  }
  return b;
}

// The simulated breakpoints: rows (from 1) entered by an s jump to another
// level.
inline std::vector<long> truth_breakpoints(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<long> b;
  long row = 0;
  int level_before = -1, move_before = 0;
  while (std::getline(in, line)) {
    ++row;
    long pos;
    int regime, level, move;
    double mu;
    std::istringstream f(line);
    f >> pos >> regime >> level >> mu >> move;
    if (row > 1 && move_before == 1 && level != level_before) b.push_back(row);
    level_before = level;
    move_before = move;
  }
  return b;
}

// The share of `of` with an element of `in` within `k` (both ascending).
inline double share_within(const std::vector<long>& of, const std::vector<long>& in, long k) {
  if (of.empty()) return 1.0;
  int hit = 0;
  for (long x : of) {
    const auto it = std::lower_bound(in.begin(), in.end(), x - k);
    hit += it != in.end() && *it <= x + k;
  }
  return static_cast<double>(hit) / static_cast<double>(of.size());
}

struct AccelFit {
  std::vector<double> L, j;  // per accepted iterate: log-likelihood, E-step count
  std::vector<long> breaks;
  double wall = 0.0;
  int esteps() const {
    return j.empty() ? static_cast<int>(L.size()) - 1 : static_cast<int>(j.back());
  }
  // The first E-step count within 0.01 of `target`; -1 if never.
  int to(double target) const {
    for (std::size_t k = 0; k < L.size(); ++k)
      if (L[k] >= target - 0.01) return j.empty() ? static_cast<int>(k) : static_cast<int>(j[k]);
    return -1;
  }
};

inline AccelFit accel_fit(const AccelOptions& o, const AccelCase& c, const std::string& tag,
                          std::vector<std::string> extra, int threads) {
  const std::string prefix = tag + "_" + c.name() + "_";
  std::vector<std::string> args = {o.driftseg,
                                   "-data",
                                   c.name() + ".txt",
                                   "-nR",
                                   std::to_string(c.nR),
                                   "-seed",
                                   "1",
                                   "-threads",
                                   std::to_string(threads),
                                   "-itermax",
                                   std::to_string(o.itermax),
                                   "-oprefix",
                                   prefix};
  args.insert(args.end(), extra.begin(), extra.end());
  AccelFit f;
  double rss;
  f.wall = run_program(args, o.dir, rss);
  const std::string summary = slurp(o.dir + "/" + prefix + ".summary.json");
  f.L = summary_array(summary, "loglik");
  f.j = summary_array(summary, "esteps");
  f.breaks = seg_breakpoints(o.dir + "/" + prefix + c.name() + ".txt.seg");
  if (f.L.empty()) die("no log-likelihoods in " + prefix + ".summary.json");
  return f;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// CBS on the log2 ratios of a data file (missing values left out), by an R
// script written into the bench directory: the seconds of segment() alone
// and of the whole script, and the segments; false without R and DNAcopy.
inline bool run_cbs(const AccelOptions& o, const std::string& data, double& segment_s,
                    double& whole_s, int& segments) {
  if (std::system("Rscript -e 'suppressMessages(library(DNAcopy))' >/dev/null 2>&1") != 0)
    return false;
  std::ofstream(o.dir + "/cbs.R")
      << "suppressMessages(library(DNAcopy))\n"
         "a <- commandArgs(TRUE)\n"
         "d <- read.table(a[1], header = TRUE)\n"
         "d <- d[d$x > 0, ]\n"
         "cna <- CNA(log2(d$x), rep(1, nrow(d)), seq_len(nrow(d)), data.type = 'logratio')\n"
         "set.seed(1)\n"
         "t <- system.time(s <- segment(cna, verbose = 0))\n"
         "writeLines(paste(t[['elapsed']], nrow(s$output)), a[2])\n";
  double rss;
  whole_s = run_program({"/usr/bin/env", "Rscript", "cbs.R", data, "cbs.out"}, o.dir, rss);
  std::ifstream in(o.dir + "/cbs.out");
  return static_cast<bool>(in >> segment_s >> segments);
}

inline void accel_table(const AccelOptions& o) {
  std::printf(
      "\n### Accelerated EM (-accel squarem) against plain EM (simulated copy ratios, "
      "%d threads)\n\n",
      o.threads);
  std::printf(
      "| profile | plain E-steps | plain to its final -0.01 | squarem E-steps | squarem to "
      "plain's final -0.01 | ratio | final L - plain's | breakpoints plain, squarem | "
      "differ | recall plain, squarem | precision plain, squarem |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  std::vector<double> ratios;
  bool all_within = true;
  for (long n : o.sizes)
    for (int nR : {1, 2})
      for (bool drifts : {false, true}) {
        const AccelCase c{n, nR, drifts};
        make_profile(o, c);
        const AccelFit plain = accel_fit(o, c, "plain", {}, o.threads);
        const AccelFit fast = accel_fit(o, c, "squarem", {"-accel", "squarem"}, o.threads);
        const double target = plain.L.back();
        const int p_to = plain.to(target), f_to = fast.to(target);
        const double ratio = f_to >= 0 && p_to > 0 ? static_cast<double>(f_to) / p_to : NAN;
        if (!std::isnan(ratio)) ratios.push_back(ratio);
        all_within = all_within && fast.L.back() >= target - o.eps;
        const std::set<long> a(plain.breaks.begin(), plain.breaks.end()),
            b(fast.breaks.begin(), fast.breaks.end());
        int differ = 0;
        for (long x : a) differ += !b.count(x);
        for (long x : b) differ += !a.count(x);
        const std::vector<long> truth = truth_breakpoints(o.dir + "/" + c.name() + ".truth");
        std::printf(
            "| %ld, nR %d, %s | %d | %d | %d | %s | %.2f | %+.3f | %zu, %zu | %d (%.2f%%) | "
            "%.3f, %.3f | %.3f, %.3f |\n",
            n, nR, drifts ? "drifts" : "no drifts", plain.esteps(), p_to, fast.esteps(),
            f_to >= 0 ? std::to_string(f_to).c_str() : "never", ratio, fast.L.back() - target,
            a.size(), b.size(), differ,
            100.0 * differ / std::max<std::size_t>(1, a.size() + b.size()),
            share_within(truth, plain.breaks, 2), share_within(truth, fast.breaks, 2),
            share_within(plain.breaks, truth, 2), share_within(fast.breaks, truth, 2));
        std::fflush(stdout);
      }
  std::printf(
      "\nmedian ratio of E-steps (squarem to plain's final -0.01 over plain's own): %.2f; "
      "every final log-likelihood at least plain's minus -eps: %s\n",
      median(ratios), all_within ? "yes" : "no");

  // Wall time of whole default runs on one 200,000-position profile.
  const AccelCase c{200000, 1, false};
  make_profile(o, c);
  std::printf("\n### Whole runs on %s (default settings; wall seconds)\n\n", c.name().c_str());
  std::printf("| run | 1 thread | %d threads |\n|---|---|---|\n", o.threads);
  double one[2], all[2];
  const char* names[2] = {"driftseg", "driftseg -accel squarem"};
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> extra;
    if (k == 1) extra = {"-accel", "squarem"};
    one[k] = accel_fit(o, c, k ? "wall_sq1" : "wall_plain1", extra, 1).wall;
    all[k] = accel_fit(o, c, k ? "wall_sqN" : "wall_plainN", extra, o.threads).wall;
    std::printf("| %s | %.2f | %.2f |\n", names[k], one[k], all[k]);
    std::fflush(stdout);
  }
  double seg_s = 0, whole_s = 0;
  int segments = 0;
  if (run_cbs(o, c.name() + ".txt", seg_s, whole_s, segments)) {
    std::printf("| CBS (DNAcopy segment, defaults, one thread): segment() | %.2f | |\n", seg_s);
    std::printf("| CBS: the whole R script (reading, CNA, segment) | %.2f | |\n", whole_s);
    std::printf(
        "\nsquarem against CBS's segment(): one thread %.2fx its time, %d threads %.2fx "
        "faster (%d CBS segments)\n",
        one[1] / seg_s, o.threads, seg_s / all[1], segments);
  } else {
    std::printf(
        "\nCBS not run (no Rscript with DNAcopy here); bench/README.md quotes a hand "
        "measurement and its command\n");
  }
  std::fflush(stdout);
}

}  // namespace bench
