// End to end, the second round of hostile inputs: outputs that cannot be
// redirected, runs that cannot hang or outgrow their limits, parameter files
// that cannot lie, names that come back as given. One table: each row sets
// up a directory, runs the program (under a shell prefix where it needs a
// limit or a closed descriptor, always under a time limit, so that a hang
// fails the row instead of the suite), and checks the exit status, every
// line of standard error, the last line of standard output where a
// parameter file is refused (as patterns in which * stands for any text),
// and the files present and absent afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

// Runs the real driftseg binary through the shell in scratch directories and compares what it
// leaves behind with what is expected. In the table test a Case flows from its setup into
// run_case, which turns it into one command line and hands back status and captured output; the
// loop then matches that output, looks at the directory and calls the row's own check last. Each
// row gets a fresh directory, so rows may reuse file names. The second test builds its own Case
// for run_case but judges the result itself, since either outcome may be right there.
struct Case {
  const char* name;
  std::function<void(const cli::Scratch&)> setup;
  // Pasted directly in front of "exec timeout", so a non-empty prefix must end with its own
  // semicolon, as in "ulimit -v 40000;".
  std::string shell;               // run before the program in its subshell
  std::vector<std::string> args;   // after "-data d.txt" unless they start with -data
  int status;
  // The number of lines is compared too, so an empty list demands that standard error be empty.
  std::vector<std::string> err;    // every line of standard error, as patterns
  // An empty pattern means that standard output is not compared, not that it must be empty.
  std::string out_last;            // pattern of the last line of standard output, if given
  std::vector<std::string> present, absent;
  // May be null; it runs after the general comparisons, while the scratch directory still exists.
  std::function<void(const cli::Scratch&, const cli::Result&)> check;
  bool needs_limits = false;       // runs under ulimit -v (not with a sanitizer)
};

// The cd comes first, so the two capture files land in the scratch directory. The parentheses keep
// a limit or a closed descriptor inside the subshell, and because the redirections apply to the
// whole subshell, they are set up before the prefix runs. The exec replaces the subshell by
// timeout, which passes the limits on to the program.
cli::Result run_case(const cli::Scratch& dir, const Case& c) {
  std::vector<std::string> args = c.args;
  // The test for an empty list must come first, since args[0] does not exist then. For example
  // {"-nS", "8"} becomes -data d.txt -nS 8, while a row that names its own data files is left as
  // it is.
  if (args.empty() || args[0] != "-data") args.insert(args.begin(), {"-data", "d.txt"});
  std::string cmd = "cd " + cli::quote(dir.dir) + " && (" + c.shell + " exec timeout 120 " +
                    cli::quote(DRIFTSEG_BIN);
  for (const std::string& a : args) cmd += " " + cli::quote(a);
  cmd += ") >.stdout 2>.stderr";
  cli::Result r;
  const int w = std::system(cmd.c_str());
  // When the time runs out, timeout exits with 124, which differs from the 0 or 1 that the rows
  // expect. The value -1 stands for a shell that did not exit normally.
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  // Both captures are read before they are unlinked, and they are gone before the caller lists the
  // directory.
  r.out = cli::read_file(dir.path(".stdout"));
  r.err = cli::read_file(dir.path(".stderr"));
  ::unlink(dir.path(".stdout").c_str());
  ::unlink(dir.path(".stderr").c_str());
  return r;
}

// Uses lstat, which looks at the link itself: a dangling link still counts, where stat would
// follow it and fail.
bool is_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `text` is `pattern`, where each * stands for any run of bytes
// (the patterns hold no other special character).
bool matches(const std::string& text, const std::string& pattern) {
  // Greedy matching with a retry: star is the place of the latest * in the pattern, mark the place
  // in the text where its run currently ends. For text "aXbab" and pattern "a*ab", the star first
  // takes nothing, then "X", then "Xb", after which "ab" matches to the end.
  std::size_t t = 0, p = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the plain comparison, so that a * in the pattern stays a wildcard even when
    // the text has a * at that place.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      // On a mismatch the latest star takes one more byte and the pattern resumes just after it.
      // Earlier stars need no retry, because the latest one can absorb whatever they would have
      // taken.
      p = star + 1;
      t = ++mark;
    } else {
      // No star has been met yet, so nothing can stretch to cover the difference.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here; a pattern with anything but stars left over does not match, as with
  // "ab" against "abc".
  return p == pattern.size();
}

