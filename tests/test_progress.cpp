// The progress line of a long run: its text at each E-step from a clock the
// test sets, the estimate of the time left, the line erased before anything
// else is written; and end to end, drawn only on a terminal, with standard
// output the same either way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli_util.h"
#include "run/progress.h"

namespace {

constexpr const char* kErase = "\r\x1b[K";

std::string drawn(const std::string& line) { return "\r" + line + "\x1b[K"; }

struct ProgressLine : ::testing::Test {
  std::ostringstream out;
  double now = 100.0;
  EmLoop main_fit;
  void SetUp() override {
    main_fit.limit = 100;
    main_fit.eps = 0.01;
  }
  // What the progress wrote since the last call.
  std::string taken() {
    const std::string s = out.str();
    out.str("");
    return s;
  }
};

TEST_F(ProgressLine, EachEStepItsLineAndTheTimeLeft) {
  Progress p(out, true, [this] { return now; }, 2.0);
  p.estep(main_fit, 0);  // at once: not yet
  EXPECT_EQ(taken(), "");
  now += 3;
  p.loglik(main_fit, 0, -1000.0, -1000.0);
  EXPECT_EQ(taken(), "");  // nothing was shown
  p.estep(main_fit, 1);
  EXPECT_EQ(taken(), drawn("EM iter 1 of at most 100, loglik -1000, 0:03 so far"));
  now += 3;
  p.loglik(main_fit, 1, -900.0, 100.0);
  EXPECT_EQ(taken(), kErase);  // before the iteration line is written
  p.estep(main_fit, 2);
  // One gain: no rate yet, so the 99 E-steps up to -itermax at 3 s each.
  EXPECT_EQ(taken(), drawn("EM iter 2 of at most 100, loglik -900, gain 100, 0:06 so far, at "
                           "most 4:57 left"));
  now += 3;
  p.loglik(main_fit, 2, -850.0, 50.0);
  p.estep(main_fit, 3);
  // Gains halve: 50 falls below 0.01 after ceil(log(5000) / log(2)) = 13
  // more, 39 s.
  EXPECT_EQ(taken(), kErase + drawn("EM iter 3 of at most 100, loglik -850, gain 50, 0:09 so "
                                    "far, about 0:39 left"));
  now += 2;
  p.loglik(main_fit, 3, -849.0, 1.0);
  p.estep(main_fit, 4);
  // 1 after 50: the gains to come 0.02, then 0.0004, below 0.01: two more
  // E-steps of 2 s.
  EXPECT_EQ(taken(), kErase + drawn("EM iter 4 of at most 100, loglik -849, gain 1, 0:11 so far, "
                                    "about 0:04 left"));
  p.results();
  EXPECT_EQ(taken(), drawn("decoding and writing the results, 0:11 so far"));
  p.erase();
  EXPECT_EQ(taken(), kErase);
  p.erase();
  EXPECT_EQ(taken(), "");  // once is enough
}

TEST_F(ProgressLine, RandomStartsTheirNumberAndNoEstimate) {
  Progress p(out, true, [this] { return now; }, 0.0);
  EmLoop explo;
  explo.line_prefix = " explo 2";
  explo.limit = 5;
  explo.eps = 0.1;
  p.estep(explo, 0);
  now += 65;
  p.loglik(explo, 0, -5.0, -5.0);
  p.estep(explo, 1);
  now += 1;
  p.loglik(explo, 1, -4.0, 1.0);
  p.estep(explo, 2);
  EXPECT_EQ(taken(), drawn("explo 2 iter 0 of at most 5, 0:00 so far") + kErase +
                         drawn("explo 2 iter 1 of at most 5, loglik -5, 1:05 so far") + kErase +
                         drawn("explo 2 iter 2 of at most 5, loglik -4, gain 1, 1:06 so far"));
  // The main fit starts afresh: nothing known of its gains.
  now += 1;
  p.loglik(explo, 2, -3.0, 1.0);
  p.estep(main_fit, 0);
  EXPECT_EQ(taken(), kErase + drawn("EM iter 0 of at most 100, 1:07 so far"));
}

TEST_F(ProgressLine, OffOrNarrow) {
  Progress off(out, false, [this] { return now; }, 0.0);
  off.estep(main_fit, 0);
  off.results();
  off.erase();
  EXPECT_EQ(taken(), "");
  {
    Progress narrow(out, true, [this] { return now; }, 0.0, 20);
    narrow.estep(main_fit, 0);
    EXPECT_EQ(taken(), drawn("EM iter 0 of at mos"));  // 19 columns, the cursor in the 20th
  }
  EXPECT_EQ(taken(), kErase);  // gone with the run
}

TEST(ProgressText, ClockAndIterationsLeft) {
  EXPECT_EQ(Progress::clock_text(0), "0:00");
  EXPECT_EQ(Progress::clock_text(59.6), "1:00");
  EXPECT_EQ(Progress::clock_text(3599), "59:59");
  EXPECT_EQ(Progress::clock_text(3600), "1:00:00");
  EXPECT_EQ(Progress::clock_text(3725), "1:02:05");
  EXPECT_EQ(Progress::clock_text(-3), "0:00");
  EXPECT_EQ(Progress::iterations_left(0.0, 5.0, 0.01, 40), 40);     // one gain: all of them
  EXPECT_EQ(Progress::iterations_left(4.0, 5.0, 0.01, 40), 40);     // growing
  EXPECT_EQ(Progress::iterations_left(-1.0, -2.0, 0.01, 40), 40);   // falling likelihood
  EXPECT_EQ(Progress::iterations_left(100.0, 10.0, 0.01, 40), 3);   // 10, 1, 0.1, 0.01: three
  EXPECT_EQ(Progress::iterations_left(100.0, 10.0, 0.01, 2), 2);    // at most what is left
  EXPECT_EQ(Progress::iterations_left(1.0, 0.001, 0.01, 40), 0);    // below eps already
}

// Runs the binary with its standard error on a terminal (a pseudo-terminal
// whose other end the test reads) and its standard output into a file;
// returns what the terminal showed.
std::string on_terminal(const std::string& dir, const std::vector<std::string>& args,
                        const char* after, int* status) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const std::string slave_name = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    const int out = ::open((dir + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (slave < 0 || out < 0 || ::chdir(dir.c_str()) != 0) ::_exit(99);
    ::dup2(slave, STDERR_FILENO);
    ::dup2(out, STDOUT_FILENO);
    if (after != nullptr) ::setenv("DRIFTSEG_PROGRESS_AFTER", after, 1);
    else ::unsetenv("DRIFTSEG_PROGRESS_AFTER");
    std::vector<char*> argv = {const_cast<char*>(DRIFTSEG_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DRIFTSEG_BIN, argv.data());
    ::_exit(98);
  }
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, n);
  int w = 0;
  ::waitpid(pid, &w, 0);
  *status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  ::close(master);
  return shown;
}

TEST(ProgressRun, OnATerminalOnlyAndStandardOutputUnchanged) {
  cli::RunDir d;
  cli::write_file(d.dir.path("a.txt"), cli::profile(3000, 4));
  const std::vector<std::string> args = {"-data", "a.txt", "-nS", "20", "-seed", "3"};
  int status = -1;
  // Drawn from the start: a line per E-step, each erased, then the results'.
  const std::string shown = on_terminal(d.dir.dir, args, "0", &status);
  EXPECT_EQ(status, 0);
  const std::string out_tty = d.file(".stdout");
  for (const char* part : {"\rEM iter 0 of at most 100, 0:00 so far\x1b[K\r\x1b[K",
                           "\rEM iter 3 of at most 100, loglik -",
                           "\rdecoding and writing the results, "})
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
  const std::string end = "\x1b[K\r\x1b[K";
  ASSERT_GE(shown.size(), end.size());
  EXPECT_EQ(shown.substr(shown.size() - end.size()), end);  // nothing left on the line
  EXPECT_EQ(shown.find('\n'), std::string::npos);

  // The same run with standard error in a file: no line at all, even when
  // asked for at once, and the same standard output.
  std::vector<std::string> all = {"DRIFTSEG_PROGRESS_AFTER=0", DRIFTSEG_BIN};
  all.insert(all.end(), args.begin(), args.end());
  const cli::Result r = cli::run(d.dir.dir, "/usr/bin/env", all);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, out_tty);

  // A short run on a terminal shows nothing.
  EXPECT_EQ(on_terminal(d.dir.dir, args, nullptr, &status), "");
  EXPECT_EQ(d.file(".stdout"), out_tty);
}

}  // namespace
