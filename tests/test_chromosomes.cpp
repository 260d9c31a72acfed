// Chromosomes as sequences (-bychrom T): a file cut into one record per
// chromosome, the refusals with the line they concern, and end to end the
// run that equals running each chromosome as a data file of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli_util.h"
#include "failure_util.h"
#include "gzip_util.h"
#include "io/chromosomes.h"
#include "model/data.h"

namespace {

Data read_quietly(const std::string& path, bool log2 = false) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Data d(path, log2);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return d;
}

std::vector<std::string> labels(const Data& d) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < d._pos.size(); ++i) v.emplace_back(d._pos[i]);
  return v;
}

TEST(Chromosomes, OneRecordPerChromosomeInFileOrder) {
  cli::Scratch dir;
  cli::write_file(dir.path("a.txt"),
                  "pos x rx seqs\n"
                  "chr1:10 1 0.1 0\n"
                  "chr1:20 -1 0.2 0\n"
                  "chr2:5-9 2 0.3 0\n"
                  "chrX:1 3 0.4 0.5\n"
                  "chrX:2 4 0.5 0.5\n"
                  "chrX:3 5 0.6 0.5\n");
  const std::vector<Data> parts = split_by_chromosome(read_quietly(dir.path("a.txt")));
  ASSERT_EQ(parts.size(), 3u);
  const std::vector<std::vector<std::string>> l = {
      {"chr1:10", "chr1:20"}, {"chr2:5-9"}, {"chrX:1", "chrX:2", "chrX:3"}};
  const std::vector<int> row0 = {0, 2, 3};
  for (std::size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(labels(parts[k]), l[k]);
    EXPECT_EQ(parts[k]._lseq, static_cast<int>(l[k].size()));
    EXPECT_EQ(parts[k]._row0, row0[k]);
    EXPECT_EQ(parts[k]._name, dir.path("a.txt"));
  }
  EXPECT_EQ(parts[0]._x, (std::vector<float>{1.0f, -1.0f}));
  EXPECT_EQ(parts[0]._status, (std::vector<int>{kObserved, kIgnored}));  // x < 0 is missing
  EXPECT_EQ(parts[2]._rx, (std::vector<float>{0.4f, 0.5f, 0.6f}));
  EXPECT_EQ(parts[2]._seqs, (std::vector<float>{0.5f, 0.5f, 0.5f}));
  // Read as log ratios, the negative x stays a value in its part.
  EXPECT_EQ(split_by_chromosome(read_quietly(dir.path("a.txt"), true))[0]._status,
            (std::vector<int>{kObserved, kObserved}));
}

