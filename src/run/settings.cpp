#include "run/settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/numbers.h"
#include "base/report.h"
#include "run/help.h"

#ifndef DRIFTSEG_VERSION
#error "DRIFTSEG_VERSION is given by the build (the project version in CMakeLists.txt)"
#endif

namespace {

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
    // The options added since, one line each after the lines above, which
    // stay as they are.
    " [-threads <n>] (default 1)",
    " [-outdir <dir>] (default none)",
    " [-log2 <T or F>] (default F)",
    " [-bychrom <T or F>] (default F)",
    " [-segmerge <sd>] (default 1)",
    " [-accel <none or squarem>] (default none)",
};

// The options that take one value.
const char* const kOneValue[] = {
    "-nR",      "-nS",         "-Xrange",   "-Srange",           "-rtrunc", "-itermax",
    "-oprefix", "-fraccat",    "-iparam",   "-randompar",        "-eps",    "-seqsmax",
    "-nexplo",  "-niterexplo", "-epsexplo", "-maxdriftamplitude", "-seed",  "-eta",
    "-rhotype", "-sigmatype",  "-outliertype", "-threads", "-outdir",   "-log2",
    "-bychrom", "-segmerge", "-accel"};

// Option values are taken only when the whole text is a number of the
// option's type; the value is then the one strtol or strtod gives.

[[noreturn]] void refuse_value(const std::string& opt, const char* needs, const char* v) {
  abort_run("option " + opt + " needs " + needs + ", not '" + excerpt(v) + "'");
}

// A base-10 integer in the 32-bit range.
int to_int32(const std::string& opt, const char* v) {
  int r = 0;
  const NumberFault f = parse_int32(v, r);
  if (f == NumberFault::kNotNumber) refuse_value(opt, "an integer", v);
  if (f == NumberFault::kOutOfRange)
    refuse_value(opt, "an integer from -2147483648 to 2147483647", v);
  return r;
}

// A decimal number within the single-precision range.
float to_float(const std::string& opt, const char* v) {
  float r = 0.0f;
  const NumberFault f = parse_float(v, r);
  if (f == NumberFault::kNotNumber) refuse_value(opt, "a number", v);
  if (f == NumberFault::kOutOfRange)
    refuse_value(opt, "a number within single precision (3.40282e+38)", v);
  return r;
}

// A finite decimal number.
double to_double(const std::string& opt, const char* v) {
  double r = 0.0;
  const NumberFault f = parse_double(v, r);
  if (f == NumberFault::kNotNumber) refuse_value(opt, "a number", v);
  if (f == NumberFault::kOutOfRange) refuse_value(opt, "a finite number", v);
  return r;
}

// The seed: any 64-bit integer, cut to its low 32 bits as a signed value
// (so 4294967297 gives 1 and -5 stays -5), then widened with its sign.
int64_t to_seed(const char* v) {
  int64_t r = 0;
  const NumberFault f = parse_int64(v, r);
  if (f == NumberFault::kNotNumber) refuse_value("-seed", "an integer", v);
  if (f == NumberFault::kOutOfRange)
    refuse_value("-seed", "an integer from -9223372036854775808 to 9223372036854775807", v);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(r)));
}

// The thread count: a whole number from 1 to 1024, in decimal digits only
// (the run then uses no more than it has work and processors for).
int to_threads(const std::string& opt, const char* v) {
  bool digits = *v != '\0';
  for (const char* c = v; *c; ++c) digits = digits && *c >= '0' && *c <= '9';
  int r = 0;
  if (!digits || parse_int32(v, r) != NumberFault::kNone || r < 1 || r > 1024)
    refuse_value(opt, "a whole number from 1 to 1024", v);
  return r;
}

// A switch: T or F, read by its first character (as -randompar is).
bool to_switch(const std::string& opt, const char* v) {
  if (v[0] != 'T' && v[0] != 'F') refuse_value(opt, "T or F", v);
  return v[0] == 'T';
}

// A number of noise standard deviations: finite, 0 or more.
double to_sds(const std::string& opt, const char* v) {
  const double r = to_double(opt, v);
  if (!(r >= 0.0)) refuse_value(opt, "a number of 0 or more", v);
  return r;
}

