// The steps of a run whose data files are shared out among processes
// (driftseg-mpi), built on the exchanges of a Cohort: who holds which files,
// what reading them printed, the results each process sends the root, and
// the commit of every process's results as one run. For the one process of
// driftseg each gives what it was given.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "io/summary.h"

class Cohort;
class RunOutputs;

// ---- spread.cpp

// The data files a process holds: files first .. end - 1 of the command line.
struct Share {
  std::size_t first = 0, end = 0;
  std::size_t size() const { return end - first; }
};

// The boundaries of `parts` contiguous shares of files of the given sizes
// (parts + 1 entries, from 0 to the number of files): the largest share as
// small as it can be, and, while there are files enough, none empty.
std::vector<std::size_t> balanced_shares(const std::vector<double>& sizes, int parts);

// This process's share of `files`, balanced by their sizes on disk, which
// the root looks at and tells every process.
Share share_files(const std::vector<std::string>& files, Cohort& cohort);

// What reading one data file printed: its summary lines (standard output),
// then its warnings (standard error).
struct Printed {
  std::string out, err;
};

// Runs `read` with this thread's lines (thread_streams) held in `p`.
void holding_output(Printed& p, const std::function<void()>& read);

// Prints on the root what the reading of every process printed, in file
// order, up to the files of the first process that `failed` (which printed
// what came before its failure), as one process reading the files in order
// would have.
void relay_printed(const std::vector<Printed>& mine, bool failed, Cohort& cohort);

// Every process's file summaries, on the root in file order.
std::vector<FileSummary> summaries_on_root(const std::vector<FileSummary>& mine, Cohort& cohort);

// Every process's (data file name, text) pairs, on the root in file order.
using NamedText = std::pair<std::string, std::string>;
std::vector<NamedText> texts_on_root(const std::vector<NamedText>& mine, Cohort& cohort);

// A stream that takes everything and keeps nothing, in a good state.
std::ostream& nowhere();

// Puts the results of every process in place as one run: the root writes
// the journal of every process's renames, each makes its own, and the root
// removes the journal once all are on disk (`journal`: its name).
void commit_together(RunOutputs& outputs, const std::string& journal, Cohort& cohort);
