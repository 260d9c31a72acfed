// Threads change no byte: the worker pool, the E-step and the decoding over
// several workers against the one-thread run, bit for bit, and whole runs of
// the binary at 1, 2 and 7 threads compared file by file. The -threads
// option and its refusals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/workers.h"
#include "cli_util.h"
#include "fit/decode.h"
#include "fit/em.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model_fixture.h"
#include "pattern_util.h"
#include "run/settings.h"

namespace {

using fixture::model;
using fixture::random_record;

// ---- The pool

// A pool that cannot start all its threads (here an address-space limit
// leaves room for a few stacks only) stops and joins those it started and
// ends the run with one line, instead of waiting for ever. The threads are
// made in a child process, watched with a deadline.
TEST(Workers, AThreadThatCannotStartEndsTheRunWithOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory cannot run under an address-space limit";
#else
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    statm >> pages;
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max =
        static_cast<rlim_t>(pages * static_cast<double>(::sysconf(_SC_PAGE_SIZE))) + (48u << 20);
    if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
    std::string line = "no failure";
    try {
      Workers pool(1000);
    } catch (const Failure& f) {
      line = f.line();
    }
    (void)!::write(pipefd[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int status = 0;
  for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
    if (waited > 3000) {  // 30 s
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the pool did not come back";
    }
    ::usleep(10000);
  }
  std::string line;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) line.append(buf, n);
  ::close(pipefd[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(pattern::match(line, "Aborted: cannot start worker thread [0-9]+ of 1000 "
                                   "\\(.+\\); use fewer -threads"))
      << line;
#endif
}

TEST(Workers, RunEveryWorkerOncePerJobAndPassOnAnError) {
  Workers pool(4);
  EXPECT_EQ(pool.size(), 4);
  for (int job = 0; job < 3; ++job) {
    std::vector<std::atomic<int>> seen(4);
    pool.run([&](int w) { seen[static_cast<std::size_t>(w)]++; });
    for (int w = 0; w < 4; ++w) EXPECT_EQ(seen[static_cast<std::size_t>(w)], 1) << job << w;
  }
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run([&](int w) {
                 ran++;
                 if (w == 2) throw std::runtime_error("worker 2");
               }),
               std::runtime_error);
  EXPECT_EQ(ran, 4);  // every job ran to its end before the error came back
  // The pool still works after an error, and one worker is the caller alone.
  std::atomic<int> after{0};
  pool.run([&](int) { after++; });
  EXPECT_EQ(after, 4);
  Workers alone(0);
  EXPECT_EQ(alone.size(), 1);
}

// ---- The E-step and the decoding over several workers

// Every record's per-position results, as bytes.
std::string results(const std::vector<Data>& records) {
  std::string b;
  auto add = [&b](const auto& v) {
    b.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
  };
  for (const Data& d : records) {
    add(d._ES), add(d._Poutl), add(d._MLS), add(d._MLR), add(d._PR), add(d._CIminS);
    add(d._CImaxS), add(d._PM1up), add(d._PM1down), add(d._PM2), add(d._PM3);
    add(d._VitR), add(d._VitM), add(d._VitS);
  }
  return b;
}

// Every accumulator of an E-step, as bytes.
std::string accumulators(const Params& p) {
  std::string b(reinterpret_cast<const char*>(&p._count_pos), sizeof p._count_pos);
  b.append(reinterpret_cast<const char*>(&p._count_outlier), sizeof p._count_outlier);
  for (const std::vector<double>* v :
       {&p._count_logit, &p._count_w, &p._count_rx2, &p._count_xrx, &p._count_x2, &p._count_alpha,
        &p._count_up1, &p._count_up2, &p._count_down1, &p._count_down2, &p._count_b})
    b.append(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(double));
  return b;
}

struct Outcome {
  std::string ll, counts, positions;
};

// Two E-steps (the second after an M-step, so that the parameters have moved)
// and the decoding, with `threads` workers.
Outcome fit_and_decode(int nS, int nR, int outlier_type, const std::vector<int>& lengths,
                       int threads) {
  auto P = model(nS, nR, outlier_type);
  std::vector<Data> records;
  for (std::size_t k = 0; k < lengths.size(); ++k)
    records.push_back(random_record(lengths[k], *P, 17 + static_cast<unsigned>(k)));
  FbVar fb(*P, kWindow, threads);
  Outcome o;
  testing::internal::CaptureStdout();  // the M-step reports its move floors
  for (int it = 0; it < 2; ++it) {
    const double L = e_step(*P, records, fb);
    o.ll.append(reinterpret_cast<const char*>(&L), sizeof L);
    o.counts += accumulators(*P);
    if (it == 0) P->m_step(0);
  }
  testing::internal::GetCapturedStdout();
  decode_records(records, *P, fb);
  o.positions = results(records);
  return o;
}

struct SplitCase {
  const char* name;
  int nS, nR, outlier_type;
  std::vector<int> lengths;  // records in order; 0 is an empty record
};

TEST(Threads, EStepAndDecodingKeepEveryBit) {
  const SplitCase cases[] = {
      {"one long record, one regime", 12, 1, 2, {29000}},
      {"records of every window count, two regimes", 9, 2, 1, {9751, 1, 20500, 300}},
      {"three regimes, a record of one window", 7, 3, 2, {19250, 40}},
      // Enough levels for the level statistics to be folded in three ranges,
      // and more censored positions (a fifth) than a window's ledger holds
      // the inverse Mills ratios of.
      {"levels folded in ranges, two regimes", 50, 2, 2, {19600}},
      {"levels folded in ranges, one regime", 60, 1, 2, {19600}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome one = fit_and_decode(c.nS, c.nR, c.outlier_type, c.lengths, 1);
    for (int threads : {2, 3, 7}) {
      const Outcome many = fit_and_decode(c.nS, c.nR, c.outlier_type, c.lengths, threads);
      EXPECT_TRUE(many.ll == one.ll) << threads << " threads: log-likelihood";
      EXPECT_TRUE(many.counts == one.counts) << threads << " threads: accumulators";
      EXPECT_TRUE(many.positions == one.positions) << threads << " threads: per-position results";
    }
  }
}

TEST(Threads, MoreThreadsThanWindows) {
  // One window, a record without rows and sixteen workers.
  const Outcome one = fit_and_decode(6, 2, 2, {500, 0}, 1);
  const Outcome many = fit_and_decode(6, 2, 2, {500, 0}, 16);
  EXPECT_TRUE(many.ll == one.ll && many.counts == one.counts && many.positions == one.positions);
}

// ---- Guessed window starts

// A record whose level alternates between 2 and 3 every 4000 positions (with
// a little deterministic noise), and whose positions within 600 of each of
// `gaps` are ignored (seqs above the limit). A window whose first position
// is a gap is guessed wrong: its guess decodes the last 1000 positions of the
// window before on their own, all ignored, so it stays at the most likely
// start, level 0 (the fixture's start distribution falls with the level);
// the window before comes into the gap at the level of the data before it
// and stays there. Every other window sees the same data as the window
// before it over its guess and is guessed right.
Data gapped_record(int L, const std::vector<int>& gaps, const Params& P) {
  std::vector<float> x(L), rx(L, 0.0f), seqs(L, 0.0f);
  for (int i = 0; i < L; ++i) {
    x[i] = ((i / 4000) % 2 == 0 ? 2.0f : 3.0f) + 0.05f * static_cast<float>((i * 7) % 5 - 2);
    for (int g : gaps)
      if (i >= g - 600 && i <= g + 600) seqs[i] = 5.0f;
  }
  return fixture::record(x, rx, seqs, P);
}

TEST(Threads, WrongGuessesAreDecodedAgainFromTheTrueState) {
  for (int nR : {1, 2}) {
    SCOPED_TRACE(nR);
    auto P = model(9, nR, 1, 0.2f);
    // Record 0: windows from 0, 9500, 19000 and 28500, gaps at the first
    // two later ones; record 1: windows from 0, 9500 and 19000, no gap;
    // record 2: no rows.
    auto make = [&] {
      std::vector<Data> records;
      records.push_back(gapped_record(29000, {9500, 19000}, *P));
      records.push_back(gapped_record(20000, {}, *P));
      records.push_back(fixture::record({}, {}, {}, *P));
      return records;
    };
    // The reference: the windows one after the other, as Data::VIT runs them.
    std::vector<Data> plain = make();
    FbVar one(*P, kWindow, 1);
    for (Data& d : plain) d.VIT(*P, one, kWindow, kOverlap);
    ASSERT_NE(plain[0]._VitS[9500], 0);  // the state the guess misses
    ASSERT_NE(plain[0]._VitS[19000], 0);
    for (int threads : {1, 2, 3, 7}) {
      SCOPED_TRACE(threads);
      std::vector<Data> records = make();
      FbVar fb(*P, kWindow, threads);
      const std::vector<Decoded> got = decode_records(records, *P, fb);
      EXPECT_TRUE(results(records) == results(plain));
      ASSERT_EQ(got.size(), 3u);
      const int64_t again = threads > 1 ? 2 : 0;
      EXPECT_EQ(got[0].guessed, 3);
      EXPECT_EQ(got[0].held, 1);
      EXPECT_EQ(got[0].redecoded, again);
      EXPECT_EQ(got[1].guessed, 2);
      EXPECT_EQ(got[1].held, 2);
      EXPECT_EQ(got[1].redecoded, 0);
      EXPECT_EQ(got[2].guessed, 0);
      EXPECT_EQ(got[2].held, 0);
    }
  }
}

// ---- Whole runs

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Threads, WholeRunsGiveTheSameBytes) {
  // Three files of different lengths (one of four windows), two regimes,
  // random starts: the exploration, the main fit and the decoding all run
  // over the workers. Each run has a directory of its own with the same
  // file names, so that even the settings echo must come out the same.
  cli::Scratch top;
  const int lengths[3] = {30000, 7000, 12500};
  std::vector<std::string> outputs;
  std::vector<std::string> names;
  for (int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    const std::string dir = top.path("t" + std::to_string(threads));
    ASSERT_EQ(std::system(("mkdir " + cli::quote(dir)).c_str()), 0);
    for (int k = 0; k < 3; ++k)
      cli::write_file(dir + "/f" + std::to_string(k) + ".txt", cli::profile(lengths[k], 40 + k));
    cli::Result r = cli::run(dir, DRIFTSEG_BIN,
                             {"-data", "f0.txt", "f1.txt", "f2.txt", "-nS", "24", "-nR", "2",
                              "-randompar", "T", "-nexplo", "2", "-niterexplo", "2", "-itermax",
                              "3", "-seed", "11", "-oprefix", "o_", "-threads",
                              std::to_string(threads)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string all =
        "status " + std::to_string(r.status) + "\nstdout\n" + r.out + "stderr\n" + r.err;
    const std::vector<std::string> here = files_in(dir);
    for (const std::string& f : here) all += "file " + f + "\n" + cli::read_file(dir + "/" + f);
    if (names.empty()) names = here;
    EXPECT_EQ(here, names);
    outputs.push_back(all);
  }
  // The data, the final parameters, the run summary, the exploration trace,
  // the trace, and the path file and segment table of every data file.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "f0.txt", "f1.txt", "f2.txt", "o_.oparams", "o_.seg", "o_.summary.json",
                       "o__params.explotrace", "o__params.trace", "o_f0.txt.path", "o_f0.txt.seg",
                       "o_f1.txt.path", "o_f1.txt.seg", "o_f2.txt.path", "o_f2.txt.seg"}));
  EXPECT_EQ(cli::lines(cli::read_file(top.path("t1/o_f0.txt.path"))).size(), 30001u);
  EXPECT_TRUE(outputs[1] == outputs[0]) << "2 threads differ from 1";
  EXPECT_TRUE(outputs[2] == outputs[0]) << "7 threads differ from 1";
}

TEST(Threads, WholeRunsWithWrongGuessesGiveTheSameBytes) {
  // Two files of four windows each, made like gapped_record's but with
  // levels 1, 4 and 2.5 (the grid comes from the data here, and the data
  // before each gap must not sit at its lowest level, where the guess ends):
  // in the first, the second and third windows start inside stretches of
  // ignored rows (seqs 5, above -seqsmax), so their guesses miss and they
  // are decoded again, while the fourth's holds; the second file has no gap
  // and every guess holds.
  auto file = [](bool gaps) {
    const double level[8] = {1.0, 4.0, 2.5, 4.0, 2.5, 1.0, 4.0, 1.0};
    std::string t = "pos\tx\trx\tseqs\n";
    char row[96];
    for (int i = 0; i < 30000; ++i) {
      const bool gap = gaps && ((i >= 8900 && i <= 10100) || (i >= 18400 && i <= 19600));
      const double x = level[i / 4000] + 0.05 * ((i * 7) % 5 - 2);
      std::snprintf(row, sizeof row, "chr1:%d\t%.3f\t0\t%d\n", 1000 + 10 * i, x, gap ? 5 : 0);
      t += row;
    }
    return t;
  };
  const std::string gapped = file(true), plain = file(false);
  cli::Scratch top;
  std::vector<std::string> outputs;
  for (int threads : {1, 2, 7}) {
    SCOPED_TRACE(threads);
    const std::string dir = top.path("t" + std::to_string(threads));
    ASSERT_EQ(std::system(("mkdir " + cli::quote(dir)).c_str()), 0);
    cli::write_file(dir + "/gapped.txt", gapped);
    cli::write_file(dir + "/plain.txt", plain);
    const cli::Result r = cli::run(dir, DRIFTSEG_BIN,
                                   {"-data", "gapped.txt", "plain.txt", "-nS", "20", "-itermax",
                                    "2", "-seed", "5", "-oprefix", "o_", "-threads",
                                    std::to_string(threads)});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string all = r.out + r.err;
    for (const std::string& f : files_in(dir))
      all += "file " + f + "\n" + cli::read_file(dir + "/" + f);
    outputs.push_back(all);
    const std::string summary = cli::read_file(dir + "/o_.summary.json");
    for (const char* part : {"\"seg\": \"o_gapped.txt.seg\",\n"
                             "      \"start_guesses\": {\"made\": 3, \"held\": 1}\n",
                             "\"seg\": \"o_plain.txt.seg\",\n"
                             "      \"start_guesses\": {\"made\": 3, \"held\": 3}\n"})
      EXPECT_NE(summary.find(part), std::string::npos) << part << summary;
  }
  EXPECT_EQ(cli::lines(cli::read_file(top.path("t1/o_gapped.txt.path"))).size(), 30001u);
  EXPECT_TRUE(outputs[1] == outputs[0]) << "2 threads differ from 1";
  EXPECT_TRUE(outputs[2] == outputs[0]) << "7 threads differ from 1";
}

// ---- The option

struct Parsed {
  int rc;
  RunSettings s;
  std::string out, err;
};

Parsed parse(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"driftseg", "-data", "a.txt"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  std::ostringstream out, err;
  Parsed p;
  p.rc = parse_settings(static_cast<int>(argv.size()), argv.data(), 7, p.s, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(Threads, OptionTakesAWholeNumberFromOne) {
  EXPECT_EQ(parse({}).s.threads, 1);
  for (const char* v : {"1", "3", "15", "0015", "1024"}) {
    const Parsed p = parse({"-threads", v});
    EXPECT_EQ(p.rc, -1) << v;
    EXPECT_EQ(p.s.threads, std::atoi(v)) << v;
  }
  // The settings echo does not show it: no result depends on it.
  std::ostringstream plain, threaded;
  echo_settings(parse({}).s, plain);
  echo_settings(parse({"-threads", "6"}).s, threaded);
  EXPECT_EQ(plain.str(), threaded.str());

  for (const char* v : {"0", "-1", "-4", "two", "3x", "", "2.5", "+2", " 2", "1025", "65536",
                        "99999999999999999999"}) {
    const Parsed p = parse({"-threads", v});
    EXPECT_EQ(p.rc, 1) << v;
    EXPECT_EQ(p.out, "") << v;
    EXPECT_EQ(p.err, std::string("Aborted: option -threads needs a whole number from 1 to 1024, "
                                 "not '") + v + "'\n")
        << v;
  }
  const Parsed p = parse({"-threads"});
  EXPECT_EQ(p.rc, 1);
  EXPECT_EQ(p.err, "Aborted: option -threads needs a value\n");
}

TEST(Threads, RefusalFromTheBinary) {
  cli::Scratch dir;
  const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, {"-data", "a.txt", "-threads", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Aborted: option -threads needs a whole number from 1 to 1024, not '0'\n");
}

}  // namespace
