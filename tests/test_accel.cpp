// The accelerated EM (-accel squarem): the squared step and point on
// coordinates worked by hand, then whole runs against plain EM on a profile
// where plain EM needs many iterations, the E-step budget of -itermax, fixed
// modes, floors and the drift cap, and identical bytes at every thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_util.h"
#include "fit/accel.h"
#include "model/free_coords.h"
#include "params_fixture.h"

namespace {

using cli::with_prefix;

// ---- The step and the point

// Coordinates of a set whose layout has one rx coefficient group and two
// log-sigma groups (rho_type 1, sigma_type 2 over two categories).
Params two_kinds() {
  Params p = params_fixture::fixed_start(4, 1, 0.0f, 3.0f, 2, 1, 0, 100);
  p._ncat_mu = 2;
  p._cat_mu = {2, 4};
  p._alpha_type[0] = 0;
  p._lambda_type[0] = 0;
  p._b_type = 0;
  return p;
}

TEST(SquaredStep, LengthFromTheDifferencesWithinItsBounds) {
  const std::vector<double> w(2, 1.0);
  // A linear map with contraction 1/2 along the first coordinate:
  // 0, 1, 1.5 has r = 1, v = -0.5, so a = -2 and the point is its limit, 2.
  EXPECT_EQ(squared_step({0, 0}, {1, 0}, {1.5, 0}, w, 64.0), -2.0);
  EXPECT_EQ(squared_step({0, 0}, {1, 0}, {1.5, 0}, w, 1.5), -1.5);  // the bound
  EXPECT_EQ(squared_step({0, 0}, {1, 0}, {3, 0}, w, 64.0), -1.0);   // never shorter than -1
  EXPECT_EQ(squared_step({2, 2}, {2, 2}, {2, 2}, w, 64.0), -1.0);   // nothing moves
  EXPECT_EQ(squared_step({0, 0}, {1, 1}, {2, 2}, w, 16.0), -16.0);  // a translation: v = 0
  // Weights: a coordinate of weight 0 sets nothing. The first alone gives
  // a = -2; the second (r = 1, v = -0.9) would make it shorter.
  EXPECT_EQ(squared_step({0, 0}, {1, 1}, {1.5, 1.1}, {1.0, 0.0}, 64.0), -2.0);
  EXPECT_LT(squared_step({0, 0}, {1, 1}, {1.5, 1.1}, {1.0, 1.0}, 64.0), -1.0);
  EXPECT_GT(squared_step({0, 0}, {1, 1}, {1.5, 1.1}, {1.0, 1.0}, 64.0), -2.0);
  // Two rates at once (r = (1, 1), v = (-0.5, -0.9)): |r| / |v| =
  // sqrt(2 / 1.06) = 1.374 is the shortest length the differences allow,
  // |r|^2 / |r.v| = 2 / 1.4 = 1.429 the longest, and the step is their
  // geometric mean, 1.401.
  const double both = squared_step({0, 0}, {1, 1}, {1.5, 1.1}, {1.0, 1.0}, 64.0);
  EXPECT_NEAR(both, -std::sqrt(std::sqrt(2.0 / 1.06) * (2.0 / 1.4)), 1e-12);
  EXPECT_LT(both, -std::sqrt(2.0 / 1.06));
  EXPECT_GT(both, -2.0 / 1.4);
  // Differences that grow (r.v > 0) take |r| / |v| alone: 1 / 2 (so -1),
  // and 4.
  EXPECT_EQ(squared_step({0, 0}, {1, 0}, {4, 0}, w, 64.0), -1.0);
  EXPECT_EQ(squared_step({0, 0}, {2, 0}, {4.5, 0}, w, 64.0), -4.0);
  // A coordinate the second update left where it was, or one that is not
  // finite, takes no part.
  EXPECT_EQ(squared_step({0, 0}, {1, 5}, {1.5, 5}, w, 64.0), -2.0);
  EXPECT_EQ(squared_step({0, -INFINITY}, {1, -INFINITY}, {1.5, -INFINITY}, w, 64.0), -2.0);
}

TEST(SquaredStep, PointKeepsWhatDoesNotMoveAndHoldsTheRxCoefficient) {
  const Params p = two_kinds();
  const FreeCoords coords(p);
  ASSERT_EQ(coords.size(), 3u);
  ASSERT_EQ(coords.kind(0), CoordKind::kRho);
  ASSERT_EQ(coords.kind(1), CoordKind::kLogSigma);
  // The rx coefficient 0.3, 0.2, 0.15 halves its steps toward 0.1, where
  // a = -2 lands; the first log-sigma never moves; the second is left where
  // it was by the second update.
  const std::vector<double> u0 = {0.3, 0.5, 0.25}, u1 = {0.2, 0.5, 0.5}, u2 = {0.15, 0.5, 0.5};
  const std::vector<double> x = squared_point(coords, u0, u1, u2, -2.0);
  EXPECT_NEAR(x[0], 0.1, 1e-15);  // (0.3 - 2 (-2)(-0.1)) + 4 (0.05)
  EXPECT_EQ(x[1], 0.5);           // the bits of x0
  EXPECT_EQ(x[2], 0.5);           // those of x2
  // An rx coefficient stays in [0, 1], or within its own value when that
  // lies outside: 0.3 - 0.4 - 0.2, 0.9 + 0.4 - 0.16 and 1.5 + 0.6 - 0.45.
  auto rho = [&](double a0, double a1, double a2, double a) {
    return squared_point(coords, {a0, 0.5, 0.5}, {a1, 0.5, 0.5}, {a2, 0.5, 0.5}, a)[0];
  };
  EXPECT_EQ(rho(0.3, 0.2, 0.05, -2.0), 0.0);
  EXPECT_EQ(rho(0.9, 0.95, 0.99, -4.0), 1.0);
  EXPECT_EQ(rho(1.5, 1.6, 1.65, -3.0), 1.5);
  EXPECT_NEAR(rho(1.5, 1.2, 1.1, -1.5), 1.05, 1e-12);  // inside [0, 1.5]: as computed
  // At a = -1 the point is x2 (up to the rounding of its two differences).
  const std::vector<double> plain = squared_point(coords, u0, u1, u2, -1.0);
  EXPECT_NEAR(plain[0], 0.15, 1e-15);
}

// ---- Whole runs

// The summary's arrays of a run: every log-likelihood with 17 digits and the
// E-step counts.
std::vector<double> json_array(const std::string& text, const std::string& key) {
  std::vector<double> v;
  std::size_t at = text.find("\"" + key + "\": [");
  if (at == std::string::npos) return v;
  at = text.find('[', at) + 1;
  const std::size_t end = text.find(']', at);
  while (at < end) {
    char* next = nullptr;
    v.push_back(std::strtod(text.c_str() + at, &next));
    at = static_cast<std::size_t>(next - text.c_str());
    while (at < end && (text[at] == ',' || text[at] == ' ')) ++at;
  }
  return v;
}

// The first E-step count at which a run is within 0.01 of `target`.
int esteps_to(const std::vector<double>& L, const std::vector<double>& j, double target) {
  for (std::size_t k = 0; k < L.size(); ++k)
    if (L[k] >= target - 0.01) return static_cast<int>(j[k]);
  return -1;
}

// Two regimes with drifts on 8000 positions: plain EM climbs for 70
// iterations with gains of 0.01 to 0.3 in its tail.
struct Slow : ::testing::Test, cli::RunDir {
  void SetUp() override {
    lead = {"-data", "p.txt", "-nR", "2", "-nS", "40", "-seed", "1"};
    ASSERT_EQ(
        cli::run(dir.dir, DRIFTSEG_SIMULATE_BIN,
                 {"--seed",    "3",         "--n",
                  "8000",      "--nS",      "31",
                  "--smin",    "0",         "--smax",
                  "3",         "--lambda",  "0.7,0.7",
                  "--sigma",   "0.2",       "--rho",
                  "0",         "--rxsd",    "0",
                  "--outlier", "0.01",      "--negshare",
                  "0.005",     "--badseqs", "0",
                  "--nR",      "2",         "--bstay",
                  "0.999",     "--alpha",   "0.998,0.001,0.0005,0.0005,0.98,0.004,0.008,0.008",
                  "--out",     "p.txt"})
            .status,
        0);
  }
  struct Fit {
    cli::Result r;
    std::vector<double> L, j;
  };
  Fit fit(const std::string& prefix, std::vector<std::string> args) {
    args.insert(args.end(), {"-oprefix", prefix});
    Fit f{run(args), {}, {}};
    const std::string summary = file(prefix + ".summary.json");
    f.L = json_array(summary, "loglik");
    f.j = json_array(summary, "esteps");
    return f;
  }
};

TEST_F(Slow, ReachesPlainEmsOptimumInFewerEStepsAndNeverFalls) {
  const Fit plain = fit("plain_", {});
  const Fit fast = fit("fast_", {"-accel", "squarem"});
  ASSERT_EQ(plain.r.status, 0) << plain.r.err;
  ASSERT_EQ(fast.r.status, 0) << fast.r.err;
  ASSERT_GT(plain.L.size(), 40u);  // the fixture is slow for plain EM
  EXPECT_TRUE(json_array(file("plain_.summary.json"), "esteps").empty());
  ASSERT_EQ(fast.L.size(), fast.j.size());
  ASSERT_GE(fast.L.size(), 3u);

  // The optimum of plain EM, to within its threshold, in well under half
  // of its E-steps.
  const double target = plain.L.back();
  EXPECT_GE(fast.L.back(), target - 0.01);
  const int reached = esteps_to(fast.L, fast.j, target);
  ASSERT_GE(reached, 0);
  EXPECT_LT(2 * reached, static_cast<int>(plain.L.size()) - 1);

  // Accepted iterates: E-step counts increase from 0, the log-likelihood
  // never falls, and the run ends converged.
  EXPECT_EQ(fast.j[0], 0.0);
  for (std::size_t k = 1; k < fast.L.size(); ++k) {
    EXPECT_GT(fast.j[k], fast.j[k - 1]);
    EXPECT_GE(fast.L[k], fast.L[k - 1]) << k;
  }
  EXPECT_NE(file("fast_.summary.json").find("\"stop\": \"converged\""), std::string::npos);

  // One parameter block and one line per accepted iterate, in the trace and
  // on standard output, each line naming its E-step count.
  const std::vector<std::string> out = with_prefix(cli::lines(fast.r.out), " iter ");
  const std::vector<std::string> trace = cli::lines(file("fast__params.trace"));
  const std::vector<std::string> tl = with_prefix(trace, "# iter ");
  ASSERT_EQ(out.size(), fast.L.size());
  ASSERT_EQ(tl.size(), fast.L.size());
  EXPECT_EQ(with_prefix(trace, "nS ").size(), fast.L.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    EXPECT_EQ("#" + out[k], tl[k]);
    EXPECT_EQ(out[k].rfind(" iter " + std::to_string(static_cast<int>(fast.j[k])) + " loglik ", 0),
              0u)
        << out[k];
  }
  EXPECT_NE(fast.r.out.find("\naccel squarem\n"), std::string::npos);

  // The final parameter file is the last block of the trace.
  const std::string t = file("fast__params.trace");
  const std::size_t last = t.rfind("nS ");
  EXPECT_EQ(t.substr(last, t.rfind("# iter ") - last), file("fast_.oparams"));
}

TEST_F(Slow, ItermaxCountsEStepsAndEveryThreadCountGivesTheSameBytes) {
  // The last iterate is the E-step at the limit, whatever the cycles left.
  for (int limit : {0, 1, 2, 3, 4, 5, 7}) {
    const Fit f = fit("lim_", {"-accel", "squarem", "-itermax", std::to_string(limit)});
    ASSERT_EQ(f.r.status, 0) << f.r.err;
    ASSERT_FALSE(f.j.empty());
    EXPECT_EQ(f.j.back(), limit);
    EXPECT_NE(file("lim_.summary.json").find("\"stop\": \"itermax\""), std::string::npos);
  }
  // -accel none is plain EM to the byte.
  const Fit plain = fit("a_", {"-itermax", "6"});
  const Fit none = fit("b_", {"-itermax", "6", "-accel", "none"});
  EXPECT_EQ(with_prefix(cli::lines(none.r.out), " iter "),
            with_prefix(cli::lines(plain.r.out), " iter "));
  EXPECT_EQ(none.r.out.find("accel"), std::string::npos);
  for (const char* f : {"_params.trace", ".oparams", "p.txt.path", "p.txt.seg"})
    EXPECT_EQ(file(std::string("a_") + f), file(std::string("b_") + f)) << f;
  std::string summary = file("b_.summary.json");
  for (std::size_t at; (at = summary.find("b_")) != std::string::npos;)
    summary.replace(at, 2, "a_");
  EXPECT_EQ(summary, file("a_.summary.json"));

  // Threads share out the windows, never the arithmetic.
  const std::vector<std::string> args = {"-accel", "squarem", "-itermax", "12"};
  std::vector<std::string> one = args, three = args;
  one.insert(one.end(), {"-threads", "1"});
  three.insert(three.end(), {"-threads", "3"});
  const Fit a = fit("t1_", one), b = fit("t3_", three);
  ASSERT_EQ(a.r.status, 0);
  EXPECT_EQ(with_prefix(cli::lines(a.r.out), " iter "), with_prefix(cli::lines(b.r.out), " iter "));
  for (const char* f : {"_params.trace", ".oparams", "p.txt.path", "p.txt.seg"})
    EXPECT_EQ(file(std::string("t1_") + f), file(std::string("t3_") + f)) << f;
}

TEST_F(Slow, RandomStartsExploreWithTheSameScheme) {
  const Fit f = fit("r_", {"-accel", "squarem", "-randompar", "T", "-nexplo", "2", "-niterexplo",
                           "6", "-itermax", "6"});
  ASSERT_EQ(f.r.status, 0) << f.r.err;
  const std::vector<std::string> explo = with_prefix(cli::lines(f.r.out), " explo 0 iter ");
  ASSERT_GE(explo.size(), 3u);
  // The first two updates of a start are plain EM's, each an iterate: its
  // second and third lines are at E-steps 1 and 2.
  EXPECT_EQ(explo[1].rfind(" explo 0 iter 1 loglik ", 0), 0u) << explo[1];
  EXPECT_EQ(explo[2].rfind(" explo 0 iter 2 loglik ", 0), 0u) << explo[2];
  EXPECT_EQ(with_prefix(cli::lines(f.r.out), " final explo ").size(), 2u);
  EXPECT_EQ(f.j.back(), 6.0);
}

// A parameter file whose modes hold the variances, the rx coefficients, the
// switch matrix, regime 1's moves and regime 0's drift parameters; floors on
// the moves and a drift cap. What is held must not move by a bit, and every
// accepted set keeps the floors and the cap.
TEST_F(Slow, FixedModesStayFixedAndFloorsAndCapHold) {
  ASSERT_EQ(run({"-itermax", "0", "-oprefix", "s_"}).status, 0);
  std::string start = file("s_.oparams");
  auto set_line = [&start](const std::string& key, const std::string& value) {
    const std::size_t at = start.find("\n" + key + " ") + 1;
    const std::size_t end = start.find('\n', at);
    start.replace(at, end - at, key + " " + value);
  };
  set_line("sigma_type", "0");
  set_line("rho_type", "0");
  set_line("b_type", "0");
  // The second regime's alpha_type and the first regime's lambda_type.
  const std::size_t a1 = start.find("alpha_type", start.find("alpha_type") + 1);
  start.replace(a1, 12, "alpha_type 0");
  const std::size_t l0 = start.find("lambda_type");
  start.replace(l0, 13, "lambda_type 2");
  start = start.substr(0, start.find("alphamin")) +
          "alphamin 0 0.002 0.001 0.001\nmaxdriftamplitude 0.3\n";
  cli::write_file(dir.path("start.txt"), start);

  const Fit f = fit("h_", {"-iparam", "start.txt", "-accel", "squarem", "-itermax", "30"});
  ASSERT_EQ(f.r.status, 0) << f.r.err;
  ASSERT_GT(f.j.size(), 3u);
  const std::vector<std::string> cap = with_prefix(cli::lines(f.r.out), "_maxlambda set to ");
  ASSERT_FALSE(cap.empty());
  const double maxlambda = cli::field_after(cap[0], "_maxlambda set to ");
  ASSERT_GT(maxlambda, 0.0);
  const std::vector<std::string> trace = cli::lines(file("h__params.trace"));
  const std::vector<std::string> first = cli::lines(start);
  auto lines_of = [](const std::vector<std::string>& l, const std::string& key) {
    return with_prefix(l, key);
  };
  for (const char* key : {"sigma_val ", "rho_val ", "lambda_type "}) {
    const std::vector<std::string> want = lines_of(first, key);
    ASSERT_FALSE(want.empty()) << key;
    const std::vector<std::string> got = lines_of(trace, key);
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], want[k % want.size()]) << key;
  }
  // The switch rows and the held move row and drift pair, block by block.
  auto row_after = [](const std::vector<std::string>& l, std::size_t at) { return l[at + 1]; };
  std::vector<std::size_t> b_at, alpha_at, lambda_at;
  for (std::size_t k = 0; k < trace.size(); ++k) {
    if (trace[k] == "b") b_at.push_back(k);
    if (trace[k].rfind("alpha ", 0) == 0) alpha_at.push_back(k);
    if (trace[k].rfind("lambda ", 0) == 0) lambda_at.push_back(k);
  }
  ASSERT_EQ(alpha_at.size(), 2 * b_at.size());
  for (std::size_t blk = 1; blk < b_at.size(); ++blk) {
    EXPECT_EQ(row_after(trace, b_at[blk]), row_after(trace, b_at[0]));
    EXPECT_EQ(trace[b_at[blk] + 2], trace[b_at[0] + 2]);
    EXPECT_EQ(trace[alpha_at[2 * blk + 1]], trace[alpha_at[1]]);  // regime 1's moves
    EXPECT_EQ(trace[lambda_at[2 * blk]], trace[lambda_at[0]]);    // regime 0's drifts
    // Regime 0's moves are fitted, and held to their floors.
    const std::string& a = trace[alpha_at[2 * blk]];
    EXPECT_GE(cli::field_after(a, "alpha "), 0.0);
    double m[4];
    std::sscanf(a.c_str(), "alpha %lf %lf %lf %lf", &m[0], &m[1], &m[2], &m[3]);
    EXPECT_GE(m[1], 0.002 * (1 - 1e-5)) << a;
    EXPECT_GE(m[2], 0.001 * (1 - 1e-5)) << a;
    EXPECT_GE(m[3], 0.001 * (1 - 1e-5)) << a;
    EXPECT_NEAR(m[0] + m[1] + m[2] + m[3], 1.0, 1e-5) << a;
    // Regime 1's drift parameters are fitted, within the cap.
    double up = 0, down = 0;
    std::sscanf(trace[lambda_at[2 * blk + 1]].c_str(), "lambda %lf %lf", &up, &down);
    EXPECT_LE(up, maxlambda * (1 + 1e-5));
    EXPECT_LE(down, maxlambda * (1 + 1e-5));
  }
  EXPECT_NE(trace[alpha_at[alpha_at.size() - 2]], trace[alpha_at[0]]);
}

