// Copy-number data end to end: log2 ratios read as values (-log2 T), the one
// segment table of all files and its IDs, the files that cannot share it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> f;
  std::size_t at = 0;
  for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
    f.push_back(line.substr(at, tab - at));
  f.push_back(line.substr(at));
  return f;
}

// A log2 profile: chr1 a loss (x around -1) then a gain (around 0.5), chr2
// neutral (around 0). Each stretch cycles through level - 0.02, level,
// level + 0.02, so its mean is its level. Two rows of chr2 carry no
// information (seqs above -seqsmax, |rx| above -rtrunc) and an x that would
// move its mean.
std::string log2_profile() {
  std::string t = "probe\tlog2\trx\tseqs\n";
  char buf[128];
  auto add = [&](const std::string& label, double x, double rx = 0.0, double seqs = 0.0) {
    std::snprintf(buf, sizeof buf, "%s\t%.2f\t%g\t%g\n", label.c_str(), x, rx, seqs);
    t += buf;
  };
  const double step[3] = {-0.02, 0.0, 0.02};
  for (int i = 0; i < 30; ++i) add("chr1:" + std::to_string(1000 * (i + 1)), -1.0 + step[i % 3]);
  for (int i = 0; i < 30; ++i) add("chr1:" + std::to_string(31000 + 1000 * i), 0.5 + step[i % 3]);
  for (int i = 0; i < 30; ++i) {
    add("chr2:" + std::to_string(500 * (i + 1)), step[i % 3]);
    if (i == 10) add("chr2:5600", 3.0, 0.0, 5.0);
    if (i == 20) add("chr2:10600", -3.0, 300.0, 0.0);
  }
  return t;
}

TEST(CopyNumber, LogRatiosAreValues) {
  cli::Scratch dir;
  cli::write_file(dir.path("l.txt"), log2_profile());
  const cli::Result r =
      cli::run(dir.dir, DRIFTSEG_BIN, {"-data", "l.txt", "-log2", "T", "-nS", "40", "-seed", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no warning about the negative values
  EXPECT_NE(r.out.find("\nlog2 T\n"), std::string::npos);
  // Ignored: the two rows of chr2 that carry no information (rows 71 and
  // 82 of the file, 0 the first), and only they.
  const std::vector<std::string> path = cli::lines(cli::read_file(dir.path("outl.txt.path")));
  ASSERT_EQ(path.size(), 93u);
  std::vector<int> ignored;
  for (std::size_t i = 1; i < path.size(); ++i)
    if (split(path[i])[0] == "0") ignored.push_back(static_cast<int>(i) - 1);
  EXPECT_EQ(ignored, (std::vector<int>{71, 82}));
  // The segments and their means, in log2 units.
  EXPECT_EQ(cli::read_file(dir.path("outl.txt.seg")),
            "ID\tchrom\tloc.start\tloc.end\tnum.mark\tseg.mean\n"
            "l\tchr1\t1000\t30000\t30\t-1.0000\n"
            "l\tchr1\t31000\t60000\t30\t0.5000\n"
            "l\tchr2\t500\t15000\t30\t0.0000\n");

  // Read as ratios, the negative values are missing, with the warning.
  const cli::Result f = cli::run(dir.dir, DRIFTSEG_BIN,
                                 {"-data", "l.txt", "-nS", "40", "-seed", "1", "-oprefix", "f_"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.err,
            "warning: data file 'l.txt': 44% of the x values (41 of 92) are negative and read as "
            "missing; if x is a log ratio, give -log2 T (otherwise x must be a positive signal "
            "such as a copy ratio)\n");
}

// Runs a small script of Python's standard library on `args`; its output.
std::string python(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = "python3 -c " + cli::quote(script);
  for (const std::string& a : args) cmd += " " + cli::quote(a);
  std::string out;
  if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The one table of all files: the rows of every per-file table in file
// order under one header (a file given twice listed once), read back whole
// by a plain TSV reader (Python's csv module) even with a tab and a line end
// in a file name.
TEST(CopyNumber, OneTableForAllFiles) {
  if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  cli::Scratch dir;
  const std::vector<std::string> names = {"a.txt", "b\tc.tsv", "d\ne.txt.gz"};
  const std::vector<std::string> ids = {"a", "b\\tc", "d\\ne"};
  cli::write_file(dir.path(names[0]), cli::profile(800, 1));
  cli::write_file(dir.path(names[1]), cli::profile(600, 2));
  cli::write_file(dir.path(names[2]), cli::profile(700, 3));  // plain text despite its name
  const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN,
                                 {"-data", names[0], names[1], names[2], names[0], "-nS", "30", "-seed", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string all = cli::read_file(dir.path("out.seg"));
  std::string expected;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::vector<std::string> rows = cli::lines(cli::read_file(dir.path("out" + names[k] + ".seg")));
    if (k == 0) expected = rows.at(0) + "\n";
    ASSERT_GT(rows.size(), 1u);
    for (std::size_t i = 1; i < rows.size(); ++i) {
      EXPECT_EQ(split(rows[i]).at(0), ids[k]);
      EXPECT_EQ(split(rows[i]).at(1), "chr1");
      expected += rows[i] + "\n";
    }
  }
  EXPECT_EQ(all, expected);
  // Read by csv and written again, the same bytes; six fields on every row.
  const std::string script =
      "import csv, sys\n"
      "rows = list(csv.reader(open(sys.argv[1], newline=''), delimiter='\\t',"
      " quoting=csv.QUOTE_NONE))\n"
      "assert all(len(r) == 6 for r in rows), rows\n"
      "w = csv.writer(sys.stdout, delimiter='\\t', quoting=csv.QUOTE_NONE, escapechar=None,"
      " lineterminator='\\n')\n"
      "w.writerows(rows)\n";
  EXPECT_EQ(python(script, {dir.path("out.seg")}), all);
  EXPECT_NE(cli::read_file(dir.path("out.summary.json")).find("\"seg\": \"out.seg\""),
            std::string::npos);
}

TEST(CopyNumber, FilesGivingOneIdAreRefusedBeforeAnyWork) {
  cli::Scratch dir;
  std::system(("mkdir " + cli::quote(dir.path("sub"))).c_str());
  cli::write_file(dir.path("s.txt"), cli::profile(100, 1));
  cli::write_file(dir.path("sub/s.txt.gz"), cli::profile(100, 2));
  const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, {"-data", "s.txt", "sub/s.txt.gz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Aborted: data files 's.txt' and 'sub/s.txt.gz' both give the ID 's' in the segment "
            "tables; rename one of them\n");
  EXPECT_FALSE(cli::exists(dir.path("out_params.trace")));
}

}  // namespace
