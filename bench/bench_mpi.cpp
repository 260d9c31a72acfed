// bench_mpi: the table of driftseg-mpi (`make bench`, after bench_speed):
// whole runs of a cohort at several processes x threads against driftseg,
// beside the parallel capacity the machine gives at the same counts, and the
// share of an iteration that the exchanges and the folding take.
//
// The capacity is measured the same way for processes, twice: a fixed CPU
// loop that touches no memory, and the emission floor that bench_speed's
// thread table measures its capacity with (the library's density over a
// window-sized table per worker, so it meets the caches and the memory the
// way the passes do), each run by one process, then by N processes at once;
// N times the one-process time over the N-process time is what the machine
// gives N processes at that moment. A configuration's efficiency is its
// speed-up over one process with one thread divided by the capacity at its
// number of workers. The CPU loop is the kinder measure on a machine whose
// processors share their vector units or memory with other machines' work:
// it runs at full speed where the passes cannot.
//
// The exchanges are timed by this program itself under mpirun (`--exchange`):
// each process sets up its share of the files as driftseg-mpi does, then
// times its E-step, the fold of every file's statistics on the root with the
// log-likelihood sent back, and the M-step with its parameters sent out,
// the processes meeting before each part so that waiting for the slowest is
// not counted as exchange. See bench/README.md.
#include <mpi.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "fit/em.h"
#include "fit/starts.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model/params_bytes.h"
#include "model/per_position.h"
#include "run/mpi_cohort.h"
#include "run/spread.h"

namespace {

struct Options {
  std::string sim, driftseg, mpi, mpirun = "mpirun";
  std::string dir = "bench-out";
  int files = 20;               // data files of the cohort
  long n = 1000000;             // positions per file
  int itermax = 3;              // -itermax of the whole runs
  int exchange_files = 10;      // files of the exchange measurement (10^7 positions)
  int exchange_np = 4;          // its processes
  bool baseline = true;         // the one-thread runs (minutes)
};

[[noreturn]] void die(const std::string& m) {
  std::fprintf(stderr, "bench_mpi: %s\n", m.c_str());
  std::exit(1);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string here_of(const char* argv0) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : argv0;
  return self.substr(0, self.find_last_of('/') + 1);
}

// Runs argv in `cwd`, its standard error thrown away and its standard
// output read as it comes: the wall time, the largest peak resident size
// (MB) of it and of every process it waited for, and in `iters` the time
// (from the start) of every iteration line (" iter k loglik ..."), which
// the program writes as soon as the iteration's log-likelihood is known.
double run_iterations(const std::vector<std::string>& args, const std::string& cwd,
                      double& rss_mb, std::vector<double>& iters) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  const double t0 = now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    close(fds[0]);
    if (chdir(cwd.c_str()) != 0 || dup2(fds[1], 1) < 0) _exit(127);
    close(fds[1]);
    if (!std::freopen("/dev/null", "w", stderr)) _exit(127);
    std::vector<char*> av;
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const double at = now() - t0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      if (line.compare(0, 6, " iter ") == 0) iters.push_back(at);
      line.clear();
    }
  }
  close(fds[0]);
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) die("wait failed");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cannot run " + args[0]);
  rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return now() - t0;
}

// Runs argv in `cwd` with its output thrown away; the wall time, and the
// largest peak resident size (MB) of it and of every process it waited for.
double run(const std::vector<std::string>& args, const std::string& cwd, double& rss_mb) {
  std::vector<double> iters;
  return run_iterations(args, cwd, rss_mb, iters);
}

// The files of the cohort, made once (seeds 1 ..) and kept.
std::vector<std::string> cohort_files(const Options& o, int count) {
  std::vector<std::string> names;
  for (int k = 1; k <= count; ++k) {
    const std::string name = "cohort_n" + std::to_string(o.n) + "_" + std::to_string(k) + ".txt";
    struct stat st;
    if (stat((o.dir + "/" + name).c_str(), &st) != 0) {
      double rss;
      run({o.sim, "--seed", std::to_string(k), "--n", std::to_string(o.n), "--out", name}, o.dir,
          rss);
    }
    names.push_back(name);
  }
  return names;
}

