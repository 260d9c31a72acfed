// End to end: what the program says about input it cannot take (one line,
// status 1, nothing left behind, little memory), its warnings (which change
// no result), escaped bytes, and gzip data files (every output the same as
// for the plain file).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_util.h"
#include "gzip_util.h"

namespace {

// A run of the binary with the peak resident memory of its process.
struct Measured {
  cli::Result r;
  long max_rss_kb = -1;
};

Measured run_measured(const std::string& cwd, const std::vector<std::string>& args) {
  const std::string o = cwd + "/.stdout", e = cwd + "/.stderr";
  std::vector<std::string> all = {DRIFTSEG_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Measured m;
  int w = 0;
  struct rusage ru;
  if (pid > 0 && ::wait4(pid, &w, 0, &ru) == pid) {
    m.r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    m.max_rss_kb = ru.ru_maxrss;
  }
  m.r.out = cli::read_file(o);
  m.r.err = cli::read_file(e);
  std::remove(o.c_str());
  std::remove(e.c_str());
  return m;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

const std::string kParams = cli::kFrozenParams;
const std::string kErr = "Error in parameter input file : ";

// Every refusal: status 1, its one line on its stream (standard error, or
// standard output for a parameter file, after the lines of a normal start),
// nothing on the other stream, no file left behind, and no large allocation
// on the way (the program stays small).
TEST(InputRefusals, OneLineNothingLeftLittleMemory) {
  const std::string gz = gz::compress(cli::profile(300, 3));
  const std::vector<std::string> with_p = {"-data", "d.txt", "-iparam", "p"};
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::vector<std::string> args;
    bool on_stdout;     // the parameter-file style
    std::string line;   // the message line, exactly
  } cases[] = {
      {"data path is a directory", {}, {"-data", "sub"}, false,
       "Aborted: cannot open data file 'sub': Is a directory"},
      {"no data file", {}, {"-data", "none.txt"}, false,
       "Aborted: cannot open data file 'none.txt': No such file or directory"},
      {"data cut inside a record", {{"cut.txt", "h\na 1 2 3\nb 4\n"}}, {"-data", "cut.txt"},
       false, "Aborted: data file 'cut.txt' is cut short: record 2 has only 2 of its 4 fields"},
      {"a field with control bytes", {{"e.txt", "h\na\x1b 1 NA\x07 3\n"}}, {"-data", "e.txt"},
       false,
       "Aborted: data file 'e.txt', line 2: 'NA\\x07' is not a number (expected 4 fields: label "
       "x rx seqs, separated by spaces or tabs)"},
      {"corrupt gzip", {{"bad.gz", std::string("\x1f\x8b\x07\0\0\0\0\0\0\x03xyz", 13)}},
       {"-data", "bad.gz"}, false,
       "Aborted: data file 'bad.gz' is not a valid gzip stream: unknown compression method"},
      {"gzip cut short", {{"cut.gz", gz.substr(0, gz.size() / 2)}}, {"-data", "cut.gz"}, false,
       "Aborted: data file 'cut.gz' is cut short: its gzip stream ends early"},
      {"no parameter file", {}, {"-data", "d.txt", "-iparam", "none.par"}, false,
       "Aborted: cannot open parameter file 'none.par': No such file or directory"},
      {"parameter file is a directory", {}, {"-data", "d.txt", "-iparam", "sub"}, false,
       "Aborted: cannot open parameter file 'sub': Is a directory"},
      {"a count far beyond the file", {{"p", "nS 1000000000\nmu 1 2 3\n"}}, with_p, true,
       kErr + "the file ends inside the values of \"mu\""},
      {"nR 100000", {{"p", replaced(kParams, "nR 1", "nR 100000")}}, with_p, true,
       kErr + "nR should be at most 46340 instead of \"100000\""},
      {"nR 2147483647", {{"p", replaced(kParams, "nR 1", "nR 2147483647")}}, with_p, true,
       kErr + "nR should be at most 46340 instead of \"2147483647\""},
      {"cut inside lambda", {{"p", replaced(kParams, "lambda 0.5 0.5\n", "lambda 0.5\n")}}, with_p,
       true, kErr + "the file ends inside the values of \"lambda\""},
      {"lambda nan", {{"p", replaced(kParams, "lambda 0.5 0.5", "lambda nan 0.5")}}, with_p, true,
       kErr + "a value of \"lambda\" is not a finite number"},
      {"alphamin summing to 1", {{"p", kParams + "alphamin 0.5 0.25 0.25 0\n"}}, with_p, true,
       kErr + "the alphamin values should sum strictly below 1"},
      {"negative spreads", {{"p", replaced(kParams, "sigma_val 1 1 1", "sigma_val -1 -1 -1")}},
       with_p, true, kErr + "sigma_val values should be above 0 instead of \"-1\""},
      {"xmin above xmax", {{"p", replaced(kParams, "xmin 0.5 xmax 9.5", "xmin 9.5 xmax 0.5")}},
       with_p, true, kErr + "xmin should not be above xmax instead of \"9.5\" and \"0.5\""},
      {"-nS 12x", {}, {"-data", "d.txt", "-nS", "12x"}, false,
       "Aborted: option -nS needs an integer, not '12x'"},
      {"-seed abc", {}, {"-data", "d.txt", "-seed", "abc"}, false,
       "Aborted: option -seed needs an integer, not 'abc'"},
      {"-itermax abc", {}, {"-data", "d.txt", "-itermax", "abc"}, false,
       "Aborted: option -itermax needs an integer, not 'abc'"},
      {"-nS 4294967299", {}, {"-data", "d.txt", "-nS", "4294967299"}, false,
       "Aborted: option -nS needs an integer from -2147483648 to 2147483647, not '4294967299'"},
      {"-alphamin -5 2 2 1", {}, {"-data", "d.txt", "-alphamin", "-5", "2", "2", "1"}, false,
       "Aborted: option -alphamin needs values of 0 or more, not '-5'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli::Scratch dir;
    cli::write_file(dir.path("d.txt"), cli::profile(300, 1));
    ::mkdir(dir.path("sub").c_str(), 0755);
    for (const auto& f : c.files) cli::write_file(dir.path(f.first), f.second);
    const std::set<std::string> before = entries(dir.dir);
    const Measured m = run_measured(dir.dir, c.args);
    EXPECT_EQ(m.r.status, 1);
    if (c.on_stdout) {
      EXPECT_EQ(m.r.err, "");
      const std::vector<std::string> l = cli::lines(m.r.out);
      ASSERT_FALSE(l.empty());
      EXPECT_EQ(l.back(), c.line);
      EXPECT_EQ(l[0].rfind("datafilev ", 0), 0u);  // what came before is a normal start
    } else {
      EXPECT_EQ(m.r.err, c.line + "\n");
    }
    EXPECT_EQ(entries(dir.dir), before);
    EXPECT_LT(m.max_rss_kb, 400 * 1024);
  }
}

// The fields of the rows of a data file text (its header dropped).
std::vector<std::vector<std::string>> records_of(const std::string& text) {
  std::vector<std::vector<std::string>> recs;
  const std::vector<std::string> rows = cli::lines(text);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::istringstream in(rows[i]);
    std::vector<std::string> f(4);
    in >> f[0] >> f[1] >> f[2] >> f[3];
    recs.push_back(f);
  }
  return recs;
}

std::string joined(const std::vector<std::string>& f, std::size_t from = 0) {
  std::string line;
  for (std::size_t k = from; k < f.size(); ++k) line += (k > from ? "\t" : "") + f[k];
  return line;
}

TEST(Warnings, OneLineEachAndTheSameResults) {
  cli::RunDir d;
  // The same records twice: one record per line, and with the label of
  // record 2 at the end of line 3 (five fields there, three on line 4).
  // Every third x is negative.
  std::vector<std::vector<std::string>> recs = records_of(cli::profile(400, 7));
  for (std::size_t i = 0; i < recs.size(); i += 3) recs[i][1] = "-1";
  std::string usual = "pos\tx\trx\tseqs\n", shifted = usual;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    usual += joined(recs[i]) + "\n";
    if (i == 1) shifted += joined(recs[i]) + "\t" + recs[2][0] + "\n";
    else shifted += joined(recs[i], i == 2 ? 1 : 0) + "\n";
  }
  cli::write_file(d.dir.path("usual.txt"), usual);
  cli::write_file(d.dir.path("shifted.txt"), shifted);
  const std::vector<std::string> common = {"-nS", "20", "-itermax", "2", "-seed", "5", "-oprefix"};
  std::vector<std::string> a = {"-data", "usual.txt"}, b = {"-data", "shifted.txt"};
  a.insert(a.end(), common.begin(), common.end());
  b.insert(b.end(), common.begin(), common.end());
  a.push_back("u_");
  b.push_back("s_");
  cli::Result ru = d.run(a), rs = d.run(b);
  ASSERT_EQ(ru.status, 0) << ru.err;
  ASSERT_EQ(rs.status, 0) << rs.err;
  const std::vector<std::string> wu = cli::lines(ru.err), ws = cli::lines(rs.err);
  int negative = 0;
  for (const auto& f : recs) negative += std::strtod(f[1].c_str(), nullptr) < 0.0 ? 1 : 0;
  // The last line says EM stopped at -itermax 2 still gaining.
  ASSERT_EQ(wu.size(), 2u);
  EXPECT_EQ(wu[1].rfind("warning: EM stopped at -itermax 2 while the log-likelihood still ", 0), 0u)
      << wu[1];
  EXPECT_EQ(wu[0], "warning: data file 'usual.txt': " + std::to_string(negative / 4) +
                       "% of the x values (" + std::to_string(negative) +
                       " of 400) are negative and read as missing; if x is a log ratio, give "
                       "-log2 T (otherwise x must be a positive signal such as a copy ratio)");
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0],
            "warning: data file 'shifted.txt', line 3 has 5 fields where the lines before it "
            "have 4: records are read as the next four fields, so later records may be shifted");
  EXPECT_EQ(ws[1], replaced(wu[0], "usual.txt", "shifted.txt"));
  EXPECT_EQ(ws[2], replaced(wu[1], "u_.oparams", "s_.oparams"));
  // A warning changes no result.
  EXPECT_EQ(d.file("s_shifted.txt.path"), d.file("u_usual.txt.path"));
  EXPECT_EQ(d.file("s_.oparams"), d.file("u_.oparams"));
  EXPECT_EQ(d.file("s__params.trace"), d.file("u__params.trace"));
  EXPECT_EQ(replaced(replaced(rs.out, "shifted.txt", "usual.txt"), "oprefix s_", "oprefix u_"),
            ru.out);
}

