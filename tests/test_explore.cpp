// Random starts and the multi-start exploration, end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

using cli::field_after;
using cli::with_prefix;

// Runs the built program in a scratch directory and compares its standard output, its error text
// and its trace file with what the exploration should produce. SetUp simulates one data file from
// a fixed seed for each test, and `lead` holds the arguments common to the runs, so a test lists
// only what it varies. Runs within a test share the directory: a later run can read an earlier
// one's parameter file, and it replaces the trace of the same name, so a trace must be read before
// the next run.
struct Explore : ::testing::Test, cli::RunDir {
  void SetUp() override {
    lead = {"-data", "a.txt", "-nS", "15"};
    ASSERT_EQ(cli::run(dir.dir, DRIFTSEG_SIMULATE_BIN,
                       {"--seed", "3", "--n", "800", "--out", "a.txt"}).status,
              0);
  }
};

TEST_F(Explore, BestStartIsContinuedAndRunsAreReproducible) {
  const std::vector<std::string> args = {"-randompar", "T", "-nexplo", "3", "-niterexplo", "4",
                                         "-itermax", "2", "-seed", "42"};
  cli::Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = cli::lines(r.out);
  std::vector<std::string> finals = with_prefix(out, " final explo ");
  ASSERT_EQ(finals.size(), 3u);
  // Strictly greater wins; the main EM starts from that start as it was left.
  int best = 0;
  // Starting from 0 and moving only on a strictly larger value keeps the earliest start on a tie.
  for (int k = 1; k < 3; ++k)
    if (field_after(finals[k], " logl ") > field_after(finals[best], " logl ")) best = k;
  std::vector<std::string> iters = with_prefix(out, " iter ");
  ASSERT_FALSE(iters.empty());
  // 8 and 6 are the lengths of " loglik " and " logl ". The numbers are compared as text up to the
  // line's end, which works because an iteration 0 line has no eps field after the value.
  EXPECT_EQ(iters[0].substr(iters[0].find(" loglik ") + 8),
            finals[best].substr(finals[best].find(" logl ") + 6));
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(finals[k].rfind(" final explo " + std::to_string(k) + " logl ", 0), 0u);

  // The exploration trace mirrors the exploration lines.
  const std::string trace = file("out_params.explotrace");
  std::vector<std::string> tl = cli::lines(trace);
  std::vector<std::string> explo = with_prefix(out, " explo ");
  std::vector<std::string> texplo = with_prefix(tl, "# explo ");
  ASSERT_EQ(explo.size(), texplo.size());
  // Printed lines begin with a space, so " explo 0 iter 0 ..." becomes "# explo 0 iter 0 ..." in
  // the trace.
  for (std::size_t i = 0; i < explo.size(); ++i) EXPECT_EQ("#" + explo[i], texplo[i]);
  EXPECT_EQ(with_prefix(tl, "# final explo ").size(), 3u);
  // One parameter block, with one nS line, goes before each evaluation's line; the final lines add
  // no block.
  EXPECT_EQ(with_prefix(tl, "nS ").size(), explo.size());

  // Same seed: same bytes; another seed: other starts.
  cli::Result again = run(args);
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(file("out_params.explotrace"), trace);
  std::vector<std::string> other = args;
  // The seed's value must stay last in `args` for this to replace it.
  other.back() = "43";
  cli::Result r43 = run(other);
  ASSERT_EQ(r43.status, 0);
  EXPECT_NE(file("out_params.explotrace"), trace);
}