// The capacity loop: a fixed amount of arithmetic that touches no memory
// (its result kept, so that it is done).
volatile double g_sink;
void spin() {
  double a = g_sink + 1.0;
  for (long i = 0; i < 300000000L; ++i) a = a * 1.0000000001 + 1e-12;
  g_sink = a;
}

// Seconds for n processes running the loop at once (the slowest of them).
double loop_time(int n) {
  const double t0 = now();
  std::vector<pid_t> kids;
  for (int k = 0; k < n; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      spin();
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (const pid_t pid : kids) waitpid(pid, nullptr, 0);
  return now() - t0;
}

// A stream buffer that keeps nothing: the library's own lines.
struct Null : std::streambuf {
  int overflow(int c) override { return c; }
};

// Seconds for n processes filling the emission floor of record `d` at once,
// one thread each (the slowest of them); the record is set up before the
// processes start, and each makes its own window table.
double floor_loop_time(const Data& d, const Params& p, int n) {
  const double t0 = now();
  std::vector<pid_t> kids;
  for (int k = 0; k < n; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      FbVar fb(p, kWindow);
      fb._emis.assign(static_cast<std::size_t>(kWindow) * p._nS, 0.0f);
      bench::fill_range(d, p, fb, 0, d._lseq - 1);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (const pid_t pid : kids) waitpid(pid, nullptr, 0);
  return now() - t0;
}

struct Config {
  int np, threads;  // np 0: driftseg itself
};

void table(const Options& o) {
  const std::vector<std::string> files = cohort_files(o, o.files);
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<Config> configs;
  if (o.baseline) configs.push_back({0, 1});
  configs.insert(configs.end(), {{0, 12}, {1, 12}, {4, 3}, {2, 6}, {3, 4}, {12, 1}});
  if (o.itermax < 2) die("--itermax must be 2 or more");
  std::printf("\n### driftseg-mpi (%d files of %ld positions, nS 100, nR 1, -itermax %d; %ld CPUs)\n\n",
              o.files, o.n, o.itermax, cpus);
  const double one = loop_time(1);
  // The floor's record: the first file of the cohort, set up as driftseg
  // sets it up.
  Null null;
  std::streambuf* out = std::cout.rdbuf(&null);  // the reader's own lines
  bench::Run floor = bench::set_up(o.dir + "/" + files[0], 100, 1);
  std::cout.rdbuf(out);
  const Data& fd = floor.records[0];
  const Params& fp = floor.starts[0];
  const double floor_one = floor_loop_time(fd, fp, 1);
  std::printf("| processes x threads | wall s | iteration s | iteration speed-up | capacity (CPU "
              "loop) | iteration efficiency | capacity (floor) | iteration efficiency (floor) | "
              "whole-run speed-up | of driftseg x 12 | peak RSS MB (largest process) | bytes "
              "per position |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  double base = 0.0, base_it = 0.0, twelve = 0.0;
  for (const Config& c : configs) {
    // The run at -itermax `iters`: its wall time, peak memory and the times
    // of its iteration lines.
    auto whole = [&](int iters, double& rss, std::vector<double>& lines) {
      std::vector<std::string> args;
      if (c.np > 0)
        args = {o.mpirun, "-q", "--oversubscribe", "--allow-run-as-root", "--bind-to", "none",
                "-np", std::to_string(c.np), o.mpi};
      else
        args = {o.driftseg};
      args.push_back("-data");
      args.insert(args.end(), files.begin(), files.end());
      args.insert(args.end(), {"-itermax", std::to_string(iters), "-eps", "-1", "-seed", "1",
                               "-threads", std::to_string(c.threads), "-oprefix", "cohort_out_"});
      return run_iterations(args, o.dir, rss, lines);
    };
    const int workers = std::max(1, c.np) * c.threads;
    const double before = loop_time(workers), floor_before = floor_loop_time(fd, fp, workers);
    double rss = 0.0;
    std::vector<double> lines;
    const double t = whole(o.itermax, rss, lines);
    // An iteration (E-step, exchanges, M-step): the time between the lines
    // of iterations 1 and itermax of the run, over their number, so that
    // reading, the set-up, the first E-step (its buffers' pages touched),
    // decoding and the output files drop out.
    if (static_cast<int>(lines.size()) != o.itermax + 1)
      die("the run did not print every iteration");
    const double it = (lines.back() - lines[1]) / (o.itermax - 1);
    const double capacity = workers * one / ((before + loop_time(workers)) / 2);
    const double floor_capacity =
        workers * floor_one / ((floor_before + floor_loop_time(fd, fp, workers)) / 2);
    if (c.np == 0 && c.threads == 1) base = t, base_it = it;
    if (c.np == 0 && c.threads == 12) twelve = t;
    const double positions = static_cast<double>(o.files) * static_cast<double>(o.n) / std::max(1, c.np);
    char name[64];
    if (c.np == 0) std::snprintf(name, sizeof name, "driftseg x %d", c.threads);
    else std::snprintf(name, sizeof name, "%d x %d", c.np, c.threads);
    auto ratio = [](double a, double b) {
      char buf[32];
      if (a > 0 && b > 0) std::snprintf(buf, sizeof buf, "%.2f", a / b);
      else std::snprintf(buf, sizeof buf, "-");
      return std::string(buf);
    };
    std::printf("| %s | %.1f | %.2f | %s | %.1f | %s | %.1f | %s | %s | %s | %.0f | %.0f |\n",
                name, t, it, ratio(base_it, it).c_str(), capacity,
                base_it > 0 ? ratio(base_it / it, capacity).c_str() : "-", floor_capacity,
                base_it > 0 ? ratio(base_it / it, floor_capacity).c_str() : "-",
                ratio(base, t).c_str(), ratio(twelve, t).c_str(), rss,
                rss * 1048576.0 / positions);
    std::fflush(stdout);
  }
  std::printf("\nwall: a whole run at -itermax %d (-eps -1, so every run makes every "
              "iteration); iteration: the time between the run's lines of iterations 1 and %d "
              "over %d, the E-step, the exchanges and the M-step of one iteration; capacity: N "
              "workers' share of a fixed CPU loop (one process alone: %.2f s), or of the emission floor of the first file "
              "(%.2f s), run by N processes at once, against one process alone, just before and "
              "after each configuration (their mean); iteration efficiency: the iteration's "
              "speed-up over driftseg x 1 divided by the capacity\n",
              o.itermax, o.itermax, o.itermax - 1, one, floor_one);
  // The exchanges, under mpirun.
  const std::vector<std::string> few = cohort_files(o, o.exchange_files);
  std::vector<std::string> args = {o.mpirun, "-q", "--oversubscribe", "--allow-run-as-root",
                                   "--bind-to", "none", "-np", std::to_string(o.exchange_np),
                                   here_of("") + "bench_mpi", "--exchange"};
  args.insert(args.end(), few.begin(), few.end());
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(o.dir.c_str()) != 0) _exit(127);
    std::vector<char*> av;
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

// This process's resident memory in MB (/proc/self/statm).
double resident_mb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGE_SIZE)) / 1048576.0;
}

