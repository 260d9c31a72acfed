// Command line: usage text, option scan, checks and the settings echo (the
// help text itself: test_help.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli_util.h"
#include "run/help.h"
#include "run/settings.h"

namespace {

// Holds what one in-process parse leaves behind: the return code, the filled settings and the text
// written to each stream. An rc of -1 means the command line was accepted and the program may go
// on. 0 (help or version) and 1 (usage or an error) are exit statuses. Tests build one through
// parse(), check rc first, then look at the fields or pass s to echo() to compare the settings as
// text.
struct Parsed {
  int rc;
  RunSettings s;
  std::string out, err;
};

Parsed parse(std::vector<std::string> args) {
  // The parser gets its words as main() would, so the program name has to come first; the usage
  // and help texts quote it back.
  args.insert(args.begin(), "driftseg");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change after this loop.
  // An empty argument still works: &a[0] is then its terminating null, which reads as "".
  for (std::string& a : args) argv.push_back(&a[0]);
  Parsed p;
  std::ostringstream out, err;
  // 1234567 is the seed used when no -seed is given. Passing a fixed number in place of the clock
  // lets the echo be compared character by character.
  p.rc = parse_settings(static_cast<int>(argv.size()), argv.data(), 1234567, p.s, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

std::string echo(const RunSettings& s) {
  std::ostringstream o;
  echo_settings(s, o);
  return o.str();
}

// The usage text as it was first given, line by line; the options added
// since follow it, one line each in the same form.
const char* const kSpecifiedUsage[] = {
    " -data <file1> [<file2> ...]",
    " [-nR <nR>] (default 1)",
    " [-nS <nS>] (default 100)",
    " [-Xrange <xr>] (default 0.9)",
    " [-Srange <sr>] (default 1.1)",
    " [-rtrunc <rm>] (default 200)",
    " [-itermax <im>] (default 100)",
    " [-oprefix <op>] (default out)",
    " [-fraccat <fc>] (default 0.13)",
    " [-iparam <filename>] (default none)",
    " [-randompar <T or F>] (default F)",
    " [-seed <s>] (default time(NULL))",
    " [-eta <kernel or flat>] (default kernel)",
    " [-rhotype <rhotype>] (default 2)",
    " [-sigmatype <sigmatype>] (default 2)",
    " [-outliertype <outliertype>] (default 2)",
    " [-eps <epsmax>] (default 0.01)",
    " [-nexplo <nexplo>] (default 10)",
    " [-niterexplo <niterexplo>] (default 100)",
    " [-epsexplo <epsexplo>] (default 0.1)",
    " [-seqsmax <seqsmax>] (default 1.9)",
    " [-maxdriftamplitude <amplitude>] (default -1 = disabled)",
    " [-alphamin <alpha_n alpha_s alpha_u alpha_d>] (default 0 0 0 0)",
};

// Checks the heading against the name, the specified lines one by one in their order, and the
// later lines by form only, so a new option can be added at the end without touching the table. An
// ASSERT here leaves only this helper; the calling test carries on.
void expect_usage_text(const std::string& out, const std::string& name) {
  const std::vector<std::string> l = cli::lines(out);
  const std::size_t n = sizeof kSpecifiedUsage / sizeof kSpecifiedUsage[0];
  // One heading plus the n table lines: with the 23 entries above, at least 24 lines, so that the
  // loop over the table stays inside l.
  ASSERT_GE(l.size(), n + 1);
  EXPECT_EQ(l[0], "Usage: " + name);
  for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(l[k + 1], kSpecifiedUsage[k]);
  for (std::size_t k = n + 1; k < l.size(); ++k) {
    // rfind with position 0 can match only at the very start, so a result of 0 means the line
    // begins with " [-".
    EXPECT_EQ(l[k].rfind(" [-", 0), 0u) << l[k];
    EXPECT_NE(l[k].find("] (default "), std::string::npos) << l[k];
    EXPECT_EQ(l[k].back(), ')') << l[k];
  }
  // The first line after the table has to be -threads, while the three options below may stand
  // anywhere in the text.
  EXPECT_EQ(l[n + 1], " [-threads <n>] (default 1)");
  EXPECT_NE(std::find(l.begin(), l.end(), " [-outdir <dir>] (default none)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), " [-segmerge <sd>] (default 1)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), " [-accel <none or squarem>] (default none)"), l.end());
}

// -accel: none (the default, no echo line) or squarem, the last one given
// counting; a line in the echo after the others when set.
TEST(Settings, AccelOption) {
  EXPECT_EQ(parse({"-data", "a"}).s.accel, Accel::kNone);
  Parsed none = parse({"-data", "a", "-accel", "squarem", "-accel", "none"});
  ASSERT_EQ(none.rc, -1) << none.err;
  EXPECT_EQ(none.s.accel, Accel::kNone);
  // Equal echoes show that going back to none leaves no trace, not even a line saying "accel
  // none".
  EXPECT_EQ(echo(none.s), echo(parse({"-data", "a"}).s));
  Parsed p = parse({"-data", "a", "-accel", "squarem", "-segmerge", "0"});
  ASSERT_EQ(p.rc, -1) << p.err;
  EXPECT_EQ(p.s.accel, Accel::kSquarem);
  const std::string e = echo(p.s);
  // The searched text runs without a gap from the alphamin line to the seed, so it fixes the order
  // too: segmerge comes before accel although the command line gives them the other way round.
  EXPECT_NE(e.find("alphamin 0 0 0 0\nsegmerge 0\naccel squarem\n\nseed "), std::string::npos)
      << e;
}

// The copy-number switches, read by their first character, and -segmerge:
// a line each in the echo when not at the default, after the others.
TEST(Settings, CopyNumberOptions) {
  // All three options are given at their default values, "False" counting as F, so the echo must
  // equal that of a command line without them.
  Parsed d = parse({"-data", "a", "-log2", "F", "-bychrom", "False", "-segmerge", "1"});
  ASSERT_EQ(d.rc, -1) << d.err;
  EXPECT_FALSE(d.s.log2);
  EXPECT_FALSE(d.s.bychrom);
  EXPECT_EQ(echo(d.s), echo(parse({"-data", "a"}).s));
  Parsed p = parse({"-data", "a", "-log2", "T", "-bychrom", "True", "-segmerge", "0",
                    "-outdir", "o"});
  ASSERT_EQ(p.rc, -1) << p.err;
  EXPECT_TRUE(p.s.log2);
  EXPECT_TRUE(p.s.bychrom);
  EXPECT_EQ(p.s.segmerge, 0.0);
  const std::string e = echo(p.s);
  // Here -outdir is given last but echoed first, and "True" is shown as T: the echo has its own
  // order and prints the value as read, not the word typed.
  EXPECT_NE(e.find("alphamin 0 0 0 0\noutdir o\nlog2 T\nbychrom T\nsegmerge 0\n\nseed "),
            std::string::npos)
      << e;
}

TEST(Settings, UsageWithFewerThanTwoArguments) {
  // The two lists give an argc of 1 and 2. A lone -data therefore gets the usage text on standard
  // output, not the message about a missing data file that "-nR 2 -data" gets.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-data"}}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.rc, 1);
    expect_usage_text(p.out, "driftseg");
    EXPECT_EQ(p.err, "");
  }
}

TEST(Settings, DefaultEchoIsExact) {
  Parsed p = parse({"-data", "a.txt"});
  ASSERT_EQ(p.rc, -1);
  // The whole text is compared, with the two blanks after datafilev and the empty line before the
  // seed. nexplo is 1 here, with randompar F and no -nexplo given, although the usage text quotes
  // 10. maxdriftamplitude has no line while it is disabled.
  EXPECT_EQ(echo(p.s),
            "datafilev  a.txt\n"
            "nRstates 1\n"
            "nSstates 100\n"
            "xrangefracX 0.9\n"
            "xrangefracS 1.1\n"
            "absrxtrunc 200\n"
            "itermax 100\n"
            "oprefix out\n"
            "fraccat 0.13\n"
            "iparam none\n"
            "randompar F\n"
            "eps 0.01\n"
            "seqsmax 1.9\n"
            "nexplo 1\n"
            "niterexplo 100\n"
            "epsexplo 0.1\n"
            "alphamin 0 0 0 0\n"
            "\n"
            "seed 1234567\n");
}

TEST(Settings, EveryOptionIsReadAndEchoed) {
  Parsed p = parse({"-data", "a", "b", "-nR", "2", "-nS", "12", "-Xrange", "0.5", "-Srange", "1.5",
                    "-rtrunc", "3.25", "-itermax", "7", "-oprefix", "res/", "-fraccat", "0.2",
                    "-iparam", "p.txt", "-randompar", "True", "-eps", "1e-05", "-seqsmax", "2",
                    "-nexplo", "5", "-niterexplo", "9", "-epsexplo", "0.5",
                    "-maxdriftamplitude", "2", "-alphamin", "0.25", "0.25", "0.25", "0.2",
                    "-seed", "4294967297", "-eta", "flat", "-eta", "kernel", "-rhotype", "1",
                    "-sigmatype", "0", "-outliertype", "1", "-data", "c"});
  ASSERT_EQ(p.rc, -1) << p.err;
  // A second -data later in the line adds to the list instead of replacing it, unlike -nR, where
  // the last value wins.
  EXPECT_EQ(p.s.datafilev, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.s.randompar, 'T');
  // 4294967297 is 2^32 + 1, so its low 32 bits are 1.
  EXPECT_EQ(p.s.seed, 1);
  EXPECT_TRUE(p.s.etaflat);  // "kernel" does not undo an earlier "flat"
  EXPECT_EQ(p.s.rhotype, 1);
  EXPECT_EQ(p.s.sigmatype, 0);
  EXPECT_EQ(p.s.outliertype, 1);
  // eta, rhotype, sigmatype and outliertype are set above but have no line in the echo, which is
  // why they are checked on the fields themselves.
  EXPECT_EQ(echo(p.s),
            "datafilev  a b c\n"
            "nRstates 2\n"
            "nSstates 12\n"
            "xrangefracX 0.5\n"
            "xrangefracS 1.5\n"
            "absrxtrunc 3.25\n"
            "itermax 7\n"
            "oprefix res/\n"
            "fraccat 0.2\n"
            "iparam p.txt\n"
            "randompar T\n"
            "eps 1e-05\n"
            "seqsmax 2\n"
            "nexplo 5\n"
            "niterexplo 9\n"
            "epsexplo 0.5\n"
            "maxdriftamplitude 2\n"
            "alphamin 0.25 0.25 0.25 0.2\n"
            "\n"
            "seed 1\n");
}

TEST(Settings, NumberConversionRules) {
  // Each case lists all three integers, so it also shows that the options not given keep their
  // defaults of 1, 100 and 1234567.
  struct Case {
    std::vector<std::string> args;
    int nR, nS;
    int64_t seed;
  };
  // The lowest int is written with LL because 2147483648 alone does not fit an int and the minus
  // is applied afterwards. In the seed cases, 2147483648 has only bit 31 set and so turns
  // negative, while the lowest 64-bit integer has only bit 63 set, leaving 0 in the low half.
  const Case cases[] = {
      {{"-nR", "+3"}, 3, 100, 1234567},
      {{"-nS", "2147483647"}, 1, 2147483647, 1234567},
      {{"-nR", "-2147483648"}, -2147483648LL, 100, 1234567},
      // The seed keeps the low 32 bits of a 64-bit integer, as a signed value.
      {{"-seed", "-5"}, 1, 100, -5},
      {{"-seed", "4294967297"}, 1, 100, 1},
      {{"-seed", "2147483648"}, 1, 100, -2147483648LL},
      {{"-seed", "-9223372036854775808"}, 1, 100, 0},
      {{"-nR", "5", "-nR", "3"}, 3, 100, 1234567},  // the last occurrence counts
  };
  for (const Case& c : cases) {
    // A parameter file is named so that the extreme counts get through: without -iparam an nR of 0
    // is refused, but here -2147483648 has to be accepted and stored.
    std::vector<std::string> args = {"-data", "f", "-iparam", "p"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Parsed p = parse(args);
    ASSERT_EQ(p.rc, -1) << p.err;
    EXPECT_EQ(p.s.nRstates, c.nR);
    EXPECT_EQ(p.s.nSstates, c.nS);
    EXPECT_EQ(p.s.seed, c.seed);
  }
  // Only the first character is kept, in the case it was typed; nothing turns t into T.
  Parsed t = parse({"-data", "f", "-randompar", "t", "-iparam", "p"});
  EXPECT_EQ(t.s.randompar, 't');
  Parsed amp0 = parse({"-data", "f", "-maxdriftamplitude", "0"});
  ASSERT_EQ(amp0.rc, -1);
  // An amplitude of 0 is accepted, while -1 given by the user is an error, but like the disabled
  // default it leaves no line in the echo.
  EXPECT_EQ(echo(amp0.s).find("maxdriftamplitude"), std::string::npos);
  // Numbers keep the values strtod gives, narrowed where the field is single.
  Parsed f = parse({"-data", "f", "-rtrunc", "1e-50", "-eps", "4.9e-324", "-Xrange", ".5",
                    "-seqsmax", "3.4e38", "-alphamin", "0", "0", "0", "-0"});
  ASSERT_EQ(f.rc, -1) << f.err;
  // 1e-50 is smaller than any single precision value and becomes 0 without an error; only too
  // large a number, such as 1e39, is refused. eps below keeps 4.9e-324, which only a double can
  // hold.
  EXPECT_EQ(f.s.absrxtrunc, 0.0f);
  EXPECT_EQ(f.s.eps, 4.9e-324);
  EXPECT_EQ(f.s.xrangefracX, 0.5f);
  EXPECT_EQ(f.s.seqsmax, 3.4e38f);
}

// Option values that are not wholly a number of the option's type, or that
// the type cannot hold, are refused naming the option (the leftmost first).
TEST(Settings, OptionValuesThatAreNotNumbers) {
  const std::string range32 = "an integer from -2147483648 to 2147483647";
  // needs is the middle of the expected message and value the word it quotes. Text of the wrong
  // form and numbers out of range are told apart: "12x" needs "an integer", while 2147483648, one
  // too many, gets the range as well. inf, nan and 0x10 are refused although strtod itself would
  // read them. For -alphamin only the faulty one of the four values is quoted.
  const struct {
    std::vector<std::string> args;
    std::string needs, value;
  } cases[] = {
      {{"-nR", "abc"}, "-nR needs an integer", "abc"},
      {{"-nS", " 12x"}, "-nS needs an integer", " 12x"},
      {{"-nS", "12x"}, "-nS needs an integer", "12x"},
      {{"-nS", "12 "}, "-nS needs an integer", "12 "},
      {{"-nS", "1e3"}, "-nS needs an integer", "1e3"},
      {{"-itermax", "abc"}, "-itermax needs an integer", "abc"},
      {{"-itermax", ""}, "-itermax needs an integer", ""},
      {{"-nexplo", "-"}, "-nexplo needs an integer", "-"},
      {{"-nS", "4294967299"}, "-nS needs " + range32, "4294967299"},
      {{"-nS", "2147483648"}, "-nS needs " + range32, "2147483648"},
      {{"-outliertype", "-2147483649"}, "-outliertype needs " + range32, "-2147483649"},
      {{"-seed", "abc"}, "-seed needs an integer", "abc"},
      {{"-seed", "1.5"}, "-seed needs an integer", "1.5"},
      {{"-seed", "9223372036854775808"},
       "-seed needs an integer from -9223372036854775808 to 9223372036854775807",
       "9223372036854775808"},
      {{"-Xrange", "0.5x"}, "-Xrange needs a number", "0.5x"},
      {{"-rtrunc", "inf"}, "-rtrunc needs a number", "inf"},
      {{"-fraccat", "nan"}, "-fraccat needs a number", "nan"},
      {{"-eps", "0x10"}, "-eps needs a number", "0x10"},
      {{"-epsexplo", "."}, "-epsexplo needs a number", "."},
      {{"-maxdriftamplitude", "2x"}, "-maxdriftamplitude needs a number", "2x"},
      {{"-rtrunc", "1e39"}, "-rtrunc needs a number within single precision (3.40282e+38)", "1e39"},
      {{"-eps", "1e400"}, "-eps needs a finite number", "1e400"},
      {{"-alphamin", "-5", "2", "2", "1"}, "-alphamin needs values of 0 or more", "-5"},
      {{"-alphamin", "0", "x", "0", "0"}, "-alphamin needs a number", "x"},
      {{"-alphamin", "0", "0", "0", "1e39"},
       "-alphamin needs a number within single precision (3.40282e+38)",
       "1e39"},
      {{"-nS", "x", "-nR", "y"}, "-nS needs an integer", "x"},
      {{"-log2", "yes"}, "-log2 needs T or F", "yes"},
      {{"-bychrom", ""}, "-bychrom needs T or F", ""},
      {{"-segmerge", "-0.5"}, "-segmerge needs a number of 0 or more", "-0.5"},
      {{"-segmerge", "nan"}, "-segmerge needs a number", "nan"},
      // A value is never an option: "-nS" is the value of -nR here.
      {{"-nR", "-nS", "5"}, "-nR needs an integer", "-nS"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-data", "f"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Parsed p = parse(args);
    EXPECT_EQ(p.rc, 1);
    // For {"-nS", "12x"} this gives "Aborted: option -nS needs an integer, not '12x'". The whole
    // of standard error is compared, so a second message would fail the test.
    EXPECT_EQ(p.err, "Aborted: option " + c.needs + ", not '" + c.value + "'\n");
    EXPECT_EQ(p.out, "");
  }
}

TEST(Settings, HelpAndVersion) {
  const std::string version = std::string("driftseg ") + DRIFTSEG_VERSION + "\n";
  // A request for help or the version ends the scan, so -bogus to its right goes unreported. A
  // lone --help also has fewer than two arguments, yet gets the help text and 0, not the usage
  // text and 1.
  const struct {
    std::vector<std::string> args;
    bool help;  // the usage text, else the version line
  } cases[] = {
      {{"--help"}, true},          {{"-h"}, true},
      {{"--version"}, false},      {{"-data", "f", "--help"}, true},
      {{"-data", "f", "-h", "-bogus"}, true}, {{"--version", "-bogus"}, false},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.rc, 0) << c.args[0];
    EXPECT_EQ(p.err, "");
    if (c.help) {
      std::ostringstream help;
      write_help(help, "driftseg");
      EXPECT_EQ(p.out, help.str());
    } else {
      EXPECT_EQ(p.out, version);
    }
  }
  // The macro seen by this test and the function linked in must name the same version.
  EXPECT_EQ(std::string("driftseg ") + driftseg_version() + "\n", version);
  // Faults to the left of the request are still reported; "-oprefix -h" is a prefix.
  Parsed bad = parse({"-data", "f", "-nR", "x", "--help"});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_EQ(bad.err, "Aborted: option -nR needs an integer, not 'x'\n");
  Parsed prefix = parse({"-data", "f", "-oprefix", "-h"});
  EXPECT_EQ(prefix.rc, -1);
  EXPECT_EQ(prefix.s.oprefix, "-h");
}

TEST(Settings, EchoShowsOtherBytesEscaped) {
  // Covers an escape character, a two-byte UTF-8 letter, a tab, a newline, DEL and a control byte.
  // The odd -randompar value gets through because -iparam is given.
  Parsed p = parse({"-data", "a\x1b[31m.txt", "caf\xc3\xa9 b\tc", "-oprefix", "out\n/",
                    "-iparam", "p\x7f", "-randompar", "\x01"});
  ASSERT_EQ(p.rc, -1) << p.err;
  EXPECT_EQ(p.s.datafilev[0], "a\x1b[31m.txt");  // the names themselves are kept
  const std::vector<std::string> l = cli::lines(echo(p.s));
  // Each byte outside printable ASCII becomes \x and two hex digits, so the two-byte letter gives
  // two escapes; the blank inside the second name stays as it is.
  EXPECT_EQ(l[0], "datafilev  a\\x1b[31m.txt caf\\xc3\\xa9 b\\x09c");
  // The newline in the prefix is escaped, so it cannot start a line of its own and the fixed line
  // numbers 7, 9 and 10 keep pointing at oprefix, iparam and randompar.
  EXPECT_EQ(l[7], "oprefix out\\x0a/");
  EXPECT_EQ(l[9], "iparam p\\x7f");
  EXPECT_EQ(l[10], "randompar \\x01");
  Parsed bad = parse({"-data", "f", "-nS", "1\x1b"});
  EXPECT_EQ(bad.err, "Aborted: option -nS needs an integer, not '1\\x1b'\n");
}

TEST(Settings, ErrorsInOrderWithTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Several cases hold two faults to show which is reported: a bad -eta value before the unknown
  // word to its right, and the alphamin sum before the Xrange range. The sum 0.5 + 0.5 is refused
  // because it must stay strictly below 1. In "-data -nR 2" the file list ends at the next option
  // and is empty.
  const Case cases[] = {
      {{"-data", "f", "-bogus", "1"}, "Aborted: unexpected word in command line -bogus\n"},
      {{"-nR", "1", "5", "-data", "f"}, "Aborted: unexpected word in command line 5\n"},
      {{"-data", "f", "-eta", "wide"}, "Aborted: unknown value for arg -eta : 'wide'\n"},
      {{"-data", "f", "-maxdriftamplitude", "-1"},
       "if provided by user the maxdriftamplitude should be positive\n"},
      {{"-data", "f", "-eta", "x", "-bogus"}, "Aborted: unknown value for arg -eta : 'x'\n"},
      {{"-data", "f", "-accel", "anderson"},
       "Aborted: option -accel needs none or squarem, not 'anderson'\n"},
      {{"-data", "f", "-accel"}, "Aborted: option -accel needs a value\n"},
      {{"-data", "f", "-alphamin", "0.5", "0.5", "0", "0"},
       "the sum of alphamin vector should sum strictly below 1\n"},
      {{"-data", "f", "-alphamin", "0.5", "0.5", "0", "0", "-Xrange", "2"},
       "the sum of alphamin vector should sum strictly below 1\n"},
      {{"-data", "f", "-Xrange", "1.01"},
       "the value of the parameter xrangefracX should be between 0 and 1\n"},
      {{"-data", "f", "-Xrange", "-0.1"},
       "the value of the parameter xrangefracX should be between 0 and 1\n"},
      {{"-data", "f", "-Srange", "0.99"},
       "the value of the parameter xrangefracS should be above 1\n"},
      {{"-data", "-nR", "2"}, "You should specify at least one data file\n"},
      {{"-nR", "2", "-data"}, "You should specify at least one data file\n"},
      // Missing values at the end of the arguments.
      {{"-data", "f", "-nR"}, "Aborted: option -nR needs a value\n"},
      {{"-data", "f", "-alphamin", "0", "0", "0"}, "Aborted: option -alphamin needs four values\n"},
      // Settings the model cannot run with.
      {{"-data", "f", "-nS", "1"}, "the value of the parameter nSstates should be at least 2\n"},
      {{"-data", "f", "-nR", "0"}, "the value of the parameter nRstates should be at least 1\n"},
      {{"-data", "f", "-fraccat", "0"}, "the value of the parameter fraccat should be above 0\n"},
      {{"-data", "f", "-nR", "11"},
       "the fixed initial values support at most 10 regimes; use -randompar T or -iparam for "
       "more\n"},
      {{"-data", "f", "-randompar", "x"},
       "the value of -randompar should be T or F when no -iparam file is given\n"},
      {{"-data", "f", "-randompar", "T", "-nexplo", "0"},
       "the value of the parameter nexplo should be at least 1\n"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.rc, 1) << c.err;
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.out, "");
  }
}

TEST(Settings, AcceptedBoundaries) {
  // The accepted side of the limits tested above: Xrange may be exactly 0 or 1, Srange exactly 1,
  // and the alphamin values sum to 0.95. Eleven regimes pass once -randompar T or -iparam replaces
  // the fixed initial values, and a single S state passes with -iparam.
  const std::vector<std::vector<std::string>> ok = {
      {"-Xrange", "0"},        {"-Xrange", "1"}, {"-Srange", "1"},
      {"-alphamin", "0.25", "0.25", "0.25", "0.2"}, {"-nR", "11", "-randompar", "T"},
      {"-nR", "11", "-iparam", "p"}, {"-nS", "1", "-iparam", "p"}, {"-data", "", "-nR", "2"},
  };
  // Taken by value, since the list is const and every entry needs its own "-data f" in front.
  for (std::vector<std::string> args : ok) {
    args.insert(args.begin(), {"-data", "f"});
    Parsed p = parse(args);
    EXPECT_EQ(p.rc, -1) << p.err;
  }
  // An empty word after -data counts as a file name and is kept, so the list is not taken for
  // empty.
  Parsed e = parse({"-data", "", "x"});
  EXPECT_EQ(e.s.datafilev, (std::vector<std::string>{"", "x"}));
}

// Repeats the main outcomes on the built program, where the return code becomes the exit status.
// Only command lines that end in the parser are run, so no data file is needed.
TEST(Settings, BinaryUsageAndErrorStatus) {
  cli::Scratch dir;
  cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, {});
  EXPECT_EQ(r.status, 1);
  // The heading quotes the program as it was called, here the path in DRIFTSEG_BIN; the version
  // line further down has the fixed name driftseg instead.
  expect_usage_text(r.out, DRIFTSEG_BIN);
  // Asking for help is a success, and so is asking for the version.
  std::ostringstream help;
  write_help(help, DRIFTSEG_BIN);
  for (const char* ask : {"--help", "-h"}) {
    cli::Result h = cli::run(dir.dir, DRIFTSEG_BIN, {ask});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, help.str());
    EXPECT_EQ(h.err, "");
  }
  cli::Result v = cli::run(dir.dir, DRIFTSEG_BIN, {"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("driftseg ") + DRIFTSEG_VERSION + "\n");
  EXPECT_EQ(v.err, "");
  r = cli::run(dir.dir, DRIFTSEG_BIN, {"-data"});
  EXPECT_EQ(r.status, 1);
  expect_usage_text(r.out, DRIFTSEG_BIN);
  // The test creates no file "a", yet the error is about Srange: the settings are checked before
  // the data file is missed.
  r = cli::run(dir.dir, DRIFTSEG_BIN, {"-data", "a", "-Srange", "0.5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "the value of the parameter xrangefracS should be above 1\n");
}

}  // namespace
