// The EM loop shared by the exploration and the main fit, its stop rule and
// the choice among starts.
#include <gtest/gtest.h>

#include <cmath>

#include "em.h"

namespace {

TEST(StartChoice, StrictlyGreaterWinsAndNotANumberNeverDoes) {
  const double nan = std::nan("");
  EXPECT_TRUE(replaces_best(-10.0, -11.0));
  EXPECT_FALSE(replaces_best(-11.0, -11.0));  // a tie keeps the earlier start
  EXPECT_FALSE(replaces_best(-12.0, -11.0));
  EXPECT_FALSE(replaces_best(nan, -11.0));
  EXPECT_FALSE(replaces_best(nan, nan));
  EXPECT_TRUE(replaces_best(-1e300, nan));
  EXPECT_FALSE(replaces_best(-INFINITY, -1e300));
}

TEST(StopRule, LimitAndGain) {
  EXPECT_TRUE(em_stops(0, 0, -5.0, 0.01));
  EXPECT_FALSE(em_stops(0, 10, -5.0, 0.01));  // only the limit counts at j = 0
  EXPECT_FALSE(em_stops(3, 10, 0.01, 0.01));  // a gain equal to eps goes on
  EXPECT_TRUE(em_stops(3, 10, 0.0099, 0.01));
  EXPECT_TRUE(em_stops(3, 10, -1.0, 0.01));   // a fall stops
  EXPECT_FALSE(em_stops(3, 10, std::nan(""), 0.01));
  EXPECT_TRUE(em_stops(10, 10, 1.0, 0.01));
}

}  // namespace
