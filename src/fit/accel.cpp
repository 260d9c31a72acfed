#include "fit/accel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "base/cohort.h"
#include "model/params.h"

namespace {

// Whether a coordinate takes part in the step: finite in all three sets and
// moved by the second EM update (one that update left where it was is at
// its EM fixed point, for instance an rx coefficient whose estimate the
// M-step refused, and stays there).
bool moving(double u0, double u1, double u2) {
  return std::isfinite(u0) && std::isfinite(u1) && std::isfinite(u2) && u2 != u1;
}

// One accelerated run. _j counts the E-steps made (the first is 0), so it is
// the count of the last one.
class Squarem {
 public:
  Squarem(const Params& P, std::vector<Data>& records, FbVar& fbvar, const EmLoop& how,
          std::ostream& out, std::ostream& trace)
      : _coords(P), _records(records), _fbvar(fbvar), _how(how), _out(out), _trace(trace) {}

  EmResult run(Params& P) {
    P.print(_trace);
    _L0 = evaluate(P);
    if (!record_iterate(_how, _j, _L0, _L0, _r, _out, _trace, _fbvar)) return _r;
    if (em_stops(_j, _how.limit, 0.0, _how.eps)) return _r;
    // The first iterate after the start is plain EM's, and so is the one
    // after it (the step bound starts at 1).
    Params x1 = P;
    m_step_over(x1, _j, _fbvar);
    if (!plain(P, std::move(x1))) return _r;
    // P is the last accepted iterate, an EM update of the set whose
    // coordinates are _u_base, and holds the statistics of its E-step, the
    // last one made.
    for (;;)
      if (!(_tail ? tail_step(P) : cycle(P))) return _r;
  }

 private:
  // The E-step (over every process of a cohort, which all get its
  // log-likelihood). The progress watch is told of every E-step, and of its
  // log-likelihood and gain over the last accepted iterate before anything
  // else is written (the M-step's lines follow).
  double evaluate(Params& p) {
    ++_j;
    if (_how.watch != nullptr) _how.watch->estep(_how, _j);
    const double L = e_step(p, _records, _fbvar);
    if (_how.watch != nullptr) _how.watch->loglik(_how, _j, L, L - _L0);
    return L;
  }

  // The step length as the root forms it: across a cohort only the root
  // holds the statistics of the E-step, which weigh the coordinates.
  double step_of(const Params& P, const std::vector<double>& u0, const std::vector<double>& u1,
                 const std::vector<double>& u2) {
    Cohort& cohort = cohort_of(_fbvar);
    double a = cohort.root() ? squared_step(u0, u1, u2, _coords.weights(P), _step_max) : 0.0;
    if (cohort.size() == 1) return a;
    std::string bytes(sizeof a, '\0');
    std::memcpy(&bytes[0], &a, sizeof a);
    cohort.broadcast(bytes);
    std::memcpy(&a, bytes.data(), sizeof a);
    return a;
  }

  // The next iterate, an EM update of the set whose coordinates are
  // `from`: its block and line; whether the run goes on.
  bool accept(Params& P, std::vector<double>&& from, Params&& next, double L) {
    _u_base = std::move(from);
    P = std::move(next);
    P.print(_trace);
    const double delta = L - _L0;
    if (!record_iterate(_how, _j, L, delta, _r, _out, _trace, _fbvar)) return false;
    if (em_stops(_j, _how.limit, delta, _how.eps)) return false;
    _L0 = L;
    _j_accepted = _j;
    return true;
  }

  // One cycle from the last accepted iterate P = F(x0); whether the run goes
  // on. Its three points are x0 (_u_base), P and x2 = F(P), the M-step of P's
  // E-step: so the cycle's first EM update is the one that ended the cycle
  // before, and the E-steps it makes are those of the extrapolated point x
  // and of its update y = F(x), the next iterate. y must do at least as
  // well as P; a gain over P below the threshold is left to plain EM's
  // update x2 to judge, so the run stops only where plain EM would.
  bool cycle(Params& P) {
    Params x2 = P;
    m_step_over(x2, _j, _fbvar);
    const std::vector<double> u1 = _coords.encode(P), u2 = _coords.encode(x2);
    double a = step_of(P, _u_base, u1, u2);
    for (int tries = 0;; ++tries) {
      // A try needs two E-steps and, should it fail, one more for x2.
      if (a >= -1.0 - kStepPlain || tries > kRetries || _how.limit - _j < 3) {
        // The first such update, at the first bound, opens the longer steps.
        if (_step_max <= 1.0) _step_max *= kStepGrow;
        return plain(P, std::move(x2));
      }
      Params x = x2;
      _coords.decode(squared_point(_coords, _u_base, u1, u2, a), x);
      if (std::isfinite(evaluate(x))) {
        Params y = x;
        m_step_over(y, _j, _fbvar);
        const double Ly = evaluate(y);
        if (Ly >= _L0 && Ly - _L0 < _how.eps) return check(P, std::move(x2));
        if (Ly >= _L0) {
          if (a <= -_step_max) _step_max *= kStepGrow;
          const double gain = Ly - _L0;
          const int spent = _j - _j_accepted;  // two, and those of any retries
          if (!accept(P, _coords.encode(x), std::move(y), Ly)) return false;
          // Less than the threshold per E-step: the linear tail (see check).
          if (gain < spent * _how.eps) {
            _tail = true;
            _tail_gain = gain / spent;
          }
          return true;
        }
      }
      if (a <= -_step_max) _step_max = std::max(kStepMax0, _step_max / kStepGrow);
      a = (a - 1.0) / 2.0;
    }
  }

