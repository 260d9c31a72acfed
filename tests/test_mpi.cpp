// driftseg-mpi end to end, started by mpirun: the same bytes in every output
// at every number of processes and threads, agreement with driftseg to
// rounding, and failures that end every process with one line.
//
// The processes are more than a small machine's cores (--oversubscribe), and
// CI runs as root (--allow-run-as-root). The CTest label `mpi` runs these.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

#if defined(DRIFTSEG_MPI_BIN) && defined(DRIFTSEG_MPIEXEC)
constexpr bool kBuilt = true;
const char* const kMpiBin = DRIFTSEG_MPI_BIN;
const char* const kMpiExec = DRIFTSEG_MPIEXEC;
#else
constexpr bool kBuilt = false;
const char* const kMpiBin = "";
const char* const kMpiExec = "";
#endif

// Seven files of unequal length, from a few hundred rows to three windows.
const int kRows[7] = {1500, 12500, 700, 21000, 900, 400, 4500};

// Every file of a directory (not below it), by name.
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st;
    if (::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out[name] = cli::read_file(dir + "/" + name);
  }
  ::closedir(d);
  return out;
}

struct Cohort7 : ::testing::Test {
  cli::Scratch dir;
  std::vector<std::string> files;

  void SetUp() override {
    if (!kBuilt) GTEST_SKIP() << "driftseg-mpi is not built (no MPI library)";
    for (int k = 0; k < 7; ++k) files.push_back("f" + std::to_string(k) + ".txt");
  }

  // A directory of its own for one run, holding the seven data files.
  std::string place(const std::string& name) const {
    const std::string d = dir.path(name);
    ::mkdir(d.c_str(), 0777);
    for (int k = 0; k < 7; ++k) {
      std::string text = cli::profile(kRows[k], 11u + static_cast<unsigned>(k));
      // The second file's second half on another chromosome (two records
      // with -bychrom T).
      if (k == 1)
        for (std::size_t at = text.size() / 2; (at = text.find("chr1:", at)) != std::string::npos;)
          text.replace(at, 5, "chr2:");
      cli::write_file(d + "/" + files[static_cast<std::size_t>(k)], text);
    }
    return d;
  }

  std::vector<std::string> data() const {
    std::vector<std::string> a = {"-data"};
    a.insert(a.end(), files.begin(), files.end());
    return a;
  }

  // driftseg-mpi on `np` processes in `where`; `args` after the data files.
  cli::Result mpi(const std::string& where, int np, const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-q", "--oversubscribe", "--allow-run-as-root", "-np",
                                    std::to_string(np), kMpiBin};
    std::vector<std::string> d = data();
    all.insert(all.end(), d.begin(), d.end());
    all.insert(all.end(), args.begin(), args.end());
    return cli::run(where, kMpiExec, all);
  }
  cli::Result one(const std::string& where, const std::vector<std::string>& args) const {
    std::vector<std::string> all = data();
    all.insert(all.end(), args.begin(), args.end());
    return cli::run(where, DRIFTSEG_BIN, all);
  }
};

// The log-likelihoods of the main EM, as the summary gives them (17 digits).
std::vector<double> logliks(const std::string& summary) {
  std::vector<double> v;
  const std::size_t at = summary.find("\"loglik\": [");
  if (at == std::string::npos) return v;
  const char* p = summary.c_str() + at + 11;
  while (*p != ']') {
    char* end = nullptr;
    v.push_back(std::strtod(p, &end));
    p = end;
    while (*p == ',' || *p == ' ') ++p;
  }
  return v;
}

