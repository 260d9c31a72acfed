// bench_speed: the speed table of the passes, measured against the emission
// floor of the same run.
//
// The floor is the time to fill a positions x levels table with exactly the
// density and tail calls the model makes per position status (the emission
// fill of every pass); every pass is reported in ns per position-level, in ns
// per position-state (levels x regimes) and as a multiple of the floor, so the
// figures compare across machines and across the noise of a shared one.
//
// Then the accel table (accel_table.h) and the decoding table
// (decode_table.h): decoding and writing a long record beside an E-step, a
// short run against one thread, and how often the guessed window starts
// hold.
//
// Data come from driftseg-simulate with fixed seeds; every timing is the best
// of --reps runs of identical work. See bench/README.md.
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "accel_table.h"
#include "bench_runs.h"
#include "bench_util.h"
#include "decode_table.h"
#include "fit/em.h"
#include "fit/starts.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"
#include "run/settings.h"

namespace {

using namespace bench;

// ---- Options

struct Options {
  std::string sim;       // driftseg-simulate
  std::string driftseg;  // driftseg, for the whole runs
  std::string dir = "bench-out";  // data files and run outputs
  long n = 200000;       // positions of the per-configuration records
  long nbig = 1000000;   // positions of the thread-table record
  int reps = 3;          // best of
  std::vector<int> threads;  // thread counts of the thread table (default 1 2 4 8 all)
  int whole_itermax = 100;   // -itermax of the whole runs (100 is the default run)
  bool whole = true;         // run the whole-run rows
  std::vector<std::pair<int, int>> configs = {{100, 1}, {100, 2}, {200, 1}, {50, 3}};
  bool speed = true;  // the per-configuration and thread tables
  bool accel = true;  // the accel table (accel_table.h)
  std::vector<long> accel_sizes = {20000, 200000, 1000000};  // its profiles' positions
  bool decode = true;       // the decoding table (decode_table.h)
  long ndecode = 10000000;  // positions of its long record (0: no such row)
  std::string real;         // the real profile of its guesses ("none": left out)
};


std::vector<int> int_list(const char* s) {
  std::vector<int> v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  const std::string self = argv[0];
  const std::string here = self.substr(0, self.find_last_of('/') + 1);
  o.sim = here + "driftseg-simulate";
  o.driftseg = here + "driftseg";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("option " + a + " needs a value");
    const char* v = argv[++i];
    if (a == "--sim") o.sim = v;
    else if (a == "--driftseg") o.driftseg = v;
    else if (a == "--dir") o.dir = v;
    else if (a == "--n") o.n = std::atol(v);
    else if (a == "--nbig") o.nbig = std::atol(v);
    else if (a == "--reps") o.reps = std::max(1, std::atoi(v));
    else if (a == "--threads") o.threads = int_list(v);
    else if (a == "--whole-itermax") o.whole_itermax = std::atoi(v);
    else if (a == "--whole") o.whole = std::strcmp(v, "0") != 0;
    else if (a == "--speed") o.speed = std::strcmp(v, "0") != 0;
    else if (a == "--accel") o.accel = std::strcmp(v, "0") != 0;
    else if (a == "--decode") o.decode = std::strcmp(v, "0") != 0;
    else if (a == "--ndecode") o.ndecode = std::atol(v);
    else if (a == "--real") o.real = v;
    else if (a == "--accel-n") {
      o.accel_sizes.clear();
      for (int k : int_list(v)) o.accel_sizes.push_back(k);
    }
    else if (a == "--configs") {
      o.configs.clear();
      const std::vector<int> c = int_list(v);
      for (std::size_t k = 0; k + 1 < c.size(); k += 2) o.configs.push_back({c[k], c[k + 1]});
    } else die("unknown option " + a);
  }
  // The real profile of the guesses: the project's example, beside the
  // build directory this program is in, unless given.
  if (o.real.empty()) o.real = here + "../examples/coriell-05296.txt";
  else if (o.real == "none") o.real.clear();
  // The programs run from the bench directory.
  for (std::string* prog : {&o.sim, &o.driftseg}) {
    char* abs = realpath(prog->c_str(), nullptr);
    if (!abs) die("cannot find " + *prog);
    *prog = abs;
    std::free(abs);
  }
  return o;
}

