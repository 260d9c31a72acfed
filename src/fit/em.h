// Expectation-maximisation over all records: the E-step, the one EM loop
// shared by the exploration and the main fit, its stop rule, the choice among
// starts and the exploration over all starts.
#pragma once

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "model/run_settings.h"

class Cohort;
class Data;
class FbVar;
class Params;

// ---- The two decisions of the loop, inline here so they can be checked alone.

// EM stops at the iteration limit, or from the second evaluation on as soon as
// the gain delta falls below eps (a gain equal to eps goes on; a fall, being
// negative, stops).
inline bool em_stops(int j, int limit, double delta, double eps) {
  return j >= limit || (j >= 1 && delta < eps);
}

// Among the starts of an exploration, a later start replaces the best one so
// far only with a strictly greater log-likelihood, so ties keep the earlier
// start. A log-likelihood that is not a number never wins, and any number
// beats a best that is not one.
inline bool replaces_best(double L, double best) {
  return !std::isnan(L) && (std::isnan(best) || L > best);
}

// ---- em.cpp

// One E-step: clears the accumulators of `p`, then runs the windowed
// forward-backward pass on every record in order. Returns the sum of the
// records' log-likelihoods, added in record order as L = FB(record) + L.
// Over a cohort that folds file by file (driftseg-mpi), every process runs
// its own records and the statistics are folded as e_step_by_file says;
// this is the one E-step of every EM.
double e_step(Params& p, std::vector<Data>& records, FbVar& fbvar);
// The E-step of record r alone, into accumulators cleared first; returns
// its log-likelihood.
double e_step_of(Params& p, std::vector<Data>& records, FbVar& fbvar, std::size_t r);
// The E-step of every record alone: per record its log-likelihood, then its
// statistics (the counts_of block of model/params_bytes.h), as e_step_of
// gives them; over several workers the windows of all records run side by
// side.
std::vector<double> e_step_each(Params& p, std::vector<Data>& records, FbVar& fbvar);

// ---- em_files.cpp

// The cohort of `fbvar`, or this process alone.
Cohort& cohort_of(const FbVar& fbvar);
// The E-step folded file by file: each process forms the statistics and the
// log-likelihood of each of its records alone (e_step_of), the root folds
// them in file order, L = L(file) + L as e_step adds records, and holds the
// sums; every process gets L. The same bytes however the files are shared
// out, and at any -threads.
double e_step_by_file(Params& p, std::vector<Data>& records, FbVar& fbvar);
// Its two halves: this process's records, each alone (per record its
// log-likelihood, then its counts_of block); then the fold of every
// process's on the root, whose L every process gets.
std::vector<double> e_step_of_files(Params& p, std::vector<Data>& records, FbVar& fbvar);
double fold_files(Params& p, const std::vector<double>& mine, Cohort& cohort);
// The M-step of EM iteration j: on the root, whose new parameters then
// reach every process as bytes (for one process, simply P.m_step(j)).
void m_step_over(Params& P, int j, FbVar& fbvar);

struct EmLoop;

// Told how an EM run goes, for the progress line of a long run; writes
// nothing that the run's outputs hold.
class EmWatch {
 public:
  virtual ~EmWatch() = default;
  virtual void estep(const EmLoop& how, int j) = 0;  // E-step j starts
  // E-step j gave L, a gain delta over the one before (from j = 1), before
  // anything of it is written.
  virtual void loglik(const EmLoop& how, int j, double L, double delta) = 0;
};

// What tells one EM run from another: how its lines start, when it stops and
// how it treats a log-likelihood that is no longer finite.
struct EmLoop {
  std::string line_prefix;   // starts each standard-output line, before " iter ": " explo k" or ""
  std::string trace_prefix;  // starts each trace line, before " iter ": "# explo k" or "#"
  int limit = 0;             // iteration limit: the last j that is evaluated
  double eps = 0.0;          // gain threshold of the stop rule
  // Main fit: a non-finite log-likelihood is reported on standard error as a
  // divergence. Exploration: it only ends that start (it cannot win).
  bool report_divergence = false;
  // Main fit: a trace line that could not be written ends the run at once,
  // naming `trace_name`. The exploration checks its trace once per start.
  bool check_each_line = false;
  std::string trace_name;  // the trace file's name, for the write fault
  EmWatch* watch = nullptr;  // told of every E-step, when given
  // Plain EM, or the accelerated scheme of fit/accel.h (-accel).
  Accel accel = Accel::kNone;
};

// How one EM run ended.
struct EmResult {
  double L = 0.0;         // log-likelihood of the last evaluation
  bool diverged = false;  // whether it stopped on a non-finite log-likelihood
  std::vector<double> loglik;  // log-likelihood of every accepted iterate (plain EM: every E-step)
  std::vector<int> esteps;     // per accepted iterate, the count j of its E-step (plain EM: 0, 1, ..)
};

// An evaluated iterate enters the run: its E-step count j, log-likelihood L
// and gain delta over the iterate before go into `r` and into the iteration
// line of `out` and `trace`. The first evaluation has no
// gain; later ones add " eps " and delta. A trace line that could not be
// written ends the run (how.check_each_line, as the root of the cohort of
// `fbvar` saw it). Returns false when L is not finite, which ends the loop
// (`r.diverged`, reported for the main fit).
bool record_iterate(const EmLoop& how, int j, double L, double delta, EmResult& r,
                    std::ostream& out, std::ostream& trace, const FbVar& fbvar);

// The EM loop on `P`: for j = 0, 1, ...: the parameters to `trace`, one
// E-step, the iteration line to `out` and `trace`, then the stop rule;
// otherwise an M-step. No M-step follows the last evaluation, so `P` ends
// holding the parameters whose log-likelihood was printed last. With
// how.accel set, the accelerated loop of fit/accel.h runs instead, on the
// same E-step and M-step.
EmResult em_loop(Params& P, std::vector<Data>& records, FbVar& fbvar, const EmLoop& how,
                 std::ostream& out, std::ostream& trace);

// The exploration: a short EM (limit, eps) from every start in slot order,
// each closed by its " final explo " line; returns the slot of the best start
// (see replaces_best). A trace that could not be written ends the run after
// the start whose lines it lost, naming `trace_name`. `logliks`, when given,
// receives every start's EmResult::loglik, in slot order; `watch`, when
// given, is told of every start's E-steps. Each start runs the scheme
// `accel`.
int explore_starts(std::vector<Params>& starts, std::vector<Data>& records, FbVar& fbvar,
                   int limit, double eps, std::ostream& out, std::ostream& trace,
                   const std::string& trace_name,
                   std::vector<std::vector<double>>* logliks = nullptr, EmWatch* watch = nullptr,
                   Accel accel = Accel::kNone);
