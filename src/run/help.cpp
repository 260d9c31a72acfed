/*
 * Prints the help text to a stream: a usage line, the options with their defaults, the files a run
 * writes and the exit statuses. The options come from a constant table, where each row carries a
 * small function that turns one field of a default RunSettings into text or returns fixed words.
 * One loop walks the table in order and starts a heading whenever the group changes, while the
 * other sections are rows written out by hand. Both kinds pass through the same padding helpers,
 * which keeps their columns in line.
 */
#include "run/help.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "model/run_settings.h"

namespace {

// A number as the settings echo writes it.
std::string number(double v) {
  // The string starts empty because append_num adds to what it is given.
  std::string s;
  append_num(s, v);
  return s;
}

// One option of the help text. Its default is read from a RunSettings as the
// option scan starts from, so that the text cannot drift from what the
// program uses.
struct OptionHelp {
  // Rows of one group must stand next to each other in the table: a heading is printed at each
  // change of group, so a row placed elsewhere would repeat its heading.
  const char* group;    // the heading it is listed under
  const char* syntax;   // the option and its value, "-nS n"
  const char* meaning;  // what it does, in a few words
  // A plain function pointer, so the lambdas of the table can capture nothing. Those that yield a
  // literal spell out the std::string return type, since a deduced const char* would not convert
  // to this pointer type.
  std::string (*value)(const RunSettings& d);  // its default (in words where not a value)
};

// Every option, in the order of the text; a new option is one more line.
const OptionHelp kOptions[] = {
    {"Input", "-data FILE ...",
     "data files, one sequence each: a header line, then label x rx seqs",
     [](const RunSettings&) -> std::string { return "required"; }},
    {"Input", "-rtrunc v", "positions with |rx| above v are ignored",
     [](const RunSettings& d) { return number(d.absrxtrunc); }},
    {"Input", "-seqsmax v", "positions with seqs above v are ignored",
     [](const RunSettings& d) { return number(d.seqsmax); }},
    {"Input", "-log2 T|F", "x is a log ratio (T): a negative x is a value, not a missing one",
     [](const RunSettings& d) -> std::string { return d.log2 ? "T" : "F"; }},
    {"Input", "-bychrom T|F", "each chromosome (CHROM of CHROM:POS) a sequence of its own",
     [](const RunSettings& d) -> std::string { return d.bychrom ? "T" : "F"; }},

    {"Model", "-nR n", "number of regimes",
     [](const RunSettings& d) { return std::to_string(d.nRstates); }},
    {"Model", "-nS n", "number of levels of the grid (at least 2)",
     [](const RunSettings& d) { return std::to_string(d.nSstates); }},
    {"Model", "-Xrange f", "central fraction of the range of x observed, censored outside",
     [](const RunSettings& d) { return number(d.xrangefracX); }},
    {"Model", "-Srange f", "the level grid spans the range of x widened by this factor",
     [](const RunSettings& d) { return number(d.xrangefracS); }},
    {"Model", "-fraccat f", "quantile step of the level categories that share sigma and rho",
     [](const RunSettings& d) { return number(d.fraccat); }},
    {"Model", "-eta kernel|flat", "stationary level distribution: kernel estimate of x, or flat",
     [](const RunSettings& d) -> std::string { return d.etaflat ? "flat" : "kernel"; }},
    {"Model", "-rhotype n", "rho: 1 one value, 2 one per level category, others fixed",
     [](const RunSettings& d) { return std::to_string(d.rhotype); }},
    {"Model", "-sigmatype n", "sigma: the same codes",
     [](const RunSettings& d) { return std::to_string(d.sigmatype); }},
    {"Model", "-outliertype n", "outlier probability: 1 constant, 2 logistic in |rx|, others fixed",
     [](const RunSettings& d) { return std::to_string(d.outliertype); }},
    {"Model", "-maxdriftamplitude v", "bound on the mean drift length, in level values",
     [](const RunSettings& d) {
       // Zero counts as off here, as does a negative value; the number is shown in either case.
       return number(d.maxdriftamplitude) + (d.maxdriftamplitude > 0 ? "" : " (off)");
     }},
    {"Model", "-alphamin n s u d", "floors of the four move probabilities (sum below 1)",
     [](const RunSettings& d) {
       std::string v;
       // The text is still empty only at the first floor, so blanks fall between the values and
       // none leads.
       for (float a : d.alphamin) v += (v.empty() ? "" : " ") + number(a);
       return v;
     }},

    {"Estimation", "-itermax n", "most EM iterations",
     [](const RunSettings& d) { return std::to_string(d.itermax); }},
    {"Estimation", "-eps v", "EM stops when the log-likelihood gains less than v",
     [](const RunSettings& d) { return number(d.eps); }},
    {"Estimation", "-iparam FILE",
     "start from this parameter file (an .oparams) instead of the data",
     [](const RunSettings& d) { return d.iparam; }},
    {"Estimation", "-accel none|squarem",
     "squarem: an accelerated EM, the same optimum in fewer E-steps",
     [](const RunSettings& d) -> std::string { return accel_name(d.accel); }},

    {"Random starts", "-randompar T|F", "random initial values (T), or the fixed start (F)",
     [](const RunSettings& d) { return std::string(1, d.randompar); }},
    {"Random starts", "-nexplo n", "random starts with -randompar T; the best one goes on",
     [](const RunSettings& d) { return std::to_string(d.nexplo); }},
    {"Random starts", "-niterexplo n", "most EM iterations of each random start",
     [](const RunSettings& d) { return std::to_string(d.niterexplo); }},
    {"Random starts", "-epsexplo v", "a random start's EM stops when it gains less than v",
     [](const RunSettings& d) { return number(d.epsexplo); }},
    {"Random starts", "-seed s", "seed of the random starts: the start-up time by default (echoed)",
     [](const RunSettings&) -> std::string { return "time"; }},

    {"Output", "-oprefix p", "prefix of every output name, used as is (p/ for a directory p)",
     [](const RunSettings& d) { return d.oprefix; }},
    {"Output", "-outdir DIR", "all outputs into DIR (made if missing), named after the data files",
     [](const RunSettings& d) -> std::string { return d.outdir.empty() ? "none" : d.outdir; }},
    {"Output", "-segmerge SD", "merge neighbour segments closer than SD noise sds (0: none)",
     [](const RunSettings& d) { return number(d.segmerge); }},

    {"Performance", "-threads n", "workers of the passes, 1 to 1024; no output byte depends on it",
     [](const RunSettings& d) { return std::to_string(d.threads); }},
};

// Columns: the option (or the file, or the status), its default, its meaning.
constexpr std::size_t kFirstWidth = 22;
// A minimum, not a limit: a longer default pushes its meaning to the right on that row alone.
constexpr std::size_t kDefaultWidth = 10;

// Pads a cell with blanks up to the width, working on its own copy of the text.
std::string column(std::string text, std::size_t width) {
  // The size plus one keeps a blank after a text that fills its column and means nothing is ever
  // cut. With width 22, a text of 5 characters grows to 22 and one of 22 to 23.
  text.resize(std::max(text.size() + 1, width), ' ');
  return text;
}

// The right-hand text is not padded, so a row gets no trailing blanks from here. An empty left
// cell still takes its full width, which lets a long text continue on a second row.
void write_row(std::ostream& out, const std::string& left, const std::string& right) {
  out << "  " << column(left, kFirstWidth) << right << eol;
}

}  // namespace

