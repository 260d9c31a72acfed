// The memory estimate of a run, the refusal of one that cannot fit, the
// sizes a parameter file gives when read ahead, and the limit the machine
// sets (budget.cpp, param_file_sizes in starts.cpp).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_util.h"
#include "failure_util.h"
#include "fit/starts.h"
#include "model/data.h"
#include "model/params.h"
#include "run/budget.h"

namespace {

const MemoryPart& part(const MemoryEstimate& e, const std::string& what) {
  for (const MemoryPart& p : e.parts)
    if (p.what == what) return p;
  ADD_FAILURE() << "no part " << what;
  return e.parts.front();
}

RunShape shape(int64_t nS, int64_t nR, int64_t window) {
  RunShape s;
  s.nS = nS;
  s.nR = nR;
  s.window = window;
  s.rows = 1000;
  s.longest = 600;
  s.label_bytes = 32000;
  s.outlier_slots = 2000;
  s.logistic = true;
  s.sorted_copy = true;
  return s;
}

// The window buffers, in rows of four bytes per (position, level): per
// regime two floats of the E-step or three back pointers of decoding, one
// emission; over several workers every ledger of the E-step holds a double
// per (position, level) and one per level for an eighth of the positions.
TEST(MemoryEstimate, WindowBuffersFromTheSizes) {
  // One thread: decoding's set of 3 nR + 1 rows outweighs the E-step's
  // 2 nR + 1, and no ledger.
  EXPECT_EQ(part(estimate_memory(shape(100, 2, 5000)), "window buffers").bytes,
            7.0 * 100 * 5000 * 4);
  EXPECT_EQ(part(estimate_memory(shape(100000, 1, 10000)), "window buffers").bytes, 1.6e10);
  // Every worker has buffers of its own, and the E-step half as many ledgers
  // again: at four workers four sets of 4 + 1 rows and six ledgers of 2.25
  // (33.5 rows) outweigh decoding's four sets of seven.
  RunShape four = shape(100, 2, 5000);
  four.threads = 4;
  const MemoryPart w = part(estimate_memory(four), "window buffers");
  EXPECT_EQ(w.bytes, (4 * 5 + 6 * 2.25) * 100 * 5000 * 4);
  EXPECT_NE(w.cause.find("on 4 threads (4 sets, 6 ledgers)"), std::string::npos) << w.cause;
  // At sixteen: sixteen sets and twenty-four ledgers.
  RunShape sixteen = shape(100, 2, 5000);
  sixteen.threads = 16;
  EXPECT_EQ(part(estimate_memory(sixteen), "window buffers").bytes,
            (16 * 5 + 24 * 2.25) * 100 * 5000 * 4);
  // With one regime: four sets of 2 + 1 rows and six ledgers against
  // decoding's four of four.
  RunShape one_regime = shape(100, 1, 5000);
  one_regime.threads = 4;
  EXPECT_EQ(part(estimate_memory(one_regime), "window buffers").bytes,
            (4 * 3 + 6 * 2.25) * 100 * 5000 * 4);
  // The sorted copy of x exists only for a start built from the data.
  RunShape s = shape(10, 1, 10);
  EXPECT_EQ(part(estimate_memory(s), "sorted copy of x").bytes, 8000.0);
  s.sorted_copy = false;
  EXPECT_EQ(part(estimate_memory(s), "sorted copy of x").bytes, 0.0);
}

// The records: per row x, rx, seqs and the status, the labels as held, and
// per row thirteen results and one per regime. When the results are in a
// file (a process of driftseg-mpi), those of one record at most (the
// longest) are in memory: 1000 rows of 16 bytes, 32000 bytes of labels, 600
// rows of 52 + 2 x 4 bytes.
TEST(MemoryEstimate, RecordsWithTheirResultsInMemoryOrInAFile) {
  RunShape s = shape(50, 2, 1000);
  EXPECT_EQ(part(estimate_memory(s), "records").bytes, 1000.0 * (16 + 52 + 8) + 32000);
  s.results_in_file = true;
  EXPECT_EQ(part(estimate_memory(s), "records").bytes, 1000.0 * 16 + 32000 + 600.0 * (52 + 8));
}

// Every part grows with its own count, so that each option that can blow up
// the run is seen by the estimate.
TEST(MemoryEstimate, EachCountGrowsItsPart) {
  const RunShape base = shape(50, 2, 1000);
  const MemoryEstimate e0 = estimate_memory(base);
  struct Grow {
    const char* what;
    void (*apply)(RunShape&);
  } grows[] = {
      {"parameter sets", [](RunShape& s) { s.nsets = 1000; }},
      {"parameter sets", [](RunShape& s) { s.outlier_slots *= 10; }},
      {"parameter sets", [](RunShape& s) { s.nR = 300; }},
      {"records", [](RunShape& s) { s.rows *= 10; }},
      {"records", [](RunShape& s) { s.label_bytes *= 10; }},
      {"window buffers", [](RunShape& s) { s.nR = 300; }},
      {"window buffers", [](RunShape& s) { s.nS = 5000; }},
  };
  for (const Grow& g : grows) {
    RunShape s = base;
    g.apply(s);
    EXPECT_GT(part(estimate_memory(s), g.what).bytes, 2 * part(e0, g.what).bytes) << g.what;
  }
}

TEST(MemoryCheck, RefusesAboveTheLimitWithTheFigures) {
  MemoryEstimate e;
  e.parts = {{"window buffers", 4.4e10, "for nS 100000 and nR 1 over windows of 10000 positions"},
             {"parameter sets", 1e6, "for one set of nS 100000 and nR 1"},
             {"records", 6e9, "for 12000 rows"}};
  const MemoryLimit machine{2.4e10, "this machine's"};
  const Failure f = failure::of([&] { check_memory(e, machine); });
  EXPECT_EQ(f.line(),
            "Aborted: the run needs about 50 GB of memory (window buffers 44 GB for nS "
            "100000 and nR 1 over windows of 10000 positions; records 6 GB for 12000 rows), "
            "more than this machine's 24 GB");
  EXPECT_TRUE(failure::is_error(f, "^Aborted: "));
  // At the limit, or without a known limit, the run goes on.
  check_memory(e, MemoryLimit{e.total(), "this machine's"});
  check_memory(e, MemoryLimit{0.0, ""});
}

TEST(HumanBytes, PowersOfAThousand) {
  const struct {
    double bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},    {999, "999 bytes"}, {999.5, "1 kB"},   {1000, "1 kB"},
               {1234, "1.2 kB"},  {9949, "9.9 kB"},   {9950, "10 kB"},   {999499, "999 kB"},
               {999500, "1 MB"},  {4.74e8, "474 MB"}, {4.8e10, "48 GB"}, {9.7e12, "9.7 TB"},
               {5.5e19, "55 EB"}, {3e22, "30000 EB"}};
  for (const auto& c : cases) EXPECT_EQ(human_bytes(c.bytes), c.text) << c.bytes;
}

