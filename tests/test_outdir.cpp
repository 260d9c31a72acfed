// -outdir: every output in one directory, named after the data files alone,
// whatever the data paths; the refusals that come before any work.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

// The files and directories under `dir`, relative to it.
std::set<std::string> tree(const std::string& dir) {
  cli::Scratch list;
  std::system(("cd " + cli::quote(dir) + " && find . -mindepth 1 | sort > " +
               cli::quote(list.path("l")))
                  .c_str());
  const std::vector<std::string> l = cli::lines(cli::read_file(list.path("l")));
  return std::set<std::string>(l.begin(), l.end());
}

// A data directory beside the directory the runs start in.
struct OutDir : ::testing::Test {
  cli::Scratch top;
  std::string data, run_dir;
  void SetUp() override {
    data = top.path("data");
    run_dir = top.path("run");
    ::mkdir(data.c_str(), 0755);
    ::mkdir(run_dir.c_str(), 0755);
    ::mkdir((data + "/other").c_str(), 0755);
    cli::write_file(data + "/s.txt", cli::profile(300, 1));
    cli::write_file(data + "/t.txt", cli::profile(200, 2));
    cli::write_file(data + "/other/s.txt", cli::profile(100, 3));
  }
  cli::Result run(const std::vector<std::string>& args) const {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"-nS", "12", "-itermax", "2"});
    return cli::run(run_dir, DRIFTSEG_BIN, all);
  }
};

// With a data path through "..", and an absolute one, every output lands in
// the directory given (made with its parents), named after the files alone;
// the outputs are those of a run beside the data without -outdir.
TEST_F(OutDir, EveryOutputInTheDirectoryWhateverTheDataPaths) {
  const std::string abs_t = data + "/t.txt";
  const cli::Result r = run({"-data", "../data/s.txt", abs_t, "-outdir", "res/fit"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\noutdir res/fit\n\nseed "), std::string::npos) << r.out;
  EXPECT_EQ(tree(run_dir),
            (std::set<std::string>{"./res", "./res/fit", "./res/fit/out.oparams",
                                   "./res/fit/out.seg", "./res/fit/out.summary.json", "./res/fit/out_params.trace",
                                   "./res/fit/outs.txt.path", "./res/fit/outs.txt.seg",
                                   "./res/fit/outt.txt.path", "./res/fit/outt.txt.seg"}));
  const std::string summary = cli::read_file(run_dir + "/res/fit/out.summary.json");
  EXPECT_NE(summary.find("\"path\": \"res/fit/outs.txt.path\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"outdir\": \"res/fit\""), std::string::npos);

  // The same run beside the data, with the plain names.
  const cli::Result beside = cli::run(data, DRIFTSEG_BIN,
                                      {"-data", "s.txt", "t.txt", "-nS", "12", "-itermax", "2"});
  ASSERT_EQ(beside.status, 0) << beside.err;
  for (const char* f : {"out.oparams", "out_params.trace", "outs.txt.path", "outs.txt.seg",
                        "outt.txt.path", "outt.txt.seg", "out.seg"})
    EXPECT_EQ(cli::read_file(run_dir + "/res/fit/" + f), cli::read_file(data + "/" + f)) << f;

  // An existing directory, a trailing slash and a prefix of its own.
  const cli::Result again =
      run({"-data", abs_t, "-outdir", run_dir + "/res/", "-oprefix", "p_"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(cli::exists(run_dir + "/res/p_t.txt.path"));
  EXPECT_TRUE(cli::exists(run_dir + "/res/p_.oparams"));
}

// Refusals before any work: one line, status 1, no data read, nothing made.
TEST_F(OutDir, RefusalsBeforeAnyWork) {
  cli::write_file(run_dir + "/plain", "not a directory\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-data", "../data/s.txt", "../data/other/s.txt", "-outdir", "res"},
       "Aborted: data files '../data/s.txt' and '../data/other/s.txt' have the same name "
       "'s.txt': with -outdir both would write the same outputs; rename one\n"},
      {{"-data", "../data/s.txt", "../data/t.txt", "../data/s.txt", "-outdir", "res"},
       "Aborted: data file '../data/s.txt' is given twice: with -outdir both would write the "
       "same outputs\n"},
      {{"-data", "../data/s.txt", "-outdir", "plain"},
       "Aborted: cannot create output directory 'plain': Not a directory\n"},
      {{"-data", "../data/s.txt", "-outdir", "plain/res"},
       "Aborted: cannot create output directory 'plain': Not a directory\n"},
      {{"-data", "../data/s.txt", "-outdir", ""},
       "Aborted: option -outdir needs a directory name, not ''\n"},
      // Without -outdir the names follow the data paths; the refusal says why
      // and what to do.
      {{"-data", "../data/s.txt"},
       "Aborted: cannot create output file 'out../data/s.txt.path': No such file or directory "
       "(the name is -oprefix 'out' followed by the data path '../data/s.txt'; -outdir DIR "
       "writes every output into DIR, named after the data file alone)\n"},
      {{"-data", data + "/t.txt", "-oprefix", "r_"},
       "Aborted: cannot create output file 'r_" + data + "/t.txt.path': No such file or "
       "directory (the name is -oprefix 'r_' followed by the data path '" + data +
       "/t.txt'; -outdir DIR writes every output into DIR, named after the data file alone)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const cli::Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("lseq"), std::string::npos);  // no data was read
    EXPECT_EQ(tree(run_dir), std::set<std::string>{"./plain"});
  }
}

// A run that fails after the directory was made takes it away again; one
// that ends with its results keeps it.
TEST_F(OutDir, AFailedRunLeavesNoDirectory) {
  cli::write_file(data + "/bad.txt", "pos x rx seqs\na 1 2 3\nb NA 2 3\n");
  const cli::Result r = run({"-data", "../data/s.txt", "../data/bad.txt", "-outdir", "a/b/c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("'NA' is not a number"), std::string::npos) << r.err;
  EXPECT_EQ(tree(run_dir), std::set<std::string>{});
  ::mkdir((run_dir + "/a").c_str(), 0755);  // a directory that was there stays
  EXPECT_EQ(run({"-data", "../data/bad.txt", "-outdir", "a/b"}).status, 1);
  EXPECT_EQ(tree(run_dir), std::set<std::string>{"./a"});
}

}  // namespace
