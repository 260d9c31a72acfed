// --help: every option that the usage text names has one line with its
// default and meaning, the defaults are those a run echoes, and the text
// names the groups, the files a run writes and the exit statuses.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_util.h"
#include "run/help.h"
#include "run/settings.h"

namespace {

std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string stdout_of(std::vector<std::string> args, int* status = nullptr) {
  args.insert(args.begin(), "driftseg");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  RunSettings s;
  std::ostringstream out, err;
  const int rc = parse_settings(static_cast<int>(argv.size()), argv.data(), 99, s, out, err);
  if (status != nullptr) *status = rc;
  if (rc == -1) echo_settings(s, out);
  return out.str();
}

// The option names of the usage text: the first word of each of its lines
// after the first, "-data" and then " [-name <...>]".
std::vector<std::string> usage_options() {
  const std::vector<std::string> l = cli::lines(stdout_of({}));
  std::vector<std::string> names;
  for (std::size_t k = 1; k < l.size(); ++k) {
    std::string w = l[k].substr(0, l[k].find(' ', 1));
    w = w.substr(w.find('-'));
    names.push_back(w);
  }
  return names;
}

// One option line of the help text: two blanks, the option and its value in
// 22 columns, the default in 10, the meaning.
struct Row {
  std::string syntax, value, meaning, line;
};

std::map<std::string, Row> option_rows(const std::string& help) {
  std::map<std::string, Row> rows;
  for (const std::string& l : cli::lines(help)) {
    if (l.rfind("  -", 0) != 0 || l.rfind("  -h,", 0) == 0 || l.rfind("  --", 0) == 0) continue;
    Row r{trim(l.substr(2, 22)), trim(l.substr(24, 10)), l.size() > 34 ? l.substr(34) : "", l};
    const std::string name = r.syntax.substr(0, r.syntax.find(' '));
    EXPECT_EQ(rows.count(name), 0u) << "two lines for " << name;
    rows[name] = r;
  }
  return rows;
}

std::string help_text() {
  int status = -2;
  const std::string h = stdout_of({"--help"}, &status);
  EXPECT_EQ(status, 0);
  return h;
}

TEST(Help, EveryOptionOfTheUsageTextOnOneLine) {
  const std::vector<std::string> names = usage_options();
  ASSERT_GE(names.size(), 25u);  // the 23 first given, -threads, -outdir and any added since
  EXPECT_EQ(names[0], "-data");
  const std::map<std::string, Row> rows = option_rows(help_text());
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    ASSERT_EQ(rows.count(n), 1u);
    const Row& r = rows.at(n);
    EXPECT_FALSE(r.value.empty()) << r.line;
    EXPECT_NE(r.line[34], ' ') << r.line;  // the meaning starts in its column
    EXPECT_GE(r.meaning.size(), 10u) << r.line;
    EXPECT_LE(r.line.size(), 100u) << r.line;
  }
  EXPECT_EQ(rows.size(), names.size());  // and no option the scan does not know
}

// The echo key of an option: its name, but for six settings named otherwise.
std::string echo_key(const std::string& option) {
  static const std::map<std::string, std::string> renamed = {
      {"-data", "datafilev"},     {"-nR", "nRstates"},        {"-nS", "nSstates"},
      {"-Xrange", "xrangefracX"}, {"-Srange", "xrangefracS"}, {"-rtrunc", "absrxtrunc"}};
  const auto r = renamed.find(option);
  return r != renamed.end() ? r->second : option.substr(1);
}

TEST(Help, DefaultsAreWhatTheRunEchoes) {
  const std::vector<std::string> echo = cli::lines(stdout_of({"-data", "a.txt"}));
  const std::map<std::string, Row> rows = option_rows(help_text());
  int compared = 0;
  for (const std::string& n : usage_options()) {
    if (n == "-seed") continue;  // the echo shows the time the run started
    const std::string key = echo_key(n) + " ";
    for (const std::string& l : echo)
      if (l.rfind(key, 0) == 0 && n != "-data") {
        EXPECT_EQ(rows.at(n).value, l.substr(key.size())) << n;
        ++compared;
      }
  }
  EXPECT_GE(compared, 14);
  // The usage text says 10 for -nexplo; the run starts from 1.
  EXPECT_EQ(rows.at("-nexplo").value, "1");
  EXPECT_EQ(rows.at("-data").value, "required");
  EXPECT_EQ(rows.at("-seed").value, "time");
  EXPECT_EQ(rows.at("-eta").value, "kernel");
  EXPECT_EQ(rows.at("-maxdriftamplitude").value, "-1 (off)");
  EXPECT_EQ(rows.at("-outdir").value, "none");
}

TEST(Help, GroupsFilesAndStatuses) {
  const std::string help = help_text();
  const std::vector<std::string> l = cli::lines(help);
  ASSERT_GE(l.size(), 4u);
  // What the program does, in two lines, then the synopsis.
  EXPECT_FALSE(l[0].empty());
  EXPECT_FALSE(l[1].empty());
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l[3], "Usage: driftseg -data FILE [FILE ...] [options]");
  // The groups, in this order, each under its heading.
  std::size_t at = 0;
  for (const char* g : {"Input:", "Model:", "Estimation:", "Random starts:", "Output:",
                        "Performance:", "Information:", "Files a run writes", "Exit status:"}) {
    const std::size_t next = help.find(std::string("\n") + g, at);
    ASSERT_NE(next, std::string::npos) << g;
    at = next + 1;
  }
  const std::map<std::string, Row> rows = option_rows(help);
  EXPECT_LT(help.find("  -nS n"), help.find("\nEstimation:"));
  EXPECT_GT(help.find("  -threads n"), help.find("\nPerformance:"));
  for (const char* file : {"P_params.trace", "P_params.explotrace", "P.oparams", "PF.path",
                           "PF.seg", "P.summary.json"})
    EXPECT_NE(help.find("\n  " + std::string(file) + " "), std::string::npos) << file;
  for (const char* status : {"\n  0 ", "\n  1 "})
    EXPECT_NE(help.find(status, help.find("\nExit status:")), std::string::npos) << status;
}

// The binary: --help and -h anywhere an option may stand give the text and
// status 0; a command line that is too short still gets the usage text.
TEST(Help, FromTheBinary) {
  cli::Scratch dir;
  std::ostringstream help;
  write_help(help, DRIFTSEG_BIN);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-data", "a.txt", "--help"}}) {
    const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help.str());
    EXPECT_EQ(r.err, "");
  }
  const cli::Result usage = cli::run(dir.dir, DRIFTSEG_BIN, {"-nS"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out.rfind(std::string("Usage: ") + DRIFTSEG_BIN + "\n -data <file1>", 0), 0u);
}

}  // namespace
