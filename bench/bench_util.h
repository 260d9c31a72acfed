// What the benchmarks share: their one error line, the clock, best-of
// timing, CPU pinning and runs of a program with its peak memory.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <streambuf>
#include <string>
#include <vector>

namespace bench {

[[noreturn]] inline void die(const std::string& m) {
  std::fprintf(stderr, "bench_speed: %s\n", m.c_str());
  std::exit(1);
}

// This program's own path, for the --spawn mode.
inline std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) die("cannot find the benchmark's own path");
  return std::string(buf, static_cast<std::size_t>(n));
}

// The library reports on standard output while it sets up and fits; the
// benchmark keeps its own output (printf) apart from it.
struct NullBuf : std::streambuf {
  int overflow(int c) override { return c; }
};
inline NullBuf null_buf;

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double best_of(int reps, F f) {
  double best = 1e300;
  for (int k = 0; k < reps; ++k) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

// The CPUs this process may run on.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

inline void pin_to(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Runs a program with its output thrown away; returns the wall time and
// sets the peak resident set size in MB. The program is started by a fresh
// copy of this benchmark (`--spawn`), not by this process itself: the peak a
// child reports includes what it shared with its parent when it was forked,
// and this process holds large records by then.
inline double run_program(const std::vector<std::string>& args, const std::string& cwd,
                          double& rss_mb) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  const double t0 = now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    close(fds[0]);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<std::string> all = {self_path(), "--spawn", std::to_string(fds[1])};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (const std::string& a : all) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[64] = {0};
  const ssize_t got = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = now() - t0;
  long kb = -1, rc = 127;
  if (got > 0) std::sscanf(buf, "%ld %ld", &kb, &rc);
  if (!WIFEXITED(status) || rc == 127 || kb < 0) die("cannot run " + args[0]);
  rss_mb = kb / 1024.0;
  return t;
}

// The --spawn mode: runs the program given with its output thrown away and
// writes "<peak RSS in kB> <exit status>" to the descriptor given.
inline int spawn(char** argv) {
  const int fd = std::atoi(argv[2]);
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    close(fd);
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
      _exit(127);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return 127;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%ld %d\n", static_cast<long>(ru.ru_maxrss),
                              WIFEXITED(status) ? WEXITSTATUS(status) : 127);
  if (write(fd, line, static_cast<std::size_t>(n)) != n) return 127;
  return 0;
}

}  // namespace bench
