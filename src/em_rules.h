// The two decisions of the EM driver, kept apart so they can be checked alone.
#pragma once

#include <cmath>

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
