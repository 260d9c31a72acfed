// End to end, what a run does with inputs it cannot fit: sizes the machine
// cannot hold, data that single precision cannot grid, data with nothing to
// count are refused at once, with one line, status 1 and no output left
// behind; degenerate data that can be fitted ends with finite outputs and
// status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_util.h"
#include "pattern_util.h"

namespace {

// The names in a directory.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Runs the program in `dir` under an address-space limit of `limit_kb`, so
// that an attempt at a large allocation fails at once instead of passing
// unseen (the address sanitizer reserves its shadow memory up front and
// cannot run under such a limit: there the limit is left out).
cli::Result run_limited(const std::string& dir, const std::vector<std::string>& args,
                        long limit_kb = 600000) {
  std::string cmd = "cd " + cli::quote(dir) + " && (";
#if !defined(__SANITIZE_ADDRESS__)
  cmd += "ulimit -v " + std::to_string(limit_kb) + " && ";
#else
  (void)limit_kb;
#endif
  cmd += "exec " + cli::quote(DRIFTSEG_BIN);
  for (const std::string& a : args) cmd += " " + cli::quote(a);
  cmd += ") >.stdout 2>.stderr";
  cli::Result r;
  const int w = std::system(cmd.c_str());
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  r.out = cli::read_file(dir + "/.stdout");
  r.err = cli::read_file(dir + "/.stderr");
  std::remove((dir + "/.stdout").c_str());
  std::remove((dir + "/.stderr").c_str());
  return r;
}

// A data file of the given x values (rx 0.1, seqs 0 unless given).
std::string rows(const std::vector<std::string>& x, const std::string& rx = "0.1",
                 const std::string& seqs = "0") {
  std::string t = "pos\tx\trx\tseqs\n";
  for (std::size_t i = 0; i < x.size(); ++i)
    t += "chr1:" + std::to_string(i + 1) + "\t" + x[i] + "\t" + rx + "\t" + seqs + "\n";
  return t;
}

std::vector<std::string> repeat(const std::string& v, int n) {
  return std::vector<std::string>(n, v);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// kFrozenParams with one line replaced.
std::string params_with(const std::string& from, const std::string& to) {
  std::string p = cli::kFrozenParams;
  p.replace(p.find(from), from.size(), to);
  return p;
}

struct Refusal {
  const char* name;
  std::string data;          // d.txt
  std::string params;        // p.par, when not empty
  std::vector<std::string> args;
  const char* err;           // the one line on standard error, as a pattern
  bool on_stdout = false;    // a parameter-file refusal: the line ends standard output instead
};

// Each case would otherwise allocate gigabytes (or more than any machine
// has), fill the fit with infinities, or end in NaN files with status 0.
TEST(Refusals, OneLineStatusOneNothingLeftBehind) {
  const std::string ordinary = cli::profile(300, 5);
  const Refusal cases[] = {
      {"levels beyond any memory", ordinary, "", {"-nS", "2000000000"},
       "^Aborted: the run needs about [0-9.]+ [TP]B of memory \\(window buffers [0-9.]+ [TP]B "
       "for nS 2000000000 and nR 1 over windows of 300 positions\\), more than .* "
       "[0-9.]+ [kMGT]B$"},
      // Random starts stop at 100 regimes (beyond, their switch rows have no
      // mass left), long before the regimes could outgrow the memory.
      {"regimes beyond the random starts", ordinary, "", {"-nR", "2000000", "-randompar", "T"},
       "^the random initial values support at most 100 regimes \\(each regime switch "
       "row gives every other regime 0.01\\); use -iparam for more$"},
      {"starts beyond any memory", ordinary, "", {"-nexplo", "1000000000", "-randompar", "T"},
       "^Aborted: the run needs about [0-9.]+ TB of memory \\(parameter sets [0-9.]+ TB for "
       "1000000000 starts of nS 100 and nR 1\\), more than "},
      // Sizes of a parameter file that does not hold what they count are
      // refused by its reader, which names the fault, before any estimate.
      {"parameter file with nR 2147483647", ordinary, params_with("nR 1", "nR 2147483647"), {},
       "^Error in parameter input file : nR should be at most 46340 instead of "
       "\"2147483647\"$",
       true},
      {"parameter file with nS 1000000000", ordinary, params_with("nS 3", "nS 1000000000"), {},
       "^Error in parameter input file : keyword \"eta\" expected instead of \"mu\"$", true},
      {"|rx| beyond the outlier table", rows({"1", "2", "3"}) + "big\t2\t3e7\t0\n", "", {},
       "^Aborted: the largest \\|rx\\| of the data, 3e\\+07, is too large for the outlier table"},
      {"x that overflows the grid", rows(repeat("2", 20) + repeat("1e37", 1) + repeat("3", 1)), "",
       {},
       "^Aborted: x value 1e\\+37 \\(data file 'd.txt', record 21\\) is too large: the level "
       "grid over the range of x overflows single precision$"},
      {"range too narrow for the grid", rows(repeat("1", 10) + repeat("1.0000001", 10)), "", {},
       "^Aborted: the level grid over the range of x \\(1.19209e-07 wide from 1\\) is too narrow "
       "for 100 levels in single precision: use fewer levels \\(-nS\\) or rescale x$"},
      // x = -2 is censored below; the seqs rule ignores it anyway.
      {"every position ignored", rows({"-1", "-2", "5", "4"}, "0.1", "3"), "", {},
       "^Aborted: every position of every data file is ignored \\(4 rows: 1 with a negative x, 0 "
       "with \\|rx\\| above -rtrunc 200, 4 with seqs above -seqsmax 1.9\\): there is nothing to "
       "fit$"},
      // With the whole range observed no negative x is censored.
      {"every x missing", rows({"-1", "-2", "-3"}), "", {"-Xrange", "1"},
       "^Aborted: every position of every data file is ignored \\(3 rows: 3 with a negative x, 0 "
       "with \\|rx\\| above -rtrunc 200, 0 with seqs above -seqsmax 1.9\\): there is nothing to "
       "fit$"},
      {"every position ignored by -rtrunc", rows({"1", "2", "3"}, "0.5"), "", {"-rtrunc", "0.25"},
       "^Aborted: every position of every data file is ignored \\(3 rows: 0 with a negative x, 3 "
       "with \\|rx\\| above -rtrunc 0.25, 0 with seqs above -seqsmax 1.9\\)"},
      {"grid ends equal in six digits", rows(repeat("1", 10) + repeat("1.0000001", 10)), "",
       {"-nS", "2"},
       "^Aborted: the level grid over the range of x \\(1.19209e-07 wide from 1\\) is too narrow "
       "to be written: its first and last levels are both 1 in six significant digits; rescale x$"},
      {"every x equal", rows(repeat("2", 5)), "", {},
       "^Aborted: every x value of the data is 2: the level grid needs data with a range of x$"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    cli::Scratch dir;
    cli::write_file(dir.path("d.txt"), c.data);
    std::vector<std::string> args = {"-data", "d.txt", "-itermax", "2", "-seed", "1"};
    if (!c.params.empty()) {
      cli::write_file(dir.path("p.par"), c.params);
      args.insert(args.end(), {"-iparam", "p.par"});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::set<std::string> before = listing(dir.dir);
    const cli::Result r = run_limited(dir.dir, args);
    EXPECT_EQ(r.status, 1);
    // Warnings about the data (a mostly negative x) may come before the line.
    std::vector<std::string> err;
    for (const std::string& l : cli::lines(r.err))
      if (l.rfind("warning: ", 0) != 0) err.push_back(l);
    if (c.on_stdout) {
      EXPECT_TRUE(err.empty()) << r.err;
      err = cli::lines(r.out);
      ASSERT_FALSE(err.empty());
      err.erase(err.begin(), err.end() - 1);
    }
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(pattern::search(err[0], c.err)) << err[0];
    EXPECT_EQ(listing(dir.dir), before);
  }
}

bool finite_text(const std::string& text) {
  return !pattern::search(text, "nan|inf", true);
}

struct Degenerate {
  const char* name;
  std::string data;
  std::string params;  // when not empty, the run starts from it
  std::vector<std::string> args;
};

// Data a fit can be made of, however poor: each once ended in NaN files (a
// kernel bandwidth of 0, a variance of +inf) and must now give finite
// outputs, status 0, and a parameter file that reads back.
TEST(DegenerateData, FiniteOutputsAndStatusZero) {
  std::string rho38 =
      params_with("rho_type 0\nrho_val 0.5 0.5 0.5", "rho_type 2\nrho_val 1e38 1e38 1e38");
  rho38 = rho38.replace(rho38.find("sigma_type 0"), 12, "sigma_type 1");
  const Degenerate cases[] = {
      {"all x equal but one", rows(repeat("2", 199) + repeat("3", 1)), "", {}},
      {"one observed x among missing ones", rows(repeat("2", 1) + repeat("-1", 199)), "", {}},
      {"one counted x, the rest ignored by seqs",
       rows({"2"}, "0", "0") + rows(repeat("3", 60), "0", "5").substr(14), "", {}},
      {"two rows", rows({"2", "3"}), "", {}},
      {"two values 1e-4 apart on three levels", rows(repeat("1", 50) + repeat("1.0001", 50)), "",
       {"-nS", "3"}},
      {"one x of 1e36", rows(repeat("2", 40) + repeat("1e36", 1) + repeat("3", 40)), "", {}},
      {"x values near 1e-30",
       rows(repeat("1e-30", 40) + repeat("2e-30", 40) + repeat("3e-30", 40)), "", {}},
      {"rho of 1e38 from a parameter file", cli::profile(200, 3), rho38, {}},
  };
  for (const Degenerate& c : cases) {
    SCOPED_TRACE(c.name);
    cli::Scratch dir;
    cli::write_file(dir.path("d.txt"), c.data);
    std::vector<std::string> args = {"-data", "d.txt", "-itermax", "20", "-seed", "1"};
    if (!c.params.empty()) {
      cli::write_file(dir.path("p.par"), c.params);
      args.insert(args.end(), {"-iparam", "p.par"});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    const cli::Result r = run_limited(dir.dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
    // A mostly missing x is warned about, and an EM still gaining at -itermax.
    for (const std::string& l : cli::lines(r.err))
      EXPECT_TRUE(l.rfind("warning: data file 'd.txt': ", 0) == 0 ||
                  l.rfind("warning: EM stopped at -itermax 20 ", 0) == 0)
          << l;
    EXPECT_TRUE(finite_text(r.out));
    const std::string path = cli::read_file(dir.path("outd.txt.path"));
    EXPECT_GT(cli::lines(path).size(), 1u);
    EXPECT_TRUE(finite_text(path));
    EXPECT_TRUE(finite_text(cli::read_file(dir.path("out.oparams"))));
    EXPECT_TRUE(finite_text(cli::read_file(dir.path("out_params.trace"))));
    // The final parameters start a new run as they stand.
    const cli::Result again = run_limited(dir.dir, {"-data", "d.txt", "-iparam", "out.oparams",
                                                    "-itermax", "0", "-oprefix", "again"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(finite_text(cli::read_file(dir.path("againd.txt.path"))));
  }
}

}  // namespace
