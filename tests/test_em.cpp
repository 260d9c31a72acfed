// The EM loop shared by the exploration and the main fit, its stop rule, the
// choice among starts, the E-step over all records and the exploration.
//
// The loop runs on a frozen model (nothing is re-estimated), so every
// evaluation has the same log-likelihood and every gain is exactly 0: how many
// lines the loop writes follows from the limit and the threshold alone.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "cli_util.h"
#include "failure_util.h"
#include "fit/em.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"

namespace {

using cli::with_prefix;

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

// A parameter set read from `text`, as the driver reads an -iparam file (its
// reader's messages are kept off the test output).
Params read_params(const std::string& text) {
  testing::internal::CaptureStdout();
  std::istringstream in(text);
  Params p(in);
  p.alloclogit(100);
  testing::internal::GetCapturedStdout();
  return p;
}

std::string block(const Params& p) {
  std::ostringstream o;
  p.print(o);
  return o.str();
}

std::string number(double v) {
  std::string s;
  append_num(s, v);
  return s;
}

// Records in memory, set up for `shape`, with one work buffer. x = 2.5 lies
// between the levels 0 and 5, off the grid.
struct Model : ::testing::Test {
  Params shape = read_params(cli::kFrozenParams);
  std::vector<Data> records;
  std::unique_ptr<FbVar> fbvar;
  void SetUp() override {
    add({5.0f, 5.1f, 4.8f, 9.9f, 2.5f, 0.2f, 5.3f, 10.0f});
    add({0.1f, 0.0f, 5.0f, 4.9f});
    fbvar = std::make_unique<FbVar>(shape, kWindow);
  }
  void add(const std::vector<float>& x) {
    records.emplace_back("r" + std::to_string(records.size()), std::vector<std::string>{}, x,
                         std::vector<float>{}, std::vector<float>{});
    records.back().allocalgovar(shape._nS, shape._nR, shape._xmin, shape._xmax, 200.0f, 1.9f);
  }
  // The log-likelihood of the frozen model, from an E-step of its own.
  double frozen_L() {
    Params p = read_params(cli::kFrozenParams);
    return e_step(p, records, *fbvar);
  }
};

// The two modes of the loop: the main fit and one start of the exploration.
struct Mode {
  const char* name;
  const char* line_prefix;
  const char* trace_prefix;
  bool main_fit;
};
const Mode kModes[] = {{"main fit", "", "#", true}, {"exploration", " explo 2", "# explo 2", false}};

EmLoop loop(const Mode& m, int limit, double eps) {
  EmLoop how;
  how.line_prefix = m.line_prefix;
  how.trace_prefix = m.trace_prefix;
  how.limit = limit;
  how.eps = eps;
  how.report_divergence = m.main_fit;
  how.check_each_line = m.main_fit;
  how.trace_name = "t_params.trace";
  return how;
}

TEST_F(Model, EStepSumsTheRecordsInOrderAndStartsFromClearedCounts) {
  add({8.7f});  // a third record: with three the order of the sum can show
  Params p = read_params(cli::kFrozenParams);
  double fb[3];
  for (int k = 0; k < 3; ++k) {
    p.reset_counts();
    fb[k] = records[static_cast<std::size_t>(k)].FB(p, *fbvar, kWindow, kOverlap);
  }
  // These three values round differently when summed the other way round.
  ASSERT_NE(fb[2] + (fb[1] + fb[0]), fb[0] + (fb[1] + fb[2]));
  const double L = e_step(p, records, *fbvar);
  EXPECT_EQ(L, fb[2] + (fb[1] + fb[0]));
  EXPECT_TRUE(std::isfinite(L));
  // Every one of the 13 positions is counted once per E-step, however many
  // E-steps ran before.
  EXPECT_EQ(p._count_pos, 13);
  EXPECT_EQ(e_step(p, records, *fbvar), L);
  EXPECT_EQ(p._count_pos, 13);
}

TEST_F(Model, ZeroLimitIsOneEvaluationWithoutGain) {
  const std::string L = number(frozen_L());
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    Params P = read_params(cli::kFrozenParams);
    std::ostringstream out, trace;
    const EmResult r = em_loop(P, records, *fbvar, loop(m, 0, 0.01), out, trace);
    EXPECT_EQ(out.str(), std::string(m.line_prefix) + " iter 0 loglik " + L + "\n");
    EXPECT_EQ(trace.str(), block(shape) + m.trace_prefix + " iter 0 loglik " + L + "\n");
    EXPECT_EQ(number(r.L), L);
    EXPECT_FALSE(r.diverged);
  }
}

TEST_F(Model, LimitNIsNPlusOneEvaluations) {
  const std::string L = number(frozen_L());
  for (const Mode& m : kModes) {
    for (int limit : {1, 2, 5}) {
      SCOPED_TRACE(std::string(m.name) + ", limit " + std::to_string(limit));
      Params P = read_params(cli::kFrozenParams);
      std::ostringstream out, trace;
      em_loop(P, records, *fbvar, loop(m, limit, -1.0), out, trace);
      std::string want_out, want_trace;
      for (int j = 0; j <= limit; ++j) {
        const std::string line = " iter " + std::to_string(j) + " loglik " + L +
                                 (j >= 1 ? " eps 0" : "") + "\n";
        want_out += m.line_prefix + line;
        want_trace += block(shape) + m.trace_prefix + line;
      }
      EXPECT_EQ(out.str(), want_out);
      EXPECT_EQ(trace.str(), want_trace);
    }
  }
}