// The Viterbi columns (VitR, VitM, VitS) of a path file, row by row.
std::vector<std::string> viterbi(const std::string& path) {
  std::vector<std::string> rows;
  const std::vector<std::string> lines = cli::lines(path);
  if (lines.empty()) return rows;
  std::vector<std::string> head;
  std::size_t vit = 0;
  {
    std::size_t from = 0;
    for (int c = 0;; ++c) {
      const std::size_t tab = lines[0].find('\t', from);
      if (lines[0].compare(from, tab - from, "VitR") == 0) vit = static_cast<std::size_t>(c);
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t from = 0;
    for (std::size_t c = 0; c < vit; ++c) from = lines[i].find('\t', from) + 1;
    std::size_t to = from;
    for (int k = 0; k < 3; ++k) to = lines[i].find('\t', to) + 1;
    rows.push_back(lines[i].substr(from, to - from));
  }
  return rows;
}

// The same bytes in every output at every number of processes (1 to 4 for
// seven files, and 7, one file each) and threads within one: standard
// output and error, the traces, the parameter file, every path file and
// segment table, the segments of all files and the summary. With one and
// two regimes, random starts explored, the accelerated EM and -bychrom.
TEST_F(Cohort7, EveryOutputTheSameAtEveryNumberOfProcesses) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<int, std::string>> runs;  // processes, threads
  };
  const std::vector<Case> cases = {
      {{"-nS", "30", "-itermax", "4", "-seed", "3"},
       {{1, "1"}, {2, "1"}, {3, "2"}, {4, "1"}, {7, "1"}}},
      {{"-nS", "25", "-nR", "2", "-randompar", "T", "-nexplo", "3", "-niterexplo", "2",
        "-itermax", "3", "-seed", "8"},
       {{1, "1"}, {3, "1"}, {4, "3"}}},
      // The accelerated EM: its step lengths are the root's.
      {{"-nS", "30", "-nR", "2", "-itermax", "9", "-seed", "3", "-accel", "squarem"},
       {{1, "1"}, {2, "1"}, {3, "2"}}},
      // Each file cut into its chromosomes.
      {{"-nS", "25", "-itermax", "3", "-bychrom", "T", "-seed", "3"}, {{1, "2"}, {4, "1"}}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::map<std::string, std::string> first;
    for (const auto& [np, threads] : cases[c].runs) {
      const std::string name = "c" + std::to_string(c) + "np" + std::to_string(np) + "t" + threads;
      const std::string where = place(name);
      ::mkdir((where + "/out").c_str(), 0777);
      std::vector<std::string> args = cases[c].args;
      args.insert(args.end(), {"-threads", threads, "-oprefix", "out/o_"});
      const cli::Result r = mpi(where, np, args);
      ASSERT_EQ(r.status, 0) << name << ": " << r.err;
      std::map<std::string, std::string> got = files_of(where + "/out");
      got["stdout"] = r.out;
      got["stderr"] = r.err;
      if (first.empty()) {
        first = got;
        EXPECT_GE(first.size(), 7u * 2 + 6) << name;  // nothing missing
        continue;
      }
      EXPECT_EQ(got.size(), first.size()) << name;
      for (const auto& [file, bytes] : first) EXPECT_TRUE(got[file] == bytes) << name << ": " << file;
    }
  }
}

// driftseg and driftseg-mpi fold the files' statistics in different orders,
// so they agree to rounding: the log-likelihoods within a relative 1e-9, the
// decoded paths exactly.
TEST_F(Cohort7, AgreesWithDriftsegToRounding) {
  for (const char* nR : {"1", "2"}) {
    const std::vector<std::string> args = {"-nS", "40", "-nR", nR, "-itermax", "6", "-seed", "3"};
    std::vector<std::string> a = args, b = args;
    a.insert(a.end(), {"-oprefix", "one_"});
    b.insert(b.end(), {"-oprefix", "mpi_"});
    const std::string where = place(std::string("agree") + nR);
    const cli::Result r1 = one(where, a);
    const cli::Result r2 = mpi(where, 3, b);
    ASSERT_EQ(r1.status, 0) << r1.err;
    ASSERT_EQ(r2.status, 0) << r2.err;
    const std::vector<double> l1 = logliks(cli::read_file(where + "/one_.summary.json"));
    const std::vector<double> l2 = logliks(cli::read_file(where + "/mpi_.summary.json"));
    ASSERT_EQ(l1.size(), 7u) << nR;
    ASSERT_EQ(l1.size(), l2.size()) << nR;
    for (std::size_t j = 0; j < l1.size(); ++j)
      EXPECT_LE(std::fabs(l1[j] - l2[j]), 1e-9 * std::fabs(l1[j])) << nR << " iter " << j;
    for (const std::string& f : files)
      EXPECT_EQ(viterbi(cli::read_file(where + "/one_" + f + ".path")),
                viterbi(cli::read_file(where + "/mpi_" + f + ".path")))
          << nR << " " << f;
  }
}

