// The cohort of driftseg-mpi: the processes of MPI_COMM_WORLD, each holding
// some of the data files. Compiled into driftseg-mpi alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cohort.h"

// ---- mpi_cohort.cpp

class MpiCohort : public Cohort {
 public:
  // After MPI_Init; the world communicator's rank and size.
  MpiCohort();
  int rank() const override { return _rank; }
  int size() const override { return _size; }
  bool per_file() const override { return true; }
  using Cohort::max;
  using Cohort::sum;
  void sum(int64_t* v, std::size_t n) override;
  void max(double* v, std::size_t n) override;
  void broadcast(std::string& bytes) override;
  std::vector<std::string> gather(const std::string& mine) override;
  std::vector<std::string> all_gather(const std::string& mine) override;
  void settle(std::exception_ptr failure) override;
  void barrier() override;

 private:
  void meet();  // every process here, waited for without spinning
  int _rank = 0;
  int _size = 1;
};