// Gives an empty string for output without lines, on which back() would be undefined.
std::string last_line(const std::string& text) {
  const std::vector<std::string> l = cli::lines(text);
  return l.empty() ? std::string() : l.back();
}

// A data file of `n` rows with `x` for every row, at chr1:1, chr1:2, ...
std::string constant_rows(int n, const std::string& x) {
  // Positions count from 1, so three rows end at chr1:3 and a caller can append chr1:4 without a
  // duplicate.
  std::string t = "pos\tx\trx\tseqs\n";
  for (int i = 0; i < n; ++i) t += "chr1:" + std::to_string(i + 1) + "\t" + x + "\t0.1\t0\n";
  return t;
}

// cli::profile with its labels p0, p1, ... as the positions chr1:1, chr1:2,
// ..., so that the reader has nothing to warn about.
std::string located(const std::string& text) {
  std::string t;
  for (const std::string& l : cli::lines(text)) {
    // The first line is copied unchanged because t is still empty then; a header such as "pos"
    // also begins with p, and std::stol would throw on it.
    if (!t.empty() && l.size() > 1 && l[0] == 'p') {
      const std::size_t tab = l.find('\t');
      // The digits between the p and the tab are raised by one, so "p0" becomes "chr1:1"; the rest
      // of the line is kept from the tab on. A label line without a tab would make substr throw.
      t += "chr1:" + std::to_string(std::stol(l.substr(1, tab - 1)) + 1) + l.substr(tab) + "\n";
    } else {
      t += l + "\n";
    }
  }
  return t;
}

// Replaces the first occurrence only. The text must be there: if the shared parameters no longer
// hold it, replace throws, so a row cannot go on with an unchanged file by mistake.
std::string frozen_with(const std::string& from, const std::string& to) {
  std::string p = cli::kFrozenParams;
  p.replace(p.find(from), from.size(), to);
  return p;
}

const char kLink[] = "it is a symbolic link; a log is written only to a file of its own";