TEST(ParamFileSizes, ReadAheadOfTheFile) {
  cli::Scratch dir;
  const struct {
    const char* text;
    bool ok;
    int64_t nS, nR;
  } cases[] = {
      {cli::kFrozenParams, true, 3, 1},
      {"nS 2\nmu 1 2\nnR 3\nb_type 1\nb 1 1 1 1 1 1 1 1 1\n", true, 2, 3},
      {"nS 4 mu 1 2 3 4 eta", true, 4, 1},  // cut before nR: one regime
      {"nS 2 mu 1 2 nR x", true, 2, 1},
      // Sizes of values the file does not hold are left to the reader.
      {"nS 60\nmu 1 2\nnR 100000\nb_type 1\n", false, 0, 0},
      {"nS 1000000000\nmu 1 2", false, 0, 0},
      {"nS 3\nmu 1 2\neta 1 2 3\n", false, 0, 0},
      {"nS 2\nmu 1 2\nnR 3\nb_type 1\nb 1 1 1 1\nalpha_type 1\n", false, 0, 0},
      // So are sizes the reader refuses.
      {"nS 2\nmu 1 2\nnR 46341\nb_type 1\nb 1\n", false, 0, 0},
      {"nS 2\nmu 1 2\nnR 0\n", false, 0, 0},
      {"nS 1\nmu 1\n", false, 0, 0},
      {"nS 2147483648\nmu 1 2\n", false, 0, 0},
      {"nS abc\nnR 2\n", false, 0, 0},
      {"nS 12x\n", false, 0, 0},
      {"mu 1 2\nnS 4\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    cli::write_file(dir.path("p"), c.text);
    int64_t nS = -7, nR = -7;
    ASSERT_EQ(param_file_sizes(dir.path("p"), nS, nR), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(nS, c.nS);
    EXPECT_EQ(nR, c.nR);
  }
  int64_t nS = 0, nR = 0;
  EXPECT_FALSE(param_file_sizes(dir.path("missing"), nS, nR));
}

TEST(MemoryLimit, MachineAndAddressSpace) {
  const MemoryLimit m = memory_limit();
  EXPECT_GT(m.bytes, 0.0);
  EXPECT_FALSE(m.name.empty());
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run under an address-space limit";
#else
  // A child with an address-space limit below the machine's memory reports it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = 300000000;
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    const MemoryLimit limited = memory_limit();
    ::_exit(limited.bytes == 3e8 && limited.name.find("ulimit -v") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// The blocks the results are written through grow with the workers, and an
// address-space limit must also hold what the program maps beyond the
// estimate, the threads' stacks and a twentieth of the estimate (29 MB and
// 3 MB here).
TEST(MemoryEstimate, HeadroomForOutputsAndUnderAnAddressSpaceLimit) {
  RunShape one = shape(100, 2, 5000), eight = one;
  eight.threads = 8;
  const double out1 = part(estimate_memory(one), "output blocks").bytes;
  const double out8 = part(estimate_memory(eight), "output blocks").bytes;
  // One thread: the two traces and one result, 4096 rows at once. Eight:
  // three path files and eight segment tables open, sixteen blocks of a
  // window's rows.
  EXPECT_EQ(out1, 3.0 * (1 << 20) + 4096.0 * 19 * 13);
  EXPECT_EQ(out8, 13.0 * (1 << 20) + 16 * 5000.0 * 19 * 13);
  // The records as read are held already: 16 bytes a row and the labels.
  EXPECT_EQ(estimate_memory(one).held, 1000.0 * 16 + 32000);
  EXPECT_EQ(estimate_memory(one).stacks, 0.0);
  EXPECT_GT(estimate_memory(eight).stacks, 0.0);

  MemoryEstimate e;
  e.parts = {{"window buffers", 6e7, "for nS 100 and nR 1 over windows of 10000 positions"}};
  e.held = 1e6;
  e.stacks = 0;
  check_memory(e, MemoryLimit{1e8, "this machine's", 0.0});
  const Failure f = failure::of([&] {
    check_memory(e, MemoryLimit{8e7, "the address-space limit (ulimit -v) of", 3e7});
  });
  EXPECT_EQ(f.line(),
            "Aborted: the run needs about 60 MB of memory (window buffers 60 MB for nS 100 and nR 1 "
            "over windows of 10000 positions), more than the address-space limit (ulimit -v) of "
            "80 MB, of which the program itself, its threads' stacks and a margin take 32 MB");
}

// Records of 30000 (four windows), 7000 and 100 rows: six windows in all.
std::vector<Data> six_windows() {
  std::vector<Data> records;
  for (int n : {30000, 7000, 100})
    records.emplace_back("r", std::vector<std::string>(), std::vector<float>(n, 1.0f),
                         std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f));
  return records;
}

TEST(UsableThreads, NoMoreThanTheWindowsAndTheMachine) {
  const std::vector<Data> records = six_windows();
  std::string why;
  EXPECT_EQ(usable_threads(4, records, 16, why), 4);
  EXPECT_EQ(why, "");
  EXPECT_EQ(usable_threads(6, records, 16, why), 6);
  EXPECT_EQ(why, "");
  EXPECT_EQ(usable_threads(1024, records, 16, why), 6);
  EXPECT_EQ(why, "as many as the 6 windows of work its data files make");
  // Four per processor, but never fewer than eight.
  std::vector<Data> long_one;
  long_one.emplace_back("r", std::vector<std::string>(), std::vector<float>(1000000, 1.0f),
                        std::vector<float>(1000000, 0.0f), std::vector<float>(1000000, 0.0f));
  EXPECT_EQ(usable_threads(1024, long_one, 15, why), 60);
  EXPECT_EQ(why, "4 for each of the 15 processors this process may run on");
  EXPECT_EQ(usable_threads(1024, long_one, 1, why), 8);
  EXPECT_EQ(usable_threads(50, long_one, 15, why), 50);
  EXPECT_GE(processors_available(), 1);
}

}  // namespace