// A simulated data file of n positions with nR regimes (fixed seed), made
// once and kept in the bench directory.
std::string data_file(const Options& o, long n, int nR) { return sim_file(o.sim, o.dir, n, nR); }

// FNV-1a over the bytes of every accumulator.
struct Hash {
  uint64_t h = 1469598103934665603ull;
  void add(const void* p, std::size_t n) {
    const unsigned char* c = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ c[i]) * 1099511628211ull;
  }
  void add(const std::vector<double>& v) { add(v.data(), v.size() * sizeof(double)); }
};

uint64_t accumulator_hash(const Params& p) {
  Hash h;
  h.add(&p._count_pos, sizeof p._count_pos);
  h.add(&p._count_outlier, sizeof p._count_outlier);
  for (const std::vector<double>* v :
       {&p._count_logit, &p._count_w, &p._count_rx2, &p._count_xrx, &p._count_x2, &p._count_alpha,
        &p._count_up1, &p._count_up2, &p._count_down1, &p._count_down2, &p._count_b})
    h.add(*v);
  return h.h;
}

// ---- The per-configuration table

struct Row {
  int nS, nR;
  double floor, estep, mstep, viterbi, statdens, path;  // seconds
  long L;
};

Row measure_config(const Options& o, int nS, int nR, int cpu) {
  pin_to({cpu});
  const std::string path = data_file(o, o.n, nR);
  Run r = set_up(path, nS, nR);
  Params& P = r.starts[0];
  Data& d = r.records[0];
  Row row{nS, nR, 1e300, 1e300, 0, 1e300, 1e300, 0, d._lseq};
  FbVar fb(P, kWindow);
  // The floor and the passes measured against it take turns, repetition
  // after repetition, so that each ratio compares times of the same minutes
  // of a shared machine.
  for (int k = 0; k < o.reps; ++k) {
    row.floor = std::min(row.floor, floor_time(d, P, 1, 1));
    row.statdens =
        std::min(row.statdens, best_of(1, [&] { P.definefstatkdens(r.records, false); }));
    row.estep = std::min(row.estep, best_of(1, [&] { e_step(P, r.records, fb); }));
    row.viterbi = std::min(row.viterbi, best_of(1, [&] { d.VIT(P, fb, kWindow, kOverlap); }));
  }
  // The M-step changes the parameters: each repetition starts from a copy of
  // the accumulators the last E-step left.
  row.mstep = 1e300;
  for (int k = 0; k < o.reps; ++k) {
    Run again = set_up(path, nS, nR);
    FbVar fb2(again.starts[0], kWindow);
    e_step(again.starts[0], again.records, fb2);
    const double t0 = now();
    again.starts[0].m_step(0);
    row.mstep = std::min(row.mstep, now() - t0);
  }
  const std::string out = o.dir + "/bench.path";
  row.path = best_of(o.reps, [&] {
    std::ofstream f(out);
    d.printPath(P, f);
  });
  std::remove(out.c_str());
  return row;
}

void print_config_table(const std::vector<Row>& rows) {
  std::printf("\n### Passes, one thread (%ld positions; ns per position-level / per "
              "position-state, multiple of the floor)\n\n",
              rows.empty() ? 0L : rows[0].L);
  std::printf("| measure |");
  for (const Row& r : rows) std::printf(" nS %d nR %d |", r.nS, r.nR);
  std::printf("\n|---|");
  for (std::size_t k = 0; k < rows.size(); ++k) std::printf("---|");
  std::printf("\n");
  auto per_level = [](const Row& r, double t) {
    return t * 1e9 / (static_cast<double>(r.L) * r.nS);
  };
  auto line = [&](const char* name, double Row::*field) {
    std::printf("| %s |", name);
    for (const Row& r : rows) {
      const double pl = per_level(r, r.*field);
      std::printf(" %.1f / %.1f / %.2fx |", pl, pl / r.nR, (r.*field) / r.floor);
    }
    std::printf("\n");
  };
  std::printf("| emission floor |");
  for (const Row& r : rows)
    std::printf(" %.2f / %.2f / 1x |", per_level(r, r.floor), per_level(r, r.floor) / r.nR);
  std::printf("\n");
  line("E-step", &Row::estep);
  line("M-step", &Row::mstep);
  line("Viterbi", &Row::viterbi);
  line("stationary density (kernel)", &Row::statdens);
  std::printf("| stationary density / E-step |");
  for (const Row& r : rows) std::printf(" %.2f |", r.statdens / r.estep);
  std::printf("\n");
  line("path writing", &Row::path);
  std::printf("| path writing, us per row |");
  for (const Row& r : rows) std::printf(" %.2f |", r.path * 1e6 / static_cast<double>(r.L));
  std::printf("\n");
  std::fflush(stdout);
}

