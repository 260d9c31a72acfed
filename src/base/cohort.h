// The processes one run is spread over. `driftseg` is one process holding
// every data file; `driftseg-mpi` starts several, each holding some of the
// files, and whatever the fit needs from all files at once is exchanged
// through this interface. The driver (run/driver.cpp) takes one and asks it
// only for what differs between the two; this base class is the one
// process, for which every exchange gives back what it was given.
//
// The exchanges are collective: every process makes the same calls in the
// same order, and each call returns once every process has made it. So a
// fault that only one process meets (a data file it cannot read, a disk it
// cannot write) must not end that process alone while the others wait in an
// exchange: a step that may fail that way ends with `settle`, which every
// process calls with what it met, and which then ends every process at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/report.h"

class Cohort {
 public:
  virtual ~Cohort() = default;
  // This process's place among the run's processes (0 .. size() - 1); the
  // process of rank 0, the root, writes the run-wide outputs and every line
  // the run prints.
  virtual int rank() const { return 0; }
  virtual int size() const { return 1; }
  bool root() const { return rank() == 0; }
  // Whether the fit's floating-point sums over all files are formed file by
  // file and folded in file order, so that they do not depend on how the
  // files are shared out (every cohort of driftseg-mpi, even of one
  // process); the one process of driftseg adds everything in one run.
  virtual bool per_file() const { return false; }

  // ---- Exchanges (collective)

  // `v` becomes the element-wise sum over every process.
  virtual void sum(int64_t* v, std::size_t n) {
    (void)v;
    (void)n;
  }
  // `v` becomes the element-wise largest value over every process (no
  // value is a NaN).
  virtual void max(double* v, std::size_t n) {
    (void)v;
    (void)n;
  }
  // The root's `bytes` become every process's.
  virtual void broadcast(std::string& bytes) { (void)bytes; }
  // Every process's bytes, on the root in rank order; elsewhere nothing.
  virtual std::vector<std::string> gather(const std::string& mine) { return {mine}; }
  // Every process's bytes, on every process in rank order.
  virtual std::vector<std::string> all_gather(const std::string& mine) { return {mine}; }

  // The end of a step that may fail on some processes and not on others:
  // `failure` is what this process met (null: nothing). One process simply
  // rethrows it. Several: if no process met one, it returns; otherwise it
  // throws on every process, on the root the failure of the lowest rank
  // that met one (the earliest in file order, as files are shared out in
  // order) as `explain` words it, elsewhere a failure of the same status
  // with no line, so that the run ends with that one line, printed once.
  virtual void settle(std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  }
  // The line a fault ends the run with (set by the driver, which knows what
  // the run was doing); a Failure as it stands until then.
  std::function<Failure(std::exception_ptr)> explain = [](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Failure& f) {
      return f;
    } catch (const std::exception& x) {
      return Failure(std::string("Aborted: unexpected error: ") + x.what());
    } catch (...) {
      return Failure("Aborted: unexpected error");
    }
  };

  // ---- Built on the exchanges

  int64_t sum(int64_t v) {
    sum(&v, 1);
    return v;
  }
  double max(double v) {
    max(&v, 1);
    return v;
  }
  double min(double v) { return -max(-v); }
  // The root's value of a flag, on every process.
  bool from_root(bool v) {
    std::string b(1, v ? '1' : '0');
    broadcast(b);
    return b == "1";
  }
  // Every process waits for the others.
  virtual void barrier() {}
};

// The one process of driftseg (a cohort of one, which exchanges nothing).
inline Cohort& one_process() {
  static Cohort alone;
  return alone;
}
