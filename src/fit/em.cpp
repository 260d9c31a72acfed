/*
 * Runs expectation-maximisation over the records: the E-step in its several forms, the plain EM
 * loop and the exploration that picks among starts. An E-step leaves its statistics in the
 * accumulators of the parameter object it is given and returns the log-likelihood; the M-step then
 * updates that same object, so the two must alternate without another E-step on it in between. The
 * exploration runs the loop once per start, and the records and window buffers are shared by all
 * starts.
 */
#include "fit/em.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/cohort.h"
#include "base/format.h"
#include "base/report.h"
#include "fit/accel.h"
#include "fit/estep_crew.h"
#include "model/crew.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"
#include "model/params_bytes.h"


double e_step(Params& p, std::vector<Data>& records, FbVar& fbvar) {
  if (cohort_of(fbvar).per_file()) return e_step_by_file(p, records, fbvar);
  p.reset_counts();
  if (fbvar._threads > 1) return e_step_crew(p, records, fbvar);
  double L = 0.0;
  // Each record adds to the same accumulators, hence the single reset before the loop. The order
  // of the sum is fixed because floating-point addition in another order can change the last bits
  // of L.
  for (Data& d : records) L = d.FB(p, fbvar, kWindow, kOverlap) + L;
  return L;
}

std::vector<double> e_step_each(Params& p, std::vector<Data>& records, FbVar& fbvar) {
  if (fbvar._threads > 1) return e_step_crew_by_record(p, records, fbvar);
  std::vector<double> out;
  for (std::size_t r = 0; r < records.size(); ++r) {
    out.push_back(e_step_of(p, records, fbvar, r));
    // Copied out now because the next e_step_of clears the accumulators; after this loop `p` holds
    // the last record's statistics only, not a total.
    const std::vector<double> block = counts_of(p);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

double e_step_of(Params& p, std::vector<Data>& records, FbVar& fbvar, std::size_t r) {
  p.reset_counts();
  if (fbvar._threads > 1) return e_step_crew(p, records, fbvar, r, r + 1);
  return records[r].FB(p, fbvar, kWindow, kOverlap);
}

bool record_iterate(const EmLoop& how, int j, double L, double delta, EmResult& r,
                    std::ostream& out, std::ostream& trace, const FbVar& fbvar) {
  r.L = L;
  r.loglik.push_back(L);
  r.esteps.push_back(j);
  out << how.line_prefix << " iter " << j << " loglik " << num(L);
  trace << how.trace_prefix << " iter " << j << " loglik " << num(L);
  if (j >= 1) {
    out << " eps " << num(delta);
    trace << " eps " << num(delta);
  }
  out << eol;
  trace << eol;
  if (how.check_each_line && cohort_of(fbvar).from_root(!trace))
    abort_run("cannot write output file '" + how.trace_name + "'");
  // Tested after the lines and `r` are filled, so the non-finite value is itself printed and kept
  // as the last entry of loglik.
  if (std::isfinite(L)) return true;
  if (how.report_divergence)
    report(Failure("driftseg: the log-likelihood is not finite at iteration " + std::to_string(j) +
                   "; EM stopped there, outputs hold that iteration's parameters"));
  r.diverged = true;
  return false;
}

EmResult em_loop(Params& P, std::vector<Data>& records, FbVar& fbvar, const EmLoop& how,
                 std::ostream& out, std::ostream& trace) {
  if (how.accel != Accel::kNone) return accel_loop(P, records, fbvar, how, out, trace);
  EmResult r;
  // At j = 0 delta is therefore L itself, not a gain; the iteration line and the stop rule both
  // ignore it there.
  double prev = 0.0;
  for (int j = 0;; ++j) {
    P.print(trace);
    if (how.watch != nullptr) how.watch->estep(how, j);
    const double L = e_step(P, records, fbvar);
    const double delta = L - prev;
    if (how.watch != nullptr) how.watch->loglik(how, j, L, delta);
    if (!record_iterate(how, j, L, delta, r, out, trace, fbvar)) return r;
    // With limit 2 and no earlier stop, E-steps 0, 1 and 2 run with M-steps after 0 and 1 only;
    // limit 0 evaluates the parameters unchanged.
    if (em_stops(j, how.limit, delta, how.eps)) return r;
    m_step_over(P, j, fbvar);
    prev = L;
  }
}

int explore_starts(std::vector<Params>& starts, std::vector<Data>& records, FbVar& fbvar,
                   int limit, double eps, std::ostream& out, std::ostream& trace,
                   const std::string& trace_name, std::vector<std::vector<double>>* logliks,
                   EmWatch* watch, Accel accel) {
  int best = 0;
  double best_L = 0.0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::string slot = std::to_string(k);
    EmLoop how;
    how.line_prefix = " explo " + slot;
    how.trace_prefix = "# explo " + slot;
    how.limit = limit;
    how.eps = eps;
    how.watch = watch;
    how.accel = accel;
    // Works on starts[k] in place, so the slot returned indexes parameters already advanced by
    // this run.
    EmResult run = em_loop(starts[k], records, fbvar, how, out, trace);
    const double L = run.L;
    if (logliks != nullptr) logliks->push_back(std::move(run.loglik));
    out << " final explo " << slot << " logl " << num(L) << eol;
    trace << "# final explo " << slot << " logl " << num(L) << eol;
    if (cohort_of(fbvar).from_root(!trace))
      abort_run("cannot write output file '" + trace_name + "'");
    // The first start is taken even when its L is NaN: for NaN, -120, -120, -100 the best goes 0,
    // 1, 1, 3.
    if (k == 0 || replaces_best(L, best_L)) {
      best = static_cast<int>(k);
      best_L = L;
    }
  }
  return best;
}