TEST(HostileInputs, EachEndsCleanly) {
  const std::string profile = located(cli::profile(400, 9));
  const auto data = [profile](const cli::Scratch& d) { cli::write_file(d.path("d.txt"), profile); };
  // Expected in the rows that fit with -itermax 1 or 2 and keep standard error open; the rows with
  // -itermax 0 expect no such line.
  const std::string noconv = "warning: EM stopped at -itermax *";  // the fit is cut short on purpose
  const std::vector<Case> cases = {
      // ---- Outputs and the file system
      {"links planted at the old temporary names are not followed",
       [&](const cli::Scratch& d) {
         data(d);
         cli::write_file(d.path("victim"), "keep\n");
         // Linux gives the last process id handed out here, so the ids of the coming run should
         // fall among the next 300, and a temporary name ending in its id would meet a planted
         // link. If the file cannot be read, pid stays 0.
         std::ifstream last("/proc/sys/kernel/ns_last_pid");
         long pid = 0;
         last >> pid;
         for (long p = pid; p < pid + 300; ++p)
           (void)!::symlink("victim", d.path("outd.txt.path.tmp." + std::to_string(p)).c_str());
       },
       "", {"-nS", "8", "-itermax", "0"}, 0, {}, "",
       {"outd.txt.path", "out.oparams"}, {},
       [](const cli::Scratch& d, const cli::Result&) {
         // A write through a planted link would have changed victim, and renaming such a link into
         // place would have made the result itself a link.
         EXPECT_EQ(cli::read_file(d.path("victim")), "keep\n");
         EXPECT_FALSE(is_link(d.path("outd.txt.path")));
       }},
      {"a run refused for its data leaves a dangling link and its target alone",
       [](const cli::Scratch& d) {
         cli::write_file(d.path("d.txt"), "header only\n");
         (void)!::symlink("gone.oparams", d.path("out.oparams").c_str());
       },
       "", {}, 1, {"Aborted: data file 'd.txt' holds no record after its header"}, "",
       {}, {"gone.oparams", "out_params.trace"},
       [](const cli::Scratch& d, const cli::Result&) { EXPECT_TRUE(is_link(d.path("out.oparams"))); }},
      {"a trace that is a link is refused before any work",
       [&](const cli::Scratch& d) {
         data(d);
         cli::write_file(d.path("elsewhere"), "keep\n");
         (void)!::symlink("elsewhere", d.path("out_params.trace").c_str());
       },
       "", {}, 1, {"Aborted: cannot create output file 'out_params.trace': " + std::string(kLink)},
       "", {}, {"out.oparams"},
       [](const cli::Scratch& d, const cli::Result& r) {
         EXPECT_EQ(cli::read_file(d.path("elsewhere")), "keep\n");
         // This is how "before any work" is checked: the text "lseq" must not have reached
         // standard output.
         EXPECT_EQ(r.out.find("lseq"), std::string::npos);
       }},
      {"an exploration trace that is a link is refused before any work",
       [&](const cli::Scratch& d) {
         data(d);
         cli::write_file(d.path("elsewhere"), "keep\n");
         (void)!::symlink("elsewhere", d.path("out_params.explotrace").c_str());
       },
       "", {"-randompar", "T", "-nexplo", "2", "-seed", "1"}, 1,
       {"Aborted: cannot create output file 'out_params.explotrace': " + std::string(kLink)},
       "", {}, {"out_params.trace", "out.oparams"},
       [](const cli::Scratch& d, const cli::Result& r) {
         EXPECT_EQ(cli::read_file(d.path("elsewhere")), "keep\n");
         // The ordinary trace is listed as absent too, so the refusal has to come before that file
         // is created.
         EXPECT_EQ(r.out.find("lseq"), std::string::npos);
       }},
      {"a temporary name too long is refused before any work",
       data, "", {"-oprefix", std::string(240, 'p')}, 1,
       {"Aborted: cannot create output file '" + std::string(240, 'p') + ".oparams': its temporary name, 13 bytes "
        "longer, is too long (File name too long)"},
       "", {}, {std::string(240, 'p') + "_params.trace"},
       [](const cli::Scratch&, const cli::Result& r) { EXPECT_EQ(r.out.find("lseq"), std::string::npos); }},
      {"a result linked into a directory that takes no files is refused before any work",
       [&](const cli::Scratch& d) {
         // The directory of the link's target is /proc, where no ordinary file can be created,
         // whatever the user's rights. The pattern leaves the system's reason open.
         data(d);
         (void)!::symlink("/proc/version", d.path("out.oparams").c_str());
       },
       "", {}, 1,
       {"Aborted: cannot create output file 'out.oparams' (a link to '/proc/version'): *"},
       "", {}, {"out_params.trace"}, nullptr},
      {"a FIFO as an output name is refused, not waited on",
       [&](const cli::Scratch& d) {
         data(d);
         // Opening a FIFO for writing blocks until somebody reads it, so a program that simply
         // opened this name would hang until the time limit. A failed ASSERT leaves only this
         // lambda, not the whole test.
         ASSERT_EQ(::mkfifo(d.path("out.summary.json").c_str(), 0666), 0);
       },
       "", {}, 1,
       {"Aborted: cannot create output file 'out.summary.json': it is a FIFO, not a regular "
        "file"},
       "", {}, {"out_params.trace", "out.oparams"}, nullptr},
      {"a commit cut short is finished by the next run, even one refused for its data",
       [](const cli::Scratch& d) {
         cli::write_file(d.path("d.txt"), "header only\n");
         cli::write_file(d.path("outd.txt.path"), "old\n");
         cli::write_file(d.path("outd.txt.path.tmp.abcdefgh"), "new\n");
         char real[4096];
         // The journal holds absolute paths, so the directory is resolved first in case its own
         // path goes through a link.
         ASSERT_NE(::realpath(d.dir.c_str(), real), nullptr);
         const std::string r = real;
         std::string journal = "driftseg commit\n";
         // Each result is a pair, temporary name and then final name, both ended by a NUL. The NUL
         // is added as a char because a string literal would stop at it and add nothing.
         journal += r + "/outd.txt.path.tmp.abcdefgh" + '\0' + r + "/outd.txt.path" + '\0';
         // This temporary file is never created, as if its rename had already happened; that gives
         // the "1 of its 2 results" in the expected warning.
         journal += r + "/out.oparams.tmp.12345678" + '\0' + r + "/out.oparams" + '\0';
         journal += "end\n";
         cli::write_file(d.path("out_params.trace.commit"), journal);
         cli::write_file(d.path("out.oparams"), "new\n");  // renamed before the kill
       },
       "", {}, 1,
       {"warning: the run before this one on the same -oprefix was stopped while it put its "
        "results in place; the 1 of its 2 results still under temporary names are now in place, "
        "so that all are of that run",
        "Aborted: data file 'd.txt' holds no record after its header"},
       "", {"outd.txt.path", "out.oparams"},
       {"out_params.trace.commit", "outd.txt.path.tmp.abcdefgh", "out_params.trace"},
       [](const cli::Scratch& d, const cli::Result&) {
         // The journalled rename has replaced "old", although the new run itself fails on its
         // data.
         EXPECT_EQ(cli::read_file(d.path("outd.txt.path")), "new\n");
       }},
      {"with standard error closed the trace gets no warning",
       [](const cli::Scratch& d) {
         // Half the x values negative: a warning about the data.
         std::string t = "pos\tx\trx\tseqs\n";
         // Odd rows get -1, so 100 of the 200 are negative; even rows run through 1 to 7, for
         // example 2 for i = 8.
         for (int i = 0; i < 200; ++i)
           t += "p" + std::to_string(i) + "\t" + (i % 2 ? "-1" : std::to_string(1 + i % 7)) +
                "\t0.1\t0\n";
         cli::write_file(d.path("d.txt"), t);
       },
       "exec 2>&-;", {"-nS", "8", "-itermax", "1"}, 0, {}, "", {"out_params.trace"}, {},
       [](const cli::Scratch& d, const cli::Result&) {
         const std::string trace = cli::read_file(d.path("out_params.trace"));
         // With descriptor 2 closed, the next file opened may be given that number, and text meant
         // for standard error would then end up inside it. The trace must hold no such text.
         EXPECT_EQ(trace.find("warning"), std::string::npos);
         // rfind with position 0 looks only at the start, so this demands that the trace begin
         // with "nS 8".
         EXPECT_EQ(trace.rfind("nS 8\n", 0), 0u);
       }},
      // ---- Sizes and time
      {"-threads above 1024", data, "", {"-threads", "65536"}, 1,
       {"Aborted: option -threads needs a whole number from 1 to 1024, not '65536'"}, "", {},
       {"out_params.trace"}, nullptr},
      {"-threads above the work", data, "", {"-nS", "8", "-itermax", "0", "-threads", "64"}, 0,
       {"warning: -threads 64 is more than this run can use: it runs 1 workers, as many as the "
        "1 windows of work its data files make"},
       "", {"out.summary.json"}, {},
       [](const cli::Scratch& d, const cli::Result&) {
         // The summary keeps both numbers: the 64 asked for and the single worker that one window
         // of work allows.
         EXPECT_NE(cli::read_file(d.path("out.summary.json"))
                       .find("\"threads\": {\"asked\": 64, \"used\": 1},"),
                   std::string::npos);
       }},
      {"threads the address space cannot hold are refused before any work",
       [&](const cli::Scratch& d) {
         // The row above shows one such file making one window of work, hence four files for four
         // threads. The limit is in KiB: 40000 x 1024 is 40960000 bytes, the "41 MB" of the
         // message.
         for (const char* f : {"d.txt", "e.txt", "f.txt", "g.txt"}) cli::write_file(d.path(f), profile);
       },
       "ulimit -v 40000;", {"-data", "d.txt", "e.txt", "f.txt", "g.txt", "-nS", "8", "-threads", "4"},
       1,
       {"Aborted: the run needs about * more than the address-space limit (ulimit -v) of 41 "
        "MB, of which the program itself, its threads' stacks and a margin take * MB"},
       "", {}, {"out_params.trace"}, nullptr, true},
      {"a header line that never ends", nullptr, "", {"-data", "/dev/zero", "-outdir", "o"}, 1,
       {"Aborted: data file '/dev/zero' has a header line longer than 1048576 bytes"}, "", {},
       {"o"}, nullptr},
      {"a parameter file that never ends", data, "", {"-iparam", "/dev/zero"}, 1, {},
       "Error in parameter input file : a token of the file is longer than 1048576 bytes: it is "
       "not a parameter file",
       {}, {"out_params.trace"}, nullptr},
      {"a 20 MB field is quoted by its first 60 bytes",
       [](const cli::Scratch& d) {
         // The bad field is 20 x 2^20 = 20971520 bytes long, yet the message may show only 60 of
         // them followed by dots.
         cli::write_file(d.path("d.txt"), "h\np1 " + std::string(20 << 20, '#') + " 0 0\n");
       },
       "", {}, 1,
       {"Aborted: data file 'd.txt', line 2: '" + std::string(60, '#') + "...' is not a number (expected 4 fields: "
        "label x rx seqs, separated by spaces or tabs)"},
       "", {}, {"out_params.trace"}, nullptr},
      // ---- Numbers
      {"more than 100 regimes with random starts", data, "", {"-nR", "101", "-randompar", "T"}, 1,
       {"the random initial values support at most 100 regimes (each regime switch row gives "
        "every other regime 0.01); use -iparam for more"},
       "", {}, {"out_params.trace"}, nullptr},
      {"a drift bound below one level step holds drifts to one step", data, "",
       {"-nS", "8", "-itermax", "2", "-maxdriftamplitude", "0.01"}, 0, {noconv}, "",
       {"out.oparams"}, {},
       [](const cli::Scratch& d, const cli::Result& r) {
         // The limit counted in grid levels comes out as 0 and both drifts are written as 0, while
         // the amplitude is written back as it was given, 0.01.
         EXPECT_NE(r.out.find("_maxlambda set to 0 "), std::string::npos);
         const std::string p = cli::read_file(d.path("out.oparams"));
         EXPECT_NE(p.find("\nlambda 0 0\n"), std::string::npos) << p;
         EXPECT_NE(p.find("\nmaxdriftamplitude 0.01\n"), std::string::npos) << p;
       }},
      {"with -iparam the floors and the cap of the command line are used and said",
       [&](const cli::Scratch& d) {
         data(d);
         // Moves and drifts re-estimated, so that the floors and the cap act.
         std::string p = frozen_with("alpha_type 0", "alpha_type 1");
         // 13 is the length of "lambda_type 0", the text being replaced.
         p.replace(p.find("lambda_type 0"), 13, "lambda_type 1");
         // The alphamin line travels in the parameter file, whereas the cap of 2.5 comes from the
         // command line; the check looks for both in the results.
         cli::write_file(d.path("p.par"), p + "alphamin 0.01 0.02 0 0\n");
       },
       "", {"-iparam", "p.par", "-itermax", "1", "-maxdriftamplitude", "2.5"}, 0, {noconv}, "",
       {"out.oparams", "out.summary.json"}, {},
       [](const cli::Scratch& d, const cli::Result& r) {
         EXPECT_NE(r.out.find("_maxlambda set to 0 "), std::string::npos) << r.out;
         const std::string p = cli::read_file(d.path("out.oparams"));
         EXPECT_NE(p.find("\nalphamin  0.01 0.02 0 0\nmaxdriftamplitude 2.5\n"), std::string::npos)
             << p;
         const std::string s = cli::read_file(d.path("out.summary.json"));
         EXPECT_NE(s.find("\"maxdriftamplitude\": 2.5,"), std::string::npos) << s;
         // The floors are held in single precision and written here with 17 digits, so 0.01
         // appears as 0.0099999997764825821. The cap 2.5 is exact in binary and stays short.
         EXPECT_NE(s.find("\"alphamin\": [0.0099999997764825821, 0.019999999552965164, 0, 0]"),
                   std::string::npos)
             << s;
       }},
      {"a parameter file whose eta has no mass",
       [&](const cli::Scratch& d) {
         data(d);
         // Weights that sum to 0 cannot be scaled to a distribution, as that would divide by zero.
         cli::write_file(d.path("p.par"), frozen_with("eta 0.2 0.5 0.3", "eta 0 0 0"));
       },
       "", {"-iparam", "p.par"}, 1, {},
       "Error in parameter input file : the eta values should have a positive sum", {},
       {"out_params.trace"}, nullptr},
      {"a parameter file whose xmin lies below the grid",
       [&](const cli::Scratch& d) {
         data(d);
         cli::write_file(d.path("p.par"), frozen_with("xmin 0.5", "xmin -3"));
       },
       "", {"-iparam", "p.par"}, 1, {},
       "Error in parameter input file : xmin should not be below the first mu value instead of "
       "\"-3\" and \"0\"",
       {}, {"out_params.trace"}, nullptr},
      {"a second parameter set after the first",
       [&](const cli::Scratch& d) {
         data(d);
         // The second copy begins with nS again, which is the word the refusal has to name.
         cli::write_file(d.path("p.par"), std::string(cli::kFrozenParams) + cli::kFrozenParams);
       },
       "", {"-iparam", "p.par"}, 1, {},
       "Error in parameter input file : unexpected \"nS\" after the last values: *", {},
       {"out_params.trace"}, nullptr},
      {"x values of subnormal size",
       [](const cli::Scratch& d) {
         // The values span 2e-40, and 1 / 2e-40 = 5e39 lies above the largest float, about 3.4e38,
         // although each value can still be held as a subnormal.
         cli::write_file(d.path("d.txt"), constant_rows(3, "1e-40") + "chr1:4\t3e-40\t0.1\t0\n");
       },
       "", {}, 1,
       {"Aborted: the level grid over the range of x (* wide from *) is too "
        "narrow for single precision: the density over it, 1 / width, overflows; rescale x"},
       "", {}, {"out_params.trace"}, nullptr},
      {"an -Srange that overflows the grid", data, "", {"-Srange", "3e38"}, 1,
       {"Aborted: option -Srange 3e+38 widens the range of x (* wide from *) beyond "
        "single precision: the level grid overflows; use a smaller -Srange"},
       "", {}, {"out_params.trace"}, nullptr},
      // ---- Text
      {"names in UTF-8 stand as given in the summary, other bytes are listed",
       [&](const cli::Scratch& d) {
         cli::write_file(d.path("caf\xc3\xa9.txt"), profile);
         // The lone byte e9 is not valid UTF-8, unlike the pair c3 a9 in the name before it.
         cli::write_file(d.path("caf\xe9.txt"), profile);
       },
       "", {"-data", "caf\xc3\xa9.txt", "caf\xe9.txt", "-nS", "8", "-itermax", "0"}, 0, {},
       "", {"out.summary.json", "outcaf\xc3\xa9.txt.path", "outcaf\xe9.txt.path"}, {},
       [](const cli::Scratch& d, const cli::Result&) {
         const std::string s = cli::read_file(d.path("out.summary.json"));
         EXPECT_NE(s.find("\"name\": \"caf\xc3\xa9.txt\""), std::string::npos) << s;
         EXPECT_NE(s.find("\"name\": \"caf\\ufffd.txt\""), std::string::npos) << s;
         // The replacement character hides which byte was there, so the name is also given in
         // hexadecimal; e9 is its fourth byte.
         EXPECT_NE(s.find("{\"shown\": \"caf\\ufffd.txt\", \"bytes\": \"636166e92e747874\"}"),
                   std::string::npos)
             << s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.needs_limits) continue;  // a sanitizer cannot run under an address-space limit
#endif
    cli::Scratch dir;
    // Calling an empty std::function throws, so rows that need no files may pass nullptr.
    if (c.setup) c.setup(dir);
    const cli::Result r = run_case(dir, c);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> err = cli::lines(r.err);
    // A wrong number of lines fails here without stopping the row; the loop below runs only to the
    // shorter list, so neither is read past its end.
    EXPECT_EQ(err.size(), c.err.size()) << r.err;
    for (std::size_t k = 0; k < err.size() && k < c.err.size(); ++k) {
      EXPECT_TRUE(matches(err[k], c.err[k])) << err[k];
    }
    if (!c.out_last.empty()) {
      EXPECT_TRUE(matches(last_line(r.out), c.out_last)) << last_line(r.out);
    }
    for (const std::string& f : c.present) EXPECT_TRUE(cli::exists(dir.path(f))) << f;
    for (const std::string& f : c.absent) EXPECT_FALSE(cli::exists(dir.path(f))) << f;
    // No temporary file stays behind a run that ended by itself (the links
    // a row plants aside).
    for (const auto& e : std::filesystem::directory_iterator(dir.dir)) {
      if (!e.is_symlink()) {
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
      }
    }
    if (c.check) c.check(dir, r);
  }
}

// Under an address-space limit a run is refused at once by the estimate or
// goes through: it never runs out of memory part way, after hours of work.
TEST(HostileInputs, AnAddressSpaceLimitEndsARunOnlyBeforeItsWork) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer cannot run under an address-space limit";
#else
  cli::Scratch dir;
  cli::write_file(dir.path("d.txt"), cli::profile(40000, 4));
  int refused = 0, done = 0;
  // Eleven limits, 40, 46, ... up to 100, meant to lie on both sides of what this run needs.
  for (int mb = 40; mb <= 100; mb += 6) {
    SCOPED_TRACE(mb);
    // Only the prefix and the arguments matter here; the status 0 and the empty lists are not
    // compared with the result.
    Case c{"", nullptr, "ulimit -v " + std::to_string(mb * 1000) + ";",
           {"-nS", "100", "-itermax", "1", "-threads", "2"}, 0, {}, "", {}, {}, nullptr};
    const cli::Result r = run_case(dir, c);
    // A refusal by the estimate is worded differently from this message, which must not appear
    // under any of the limits.
    EXPECT_EQ(r.err.find("not enough memory for"), std::string::npos) << r.err;
    if (r.status == 0) {
      ++done;
    } else {
      ++refused;
      EXPECT_NE(r.err.find("Aborted: the run needs about "), std::string::npos) << r.err;
      // A refused run must not have reached its first iteration.
      EXPECT_EQ(r.out.find(" iter 0 "), std::string::npos);
    }
  }
  // Both outcomes have to occur. If the need of the program moved outside 40 to 100, the loop
  // would test only one side, and the limits would have to be chosen anew.
  EXPECT_GT(refused, 0);
  EXPECT_GT(done, 0);
#endif
}

}  // namespace