TEST(Chromosomes, RefusalsNameTheLine) {
  cli::Scratch dir;
  // (case, file content, the refusal after "Aborted: data file '<path>', ")
  const struct {
    const char* what;
    std::string text;
    std::string refusal;
  } cases[] = {
      {"a chromosome that comes back",
       "h\nchr1:1 1 0 0\nchr2:1 1 0 0\n\nchr2:2 1 0 0\nchr1:2 1 0 0\n",
       "line 6: chromosome 'chr1' comes back after 'chr2': with -bychrom T the rows of each "
       "chromosome must stand together (sort the file by chromosome)"},
      {"records laid over lines otherwise: the line where the record begins",
       "h\nchr1:1 1 0 0 chr1:2 1\n0 0\nchr1:3\n1 0 0 chr2:1 1 0 0 chr1:9 2 0 0\n",
       "line 5: chromosome 'chr1' comes back after 'chr2': with -bychrom T the rows of each "
       "chromosome must stand together (sort the file by chromosome)"},
      {"a label without a chromosome", "h\nchr1:1 1 0 0\nrs17 1 0 0\n",
       "line 3: label 'rs17' is not CHROM:POS or CHROM:START-END, so it gives no chromosome "
       "for -bychrom T"},
      {"a label without a coordinate", "h\nchr1 1 0 0\n",
       "line 2: label 'chr1' is not CHROM:POS or CHROM:START-END, so it gives no chromosome "
       "for -bychrom T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path("r.txt");
    cli::write_file(path, c.text);
    const Data d = read_quietly(path);
    EXPECT_EQ(failure::of([&] { split_by_chromosome(d); }).line(),
              "Aborted: data file '" + path + "', " + c.refusal);
    // The same through gzip, which the line count reads again.
    cli::write_file(path + ".gz", gz::compress(c.text));
    const Data z = read_quietly(path + ".gz");
    EXPECT_EQ(failure::of([&] { split_by_chromosome(z); }).line(),
              "Aborted: data file '" + path + ".gz', " + c.refusal);
  }
}

// A profile over three chromosomes, the second long enough for two windows.
std::string genome(int n1, int n2, int n3) {
  const std::vector<std::string> rows = cli::lines(cli::profile(n1 + n2 + n3, 7));
  std::string t = rows[0] + "\n";
  for (int i = 0; i < n1 + n2 + n3; ++i) {
    const std::string chrom = i < n1 ? "chr1" : i < n1 + n2 ? "chr2" : "chr3";
    const std::string rest = rows[static_cast<std::size_t>(i) + 1];
    t += chrom + ":" + std::to_string(100 * (i + 1)) + rest.substr(rest.find('\t')) + "\n";
  }
  return t;
}

// The data rows of one chromosome of `t`, as a file of their own.
std::string rows_of(const std::string& t, const std::string& chrom) {
  const std::vector<std::string> l = cli::lines(t);
  std::string out = l[0] + "\n";
  for (std::size_t i = 1; i < l.size(); ++i)
    if (l[i].compare(0, chrom.size() + 1, chrom + ":") == 0) out += l[i] + "\n";
  return out;
}

// A path file's rows without their row number (the t column).
std::vector<std::string> without_t(const std::string& path, bool header) {
  std::vector<std::string> l = cli::lines(path);
  if (!header) l.erase(l.begin());
  for (std::string& s : l) {
    const std::size_t a = s.find('\t'), b = s.find('\t', a + 1);
    s.erase(a, b - a);
  }
  return l;
}

TEST(Chromosomes, ByChromEqualsEachChromosomeAsItsOwnFile) {
  cli::Scratch dir;
  const std::string whole = genome(700, 10600, 900);
  cli::write_file(dir.path("g.txt"), whole);
  for (const char* c : {"chr1", "chr2", "chr3"})
    cli::write_file(dir.path(std::string(c) + ".txt"), rows_of(whole, c));
  const std::vector<std::string> common = {"-nS", "20", "-nR", "2", "-itermax", "3", "-seed", "3"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  const cli::Result split = run({"-data", "chr1.txt", "chr2.txt", "chr3.txt", "-oprefix", "s_"});
  std::string first;  // the path file and segment table at one thread
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    const cli::Result by =
        run({"-data", "g.txt", "-bychrom", "T", "-oprefix", "b_", "-threads", threads});
    EXPECT_NE(by.out.find("\nbychrom T\n"), std::string::npos);
    // The same parameters, and the same log-likelihood at every iteration.
    EXPECT_EQ(cli::read_file(dir.path("b_.oparams")), cli::read_file(dir.path("s_.oparams")));
    EXPECT_EQ(cli::with_prefix(cli::lines(by.out), "iter "),
              cli::with_prefix(cli::lines(split.out), "iter "));
    // One path file in file order: the rows of the three files one after
    // the other, numbered by their row in g.txt.
    std::vector<std::string> expected = without_t(cli::read_file(dir.path("s_chr1.txt.path")), true);
    for (const char* c : {"chr2", "chr3"}) {
      const std::vector<std::string> more =
          without_t(cli::read_file(dir.path(std::string("s_") + c + ".txt.path")), false);
      expected.insert(expected.end(), more.begin(), more.end());
    }
    const std::string path = cli::read_file(dir.path("b_g.txt.path"));
    EXPECT_TRUE(without_t(path, true) == expected);
    const std::vector<std::string> l = cli::lines(path);
    ASSERT_EQ(l.size(), 12201u);
    for (std::size_t i = 1; i < l.size(); ++i) {
      const std::size_t a = l[i].find('\t') + 1;
      ASSERT_EQ(l[i].substr(a, l[i].find('\t', a) - a), std::to_string(i - 1));
    }
    if (first.empty()) first = path + cli::read_file(dir.path("b_g.txt.seg"));
    EXPECT_TRUE(path + cli::read_file(dir.path("b_g.txt.seg")) == first)
        << "threads change a byte";
  }
  // Without -bychrom the chromosomes are one sequence, and the fit differs.
  run({"-data", "g.txt", "-oprefix", "w_"});
  EXPECT_NE(cli::read_file(dir.path("w_.oparams")), cli::read_file(dir.path("s_.oparams")));
}

TEST(Chromosomes, RefusedFromTheBinaryBeforeAnyWork) {
  cli::Scratch dir;
  cli::write_file(dir.path("u.txt"), "pos x rx seqs\nchr1:1 1 0 0\nchr2:1 2 0 0\nchr1:2 3 0 0\n");
  const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, {"-data", "u.txt", "-bychrom", "T"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Aborted: data file 'u.txt', line 4: chromosome 'chr1' comes back after 'chr2': with "
            "-bychrom T the rows of each chromosome must stand together (sort the file by "
            "chromosome)\n");
  EXPECT_FALSE(cli::exists(dir.path("out_params.trace")));
  EXPECT_FALSE(cli::exists(dir.path("out.seg")));
  // Without -bychrom the same file runs as one sequence.
  EXPECT_EQ(cli::run(dir.dir, DRIFTSEG_BIN, {"-data", "u.txt", "-nS", "4"}).status, 0);
}

}  // namespace