TEST_F(Explore, NoExplorationIterationsEvaluatesEachStartOnce) {
  cli::Result r = run({"-randompar", "T", "-nexplo", "2", "-niterexplo", "0", "-itermax", "0",
                       "-seed", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = cli::lines(r.out);
  std::vector<std::string> explo = with_prefix(out, " explo ");
  ASSERT_EQ(explo.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(explo[k].rfind(" explo " + std::to_string(k) + " iter 0 loglik ", 0), 0u);
    // A gain needs an earlier evaluation, so iteration 0 prints none.
    EXPECT_EQ(explo[k].find(" eps "), std::string::npos);
  }
  EXPECT_EQ(with_prefix(out, " final explo ").size(), 2u);
  EXPECT_EQ(with_prefix(out, "now forcing alphamin").size(), 2u);  // one per random start, no M-step
}

TEST_F(Explore, OneRandomStartHasNoExploration) {
  cli::Result r = run({"-randompar", "T", "-itermax", "1", "-seed", "9"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(" explo "), std::string::npos);
  EXPECT_FALSE(cli::exists(dir.path("out_params.explotrace")));
  // A limit of 1 gives two evaluations, iterations 0 and 1.
  EXPECT_EQ(with_prefix(cli::lines(r.out), " iter ").size(), 2u);
}

TEST_F(Explore, StartsFromAParameterFile) {
  // A prefix of its own keeps this file apart from the outputs of the runs below.
  ASSERT_EQ(run({"-itermax", "0", "-oprefix", "base"}).status, 0);
  // T: every start is read, then redrawn where its modes leave it free.
  cli::Result t = run({"-iparam", "base.oparams", "-randompar", "T", "-nexplo", "2",
                       "-niterexplo", "0", "-itermax", "0", "-seed", "5"});
  ASSERT_EQ(t.status, 0) << t.err;
  std::vector<std::string> ft = with_prefix(cli::lines(t.out), " final explo ");
  ASSERT_EQ(ft.size(), 2u);
  EXPECT_NE(field_after(ft[0], " logl "), field_after(ft[1], " logl "));
  // Another character: the starts are the file itself, all equal.
  cli::Result x = run({"-iparam", "base.oparams", "-randompar", "x", "-nexplo", "3",
                       "-niterexplo", "1", "-itermax", "0"});
  ASSERT_EQ(x.status, 0) << x.err;
  std::vector<std::string> fx = with_prefix(cli::lines(x.out), " final explo ");
  ASSERT_EQ(fx.size(), 3u);
  // Compared from " logl " on, since the start's number before it differs.
  EXPECT_EQ(fx[1].substr(fx[1].find(" logl ")), fx[0].substr(fx[0].find(" logl ")));
  EXPECT_EQ(fx[2].substr(fx[2].find(" logl ")), fx[0].substr(fx[0].find(" logl ")));
}

TEST_F(Explore, Refusals) {
  // A parameter file with a mode left unset cannot be redrawn.
  std::string p =
      "nS 3\nmu 0 5 10\neta 0.2 0.5 0.3\nxmin 0.5 xmax 9.5\nncat_mu 1\ncat_mu 3\n"
      "sigma_type -1\nsigma_val 1 1 1\nrho_type 0\nrho_val 0 0 0\noutlier_type 1\n"
      "outlier 0.05\nnR 1\nb_type 0\nb\n 1\nalpha_type 1\nalpha 0.9 0.05 0.025 0.025\n"
      "lambda_type 1\nlambda 0.5 0.5\n";
  cli::write_file(dir.path("unset.txt"), p);
  cli::Result r = run({"-iparam", "unset.txt", "-randompar", "T"});
  EXPECT_EQ(r.status, 1);
  // The message comes from the redraw, so the file itself was read without complaint.
  EXPECT_EQ(r.err, "pb in void Params::initrandom(gsl_rng * r)\n");

  ::mkdir(dir.path("out_params.explotrace").c_str(), 0755);
  // A directory under the trace's name makes creating the file fail. Two starts are needed, as a
  // single one opens no exploration trace.
  r = run({"-randompar", "T", "-nexplo", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Aborted: cannot create output file 'out_params.explotrace': Is a directory\n");
  // "lseq" appears once the data is read, so its absence shows the refusal came first.
  EXPECT_EQ(r.out.find("lseq"), std::string::npos);
}

}  // namespace
