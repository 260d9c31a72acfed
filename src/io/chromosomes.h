// Chromosomes as sequences of their own (-bychrom T): a data file read whole
// is cut into one record per chromosome, so that no window and no recurrence
// runs across a change of chromosome, and each chromosome starts afresh from
// the initial distribution. The passes see records and nothing else; the
// outputs gather the records of each file again (`FileRecords`).
#pragma once

#include <cstddef>
#include <vector>

#include "model/data.h"

// Which records belong to which data file: file k owns the records
// first[k] .. first[k + 1] - 1, in file order.
struct FileRecords {
  std::vector<std::size_t> first = {0};  // one entry per file, then the number of records
  std::size_t files() const { return first.size() - 1; }
  std::size_t count(std::size_t k) const { return first[k + 1] - first[k]; }
  // Records `n` more of the last file.
  void add_file(std::size_t n) { first.push_back(first.back() + n); }
};

// ---- chromosomes.cpp ------------------------------------------------------

// The rows of `whole` (a data file just read, before allocalgovar) as one
// record per chromosome, in file order; each knows its rows' place in the
// file (Data::_row0). The chromosome is CHROM of a label CHROM:POS or
// CHROM:START-END. A label of another form, or a chromosome that comes back
// after another one, ends the run naming the file and the line.
std::vector<Data> split_by_chromosome(const Data& whole);