  // Plain EM's update `next` = F(P) is evaluated and becomes the next
  // iterate; whether the run goes on. Should EM itself fall there (the last
  // bits of a converged fit, where its single-precision passes make the
  // log-likelihood wobble), the run ends on P, evaluated once more, so that
  // the last E-step is that of the parameters the run holds. At the limit
  // the fall is taken, as plain EM takes its last iteration.
  bool plain(Params& P, Params&& next) {
    const double L = evaluate(next);
    if (L < _L0 && _j < _how.limit) return return_to(P);
    return accept(P, _coords.encode(P), std::move(next), L);
  }

  // A cycle gained less than the threshold: plain EM's update x2 = F(P)
  // judges whether the run ends. Where it goes on, it is in the linear
  // tail, where a cycle gains hardly more than an EM update but costs two
  // E-steps and, failing, a third for the next judgement: plain EM updates
  // follow, each judged as plain EM judges it, until one gains less than
  // the threshold (the end) or more than the update before it (no tail
  // after all: a saddle that EM is leaving), where the cycles resume.
  bool check(Params& P, Params&& x2) {
    const double before = _L0;
    if (!plain(P, std::move(x2))) return false;
    _tail = true;
    _tail_gain = _L0 - before;
    return true;
  }

  bool tail_step(Params& P) {
    Params next = P;
    m_step_over(next, _j, _fbvar);
    const double before = _L0;
    if (!plain(P, std::move(next))) return false;
    const double gain = _L0 - before;
    _tail = gain <= _tail_gain;
    _tail_gain = gain;
    return true;
  }

  // The run goes back to P, evaluated once more (the same log-likelihood,
  // a gain of 0, which the stop rule ends).
  bool return_to(Params& P) {
    Params x0 = P;
    const double L = evaluate(x0);
    return accept(P, _coords.encode(P), std::move(x0), L);
  }

  const FreeCoords _coords;
  std::vector<Data>& _records;
  FbVar& _fbvar;
  const EmLoop& _how;
  std::ostream& _out;
  std::ostream& _trace;
  EmResult _r;
  int _j = -1;
  double _L0 = 0.0;     // log-likelihood of the last accepted iterate
  int _j_accepted = 0;  // and the count of its E-step
  // The coordinates of the set whose EM update is the last accepted iterate.
  std::vector<double> _u_base;
  double _step_max = kStepMax0;
  // In the linear tail (see check): plain EM updates, and the gain of the
  // last one.
  bool _tail = false;
  double _tail_gain = 0.0;
};

}  // namespace

double squared_step(const std::vector<double>& u0, const std::vector<double>& u1,
                    const std::vector<double>& u2, const std::vector<double>& w, double step_max) {
  double rr = 0.0, vv = 0.0, rv = 0.0;
  for (std::size_t i = 0; i < u0.size(); ++i) {
    if (!moving(u0[i], u1[i], u2[i])) continue;
    const double r = u1[i] - u0[i];
    const double v = (u2[i] - u1[i]) - r;
    rr += w[i] * (r * r);
    vv += w[i] * (v * v);
    rv += w[i] * (r * v);
  }
  if (!(vv > 0.0)) return rr > 0.0 ? -step_max : -1.0;
  const double shortest = std::sqrt(rr / vv);
  const double a = rv < 0.0 ? -std::sqrt(shortest * (rr / -rv)) : -shortest;
  return std::max(-step_max, std::min(-1.0, a));
}

std::vector<double> squared_point(const FreeCoords& coords, const std::vector<double>& u0,
                                  const std::vector<double>& u1, const std::vector<double>& u2,
                                  double a) {
  std::vector<double> x(u0.size());
  for (std::size_t i = 0; i < u0.size(); ++i) {
    if (!moving(u0[i], u1[i], u2[i])) {
      x[i] = u2[i];
      continue;
    }
    const double r = u1[i] - u0[i];
    const double v = (u2[i] - u1[i]) - r;
    x[i] = (u0[i] - 2.0 * a * r) + a * a * v;
    if (coords.kind(i) == CoordKind::kRho)
      x[i] = std::min(std::max(x[i], std::min(0.0, u0[i])), std::max(1.0, u0[i]));
  }
  return x;
}

EmResult accel_loop(Params& P, std::vector<Data>& records, FbVar& fbvar, const EmLoop& how,
                    std::ostream& out, std::ostream& trace) {
  return Squarem(P, records, fbvar, how, out, trace).run(P);
}
