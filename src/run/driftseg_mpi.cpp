// driftseg-mpi: the joint fit of driftseg over MPI. Started by mpirun (or
// srun) as several processes, each reads and passes over some of the data
// files; the run's order is driftseg's (run/driver.cpp), with the exchanges
// of MpiCohort. Only the process of rank 0 prints: the others' standard
// output and error go nowhere, and what they have to say (a data file's
// summary lines, a failure) reaches rank 0 through the exchanges.
#include <mpi.h>

#include <cstdlib>
#include <iostream>
#include <streambuf>

#include "run/driver.h"
#include "run/mpi_cohort.h"

namespace {

// A stream buffer that takes every byte and keeps none.
class Discard : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int main(int argc, char** argv) {
  // A process waiting for the others (its share of an E-step done, or the
  // root folding) gives its core away instead of spinning on it, as Open MPI
  // does by itself only on a machine it knows to be oversubscribed: the
  // waits are rare and long, and the cores belong to the workers of
  // -threads. A value given in the environment is kept.
  ::setenv("OMPI_MCA_mpi_yield_when_idle", "1", 0);
  // Only the main thread calls MPI; the workers of -threads never do.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int status = 1;
  {
    MpiCohort cohort;
    Discard nowhere;
    std::streambuf* out = std::cout.rdbuf();
    std::streambuf* err = std::cerr.rdbuf();
    if (!cohort.root()) {
      std::cout.rdbuf(&nowhere);
      std::cerr.rdbuf(&nowhere);
    }
    status = drive(argc, argv, cohort);
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
  }
  MPI_Finalize();
  return status;
}