// A setting the run cannot go on with; the message is written as it stands.
[[noreturn]] void refuse(const std::string& message) { throw Failure(message); }

// Sets the one-value option `opt` (a name of kOneValue) from `v`.
void set_option(const std::string& opt, const char* v, RunSettings& s) {
  if (opt == "-nR") s.nRstates = to_int32(opt, v);
  else if (opt == "-nS") s.nSstates = to_int32(opt, v);
  else if (opt == "-Xrange") s.xrangefracX = to_float(opt, v);
  else if (opt == "-Srange") s.xrangefracS = to_float(opt, v);
  else if (opt == "-rtrunc") s.absrxtrunc = to_float(opt, v);
  else if (opt == "-itermax") s.itermax = to_int32(opt, v);
  else if (opt == "-oprefix") s.oprefix = v;
  else if (opt == "-fraccat") s.fraccat = to_double(opt, v);
  else if (opt == "-iparam") s.iparam = v;
  else if (opt == "-randompar") s.randompar = v[0];
  else if (opt == "-eps") s.eps = to_double(opt, v);
  else if (opt == "-seqsmax") s.seqsmax = to_float(opt, v);
  else if (opt == "-nexplo") s.nexplo = to_int32(opt, v);
  else if (opt == "-niterexplo") s.niterexplo = to_int32(opt, v);
  else if (opt == "-epsexplo") s.epsexplo = to_float(opt, v);
  else if (opt == "-seed") s.seed = to_seed(v);
  else if (opt == "-rhotype") s.rhotype = to_int32(opt, v);
  else if (opt == "-sigmatype") s.sigmatype = to_int32(opt, v);
  else if (opt == "-outliertype") s.outliertype = to_int32(opt, v);
  else if (opt == "-threads") s.threads = to_threads(opt, v);
  else if (opt == "-outdir") {
    if (*v == '\0') refuse_value(opt, "a directory name", v);
    s.outdir = v;
  }
  else if (opt == "-log2") s.log2 = to_switch(opt, v);
  else if (opt == "-bychrom") s.bychrom = to_switch(opt, v);
  else if (opt == "-segmerge") s.segmerge = to_sds(opt, v);
  else if (opt == "-accel") {
    if (std::strcmp(v, "squarem") == 0) s.accel = Accel::kSquarem;
    else if (std::strcmp(v, "none") == 0) s.accel = Accel::kNone;
    else refuse_value(opt, "none or squarem", v);
  } else if (opt == "-eta") {
    if (std::strcmp(v, "flat") == 0) s.etaflat = true;
    else if (std::strcmp(v, "kernel") != 0)
      abort_run("unknown value for arg -eta : '" + excerpt(v) + "'");
  } else if (opt == "-maxdriftamplitude") {
    s.maxdriftamplitude = to_double(opt, v);
    if (s.maxdriftamplitude < 0) refuse("if provided by user the maxdriftamplitude should be positive");
  }
}

// What the command line asks for besides a run.
enum class Request { kRun, kHelp, kVersion };

Request info_request(const std::string& arg) {
  if (arg == "--help" || arg == "-h") return Request::kHelp;
  if (arg == "--version") return Request::kVersion;
  return Request::kRun;
}

// Move floors: four numbers, each 0 or more.
void set_alphamin(char** v, RunSettings& s) {
  for (int k = 0; k < 4; ++k) {
    s.alphamin[k] = to_float("-alphamin", v[k]);
    if (!(s.alphamin[k] >= 0.0f)) refuse_value("-alphamin", "values of 0 or more", v[k]);
  }
  s.alphamin_given = true;
}

// The option scan, left to right: of several faulty arguments the leftmost
// is reported. "--help", "-h" or "--version" in the place of an option ends
// the scan with that request.
Request scan_options(int argc, char** argv, RunSettings& s) {
  int i = 1;
  while (i < argc) {
    const std::string opt = argv[i];
    const Request info = info_request(opt);
    if (info != Request::kRun) return info;
    if (opt == "-data") {
      ++i;
      while (i < argc && argv[i][0] != '-') s.datafilev.emplace_back(argv[i++]);
      continue;
    }
    if (opt == "-alphamin") {
      if (i + 4 >= argc) abort_run("option -alphamin needs four values");
      set_alphamin(argv + i + 1, s);
      i += 5;
      continue;
    }
    bool known = false;
    for (const char* o : kOneValue) known = known || opt == o;
    if (!known) abort_run("unexpected word in command line " + excerpt(opt));
    if (i + 1 >= argc) abort_run("option " + opt + " needs a value");
    set_option(opt, argv[i + 1], s);
    i += 2;
  }
  return Request::kRun;
}