// ---- The thread table

void thread_table(const Options& o, const std::vector<int>& cpus) {
  pin_to(cpus);
  const int all = static_cast<int>(cpus.size());
  std::vector<int> counts = o.threads;
  if (counts.empty()) {
    for (int t : {1, 2, 4, 8})
      if (t < all) counts.push_back(t);
    counts.push_back(all);
  }
  const std::string path = data_file(o, o.nbig, 1);
  Run r = set_up(path, 100, 1);
  Params& P = r.starts[0];
  Data& d = r.records[0];
  std::printf("\n### Threads (%d positions, nS 100, nR 1; %d CPUs allowed)\n\n", d._lseq, all);
  std::printf("| threads | floor fill s | capacity | E-step s | E-step speed-up | efficiency "
              "| whole run s | whole speed-up | peak RSS MB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  double floor1 = 0, estep1 = 0, whole1 = 0;
  std::vector<double> rss_at;
  std::vector<std::string> identity;
  for (int t : counts) {
    const double fl = floor_time(d, P, t, o.reps);
    FbVar fb(P, kWindow, t);
    double L = 0;
    const double es = best_of(o.reps, [&] { L = e_step(P, r.records, fb); });
    char id[128];
    std::snprintf(id, sizeof id, "threads %d loglik %.17g accumulators %016llx", t, L,
                  static_cast<unsigned long long>(accumulator_hash(P)));
    identity.push_back(id);
    double wt = 0, rss = 0;
    if (o.whole) {
      std::vector<std::string> args = {o.driftseg, "-data", path.substr(path.find_last_of('/') + 1),
                                       "-itermax", std::to_string(o.whole_itermax), "-oprefix",
                                       "whole_", "-threads", std::to_string(t)};
      wt = run_program(args, o.dir, rss);
      rss_at.push_back(rss);
    }
    if (t == counts.front()) floor1 = fl, estep1 = es, whole1 = wt;
    std::printf("| %d | %.3f | %.2fx | %.3f | %.2fx | %.2f | %.2f | %.2fx | %.0f |\n", t, fl,
                floor1 / fl, es, estep1 / es, (estep1 / es) / (floor1 / fl), wt,
                wt > 0 ? whole1 / wt : 0.0, rss);
    std::fflush(stdout);
  }
  if (rss_at.size() >= 2 && counts.back() > counts.front())
    std::printf("\nmemory per extra thread (whole run, peak RSS): %.1f MB\n",
                (rss_at.back() - rss_at.front()) / (counts.back() - counts.front()));
  std::printf("\nidentity:\n");
  for (const std::string& s : identity) std::printf("    %s\n", s.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--spawn") == 0) return spawn(argv);
  const Options o = parse(argc, argv);
  mkdir(o.dir.c_str(), 0755);
  std::cout.rdbuf(&null_buf);
  const std::vector<int> cpus = allowed_cpus();
  if (cpus.empty()) die("no CPU allowed");
  if (o.speed) {
    std::vector<Row> rows;
    for (const auto& c : o.configs)
      rows.push_back(measure_config(o, c.first, c.second, cpus.back()));
    print_config_table(rows);
    thread_table(o, cpus);
  }
  if (o.accel) {
    pin_to(cpus);
    AccelOptions a;
    a.sim = o.sim;
    a.driftseg = o.driftseg;
    a.dir = o.dir;
    a.sizes = o.accel_sizes;
    a.threads = static_cast<int>(cpus.size());
    accel_table(a);
  }
  if (o.decode) {
    DecodeOptions d;
    d.sim = o.sim;
    d.driftseg = o.driftseg;
    d.dir = o.dir;
    d.real = o.real;
    d.n = o.n;
    d.nbig = o.nbig;
    d.ndecode = o.ndecode;
    d.reps = o.reps;
    d.threads = o.threads.empty() ? static_cast<int>(cpus.size())
                                  : *std::max_element(o.threads.begin(), o.threads.end());
    decode_table(d, cpus);
  }
  return 0;
}
