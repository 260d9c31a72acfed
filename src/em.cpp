/*
 * Fits parameter sets by expectation-maximisation over a list of records. Each round of em_loop
 * evaluates the current set with e_step, logs the result, and only then lets the M-step change the
 * set. explore_starts runs that loop on several starting sets in turn, fitting each in place with
 * the same window buffers, and returns the index of the best.
 */
#include "em.h"

#include <string>
#include <utility>

#include "data.h"
#include "fbvar.h"
#include "format.h"
#include "params.h"
#include "report.h"

double e_step(Params& p, std::vector<Data>& records, FbVar& fbvar) {
  // Without the reset, counts from the previous iteration would carry over into this one.
  p.reset_counts();
  double L = 0.0;
  for (Data& d : records) L = d.FB(p, fbvar, kWindow, kOverlap) + L;
  return L;
}

namespace {

// The iteration line, to standard output and to the trace. The first
// evaluation has no gain; later ones add " eps " and delta, the gain of the
// log-likelihood (not the threshold).
void write_iteration(const EmLoop& how, int j, double L, double delta, std::ostream& out,
                     std::ostream& trace) {
  out << how.line_prefix << " iter " << j << " loglik " << num(L);
  trace << how.trace_prefix << " iter " << j << " loglik " << num(L);
  if (j >= 1) {
    out << " eps " << num(delta);
    trace << " eps " << num(delta);
  }
  out << eol;
  trace << eol;
}

}  // namespace

EmResult em_loop(Params& P, std::vector<Data>& records, FbVar& fbvar, const EmLoop& how,
                 std::ostream& out, std::ostream& trace) {
  EmResult r;
  double prev = 0.0;
  for (int j = 0;; ++j) {
    P.print(trace);
    r.L = e_step(P, records, fbvar);
    r.loglik.push_back(r.L);
    // At j = 0 this is L itself, since prev starts at 0; neither the iteration line nor em_stops
    // uses it then.
    const double delta = r.L - prev;
    write_iteration(how, j, r.L, delta, out, trace);
    if (how.check_each_line && !trace) abort_run("cannot write output file '" + how.trace_name + "'");
    if (!std::isfinite(r.L)) {
      if (how.report_divergence)
        report(Failure("driftseg: the log-likelihood is not finite at iteration " + std::to_string(j) +
                       "; EM stopped there, outputs hold that iteration's parameters"));
      r.diverged = true;
      return r;
    }
    // Stopping before the M-step leaves P as the set r.L was computed from. With limit 2, E-steps
    // run at j = 0, 1 and 2, M-steps only after 0 and 1.
    if (em_stops(j, how.limit, delta, how.eps)) return r;
    P.m_step(j);
    prev = r.L;
  }
}

int explore_starts(std::vector<Params>& starts, std::vector<Data>& records, FbVar& fbvar,
                   int limit, double eps, std::ostream& out, std::ostream& trace,
                   const std::string& trace_name, std::vector<std::vector<double>>* logliks) {
  int best = 0;
  double best_L = 0.0;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::string slot = std::to_string(k);
    EmLoop how;
    how.line_prefix = " explo " + slot;
    how.trace_prefix = "# explo " + slot;
    how.limit = limit;
    how.eps = eps;
    EmResult run = em_loop(starts[k], records, fbvar, how, out, trace);
    const double L = run.L;
    if (logliks != nullptr) logliks->push_back(std::move(run.loglik));
    out << " final explo " << slot << " logl " << num(L) << eol;
    trace << "# final explo " << slot << " logl " << num(L) << eol;
    if (!trace) abort_run("cannot write output file '" + trace_name + "'");
    // The first start seeds best_L even when its result is NaN; results NaN, -120, -120 give best
    // = 1.
    if (k == 0 || replaces_best(L, best_L)) {
      best = static_cast<int>(k);
      best_L = L;
    }
  }
  return best;
}
