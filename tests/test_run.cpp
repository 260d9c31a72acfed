// End-to-end runs of the binary: EM lines, trace and parameter files, path
// files, output-file checks and the stop rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

using cli::field_after;
using cli::profile;
using cli::with_prefix;

// GoogleTest builds a new fixture for each test, so SetUp writes a.txt and b.txt afresh every
// time. Tests name both files without a directory on the command line, and reach anything else
// they need through dir.path.
struct Fixture : ::testing::Test, cli::RunDir {
  void SetUp() override {
    // The first argument of profile is the number of data rows: 600 here gives the 601 lines of
    // outa.txt.path checked below, one of them the header.
    cli::write_file(dir.path("a.txt"), profile(600, 1));
    cli::write_file(dir.path("b.txt"), profile(400, 2));
  }
};

TEST_F(Fixture, ZeroIterationsIsOneEvaluation) {
  cli::Result r = run({"-data", "a.txt", "b.txt", "-nS", "20", "-itermax", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out = cli::lines(r.out);
  std::vector<std::string> iters = with_prefix(out, " iter ");
  ASSERT_EQ(iters.size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(iters[0].rfind(" iter 0 loglik ", 0), 0u);
  EXPECT_EQ(iters[0].find(" eps "), std::string::npos);
  EXPECT_EQ(with_prefix(out, "now forcing alphamin").size(), 0u);  // no M-step

  // The trace is one parameter block and its iteration line; the final file
  // holds the same block.
  const std::string trace = file("out_params.trace");
  const std::string final_params = file("out.oparams");
  ASSERT_FALSE(final_params.empty());
  // The prefix " iter 0 loglik " is 15 characters long, so substr(15) keeps the value exactly as
  // printed. The comparison is between texts: stdout and the trace must show the same digits.
  EXPECT_EQ(trace, final_params + "# iter 0 loglik " + iters[0].substr(15) + "\n");

  // The printed value is the sum of both files' log-likelihoods under the
  // same parameters.
  cli::Result ra = run({"-data", "a.txt", "-iparam", "out.oparams", "-itermax", "0", "-oprefix", "A"});
  // Prefixes A and B keep these runs from overwriting out.oparams, which both of them read.
  cli::Result rb = run({"-data", "b.txt", "-iparam", "out.oparams", "-itermax", "0", "-oprefix", "B"});
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  const double la = field_after(with_prefix(cli::lines(ra.out), " iter ")[0], "loglik ");
  const double lb = field_after(with_prefix(cli::lines(rb.out), " iter ")[0], "loglik ");
  const double lsum = field_after(iters[0], "loglik ");
  // The tolerance is relative because the parameters and the three values have all passed through
  // text: a total of -2000 would allow a difference of 0.2.
  EXPECT_NEAR(la + lb, lsum, 1e-4 * std::fabs(lsum));

  // One path file per data file: a header and one line per row.
  EXPECT_EQ(cli::lines(file("outa.txt.path")).size(), 601u);
  EXPECT_EQ(cli::lines(file("outb.txt.path")).size(), 401u);
}

TEST_F(Fixture, IterationLimitCountsEvaluationsAndMSteps) {
  for (int itermax : {1, 3}) {
    // A gain in log-likelihood cannot fall below -1e300, so the convergence rule never fires and
    // only -itermax ends the run.
    cli::Result r = run({"-data", "a.txt", "-nS", "20", "-itermax", std::to_string(itermax), "-eps",
                         "-1e300"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out = cli::lines(r.out);
    std::vector<std::string> iters = with_prefix(out, " iter ");
    // Iteration 0 is an evaluation without an M-step, so -itermax 3 gives four iteration lines (0
    // to 3) but three M-steps.
    ASSERT_EQ(iters.size(), static_cast<std::size_t>(itermax + 1));
    EXPECT_EQ(with_prefix(out, "now forcing alphamin").size(), static_cast<std::size_t>(itermax));
    for (int j = 1; j <= itermax; ++j) {
      const std::string& l = iters[static_cast<std::size_t>(j)];
      EXPECT_EQ(l.rfind(" iter " + std::to_string(j) + " loglik ", 0), 0u) << l;
      EXPECT_NE(l.find(" eps "), std::string::npos);
    }
    // Both passes write to the same prefix. After -itermax 1 the trace holds 2 iteration lines, so
    // finding 4 after -itermax 3, not 6, also shows that a run starts its trace anew.
    std::vector<std::string> trace = cli::lines(file("out_params.trace"));
    EXPECT_EQ(with_prefix(trace, "# iter ").size(), static_cast<std::size_t>(itermax + 1));
    EXPECT_EQ(with_prefix(trace, "nS ").size(), static_cast<std::size_t>(itermax + 1));
  }
}

TEST_F(Fixture, LikelihoodNeverFallsAndConvergenceStops) {
  cli::Result r = run({"-data", "a.txt", "b.txt", "-nS", "30", "-itermax", "40"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> iters = with_prefix(cli::lines(r.out), " iter ");
  ASSERT_GE(iters.size(), 3u);
  // Iteration 0 has no eps, so the loop starts at 1. EM cannot lower the likelihood in exact
  // arithmetic; the margin of 1e-3 leaves room for rounding.
  for (std::size_t j = 1; j < iters.size(); ++j)
    EXPECT_GE(field_after(iters[j], " eps "), -1e-3) << iters[j];
  // With -itermax 40 a full run prints 41 lines. Fewer mean that it stopped on convergence, so its
  // last eps must be under the threshold; at 41 the limit may have ended it and eps can be larger.
  if (iters.size() < 41) {
    EXPECT_LT(field_after(iters.back(), " eps "), 0.01);
  }
}

TEST_F(Fixture, NonFiniteLikelihoodStopsWithStatusOne) {
  // No outlier mass and a vanishing spread: positions off the grid have a
  // likelihood of 0.
  cli::write_file(dir.path("bad.txt"), cli::diverging_params());
  cli::Result r = run({"-data", "a.txt", "-iparam", "bad.txt", "-itermax", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(with_prefix(cli::lines(r.out), " iter ").size(), 1u);
  EXPECT_NE(r.err.find("log-likelihood is not finite at iteration 0"), std::string::npos) << r.err;
  EXPECT_EQ(cli::lines(r.err).size(), 1u);
  // The final parameters and the path file are still written, although the run ends with status 1.
  EXPECT_TRUE(cli::exists(dir.path("out.oparams")));
  EXPECT_TRUE(cli::exists(dir.path("outa.txt.path")));
}

TEST_F(Fixture, OutputsThatCannotBeCreatedStopBeforeAnyWork) {
  ::mkdir(dir.path("sub").c_str(), 0755);
  cli::write_file(dir.path("sub/c.txt"), profile(50, 3));
  struct Case {
    std::vector<std::string> args;
    // The path as the message shows it, which is the prefix joined directly to the rest: "out" +
    // "sub/c.txt" + ".path" points into a directory outsub, which does not exist, although sub
    // does.
    std::string name;
  };
  const Case cases[] = {
      {{"-data", "a.txt", "-oprefix", "nowhere/"}, "nowhere/_params.trace"},
      {{"-data", "a.txt", "sub/c.txt"}, "outsub/c.txt.path"},
  };
  for (const Case& c : cases) {
    cli::Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // Only the start is compared; the system's reason after the colon is left open.
    EXPECT_EQ(r.err.rfind("Aborted: cannot create output file '" + c.name + "': ", 0), 0u)
        << r.err;
    EXPECT_EQ(r.out.find("lseq"), std::string::npos);  // no data was read
    EXPECT_EQ(cli::lines(r.err).size(), 1u);
  }
  // In the second case the trace itself could have been created and only a path file could not, so
  // this catches a trace left over from a refused run.
  EXPECT_FALSE(cli::exists(dir.path("out_params.trace")));  // the check leaves nothing behind
  ::mkdir(dir.path("out.oparams").c_str(), 0755);
  // out.oparams is now a directory, so the file for the final parameters cannot be opened.
  cli::Result r = run({"-data", "a.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Aborted: cannot create output file 'out.oparams': Is a directory\n");
}

TEST_F(Fixture, AFailedWriteIsReported) {
  // On Linux /dev/full can be opened, but every write to it fails with "No space left on device".
  if (!cli::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // A trace is written only to a file of its own: a link is refused before
  // any work. One that cannot take its lines (a file-size limit of 1 kB, less
  // than one parameter block of 100 levels) ends the run at the first.
  ASSERT_EQ(::symlink("/dev/full", dir.path("full_params.trace").c_str()), 0);
  cli::Result r = run({"-data", "a.txt", "-nS", "10", "-itermax", "0", "-oprefix", "full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Aborted: cannot create output file 'full_params.trace': it is a symbolic link; a log "
            "is written only to a file of its own\n");
  EXPECT_EQ(r.out.find("lseq"), std::string::npos);
  ::unlink(dir.path("full_params.trace").c_str());
  // The limit is a shell setting, hence std::system and not run(). The subshell confines it and
  // exec puts the program in its place, so the status is the program's own. Exceeding the limit
  // raises SIGXFSZ, which kills by default; status 1 shows an orderly exit instead. The
  // redirection comes after cd, so .err lands where file() looks for it.
  const int w = std::system(("cd " + cli::quote(dir.dir) + " && (ulimit -f 1 && exec " +
                             cli::quote(DRIFTSEG_BIN) +
                             " -data a.txt -itermax 0 -oprefix limited) >/dev/null 2>.err")
                                .c_str());
  EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 1);
  EXPECT_EQ(file(".err"), "Aborted: cannot write output file 'limited_params.trace'\n");
  // Unlike the trace, a path file may be a link, so this run gets past the early checks and fails
  // on writing. The trace link had to be removed first, or the run would be refused for that
  // again.
  ASSERT_EQ(::symlink("/dev/full", dir.path("fulla.txt.path").c_str()), 0);
  r = run({"-data", "a.txt", "-nS", "10", "-itermax", "0", "-oprefix", "full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Aborted: cannot write output file 'fulla.txt.path': No space left on device\n");
}

TEST_F(Fixture, SameInputsGiveSameBytes) {
  // Separate prefixes keep both sets of output for comparison. The trace covers the parameters and
  // log-likelihood of each iteration, not just the end result.
  ASSERT_EQ(run({"-data", "a.txt", "-nS", "15", "-itermax", "3", "-oprefix", "r1"}).status, 0);
  ASSERT_EQ(run({"-data", "a.txt", "-nS", "15", "-itermax", "3", "-oprefix", "r2"}).status, 0);
  EXPECT_EQ(file("r1_params.trace"), file("r2_params.trace"));
  EXPECT_EQ(file("r1a.txt.path"), file("r2a.txt.path"));
}

TEST_F(Fixture, FixedStartIgnoresTheNumberOfStarts) {
  cli::Result r = run({"-data", "a.txt", "-nS", "10", "-itermax", "1", "-nexplo", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The option is accepted and echoed, yet no exploration lines or explotrace file may follow.
  EXPECT_NE(r.out.find("nexplo 5\n"), std::string::npos);
  EXPECT_EQ(r.out.find(" explo "), std::string::npos);
  EXPECT_FALSE(cli::exists(dir.path("out_params.explotrace")));
}

TEST_F(Fixture, DataFileErrorsEndTheRun) {
  cli::write_file(dir.path("na.txt"), "h\np1 1 2 3\np2 NA 2 3\n");
  cli::Result r = run({"-data", "a.txt", "na.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Aborted: data file 'na.txt', line 3: 'NA' is not a number (expected 4 fields: label "
            "x rx seqs, separated by spaces or tabs)\n");
  // The outlier table has one bin per 0.01 of |rx|; a covariate this large
  // cannot be tabulated.
  cli::write_file(dir.path("huge.txt"), "h\nchr1:1 2 1e8 0\nchr1:2 3 0 0\n");
  // At 0.01 per bin, an |rx| of 1e8 would need 1e10 bins; the bound in the message corresponds to
  // about 2e9.
  r = run({"-data", "huge.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Aborted: the largest |rx| of the data, 1e+08, is too large for the outlier table "
            "(it must be below 19999999)\n");
  cli::write_file(dir.path("flat.txt"), "h\nchr1:1 2 0 0\nchr1:2 2 0 0\n");
  // Both rows are well formed and share x = 2, so the missing range of x is the reason for the
  // stop.
  r = run({"-data", "flat.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Aborted: every x value of the data is 2: the level grid needs data with a "
                   "range of x\n");
}

}  // namespace