// One regime without drifts on 20000 positions: the cycles reach plain EM's
// optimum in about 11 E-steps, and the last of them gain a few hundredths.
struct Tail : Slow {
  void SetUp() override {
    lead = {"-data", "p.txt", "-seed", "1"};
    ASSERT_EQ(cli::run(dir.dir, DRIFTSEG_SIMULATE_BIN,
                       {"--seed", "11", "--n", "20000", "--nS", "31", "--smin", "0", "--smax", "3",
                        "--lambda", "0.7,0.7", "--sigma", "0.2", "--rho", "0", "--rxsd", "0",
                        "--outlier", "0.01", "--negshare", "0.005", "--badseqs", "0", "--alpha",
                        "0.998,0.002,0,0", "--out", "p.txt"})
                  .status,
              0);
  }
};

// Once a cycle gains less than the threshold per E-step it made, plain EM
// updates follow, one E-step each, and the first of them to gain less than
// the threshold ends the run (or, should it fall, the last iterate
// evaluated once more: a gain of 0, two E-steps on).
TEST_F(Tail, InTheLinearTailPlainUpdatesJudgeTheEnd) {
  const Fit f = fit("tail_", {"-accel", "squarem"});
  ASSERT_EQ(f.r.status, 0) << f.r.err;
  ASSERT_EQ(f.L.size(), f.j.size());
  const double eps = 0.01;
  std::size_t tail = 0;
  for (std::size_t k = 3; k < f.L.size() && tail == 0; ++k)
    if (f.j[k] - f.j[k - 1] == 2 && f.L[k] - f.L[k - 1] < 2 * eps) tail = k;
  ASSERT_GT(tail, 0u) << "the fixture reaches no tail";
  ASSERT_GT(f.L.size(), tail + 1);
  for (std::size_t k = tail + 1; k < f.L.size(); ++k) {
    const double gain = f.L[k] - f.L[k - 1];
    const bool last = k + 1 == f.L.size();
    if (last && gain == 0.0) {
      EXPECT_EQ(f.j[k], f.j[k - 1] + 2);
    } else {
      EXPECT_EQ(f.j[k], f.j[k - 1] + 1) << k;
      EXPECT_EQ(gain < eps, last) << k;
    }
  }
  EXPECT_NE(file("tail_.summary.json").find("\"stop\": \"converged\""), std::string::npos);
}

}  // namespace
