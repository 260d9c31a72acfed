// Accelerated EM: the same fixed point as plain EM in fewer E-steps.
//
// Plain EM converges linearly: near the optimum every iteration removes
// the same fraction of what is left to gain, and on long profiles that
// fraction is small, so the gain per iteration falls slowly through a long
// tail. The squared iterative scheme (-accel squarem) takes a set x0 and two
// EM updates, x1 = F(x0) and x2 = F(x1), forms their first and second
// differences r = x1 - x0 and v = x2 - 2 x1 + x0, steps to
// x = x0 - 2 a r + a^2 v (a = -1 gives x2), and ends the cycle with one
// stabilising EM update y = F(x), the next iterate. Where one rate of
// convergence rules, v = -c r and the step length -1 / c lands on the
// fixed point; the scheme's two usual estimates of it, |r| / |v| and
// |r|^2 / |r.v|, then agree. Where several mix (the parameters EM settles at
// once beside the slow ones, a point that overshot in some), the first is
// the shortest and the second the longest that the differences allow; the
// step length is their geometric mean, -sqrt(|r| / |v| * |r|^2 / |r.v|),
// which did better than either on the profiles measured (|r| / |v| alone
// where r.v >= 0, which a contracting map does not give). Every point is
// formed in the coordinates of model/free_coords.h, so each is a valid
// parameter set; the rx coefficient is held within [0, 1], the range the
// M-step accepts (or within its own value, when that lies outside). The
// lengths |r| and |v| weigh each coordinate by its information
// (FreeCoords::weights): a parameter the data hardly informs
// (the drift parameter of a regime that never drifts, whose logit runs off
// toward minus infinity a constant amount per update) would otherwise set
// the step for all the others.
//
// The E-step is what costs, and a cycle makes two, not three: the
// stabilising update of one cycle is the first EM update of the next. The
// last accepted iterate y = F(x) was evaluated, so its M-step gives F(y)
// at once, and x, y, F(y) are the next cycle's x0, x1, x2; only the new x
// and its update need an E-step. Starting each cycle afresh from y, with
// x1 = F(y) evaluated, aims the step better (y is an EM update, x is not,
// and the next r and v also carry the correction of x's overshoot in the
// parameters EM settles at once), but costs a third E-step per cycle, more
// than it gains on most profiles measured. Plain EM updates enter the run
// as iterates of their own and start the next cycle in the same way.
//
// The monotone safeguard: a cycle whose new iterate has a lower
// log-likelihood than the last accepted one, or one that is not finite, is
// tried again with a moved halfway toward -1; close to -1, or after kRetries
// retries, the cycle ends on x2, plain EM's update of the last iterate.
// Should EM itself fall there (near convergence its single-precision passes
// make the log-likelihood wobble in its last digits), the run ends on the
// last iterate, evaluated again: the log-likelihood of the accepted iterates
// never falls. The steps grow while they succeed: a is at most kStepMax0
// long at first (the first two updates are plain EM's, away from the start
// where a long step could leave the basin plain EM climbs), and the bound
// is multiplied by kStepGrow after each cycle that used it all and divided
// by it after each that failed with it.
//
// Parameters held by their mode codes are no coordinates and never move;
// the move floors and the drift cap hold for every point as the M-step
// holds them. The loop stops as plain EM does: once the gain of an accepted
// iterate over the one before falls below the threshold, or once the
// E-steps reach the limit (an iterate is numbered by the count of its
// E-step, j = 0 for the first evaluation, so a limit of N allows N + 1
// E-steps, as in plain EM). A cycle whose gain falls below the threshold is
// not taken as the end: plain EM's update x2 of the last iterate is
// evaluated and judged instead, so the run stops where plain EM's own step
// gains too little, never on an extrapolation that happened to gain little.
// Where that update gains enough, or where an accepted cycle gained less
// than the threshold for each E-step it made (two, and those of any
// retries), the run is in the linear tail, where a cycle gains hardly more
// than an EM update and a failing one costs a third E-step for the
// judgement: plain EM updates follow, each judged as plain EM judges its
// own, until one gains less than the threshold (the end) or more than the
// update before it (EM leaving a saddle: the cycles resume).
// Where the E-steps left cannot hold a try and its fallback, plain EM
// updates end the run. Each accepted iterate writes its parameter block and
// its iteration line (with its E-step count) to the trace, and the line to
// standard output; a run ends on the iterate whose E-step was the last one
// made, so the posteriors of the last E-step belong to the final parameters
// as in plain EM.
#pragma once

#include <ostream>
#include <vector>

#include "fit/em.h"
#include "model/free_coords.h"

class Data;
class FbVar;
class Params;

// The first bound of the step length, and its factor of growth and shrinkage.
constexpr double kStepMax0 = 1.0;
constexpr double kStepGrow = 4.0;
// A retried step this close to -1 is the plain update (x2), and so is the
// step after kRetries retries.
constexpr double kStepPlain = 0.1;
constexpr int kRetries = 2;

// ---- accel.cpp

// The EM loop of how.accel on P over the records, with e_step and
// m_step_over (so across the processes of a cohort as plain EM); P ends
// holding the parameters of the last accepted iterate, whose E-step was the
// last one made.
EmResult accel_loop(Params& P, std::vector<Data>& records, FbVar& fbvar, const EmLoop& how,
                    std::ostream& out, std::ostream& trace);

// The step length of the squared scheme from the coordinates of x0, x1 and
// x2 and the weights w of the coordinates, over the coordinates that move
// (finite in all three, and changed by the second update):
// -sqrt(|r| / |v| * |r|^2 / |r.v|) where r.v < 0, else -|r| / |v|, within
// [-step_max, -1]; -1 when v vanishes and r does too, -step_max when only v
// does.
double squared_step(const std::vector<double>& u0, const std::vector<double>& u1,
                    const std::vector<double>& u2, const std::vector<double>& w, double step_max);

// The point x0 - 2 a r + a^2 v in coordinates. A coordinate that does not
// move (see squared_step) takes that of x2, so one that none of the updates
// changed keeps its bits; an rx coefficient is held within
// [min(0, its x0 value), max(1, its x0 value)].
std::vector<double> squared_point(const FreeCoords& coords, const std::vector<double>& u0,
                                  const std::vector<double>& u1, const std::vector<double>& u2,
                                  double a);
