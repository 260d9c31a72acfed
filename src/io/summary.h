// The run summary: one JSON file, <prefix>.summary.json, that says what a run
// was given, how its EM went and what it wrote, for scripts that collect runs.
//
// The file is always valid JSON in UTF-8. Doubles carry 17 significant digits
// (they read back to the same value); a value that is not finite is null.
// Strings are file names and settings, which may hold any bytes: a quote and
// a backslash are escaped with a backslash, every byte below 0x20 and 0x7f
// are written as \u00XX, valid UTF-8 stands as it is (a name decodes to the
// name given), and each byte that is not part of valid UTF-8 is written as
// \ufffd; every such name is listed once more in the member "not_utf8", as
// shown and as its bytes in hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "model/run_settings.h"

class Data;

// Why the main EM stopped.
enum class EmStop {
  kItermax,    // the iteration limit was reached
  kConverged,  // the gain fell below eps
  kNotFinite,  // the log-likelihood stopped being finite
};

// One data file of the run, filled by the driver after decoding.
struct FileSummary {
  std::string name;      // the data file path as given on the command line
  int64_t rows = 0;      // records read (_lseq)
  int64_t status[4] = {0, 0, 0, 0};  // rows by status: ignored, observed, below, above
  int64_t segments = 0;  // rows of its segment table
  std::string path_file;  // its path file name
  std::string seg_file;   // its segment table name
  // Viterbi windows started from a guessed state (every window but the
  // first), and those whose guess was the state decoded before them.
  int64_t guesses_made = 0;
  int64_t guesses_held = 0;
};

// The whole run, filled by the driver as it goes.
struct RunSummary {
  RunSettings settings;       // as accepted (the seed is the one used)
  int threads_used = 0;       // workers run when fewer than -threads asked; 0 otherwise
  std::vector<double> loglik;  // main EM: log-likelihood of iteration 0, 1, ...
  // main EM: the E-step count of each entry of loglik (written with -accel)
  std::vector<int> esteps;
  std::vector<std::vector<double>> explo_loglik;  // per exploration start; empty without one
  int explo_chosen = -1;      // index of the start the main EM continued; -1 without exploration
  EmStop stop = EmStop::kItermax;
  std::vector<FileSummary> files;  // in command-line order
  std::string trace;          // main EM trace file name
  std::string explotrace;     // exploration trace file name; empty without exploration
  std::string oparams;        // final parameter file name
  std::string seg;            // the segment table of all files
};

// ---- summary.cpp ----------------------------------------------------------

// The counts of a data file by status, over its records recs[0 .. n - 1],
// with the given segment count and file names.
FileSummary summarize_file(const Data* recs, std::size_t n, int64_t segments,
                           std::string path_file, std::string seg_file);
// The same for a file read as one record.
inline FileSummary summarize_file(const Data& d, int64_t segments, std::string path_file,
                                  std::string seg_file) {
  return summarize_file(&d, 1, segments, std::move(path_file), std::move(seg_file));
}

const char* em_stop_name(EmStop stop);  // "itermax", "converged", "not finite"

// JSON pieces, as described above: a quoted escaped string; a number with 17
// significant digits, or null.
void append_json_string(std::string& out, const std::string& s);
// The length of the UTF-8 sequence that starts at s[i] (1 for ASCII), 0 when
// none does (a stray continuation byte, an overlong form, a surrogate,
// beyond U+10FFFF, cut short); and whether all of `s` is UTF-8.
std::size_t utf8_sequence(const std::string& s, std::size_t i);
bool valid_utf8(const std::string& s);
void append_json_number(std::string& out, double v);

// The whole summary text (ends with a newline), and writing it in one block.
std::string summary_text(const RunSummary& s);
void write_summary(const RunSummary& s, std::ostream& out);