// Under mpirun: the E-step, the exchanges and folding, and the M-step of
// three iterations on this process's share of the files.
int exchange(int argc, char** argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  {
    static Null null;  // outlives every use of std::cout
    std::streambuf* out = std::cout.rdbuf(&null);
    MpiCohort cohort;
    RunSettings s;
    for (int i = 2; i < argc; ++i) s.datafilev.push_back(argv[i]);
    s.seed = 1;
    const Share share = share_files(s.datafilev, cohort);
    const double rss0 = resident_mb();
    std::vector<Data> records;
    for (std::size_t k = share.first; k < share.end; ++k) records.emplace_back(s.datafilev[k]);
    const double read = resident_mb() - rss0;  // the records as read
    const OutlierBins bins = outlier_bins(records, s.absrxtrunc, cohort);
    std::vector<Params> starts = build_starts(s, records, bins, cohort);
    Params& P = starts[0];
    malloc_trim(0);  // what the set-up freed goes back, as it would under memory pressure
    // The results in a temporary file, as driftseg-mpi keeps them.
    ResultsFile results;
    ResultsFile::current = &results;
    for (Data& d : records) d.allocalgovar(P._nS, P._nR, P._xmin, P._xmax, s.absrxtrunc, s.seqsmax);
    FbVar fb(P, kWindow, 1);
    fb._cohort = &cohort;
    double local = 0.0, fold = 0.0, mstep = 0.0, send = 0.0;
    long positions = 0;
    for (const Data& d : records) positions += d._lseq;
    positions = static_cast<long>(cohort.sum(static_cast<int64_t>(positions)));
    double held = 0.0;  // resident MB after an E-step, beyond the window buffers
    for (int j = 0; j < 3; ++j) {
      cohort.barrier();
      double t0 = now();
      const std::vector<double> mine = e_step_of_files(P, records, fb);
      local += now() - t0;
      const double buffers = 4.0 * kWindow * P._nS * P._nR * 4 / 1048576.0;
      held = std::max(held, resident_mb() - rss0 - buffers);
      cohort.barrier();
      t0 = now();
      fold_files(P, mine, cohort);
      fold += now() - t0;
      cohort.barrier();
      t0 = now();
      m_step_over(P, j, fb);
      mstep += now() - t0;
      // The parameters going out alone, as m_step_over sends them.
      cohort.barrier();
      t0 = now();
      std::string bytes = cohort.root() ? params_bytes(P) : std::string();
      cohort.broadcast(bytes);
      send += now() - t0;
    }
    if (cohort.root()) {
      const double iteration = (local + fold + mstep) / 3;
      std::fprintf(stdout,
                   "\nexchanges and folding at %ld positions (%zu files, %d processes, one thread "
                   "each), per iteration of %.3f s: the E-step %.3f s; the fold of every file's "
                   "statistics on the root with the log-likelihood sent back %.2f ms and the "
                   "parameters sent out %.2f ms, together %.3f%% of the iteration; the M-step "
                   "%.2f ms\n",
                   positions, s.datafilev.size(), cohort.size(), iteration, local / 3,
                   fold / 3 * 1e3, send / 3 * 1e3, 100.0 * (fold + send) / 3 / iteration,
                   (mstep - send) / 3 * 1e3);
      int64_t mine = 0;
      for (const Data& d : records) mine += d._lseq;
      const double per = 1048576.0 / static_cast<double>(mine);
      std::fprintf(stdout,
                   "records of the root (%lld positions), resident: %.1f bytes a position as "
                   "read, %.1f after the set-up and an E-step beyond the window buffers (the "
                   "results in the temporary file)\n",
                   static_cast<long long>(mine), read * per, held * per);
    }
    ResultsFile::current = nullptr;
    std::cout.rdbuf(out);
  }
  MPI_Finalize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--exchange") == 0) return exchange(argc, argv);
  Options o;
  const std::string here = here_of(argv[0]);
  o.sim = here + "driftseg-simulate";
  o.driftseg = here + "driftseg";
  o.mpi = here + "driftseg-mpi";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--dir") o.dir = v;
    else if (a == "--files") o.files = std::atoi(v);
    else if (a == "--n") o.n = std::atol(v);
    else if (a == "--itermax") o.itermax = std::atoi(v);
    else if (a == "--baseline") o.baseline = std::strcmp(v, "0") != 0;
    else if (a == "--mpirun") o.mpirun = v;
    else die("unknown option " + a);
  }
  mkdir(o.dir.c_str(), 0755);
  table(o);
  return 0;
}
