// End to end, faults from outside the run: a kill while the path files are
// written, a second run on the same prefix while one is running, a file-size
// limit reached (a full disk), a run refused after an earlier one. None may
// leave a short file under a final name or new parameters beside old path
// files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

long file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Starts the program in `dir` with its output to files there; returns its id.
pid_t spawn(const std::string& dir, const std::vector<std::string>& args, const std::string& tag) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  const int out = ::open((".out." + tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int err = ::open((".err." + tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ::dup2(out, 1);
  ::dup2(err, 2);
  std::vector<char*> argv = {const_cast<char*>(DRIFTSEG_BIN)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(DRIFTSEG_BIN, argv.data());
  ::_exit(127);
}

// Waits (without a time limit of its own: the test runner has one) until
// `ready` holds or the process has ended; true when `ready` held first.
template <class Ready>
bool wait_until(pid_t pid, Ready ready) {
  for (;;) {
    if (ready()) return true;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    ::usleep(500);
  }
}

int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A directory with a data file large enough that writing its path file
// takes many buffer loads, and the results of a complete earlier run.
struct Fixture : testing::Test {
  cli::Scratch dir;
  std::string old_params, old_path, old_seg, old_all_seg, old_summary, old_trace;
  void SetUp() override {
    cli::write_file(dir.path("d.txt"), cli::profile(150000, 21));
    const cli::Result r = cli::run(
        dir.dir, DRIFTSEG_BIN, {"-data", "d.txt", "-nS", "6", "-itermax", "0", "-oprefix", "o"});
    ASSERT_EQ(r.status, 0) << r.err;
    old_params = cli::read_file(dir.path("o.oparams"));
    old_path = cli::read_file(dir.path("od.txt.path"));
    old_seg = cli::read_file(dir.path("od.txt.seg"));
    old_all_seg = cli::read_file(dir.path("o.seg"));
    old_summary = cli::read_file(dir.path("o.summary.json"));
    old_trace = cli::read_file(dir.path("o_params.trace"));
    ASSERT_GT(old_path.size(), 8u << 20);
  }
  // The earlier run's results, whole, under the final names.
  void expect_old_results() {
    EXPECT_TRUE(cli::read_file(dir.path("o.oparams")) == old_params);
    EXPECT_TRUE(cli::read_file(dir.path("od.txt.path")) == old_path);
    EXPECT_TRUE(cli::read_file(dir.path("od.txt.seg")) == old_seg);
    EXPECT_TRUE(cli::read_file(dir.path("o.seg")) == old_all_seg);
    EXPECT_TRUE(cli::read_file(dir.path("o.summary.json")) == old_summary);
  }
  const std::set<std::string> finals = {"d.txt",       "o.oparams",  "o_params.trace",
                                        "od.txt.path", "od.txt.seg", "o.seg",
                                        "o.summary.json"};
  const std::vector<std::string> second = {"-data",    "d.txt", "-nS",      "7",
                                           "-itermax", "0",     "-oprefix", "o"};
};

// Stops a second run while its path file is half written under its temporary
// name, checks that no final name changed, then ends it with `sig`. Returns
// false when the run got past its path file before it could be stopped.
bool kill_while_writing(Fixture& f, int sig, int& status) {
  const pid_t pid = spawn(f.dir.dir, f.second, "second");
  // The temporary file is made, empty, before any work, under a name that
  // cannot be guessed.
  std::string temp;
  const auto begun = [&] {
    for (const std::string& n : listing(f.dir.dir))
      if (n.rfind("od.txt.path.tmp.", 0) == 0) temp = f.dir.path(n);
    return !temp.empty() && file_size(temp) > 0;
  };
  if (!wait_until(pid, begun)) return false;
  ::kill(pid, SIGSTOP);
  if (file_size(temp) <= 0) {  // renamed in the meantime
    ::kill(pid, SIGKILL);
    wait_status(pid);
    return false;
  }
  EXPECT_LT(file_size(temp), static_cast<long>(f.old_path.size()));
  f.expect_old_results();  // the new parameter file is complete but not in place
  ::kill(pid, sig);
  ::kill(pid, SIGCONT);
  status = wait_status(pid);
  return true;
}

TEST_F(Fixture, TerminatedWhileWritingPathFiles) {
  int status = 0, tries = 0;
  while (!kill_while_writing(*this, SIGTERM, status)) ASSERT_LT(++tries, 5) << "never caught it";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  expect_old_results();
  std::set<std::string> left = listing(dir.dir);
  left.erase(".out.second");
  left.erase(".err.second");
  EXPECT_EQ(left, finals);  // no temporary file stays
}

TEST_F(Fixture, KilledWhileWritingPathFiles) {
  int status = 0, tries = 0;
  while (!kill_while_writing(*this, SIGKILL, status)) ASSERT_LT(++tries, 5) << "never caught it";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Nothing can clean up after SIGKILL, but what it leaves is under
  // temporary names only.
  expect_old_results();
  std::set<std::string> left = listing(dir.dir);
  left.erase(".out.second");
  left.erase(".err.second");
  for (const std::string& n : left) {
    if (finals.count(n) == 0) {
      EXPECT_NE(n.find(".tmp."), std::string::npos) << n;
    }
  }
}

TEST_F(Fixture, ASecondRunOnThePrefixIsRefusedWhileTheFirstRuns) {
  bool caught = false;
  for (int tries = 0; !caught && tries < 5; ++tries) {
    std::vector<std::string> first = second;
    first[5] = "2";  // a few iterations: long enough to be caught running
    const pid_t pid = spawn(dir.dir, first, "first");
    // The data is read after the lock is taken.
    const auto locked = [&] {
      return cli::read_file(dir.path(".out.first")).find("lseq") != std::string::npos;
    };
    if (!wait_until(pid, locked)) continue;
    ::kill(pid, SIGSTOP);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;
    caught = true;
    const std::string trace = cli::read_file(dir.path("o_params.trace"));
    const std::set<std::string> before = listing(dir.dir);
    const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, second);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Aborted: another run is writing to 'o_params.trace' (the same -oprefix); "
              "wait for it to end or choose another -oprefix\n");
    EXPECT_EQ(r.out.find("lseq"), std::string::npos);  // refused before any work
    EXPECT_TRUE(cli::read_file(dir.path("o_params.trace")) == trace);
    EXPECT_EQ(listing(dir.dir), before);
    ::kill(pid, SIGCONT);
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << cli::read_file(dir.path(".err.first"));
    EXPECT_EQ(cli::lines(cli::read_file(dir.path("od.txt.path"))).size(), 150001u);
  }
  EXPECT_TRUE(caught);
}

// A file-size limit stands for a full disk: the path file cannot be written
// whole, so the run names it, fails and leaves the earlier results in place.
TEST_F(Fixture, AFileSizeLimitLeavesTheEarlierResults) {
  std::string cmd =
      "cd " + cli::quote(dir.dir) + " && (ulimit -f 4096 && exec " + cli::quote(DRIFTSEG_BIN);
  for (const std::string& a : second) cmd += " " + cli::quote(a);
  cmd += ") >.stdout 2>.stderr";
  const int w = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(w));
  EXPECT_EQ(WEXITSTATUS(w), 1);
  EXPECT_EQ(cli::read_file(dir.path(".stderr")),
            "Aborted: cannot write output file 'od.txt.path': File too large\n");
  expect_old_results();
  std::set<std::string> left = listing(dir.dir);
  left.erase(".stdout");
  left.erase(".stderr");
  EXPECT_EQ(left, finals);
}

// A run refused for its data after an earlier run leaves everything as it
// was, the earlier trace included.
TEST_F(Fixture, ARefusedRunLeavesTheEarlierRunAlone) {
  cli::write_file(dir.path("bad.txt"), "h\nchr1:1 2 0 0\nchr1:2 2 0 0\n");
  const std::set<std::string> before = listing(dir.dir);
  const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, {"-data", "bad.txt", "-oprefix", "o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(cli::lines(r.err).size(), 1u);
  EXPECT_EQ(listing(dir.dir), before);
  EXPECT_TRUE(cli::read_file(dir.path("o_params.trace")) == old_trace);
  expect_old_results();
}

}  // namespace