// A gzip data file gives every output of its plain file byte for byte: the
// standard output (but for the name in the echo), the trace, the parameter
// file and the path file, whose name keeps the ".gz". Three windows, two
// regimes.
TEST(GzipInput, EveryOutputAsForThePlainFile) {
  const std::string text = cli::profile(23000, 9);
  cli::Scratch plain, packed;
  cli::write_file(plain.path("d.txt"), text);
  cli::write_file(packed.path("d.txt.gz"), gz::compress(text));
  const std::vector<std::string> args = {"-nS", "30", "-nR", "2", "-itermax", "2",
                                         "-seed", "5", "-oprefix", "o_"};
  std::vector<std::string> a = {"-data", "d.txt"}, b = {"-data", "d.txt.gz"};
  a.insert(a.end(), args.begin(), args.end());
  b.insert(b.end(), args.begin(), args.end());
  const cli::Result ra = cli::run(plain.dir, DRIFTSEG_BIN, a);
  const cli::Result rb = cli::run(packed.dir, DRIFTSEG_BIN, b);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(rb.err, ra.err);
  EXPECT_EQ(replaced(rb.out, "datafilev  d.txt.gz\n", "datafilev  d.txt\n"), ra.out);
  std::set<std::string> outputs = entries(plain.dir);
  outputs.erase(".");
  outputs.erase("..");
  outputs.erase("d.txt");
  // Trace, parameter file, path file, segments, summary; the summary names
  // the files.
  EXPECT_EQ(outputs, (std::set<std::string>{"o__params.trace", "o_.oparams", "o_d.txt.path",
                                            "o_d.txt.seg", "o_.seg", "o_.summary.json"}));
  for (const std::string& name : outputs) {
    SCOPED_TRACE(name);
    std::string other = name;
    if (name.rfind("o_d.txt.", 0) == 0) other.insert(7, ".gz");
    ASSERT_TRUE(cli::exists(packed.path(other)));
    std::string text = cli::read_file(packed.path(other));
    if (name == "o_.summary.json")
      for (std::size_t at; (at = text.find("d.txt.gz")) != std::string::npos;)
        text.erase(at + 5, 3);
    EXPECT_EQ(text, cli::read_file(plain.path(name)));
  }
  EXPECT_EQ(cli::lines(cli::read_file(packed.path("o_d.txt.gz.path"))).size(), 23001u);
}

// Names and labels with bytes outside printable ASCII: the echo and the
// summary lines show them escaped; the files keep the names as given.
TEST(EscapedBytes, EchoAndSummaryLines) {
  cli::RunDir d;
  const std::string name = "a\x1b[2Jb\xc3\xa9.txt";
  std::string text = cli::profile(200, 4);
  text.replace(text.find("chr1:1000\t"), 9, "p\x07zero");
  cli::write_file(d.dir.path(name), text);
  cli::Result r = d.run({"-data", name, "-nS", "10", "-itermax", "0", "-oprefix", "o\t"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> l = cli::lines(r.out);
  EXPECT_EQ(l[0], "datafilev  a\\x1b[2Jb\\xc3\\xa9.txt");
  EXPECT_EQ(l[7], "oprefix o\\x09");
  EXPECT_EQ(cli::with_prefix(l, "pos p")[0].rfind("pos p\\x07zero x ", 0), 0u);
  for (const std::string& line : l)
    for (char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << line;
  EXPECT_TRUE(cli::exists(d.dir.path("o\t" + name + ".path")));
}

}  // namespace
