// The E-step folded file by file and the M-step on the root, for a fit
// spread over several processes (driftseg-mpi).
//
// A double sum depends on the order of its additions. One process adds the
// statistics of every record in one run, record after record; spread over
// processes, no order across files can be kept without every process
// waiting for the one before it. So the statistics are formed per file,
// from zero, in the one-process order inside the file (e_step_of, at any
// -threads), and the root folds the files in file order: the same bytes
// whatever the number of processes, the files each holds or its threads.
// Across files these sums are ordered differently from driftseg's, so the
// two programs agree to rounding, not to the bit.
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "base/cohort.h"
#include "fit/em.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model/params_bytes.h"

Cohort& cohort_of(const FbVar& fbvar) {
  return fbvar._cohort != nullptr ? *fbvar._cohort : one_process();
}

std::vector<double> e_step_of_files(Params& p, std::vector<Data>& records, FbVar& fbvar) {
  std::vector<double> mine;
  std::exception_ptr failure;
  try {
    mine = e_step_each(p, records, fbvar);
  } catch (...) {
    failure = std::current_exception();
  }
  cohort_of(fbvar).settle(failure);
  return mine;
}

double fold_files(Params& p, const std::vector<double>& mine, Cohort& cohort) {
  const std::size_t width = 1 + counts_of(p).size();
  const std::vector<std::string> all = cohort.gather(
      std::string(reinterpret_cast<const char*>(mine.data()), mine.size() * sizeof(double)));
  std::string total(sizeof(double), '\0');
  p.reset_counts();
  if (cohort.root()) {
    double L = 0.0;
    std::vector<double> block(width);
    for (const std::string& bytes : all)
      for (std::size_t at = 0; at + width * sizeof(double) <= bytes.size();
           at += width * sizeof(double)) {
        std::memcpy(block.data(), bytes.data() + at, width * sizeof(double));
        add_counts(p, block.data() + 1);
        L = block[0] + L;
      }
    std::memcpy(&total[0], &L, sizeof L);
  }
  cohort.broadcast(total);
  double L = 0.0;
  std::memcpy(&L, total.data(), sizeof L);
  return L;
}

double e_step_by_file(Params& p, std::vector<Data>& records, FbVar& fbvar) {
  const std::vector<double> mine = e_step_of_files(p, records, fbvar);
  return fold_files(p, mine, cohort_of(fbvar));
}

void m_step_over(Params& P, int j, FbVar& fbvar) {
  Cohort& cohort = cohort_of(fbvar);
  if (cohort.size() == 1 && !cohort.per_file()) {
    P.m_step(j);
    return;
  }
  std::exception_ptr failure;
  std::string bytes;
  if (cohort.root()) {
    try {
      P.m_step(j);
      bytes = params_bytes(P);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  cohort.settle(failure);
  cohort.broadcast(bytes);
  if (!cohort.root()) params_from_bytes(P, bytes);
}
