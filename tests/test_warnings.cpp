// The warnings of a run, end to end: each case is a data file (or a command
// line) with one everyday mistake, the exact lines it must give on standard
// error, and a run that still ends with status 0 and all its results.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

// A small profile of `n` rows: three levels, no noise to speak of, rx and
// seqs 0; row i is labelled label(i).
std::string rows(int n, const std::function<std::string(int)>& label, bool header = true,
                 const std::string& extra = "") {
  std::string t = header ? "pos\tx\trx\tseqs\n" : "";
  for (int i = 0; i < n; ++i) {
    const double x = 1.0 + 0.5 * ((i / 20) % 3) + 0.01 * ((i * 7) % 5);
    t += label(i) + "\t" + std::to_string(x) + "\t0\t0" + extra + "\n";
  }
  return t;
}

std::string locus(int i) { return "chr1:" + std::to_string(1000 * (i + 1)); }

struct Case {
  const char* name;
  std::string data;                // d.txt
  std::vector<std::string> args;   // after -data ...
  std::vector<std::string> files;  // the data files, d.txt when empty
  std::vector<std::string> err;    // standard error, line by line; "{gain}" is the last EM gain
};

// The gain of the last EM iteration as standard output shows it.
std::string last_gain(const std::string& out) {
  const std::vector<std::string> iters = cli::with_prefix(cli::lines(out), " iter ");
  const std::string& l = iters.back();
  return l.substr(l.find(" eps ") + 5);
}

TEST(Warnings, EachMistakeItsLineAndTheResultsKept) {
  const std::string kShifted = ": records are read as the next four fields, so later records "
                               "may be shifted";
  const std::string kTwice = ": its rows enter the fit twice, at double weight";
  const Case cases[] = {
      {"a clean file", rows(60, locus), {}, {}, {}},
      {"row numbers as labels", rows(60, [](int i) { return std::to_string(i + 1); }), {}, {}, {}},
      {"no header line", rows(60, locus, false), {}, {},
       {"warning: data file 'd.txt', line 1 looks like a record (its second to fourth fields are "
        "numbers): it was read as the header, so its row is not in the fit"}},
      {"positions out of order",
       rows(60,
            [](int i) {
              // Rows 11 and 21 swap places with the rows before them;
              // chr2 starts again from low positions, which is in order.
              if (i >= 40) return "chr2:" + std::to_string(10 * i);
              return locus(i == 10 || i == 20 ? i + 1 : i == 11 || i == 21 ? i - 1 : i);
            }),
       {}, {},
       {"warning: data file 'd.txt', line 13: position chr1:11000 comes after chr1:12000 on its "
        "chromosome; 2 positions are out of order within a chromosome, and segments follow the "
        "rows as they stand: sort the file by position"}},
      {"labels without coordinates", rows(60, [](int i) { return "probe" + std::to_string(i); }),
       {}, {},
       {"warning: data file 'd.txt', line 2: the label 'probe0' gives no coordinates (CHROM:POS "
        "or CHROM:START-END), so the segments of the file give row numbers"}},
      {"five fields under a header of four",
       rows(60, [](int i) { return std::to_string(i + 1); }, true, "\t0"), {}, {},
       {"warning: data file 'd.txt', line 2 has 5 fields where the header has 4" + kShifted,
        "warning: data file 'd.txt', line 2: the label '1' gives no coordinates (CHROM:POS or "
        "CHROM:START-END), so the segments of the file give row numbers"}},
      {"a short line among lines of four",
       "h\n" + rows(60, locus, false).insert(rows(4, locus, false).size() - 3, "\n"), {}, {},
       {"warning: data file 'd.txt', line 5 has 3 fields where the lines before it have 4" +
        kShifted}},
      {"one file given twice", rows(60, locus), {}, {"d.txt", "d.txt"},
       {"warning: data file 'd.txt' is given twice" + kTwice}},
      {"one file by a symbolic link", rows(60, locus), {}, {"sym.txt", "d.txt"},
       {"warning: data files 'sym.txt' and 'd.txt' are the same file" + kTwice}},
      {"one file by a hard link", rows(60, locus), {}, {"d.txt", "other.txt", "link.txt"},
       {"warning: data files 'd.txt' and 'link.txt' are the same file" + kTwice}},
      {"EM still gaining at -itermax", rows(60, locus), {"-itermax", "1"}, {},
       {"warning: EM stopped at -itermax 1 while the log-likelihood still gained {gain} in the "
        "last iteration (above -eps 0.01): the fit has not converged; go on with a larger "
        "-itermax, or from where it stopped with -iparam out.oparams"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli::RunDir d;
    cli::write_file(d.dir.path("d.txt"), c.data);
    cli::write_file(d.dir.path("other.txt"), rows(50, locus));
    ASSERT_EQ(::link(d.dir.path("d.txt").c_str(), d.dir.path("link.txt").c_str()), 0);
    ASSERT_EQ(::symlink("d.txt", d.dir.path("sym.txt").c_str()), 0);
    std::vector<std::string> args = {"-data"};
    const std::vector<std::string> files = c.files.empty() ? std::vector<std::string>{"d.txt"}
                                                           : c.files;
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), {"-nS", "8"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const cli::Result r = d.run(args);
    EXPECT_EQ(r.status, 0);
    std::string expected;
    for (std::string l : c.err) {
      const std::size_t at = l.find("{gain}");
      if (at != std::string::npos) l.replace(at, 6, last_gain(r.out));
      expected += l + "\n";
    }
    EXPECT_EQ(r.err, expected);
    // The results are all there.
    for (const std::string& f : files) {
      EXPECT_GT(cli::lines(d.file("out" + f + ".path")).size(), 40u) << f;
      EXPECT_TRUE(cli::exists(d.dir.path("out" + f + ".seg"))) << f;
    }
    EXPECT_TRUE(cli::exists(d.dir.path("out.oparams")));
    EXPECT_TRUE(cli::exists(d.dir.path("out.summary.json")));
  }
}

// A warning changes no result: labels without coordinates fit and decode as
// loci do (only the segment table's coordinates differ).
TEST(Warnings, ChangeNoResult) {
  cli::RunDir d;
  cli::write_file(d.dir.path("loci.txt"), rows(60, locus));
  cli::write_file(d.dir.path("plain.txt"), rows(60, [](int i) { return "p" + std::to_string(i); }));
  const cli::Result a = d.run({"-data", "loci.txt", "-nS", "8", "-oprefix", "a_"});
  const cli::Result b = d.run({"-data", "plain.txt", "-nS", "8", "-oprefix", "b_"});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(cli::lines(b.err).size(), 1u);
  EXPECT_EQ(d.file("a_loci.txt.path"), d.file("b_plain.txt.path"));
  EXPECT_EQ(d.file("a_.oparams"), d.file("b_.oparams"));
  EXPECT_EQ(d.file("a__params.trace"), d.file("b__params.trace"));
}

}  // namespace