// The name appears in the usage line only and must not be null, since it is streamed as a C
// string.
void write_help(std::ostream& out, const char* name) {
  out << "driftseg fits a hidden Markov model of levels, jumps and drifts to sequences of ordered"
      << eol
      << "positions (copy-number profiles) by EM, and decodes each into posteriors and segments."
      << eol << eol;
  out << "Usage: " << name << " -data FILE [FILE ...] [options]" << eol;

  // Freshly made rather than passed in, so the values shown are the built-in defaults whatever the
  // command line holds.
  const RunSettings defaults;
  // No group in the table is empty, so the first row already differs and opens its heading.
  const char* group = "";
  for (const OptionHelp& o : kOptions) {
    // Compared as strings: two equal literals in the table need not share an address, so comparing
    // the pointers could repeat a heading.
    if (std::string(group) != o.group) {
      group = o.group;
      // The heading has no indent, so its column is wider by the two blanks write_row puts first.
      // "Input:" is padded from 6 to 24 characters, and "default" then stands right above the
      // defaults.
      out << eol << column(std::string(group) + ":", 2 + kFirstWidth) << "default" << eol;
    }
    // The default and the meaning share the right-hand cell. For "-nR n" the default starts after
    // 2 + 22 = 24 characters and the meaning after 34.
    write_row(out, o.syntax, column(o.value(defaults), kDefaultWidth) + o.meaning);
  }
  out << eol << "Information:" << eol;
  write_row(out, "-h, --help", "this text");
  write_row(out, "--version", "the version");

  out << eol << "Files a run writes (P the -oprefix value, after DIR/ with -outdir; F a data file "
      << "as given," << eol << "its name alone with -outdir):" << eol;
  // These names are literals, not taken from the code that names the outputs, so a change there
  // has to be repeated here.
  write_row(out, "P_params.trace", "the parameters at every EM iteration, with its log-likelihood");
  write_row(out, "P_params.explotrace", "the same for the random starts (-nexplo 2 or more)");
  write_row(out, "P.oparams", "the final parameters, to be read back with -iparam");
  write_row(out, "PF.path", "per data file, per row: posterior summaries and the Viterbi path");
  write_row(out, "PF.seg", "per data file: its segments (jumps of the Viterbi path, merged)");
  write_row(out, "P.seg", "the segments of every data file in one table");
  write_row(out, "P.summary.json", "settings, log-likelihoods, why EM stopped, counts, names");
  out << "Standard output shows the settings and the fit; standard error warnings and errors."
      << eol;

  out << eol << "Exit status:" << eol;
  write_row(out, "0", "the run completed (and --help, --version)");
  // One sentence runs over three rows; the two with an empty first cell keep it in the same
  // column. The last case matches run(), which returns 1 for a diverged fit only after
  // write_results.
  write_row(out, "1", "refused or failed, with one line on standard error (the usage text on");
  write_row(out, "", "standard output for too few arguments), or a log-likelihood that is not");
  write_row(out, "", "finite, whose outputs are still written");
  write_row(out, "a signal", "SIGINT, SIGTERM, SIGHUP: unfinished outputs are removed");
}
