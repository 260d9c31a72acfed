// Output files (outputs.cpp): results written whole under temporary names and
// put in place together, the trace that is locked and emptied only when the
// run starts it, and what a run that stops early leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "cli_util.h"
#include "failure_util.h"
#include "io/outputs.h"
#include "pattern_util.h"

namespace {

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

TEST(FdBuf, AResultHoldsItsBytesUntilFinish) {
  cli::Scratch dir;
  const std::string f = dir.path("r");
  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  {
    FdBuf buf(fd, false);
    std::ostream out(&buf);
    out << "line one" << std::endl << "line two\n";
    out.flush();
    EXPECT_EQ(cli::read_file(f), "");  // flushes hold the bytes
    EXPECT_TRUE(buf.finish());
    EXPECT_EQ(cli::read_file(f), "line one\nline two\n");
  }
  ::close(fd);
}

TEST(FdBuf, ALogWritesEachFlushThrough) {
  cli::Scratch dir;
  const std::string f = dir.path("l");
  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  FdBuf buf(fd, true);
  std::ostream out(&buf);
  out << "a" << std::flush;
  EXPECT_EQ(cli::read_file(f), "a");
  out << std::string(3 << 20, 'x') << std::flush;  // more than the buffer
  EXPECT_EQ(cli::read_file(f).size(), (3u << 20) + 1);
  ::close(fd);
}

TEST(FdBuf, AFailedWriteFailsTheStreamAndFinish) {
  if (!cli::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  FdBuf buf(fd, false);
  std::ostream out(&buf);
  out << std::string(2 << 20, 'x');  // past the buffer: a write is attempted
  EXPECT_FALSE(out.good());
  EXPECT_FALSE(buf.finish());
  EXPECT_EQ(buf.error(), ENOSPC);
  ::close(fd);
}

// Direct writes (where the file system takes them: the scratch directory
// is on /tmp; elsewhere the buffer stays as it is) give the bytes of the
// ordinary ones, whatever the sizes of the pieces: a header before the
// switch, pieces of a byte, of odd sizes around the alignment, of more than
// the buffer, and an end that is not a whole block. A descriptor that is not
// a regular file, or has been written to already, keeps ordinary writes.
TEST(FdBuf, DirectWritesGiveTheSameBytes) {
  cli::Scratch dir;
  std::string expected = "header line\n";
  std::vector<std::string> pieces;
  unsigned v = 7;
  for (std::size_t n : {std::size_t(1), std::size_t(4095), std::size_t(4096), std::size_t(4097),
                        std::size_t(262143), std::size_t(3 << 20), std::size_t(12345),
                        std::size_t(1)}) {
    std::string p(n, ' ');
    for (char& c : p) c = static_cast<char>('a' + (v = v * 1103515245u + 12345u) % 26);
    pieces.push_back(p);
    expected += p;
  }
  const std::string f = dir.path("direct");
  const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  {
    FdBuf buf(fd, false);
    std::ostream out(&buf);
    out << "header line\n";
    const bool direct = FdBuf::go_direct(out);
    if (direct) {
      EXPECT_NE(::fcntl(fd, F_GETFL) & O_DIRECT, 0);
    }
    for (const std::string& p : pieces) out.write(p.data(), static_cast<std::streamsize>(p.size()));
    EXPECT_TRUE(out.good());
    EXPECT_TRUE(buf.finish());
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0);  // the end goes the ordinary way
  }
  ::close(fd);
  EXPECT_TRUE(cli::read_file(f) == expected);

  // Not a regular file, or not at its start: ordinary writes.
  const int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  FdBuf to_null(null, false);
  EXPECT_FALSE(to_null.go_direct());
  ::close(null);
  const std::string g = dir.path("written");
  const int gd = ::open(g.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(gd, 0);
  ASSERT_EQ(::write(gd, "x", 1), 1);
  FdBuf late(gd, false);
  EXPECT_FALSE(late.go_direct());
  std::ostream out(&late);
  out << "y";
  EXPECT_TRUE(late.finish());
  ::close(gd);
  EXPECT_EQ(cli::read_file(g), "xy");
  // A log is written as it goes: never direct.
  const int ld = ::open(dir.path("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(ld, 0);
  FdBuf log(ld, true);
  EXPECT_FALSE(log.go_direct());
  ::close(ld);
}

// A scratch directory with an old run's results in it.
struct OldRun {
  cli::Scratch dir;
  OldRun() {
    cli::write_file(dir.path("o.oparams"), "old parameters\n");
    cli::write_file(dir.path("o.path"), "old path\n");
    cli::write_file(dir.path("o_params.trace"), "old trace\n");
  }
  std::string p(const std::string& n) const { return dir.path(n); }
};

TEST(RunOutputs, ResultsAppearTogetherAtCommit) {
  OldRun old;
  {
    RunOutputs out(old.p("o_params.trace"), {old.p("o.oparams"), old.p("o.path")});
    EXPECT_EQ(cli::read_file(old.p("o_params.trace")), "old trace\n");  // not emptied yet
    out.start_trace() << "new trace line\n" << std::flush;
    EXPECT_EQ(cli::read_file(old.p("o_params.trace")), "new trace line\n");
    out.write_whole(old.p("o.oparams"), [](std::ostream& o) { o << "new parameters\n"; });
    // Complete under its temporary name; the final name still holds the old
    // run's file, beside the old path file.
    EXPECT_EQ(cli::read_file(out.temp_of(old.p("o.oparams"))), "new parameters\n");
    EXPECT_EQ(cli::read_file(old.p("o.oparams")), "old parameters\n");
    out.write_whole(old.p("o.path"), [](std::ostream& o) { o << "new path\n"; });
    EXPECT_EQ(cli::read_file(old.p("o.path")), "old path\n");
    out.commit();
    EXPECT_EQ(cli::read_file(old.p("o.oparams")), "new parameters\n");
    EXPECT_EQ(cli::read_file(old.p("o.path")), "new path\n");
  }
  EXPECT_EQ(listing(old.dir.dir), (std::set<std::string>{"o.oparams", "o.path", "o_params.trace"}));
}

TEST(RunOutputs, WithoutCommitTheOldResultsStay) {
  OldRun old;
  {
    RunOutputs out(old.p("o_params.trace"), {old.p("o.oparams"), old.p("o.path")});
    out.start_trace() << "new trace line\n" << std::flush;
    out.write_whole(old.p("o.oparams"), [](std::ostream& o) { o << "new parameters\n"; });
    // The run fails while it writes the path file.
    const Failure f = failure::of([&] {
      out.write_whole(old.p("o.path"), [](std::ostream& o) {
        o << "half a li";
        abort_run("a fault in the middle");
      });
    });
    EXPECT_EQ(f.line(), "Aborted: a fault in the middle");
  }
  EXPECT_EQ(cli::read_file(old.p("o.oparams")), "old parameters\n");
  EXPECT_EQ(cli::read_file(old.p("o.path")), "old path\n");
  EXPECT_EQ(cli::read_file(old.p("o_params.trace")), "new trace line\n");  // a log stays
  EXPECT_EQ(listing(old.dir.dir), (std::set<std::string>{"o.oparams", "o.path", "o_params.trace"}));
}

TEST(RunOutputs, ATraceCreatedButNeverStartedIsRemoved) {
  cli::Scratch dir;
  { RunOutputs out(dir.path("t"), {dir.path("r")}); }
  EXPECT_TRUE(listing(dir.dir).empty());
  // An old trace is neither emptied nor removed by a run that stops before
  // its EM.
  cli::write_file(dir.path("t"), "old\n");
  { RunOutputs out(dir.path("t"), {dir.path("r")}); }
  EXPECT_EQ(cli::read_file(dir.path("t")), "old\n");
}

TEST(RunOutputs, ASecondRunOnTheSameTraceIsRefused) {
  cli::Scratch dir;
  cli::write_file(dir.path("t"), "first run's trace\n");
  RunOutputs first(dir.path("t"), {dir.path("r")});
  const Failure f = failure::of([&] { RunOutputs second(dir.path("t"), {dir.path("r2")}); });
  EXPECT_TRUE(failure::is_error(f,
                                "^Aborted: another run is writing to '.*/t' \\(the same "
                                "-oprefix\\); wait for it to end or choose another -oprefix$"));
  EXPECT_EQ(cli::read_file(dir.path("t")), "first run's trace\n");
}

TEST(RunOutputs, ALinkKeepsPointingAtTheNewFile) {
  cli::Scratch dir;
  ::mkdir(dir.path("store").c_str(), 0777);
  cli::write_file(dir.path("store/real.path"), "old\n");
  ASSERT_EQ(::symlink("store/real.path", dir.path("o.path").c_str()), 0);
  {
    RunOutputs out(dir.path("t"), {dir.path("o.path")});
    out.start_trace();
    out.write_whole(dir.path("o.path"), [](std::ostream& o) { o << "new\n"; });
    out.commit();
  }
  struct stat st;
  ASSERT_EQ(::lstat(dir.path("o.path").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(cli::read_file(dir.path("store/real.path")), "new\n");
  EXPECT_EQ(listing(dir.path("store")), std::set<std::string>{"real.path"});
}

TEST(RunOutputs, ADeviceIsWrittenInPlaceAndItsFaultNamed) {
  if (!cli::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  cli::Scratch dir;
  ASSERT_EQ(::symlink("/dev/full", dir.path("o.path").c_str()), 0);
  RunOutputs out(dir.path("t"), {dir.path("o.path")});
  const Failure f = failure::of(
      [&] { out.write_whole(dir.path("o.path"), [](std::ostream& o) { o << "x\n"; }); });
  EXPECT_EQ(f.line(), "Aborted: cannot write output file '" + dir.path("o.path") +
                          "': No space left on device");
}

// The temporary files exist, empty, from before any work, under names that
// cannot be guessed; a file put at one of them meanwhile (here a link to a
// file the run must not touch) is not written through.
TEST(RunOutputs, TemporaryNamesAreMadeAheadAndNotFollowed) {
  cli::Scratch dir;
  cli::write_file(dir.path("victim"), "keep me\n");
  std::string first;
  {
    RunOutputs out(dir.path("t"), {dir.path("o.path"), dir.path("o.seg")});
    const std::string temp = out.temp_of(dir.path("o.path"));
    first = temp;
    EXPECT_TRUE(pattern::match(temp, ".*/o\\.path\\.tmp\\.[a-z0-9]{8}")) << temp;
    EXPECT_TRUE(cli::exists(temp));
    EXPECT_EQ(cli::read_file(temp), "");
    ASSERT_EQ(::unlink(temp.c_str()), 0);
    ASSERT_EQ(::symlink(dir.path("victim").c_str(), temp.c_str()), 0);
    const Failure f = failure::of(
        [&] { out.write_whole(dir.path("o.path"), [](std::ostream& o) { o << "new\n"; }); });
    EXPECT_TRUE(failure::is_error(f, "^Aborted: cannot create output file '.*/o.path': "));
    ::unlink(temp.c_str());
  }
  EXPECT_EQ(cli::read_file(dir.path("victim")), "keep me\n");
  EXPECT_EQ(listing(dir.dir), std::set<std::string>{"victim"});
  // Another run, other names.
  RunOutputs again(dir.path("t"), {dir.path("o.path")});
  EXPECT_NE(again.temp_of(dir.path("o.path")), first);
}

// Nothing is created, followed or removed by the checks: a run that stops
// before its commit leaves a dangling link as it was and makes nothing at
// its target.
TEST(RunOutputs, ADanglingLinkIsLeftAloneUntilTheCommitReplacesIt) {
  cli::Scratch dir;
  ASSERT_EQ(::symlink("gone/target", dir.path("o.oparams").c_str()), 0);
  ::mkdir(dir.path("gone").c_str(), 0777);
  { RunOutputs out(dir.path("t"), {dir.path("o.oparams")}); }
  struct stat st;
  ASSERT_EQ(::lstat(dir.path("o.oparams").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(listing(dir.path("gone")).empty());
  {
    RunOutputs out(dir.path("t"), {dir.path("o.oparams")});
    out.start_trace();
    out.write_whole(dir.path("o.oparams"), [](std::ostream& o) { o << "p\n"; });
    out.commit();
  }
  ASSERT_EQ(::lstat(dir.path("o.oparams").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(cli::read_file(dir.path("o.oparams")), "p\n");
  EXPECT_TRUE(listing(dir.path("gone")).empty());
}

// What is not a regular file is refused before any work, naming it; a
// refused run leaves nothing behind (the trace it made is removed again).
TEST(RunOutputs, NamesThatAreNotRegularFilesAreRefused) {
  cli::Scratch dir;
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0666), 0);
  ASSERT_EQ(::symlink("fifo", dir.path("to_fifo").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", dir.path("link").c_str()), 0);
  const std::set<std::string> before = listing(dir.dir);
  const struct {
    std::string trace;
    std::vector<std::string> whole, logs;
    std::string message;
  } cases[] = {
      {dir.path("t"), {dir.path("fifo")}, {},
       "cannot create output file '" + dir.path("fifo") + "': it is a FIFO, not a regular file"},
      {dir.path("t"), {dir.path("to_fifo")}, {},
       "cannot create output file '" + dir.path("to_fifo") + "': it is a FIFO, not a regular file"},
      {dir.path("fifo"), {dir.path("r")}, {},
       "cannot create output file '" + dir.path("fifo") + "': it is a FIFO, not a regular file"},
      {dir.path("link"), {dir.path("r")}, {},
       "cannot create output file '" + dir.path("link") +
           "': it is a symbolic link; a log is written only to a file of its own"},
      {dir.path("t"), {dir.path("r")}, {dir.path("link")},
       "cannot create output file '" + dir.path("link") +
           "': it is a symbolic link; a log is written only to a file of its own"},
      {dir.path("t"), {dir.path("r")}, {dir.path("fifo")},
       "cannot create output file '" + dir.path("fifo") + "': it is a FIFO, not a regular file"},
      {dir.path("t"), {dir.path(std::string(250, 'n'))}, {},
       "cannot create output file '" + dir.path(std::string(250, 'n')) +
           "': its temporary name, 13 bytes longer, is too long (File name too long)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Failure f = failure::of([&] { RunOutputs out(c.trace, c.whole, c.logs); });
    EXPECT_EQ(f.line(), "Aborted: " + c.message);
    EXPECT_EQ(listing(dir.dir), before);
  }
}

// A run stopped in its commit (after its journal, before its last rename)
// leaves results of two runs; the next run on the trace puts the rest in
// place before anything else and says so.
TEST(RunOutputs, AnInterruptedCommitIsFinishedByTheNextRun) {
  cli::Scratch dir;
  const std::string d = std::filesystem::canonical(dir.dir).string();
  cli::write_file(d + "/o.oparams", "new parameters\n");  // renamed before the stop
  cli::write_file(d + "/o.path", "old path\n");
  cli::write_file(d + "/o.path.tmp.abcdefgh", "new path\n");
  cli::write_file(d + "/o.seg.tmp.12345678", "new seg\n");
  std::string journal = "driftseg commit\n";
  for (const char* n : {"o.oparams", "o.path", "o.seg"}) {
    const std::string suffix = std::string(n) == "o.oparams" ? ".tmp.zzzzzzzz"
                               : std::string(n) == "o.path"  ? ".tmp.abcdefgh"
                                                             : ".tmp.12345678";
    journal += d + "/" + n + suffix + '\0' + d + "/" + n + '\0';
  }
  journal += "end\n";
  cli::write_file(d + "/o_params.trace.commit", journal);
  testing::internal::CaptureStderr();
  { RunOutputs out(d + "/o_params.trace", {d + "/o.summary.json"}); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: the run before this one on the same -oprefix was stopped while it put its "
            "results in place; the 2 of its 3 results still under temporary names are now in "
            "place, so that all are of that run\n");
  EXPECT_EQ(cli::read_file(d + "/o.path"), "new path\n");
  EXPECT_EQ(cli::read_file(d + "/o.seg"), "new seg\n");
  EXPECT_EQ(listing(d), (std::set<std::string>{"o.oparams", "o.path", "o.seg"}));

  // A journal cut short was written before any rename: it goes, nothing moves.
  cli::write_file(d + "/o.path.tmp.abcdefgh", "newer path\n");
  cli::write_file(d + "/o_params.trace.commit",
                  "driftseg commit\n" + d + "/o.path.tmp.abcdefgh" + '\0' + d + "/o.pa");
  testing::internal::CaptureStderr();
  { RunOutputs out(d + "/o_params.trace", {d + "/o.summary.json"}); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cli::read_file(d + "/o.path"), "new path\n");
  EXPECT_FALSE(cli::exists(d + "/o_params.trace.commit"));
}

// A commit leaves no journal behind, and its results and directories are
// whole on disk by the time it returns.
TEST(RunOutputs, ACommitLeavesNoJournal) {
  cli::Scratch dir;
  {
    RunOutputs out(dir.path("t"), {dir.path("a"), dir.path("b")});
    out.start_trace();
    out.write_whole(dir.path("a"), [](std::ostream& o) { o << "a\n"; });
    out.write_whole(dir.path("b"), [](std::ostream& o) { o << "b\n"; });
    out.commit();
    EXPECT_FALSE(cli::exists(RunOutputs::journal_name(dir.path("t"))));
  }
  EXPECT_EQ(listing(dir.dir), (std::set<std::string>{"a", "b", "t"}));
}

// A SIGTERM that comes while the results are being put in place waits for
// the last rename: the process then ends with it, every result of the new
// run in place and no journal left. (In a child process, which the signal
// ends; the signal is sent from the journal hook, after the journal and
// before the first rename.)
TEST(RunOutputs, ASignalDuringTheCommitWaitsForItsEnd) {
  cli::Scratch dir;
  cli::write_file(dir.path("a"), "old a\n");
  cli::write_file(dir.path("b"), "old b\n");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RunOutputs out(dir.path("t"), {dir.path("a"), dir.path("b")});
    out.start_trace();
    out.write_whole(dir.path("a"), [](std::ostream& o) { o << "new a\n"; });
    out.write_whole(dir.path("b"), [](std::ostream& o) { o << "new b\n"; });
    RunOutputs::CommitHooks hooks;
    const std::string journal = RunOutputs::journal_name(dir.path("t"));
    hooks.journal = [&](const RenamePairs& pairs) {
      write_journal(journal, pairs);
      ::kill(::getpid(), SIGTERM);
    };
    hooks.settle = [](std::exception_ptr failed) {
      if (failed) std::rethrow_exception(failed);
    };
    hooks.finish = [&](const RenamePairs&) { remove_journal(journal); };
    out.commit(hooks);
    ::_exit(3);  // not reached: the held signal ends the process here
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(cli::read_file(dir.path("a")), "new a\n");
  EXPECT_EQ(cli::read_file(dir.path("b")), "new b\n");
  EXPECT_EQ(listing(dir.dir), (std::set<std::string>{"a", "b", "t"}));
}

}  // namespace