TEST_F(Model, DeltaEqualToEpsDoesNotStop) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    Params P = read_params(cli::kFrozenParams);
    std::ostringstream out, trace;
    em_loop(P, records, *fbvar, loop(m, 3, 0.0), out, trace);
    std::vector<std::string> iters = with_prefix(cli::lines(out.str()), m.line_prefix + std::string(" iter "));
    ASSERT_EQ(iters.size(), 4u);
    EXPECT_NE(iters[3].find(" eps 0"), std::string::npos) << iters[3];
    // A gain of 0 is below any positive threshold: the loop stops at j = 1.
    Params Q = read_params(cli::kFrozenParams);
    std::ostringstream out2, trace2;
    em_loop(Q, records, *fbvar, loop(m, 3, 1e-300), out2, trace2);
    EXPECT_EQ(with_prefix(cli::lines(out2.str()), m.line_prefix + std::string(" iter ")).size(), 2u);
  }
}

// Standard error while `fn` runs.
template <class Fn>
std::string stderr_of(Fn fn) {
  std::ostringstream err;
  std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
  fn();
  std::cerr.rdbuf(old);
  return err.str();
}

TEST_F(Model, NonFiniteLogLikelihoodEndsTheLoop) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    Params P = read_params(cli::diverging_params());
    std::ostringstream out, trace;
    EmResult r;
    const std::string err =
        stderr_of([&] { r = em_loop(P, records, *fbvar, loop(m, 5, -1.0), out, trace); });
    EXPECT_EQ(cli::lines(out.str()).size(), 1u) << out.str();
    EXPECT_FALSE(std::isfinite(r.L));
    EXPECT_TRUE(r.diverged);
    // Only the main fit reports it; an exploration start just ends.
    EXPECT_EQ(err, m.main_fit ? "driftseg: the log-likelihood is not finite at iteration 0; EM "
                                "stopped there, outputs hold that iteration's parameters\n"
                              : "");
  }
}

TEST_F(Model, AFailedTraceWriteEndsOnlyTheMainFitAtOnce) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    Params P = read_params(cli::kFrozenParams);
    std::ostringstream out, trace;
    trace.setstate(std::ios::badbit);
    if (m.main_fit) {
      const Failure f = failure::of([&] { em_loop(P, records, *fbvar, loop(m, 3, -1.0), out, trace); });
      EXPECT_TRUE(failure::is_error(f, "^Aborted: cannot write output file 't_params.trace'$"));
      EXPECT_EQ(cli::lines(out.str()).size(), 1u);
    } else {
      em_loop(P, records, *fbvar, loop(m, 3, -1.0), out, trace);
      EXPECT_EQ(cli::lines(out.str()).size(), 4u);
    }
  }
}

// The exploration over `texts`, one start each, with limit 0.
struct Explored {
  int best;
  std::string out, trace;
};
Explored explore(Model& m, const std::vector<std::string>& texts) {
  std::vector<Params> starts;
  for (const std::string& t : texts) starts.push_back(read_params(t));
  std::ostringstream out, trace;
  Explored e;
  e.best = explore_starts(starts, m.records, *m.fbvar, 0, 0.1, out, trace, "t_params.explotrace");
  e.out = out.str();
  e.trace = trace.str();
  return e;
}

TEST_F(Model, ExplorationLinesAndATieKeepsTheEarlierStart) {
  const std::string L = number(frozen_L());
  const Explored e = explore(*this, {cli::kFrozenParams, cli::kFrozenParams});
  EXPECT_EQ(e.best, 0);
  EXPECT_EQ(e.out, " explo 0 iter 0 loglik " + L + "\n final explo 0 logl " + L + "\n" +
                       " explo 1 iter 0 loglik " + L + "\n final explo 1 logl " + L + "\n");
  EXPECT_EQ(e.trace, block(shape) + "# explo 0 iter 0 loglik " + L + "\n# final explo 0 logl " + L +
                         "\n" + block(shape) + "# explo 1 iter 0 loglik " + L +
                         "\n# final explo 1 logl " + L + "\n");
}

TEST_F(Model, AStartWithANonFiniteLogLikelihoodNeverWins) {
  std::string err = stderr_of([&] {
    EXPECT_EQ(explore(*this, {cli::diverging_params(), cli::kFrozenParams}).best, 1);
    EXPECT_EQ(explore(*this, {cli::kFrozenParams, cli::diverging_params()}).best, 0);
  });
  EXPECT_EQ(err, "");  // the exploration reports no divergence
}

TEST_F(Model, AFailedExplorationTraceEndsTheRunAfterTheStart) {
  std::vector<Params> starts;
  starts.push_back(read_params(cli::kFrozenParams));
  starts.push_back(read_params(cli::kFrozenParams));
  std::ostringstream out, trace;
  trace.setstate(std::ios::badbit);
  const Failure f = failure::of([&] {
    explore_starts(starts, records, *fbvar, 2, -1.0, out, trace, "t_params.explotrace");
  });
  EXPECT_TRUE(failure::is_error(f, "^Aborted: cannot write output file 't_params.explotrace'$"));
  // All of start 0 (three evaluations and its final line), nothing of start 1.
  std::vector<std::string> l = cli::lines(out.str());
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[3].rfind(" final explo 0 logl ", 0), 0u);
}

}  // namespace