// A file that cannot be read, held by the process of rank 2 of four: the
// run ends on every process with the one line driftseg prints, once, and
// status 1; standard output has what driftseg's has (the files before it);
// no file is left behind.
TEST_F(Cohort7, AFaultOnOneProcessEndsEveryProcessWithOneLine) {
  const std::string where = place("fault");
  // Seven files over four processes: f0 f1 | f2 f3 | f4 | f5 f6 or the
  // like; f4 sits with a later process in any balanced share.
  cli::write_file(where + "/f4.txt", "pos\tx\trx\tseqs\nchr1:1\t2.5\t0.1\t0.2\nchr1:2\tNA\t0.1\t0.2\n");
  const cli::Result alone = one(where, {"-nS", "20", "-seed", "1", "-oprefix", "one_"});
  ::mkdir((where + "/out").c_str(), 0777);
  // Two threads a process: the files of a share are read side by side, and
  // what a file after the failing one printed is not passed on.
  const cli::Result r =
      mpi(where, 4, {"-nS", "20", "-seed", "1", "-threads", "2", "-oprefix", "out/o_"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(r.err, alone.err);
  EXPECT_EQ(cli::lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("data file 'f4.txt', line 3"), std::string::npos) << r.err;
  std::string out = r.out, out1 = alone.out;
  out.replace(out.find("out/o_"), 6, "one_");
  EXPECT_EQ(out, out1);
  EXPECT_TRUE(files_of(where + "/out").empty());
}

// More processes than files: those without one take part with nothing.
TEST_F(Cohort7, MoreProcessesThanFiles) {
  const std::string where = place("few");
  const std::vector<std::string> args = {"-data", "f2.txt", "f5.txt", "-nS", "20", "-itermax", "2"};
  std::vector<std::string> all = {"-q", "--oversubscribe", "--allow-run-as-root", "-np", "5", kMpiBin};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"-oprefix", "mpi_"});
  const cli::Result r = cli::run(where, kMpiExec, all);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> two = {"-data", "f2.txt", "f5.txt", "-nS", "20", "-itermax", "2",
                                  "-oprefix", "one_"};
  std::vector<std::string> pre = {"-q", "--oversubscribe", "--allow-run-as-root", "-np", "1", kMpiBin};
  pre.insert(pre.end(), two.begin(), two.end());
  ASSERT_EQ(cli::run(where, kMpiExec, pre).status, 0);
  for (const char* f : {".oparams", ".seg", "f2.txt.path", "f5.txt.seg"})
    EXPECT_TRUE(cli::read_file(where + "/mpi_" + f) == cli::read_file(where + "/one_" + f)) << f;
  // With -outdir, made by the root: every result there, and nothing else.
  std::vector<std::string> od = {"-q", "--oversubscribe", "--allow-run-as-root", "-np", "5", kMpiBin};
  od.insert(od.end(), args.begin(), args.end());
  od.insert(od.end(), {"-outdir", "made/here", "-oprefix", "mpi_"});
  ASSERT_EQ(cli::run(where, kMpiExec, od).status, 0);
  const std::map<std::string, std::string> made = files_of(where + "/made/here");
  EXPECT_EQ(made.size(), 8u);  // oparams, seg, summary, trace, two path files, two tables
  for (const auto& [name, bytes] : made) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  EXPECT_TRUE(made.at("mpi_f2.txt.path") == cli::read_file(where + "/one_f2.txt.path"));
}

}  // namespace
