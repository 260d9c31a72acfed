// Output files (outputs.cpp): results written whole under temporary names and
// put in place together, the trace that is locked and emptied only when the
// run starts it, and what a run that stops early leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "cli_util.h"
#include "failure_util.h"
#include "io/outputs.h"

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
    EXPECT_EQ(cli::read_file(RunOutputs::temp_name(old.p("o.oparams"))), "new parameters\n");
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

}  // namespace
