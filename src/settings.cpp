/*
 * Turns the argument vector into a RunSettings and prints accepted settings back. parse_settings
 * resets the caller's object to its defaults, then scan_options walks the words and hands each
 * option and its value to set_option, which converts and stores it. check_settings runs only after
 * the whole line is read, because options may come in any order and some limits depend on others.
 * A refused setting travels as a Failure to parse_settings, which returns the status that report
 * gives; -1 means the run goes on. On any other result the object may be only partly filled.
 */
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "format.h"
#include "report.h"

namespace {

// Kept apart from the parsing: a new one-value option needs a line here, its name in kOneValue and
// a branch in set_option.
const char* const kUsage[] = {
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
    // The real default of nexplo is 1 (RunSettings). This line states 10 and
    // must stay as it stands: scripts and users compare the usage text.
    " [-nexplo <nexplo>] (default 10)",
    " [-niterexplo <niterexplo>] (default 100)",
    " [-epsexplo <epsexplo>] (default 0.1)",
    " [-seqsmax <seqsmax>] (default 1.9)",
    " [-maxdriftamplitude <amplitude>] (default -1 = disabled)",
    " [-alphamin <alpha_n alpha_s alpha_u alpha_d>] (default 0 0 0 0)",
    " [-threads <n>] (default 1)",
};

// The options that take one value.
const char* const kOneValue[] = {
    "-nR",      "-nS",         "-Xrange",   "-Srange",           "-rtrunc", "-itermax",
    "-oprefix", "-fraccat",    "-iparam",   "-randompar",        "-eps",    "-seqsmax",
    "-nexplo",  "-niterexplo", "-epsexplo", "-maxdriftamplitude", "-seed",  "-eta",
    "-rhotype", "-sigmatype",  "-outliertype", "-threads"};

// Integers keep the low 32 bits of what strtol converts.
int to_int32(const char* s) {
  // strtol stops at the first character that does not belong to the number and gives 0 when there
  // is none. The casts through unsigned types make the cut plain modulo 2^32: with a 64-bit long,
  // 4294967297 gives 1, and -5 stays -5.
  const long v = std::strtol(s, nullptr, 10);
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}

// The thread count: a whole number from 1 up, written in decimal digits.
int to_threads(const char* s) {
  // Digits are tested first because strtol alone would also take leading blanks, a sign or
  // trailing text: "+4" and "4x" are refused here, as is an empty value.
  bool digits = *s != '\0';
  for (const char* c = s; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
  // strtol sets errno on overflow but does not clear it on success, so an older ERANGE would
  // refuse a good value.
  errno = 0;
  const long v = digits ? std::strtol(s, nullptr, 10) : 0;
  if (!digits || errno == ERANGE || v < 1 || v > 65536)
    abort_run(std::string("the value of -threads should be a whole number from 1 to 65536: '") + s +
              "'");
  // The cast cannot lose anything, as v is between 1 and 65536 here.
  return static_cast<int>(v);
}

// Like strtol, strtod reads the leading number and gives 0 when there is none. It also accepts
// "nan" and "inf", which the range checks have to allow for.
float to_float(const char* s) { return static_cast<float>(std::strtod(s, nullptr)); }
double to_double(const char* s) { return std::strtod(s, nullptr); }

// A setting the run cannot go on with; the message is written as it stands.
[[noreturn]] void refuse(const std::string& message) { throw Failure(message); }

// Sets the one-value option `opt` (a name of kOneValue) from `v`.
void set_option(const std::string& opt, const char* v, RunSettings& s) {
  // The caller has already matched `opt` against kOneValue, so there is no closing else: a name
  // listed there without a branch here would be accepted and do nothing. A repeated numeric option
  // keeps its last value.
  if (opt == "-nR") s.nRstates = to_int32(v);
  else if (opt == "-nS") s.nSstates = to_int32(v);
  else if (opt == "-Xrange") s.xrangefracX = to_float(v);
  else if (opt == "-Srange") s.xrangefracS = to_float(v);
  else if (opt == "-rtrunc") s.absrxtrunc = to_float(v);
  else if (opt == "-itermax") s.itermax = to_int32(v);
  else if (opt == "-oprefix") s.oprefix = v;
  else if (opt == "-fraccat") s.fraccat = to_double(v);
  else if (opt == "-iparam") s.iparam = v;
  else if (opt == "-randompar") s.randompar = v[0];
  else if (opt == "-eps") s.eps = to_double(v);
  else if (opt == "-seqsmax") s.seqsmax = to_float(v);
  else if (opt == "-nexplo") s.nexplo = to_int32(v);
  else if (opt == "-niterexplo") s.niterexplo = to_int32(v);
  else if (opt == "-epsexplo") s.epsexplo = to_float(v);
  else if (opt == "-seed") s.seed = to_int32(v);
  else if (opt == "-rhotype") s.rhotype = to_int32(v);
  else if (opt == "-sigmatype") s.sigmatype = to_int32(v);
  else if (opt == "-outliertype") s.outliertype = to_int32(v);
  else if (opt == "-threads") s.threads = to_threads(v);
  else if (opt == "-eta") {
    // "kernel" passes without storing anything, so the field stays as it was.
    if (std::strcmp(v, "flat") == 0) s.etaflat = true;
    else if (std::strcmp(v, "kernel") != 0)
      abort_run(std::string("unknown value for arg -eta : '") + v + "'");
  } else if (opt == "-maxdriftamplitude") {
    // The sign is tested here and not in check_settings, so that the negative default, which means
    // disabled, is refused only when a user types it. 0 passes.
    s.maxdriftamplitude = to_double(v);
    if (s.maxdriftamplitude < 0) refuse("if provided by user the maxdriftamplitude should be positive");
  }
}

// The option scan, left to right: of several faulty arguments the leftmost
// is reported.
void scan_options(int argc, char** argv, RunSettings& s) {
  int i = 1;
  while (i < argc) {
    const std::string opt = argv[i];
    if (opt == "-data") {
      // Takes words up to the next one that begins with '-', so a file name cannot start with that
      // character. A second -data adds to the list; one with no names adds nothing, and an empty
      // list is refused by check_settings.
      ++i;
      while (i < argc && argv[i][0] != '-') s.datafilev.emplace_back(argv[i++]);
      continue;
    }
    // The values sit at i + 1 to i + 4, so i + 4 must be a valid index: with i = 2, argc must be
    // at least 7. They are not searched for option names.
    if (opt == "-alphamin") {
      if (i + 4 >= argc) abort_run("option -alphamin needs four values");
      for (int k = 0; k < 4; ++k) s.alphamin[k] = to_float(argv[i + 1 + k]);
      i += 5;
      continue;
    }
    bool known = false;
    for (const char* o : kOneValue) known = known || opt == o;
    if (!known) abort_run("unexpected word in command line " + opt);
    // The next word is the value even when it begins with '-', which lets negative numbers
    // through.
    if (i + 1 >= argc) abort_run("option " + opt + " needs a value");
    set_option(opt, argv[i + 1], s);
    i += 2;
  }
}

// The checks once every option is read.
void check_settings(const RunSettings& s) {
  double sum = 0.0;
  // Added up in double so that single-precision rounding does not shift the sum around the limit.
  // Four floors of 0.25 give exactly 1 and are refused.
  for (float a : s.alphamin) sum += static_cast<double>(a);
  // Written as a negated comparison, here and below, because every ordered comparison with NaN is
  // false: a NaN setting is refused, where `sum >= 1.0` would let it pass.
  if (!(sum < 1.0)) refuse("the sum of alphamin vector should sum strictly below 1");
  if (!(s.xrangefracX >= 0.0f && s.xrangefracX <= 1.0f))
    refuse("the value of the parameter xrangefracX should be between 0 and 1");
  if (!(s.xrangefracS >= 1.0f)) refuse("the value of the parameter xrangefracS should be above 1");
  if (s.datafilev.empty()) refuse("You should specify at least one data file");

  // Settings the model cannot run with. The sizes, the category fraction and
  // the fixed start only matter when the parameter set is built from the data.
  const bool from_data = s.iparam == "none";
  if (from_data) {
    if (s.nSstates < 2) refuse("the value of the parameter nSstates should be at least 2");
    if (s.nRstates < 1) refuse("the value of the parameter nRstates should be at least 1");
    if (!(s.fraccat > 0.0)) refuse("the value of the parameter fraccat should be above 0");
    if (s.randompar == 'F' && s.nRstates > 10)
      refuse("the fixed initial values support at most 10 regimes; use -randompar T or -iparam "
             "for more");
    // Only the first character of the value was stored, so "True" counts as T.
    if (s.randompar != 'F' && s.randompar != 'T')
      refuse("the value of -randompar should be T or F when no -iparam file is given");
  }
  // Holds with a parameter file too, where the T or F test above is skipped and any character but
  // F counts as random.
  if (s.randompar != 'F' && s.nexplo < 1)
    refuse("the value of the parameter nexplo should be at least 1");
}

}  // namespace

int parse_settings(int argc, char** argv, int64_t now, RunSettings& s, std::ostream& out,
                   std::ostream& err) {
  // A fresh object also empties the file list, which the scan only appends to. The seed is set
  // before the scan so that -seed can replace it.
  s = RunSettings();
  s.seed = now;
  // The shortest command line that can run is the program name, -data and one file, which makes
  // argc 3.
  if (argc < 3) {
    out << "Usage: " << (argc > 0 && argv[0] ? argv[0] : "driftseg") << eol;
    for (const char* line : kUsage) out << line << eol;
    return 1;
  }
  try {
    scan_options(argc, argv, s);
    check_settings(s);
  } catch (const Failure& f) {
    // Only Failure is turned into a status; other exceptions, such as a failed allocation, go on
    // to the caller.
    return report(f, out, err);
  }
  return -1;
}

// Prints one setting a line, name first, with the seed set off by an empty line. The -eta,
// -rhotype, -sigmatype, -outliertype and -threads settings are not echoed.
void echo_settings(const RunSettings& s, std::ostream& out) {
  out << "datafilev ";
  for (const std::string& f : s.datafilev) out << " " << f;
  out << eol;
  out << "nRstates " << s.nRstates << eol;
  out << "nSstates " << s.nSstates << eol;
  out << "xrangefracX " << num(s.xrangefracX) << eol;
  out << "xrangefracS " << num(s.xrangefracS) << eol;
  out << "absrxtrunc " << num(s.absrxtrunc) << eol;
  out << "itermax " << s.itermax << eol;
  out << "oprefix " << s.oprefix << eol;
  out << "fraccat " << num(s.fraccat) << eol;
  out << "iparam " << s.iparam << eol;
  out << "randompar " << s.randompar << eol;
  out << "eps " << num(s.eps) << eol;
  out << "seqsmax " << num(s.seqsmax) << eol;
  out << "nexplo " << s.nexplo << eol;
  out << "niterexplo " << s.niterexplo << eol;
  out << "epsexplo " << num(s.epsexplo) << eol;
  // Left out when disabled, and also at 0.
  if (s.maxdriftamplitude > 0) out << "maxdriftamplitude " << num(s.maxdriftamplitude) << eol;
  out << "alphamin";
  for (float a : s.alphamin) out << " " << num(a);
  out << eol;
  out << eol;
  out << "seed " << s.seed << eol;
}
