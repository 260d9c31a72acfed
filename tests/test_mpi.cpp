// driftseg-mpi end to end, started by mpirun: the same bytes in every output
// at every number of processes and threads, agreement with driftseg to
// rounding, and failures that end every process with one line.
//
// The processes are more than a small machine's cores (--oversubscribe), and
// CI runs as root (--allow-run-as-root). The CTest label `mpi` runs these.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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
const int kRows[7] = {3000, 12500, 700, 21000, 1800, 400, 9500};

struct Cohort7 : ::testing::Test {
  cli::Scratch dir;
  std::vector<std::string> files;

  void SetUp() override {
    if (!kBuilt) GTEST_SKIP() << "driftseg-mpi is not built (no MPI library)";
    for (int k = 0; k < 7; ++k) {
      files.push_back("f" + std::to_string(k) + ".txt");
      cli::write_file(dir.path(files.back()), cli::profile(kRows[k], 11u + static_cast<unsigned>(k)));
    }
  }

  std::vector<std::string> data() const {
    std::vector<std::string> a = {"-data"};
    a.insert(a.end(), files.begin(), files.end());
    return a;
  }

  // driftseg-mpi on `np` processes; `args` after the data files.
  cli::Result mpi(int np, const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-q", "--oversubscribe", "--allow-run-as-root", "-np",
                                    std::to_string(np), kMpiBin};
    std::vector<std::string> d = data();
    all.insert(all.end(), d.begin(), d.end());
    all.insert(all.end(), args.begin(), args.end());
    return cli::run(dir.dir, kMpiExec, all);
  }
  cli::Result one(const std::vector<std::string>& args) const {
    std::vector<std::string> all = data();
    all.insert(all.end(), args.begin(), args.end());
    return cli::run(dir.dir, DRIFTSEG_BIN, all);
  }
  std::string file(const std::string& name) const { return cli::read_file(dir.path(name)); }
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

// driftseg and driftseg-mpi fold the files' statistics in different orders,
// so they agree to rounding: the log-likelihoods within a relative 1e-9, the
// decoded paths exactly.
TEST_F(Cohort7, OneProcessAgreesWithDriftsegToRounding) {
  for (const char* nR : {"1", "2"}) {
    const std::vector<std::string> args = {"-nS", "40", "-nR", nR, "-itermax", "6", "-seed", "3"};
    std::vector<std::string> a = args, b = args;
    a.insert(a.end(), {"-oprefix", "one_"});
    b.insert(b.end(), {"-oprefix", "mpi_"});
    const cli::Result r1 = one(a);
    const cli::Result r2 = mpi(1, b);
    ASSERT_EQ(r1.status, 0) << r1.err;
    ASSERT_EQ(r2.status, 0) << r2.err;
    const std::vector<double> l1 = logliks(file("one_.summary.json"));
    const std::vector<double> l2 = logliks(file("mpi_.summary.json"));
    ASSERT_EQ(l1.size(), 7u) << nR;
    ASSERT_EQ(l1.size(), l2.size()) << nR;
    for (std::size_t j = 0; j < l1.size(); ++j)
      EXPECT_LE(std::fabs(l1[j] - l2[j]), 1e-9 * std::fabs(l1[j])) << nR << " iter " << j;
    for (const std::string& f : files)
      EXPECT_EQ(viterbi(file("one_" + f + ".path")), viterbi(file("mpi_" + f + ".path")))
          << nR << " " << f;
  }
}

}  // namespace