// The checks once every option is read.
void check_settings(const RunSettings& s) {
  double sum = 0.0;
  for (float a : s.alphamin) sum += static_cast<double>(a);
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
    if (s.randompar != 'F' && s.randompar != 'T')
      refuse("the value of -randompar should be T or F when no -iparam file is given");
    // A random start's switch row gives each other regime 0.01 and keeps
    // the rest: with more than 100 regimes nothing (or less) is left.
    if (s.randompar == 'T' && s.nRstates > 100)
      refuse("the random initial values support at most 100 regimes (each regime switch row "
             "gives every other regime 0.01); use -iparam for more");
  }
  if (s.randompar != 'F' && s.nexplo < 1)
    refuse("the value of the parameter nexplo should be at least 1");
}

void write_usage(std::ostream& out, const char* name) {
  out << "Usage: " << name << eol;
  for (const char* line : kUsage) out << line << eol;
}

}  // namespace

const char* driftseg_version() { return DRIFTSEG_VERSION; }

int parse_settings(int argc, char** argv, int64_t now, RunSettings& s, std::ostream& out,
                   std::ostream& err) {
  s = RunSettings();
  s.seed = now;
  const char* name = argc > 0 && argv[0] ? argv[0] : "driftseg";
  // A single argument is a run only in name: it gets the usage text and
  // status 1, unless it asks for help or the version.
  Request request = argc == 2 ? info_request(argv[1]) : Request::kRun;
  if (argc < 3 && request == Request::kRun) {
    write_usage(out, name);
    return 1;
  }
  try {
    if (request == Request::kRun) request = scan_options(argc, argv, s);
    if (request == Request::kRun) check_settings(s);
  } catch (const Failure& f) {
    return report(f, out, err);
  }
  if (request == Request::kHelp) {
    write_help(out, name);
    return 0;
  }
  if (request == Request::kVersion) {
    out << "driftseg " << driftseg_version() << eol;
    return 0;
  }
  return -1;
}

void echo_settings(const RunSettings& s, std::ostream& out) {
  out << "datafilev ";
  for (const std::string& f : s.datafilev) out << " " << printable(f);
  out << eol;
  out << "nRstates " << s.nRstates << eol;
  out << "nSstates " << s.nSstates << eol;
  out << "xrangefracX " << num(s.xrangefracX) << eol;
  out << "xrangefracS " << num(s.xrangefracS) << eol;
  out << "absrxtrunc " << num(s.absrxtrunc) << eol;
  out << "itermax " << s.itermax << eol;
  out << "oprefix " << printable(s.oprefix) << eol;
  out << "fraccat " << num(s.fraccat) << eol;
  out << "iparam " << printable(s.iparam) << eol;
  out << "randompar " << printable(std::string(1, s.randompar)) << eol;
  out << "eps " << num(s.eps) << eol;
  out << "seqsmax " << num(s.seqsmax) << eol;
  out << "nexplo " << s.nexplo << eol;
  out << "niterexplo " << s.niterexplo << eol;
  out << "epsexplo " << num(s.epsexplo) << eol;
  if (s.maxdriftamplitude > 0) out << "maxdriftamplitude " << num(s.maxdriftamplitude) << eol;
  out << "alphamin";
  for (float a : s.alphamin) out << " " << num(a);
  out << eol;
  if (!s.outdir.empty()) out << "outdir " << printable(s.outdir) << eol;
  if (s.log2) out << "log2 T" << eol;
  if (s.bychrom) out << "bychrom T" << eol;
  if (s.segmerge != RunSettings().segmerge) out << "segmerge " << num(s.segmerge) << eol;
  if (s.accel != Accel::kNone) out << "accel " << accel_name(s.accel) << eol;
  out << eol;
  out << "seed " << s.seed << eol;
}
