// The processes one run is spread over. `driftseg` is one process holding
// every data file; `driftseg-mpi` starts several, each holding some of the
// files, and whatever the fit needs from all files at once is exchanged
// through this interface. The driver (run/driver.cpp) takes one and asks it
// only for what differs between the two; this base class is the one
// process, for which every exchange is a no-op.
#pragma once

class Cohort {
 public:
  virtual ~Cohort() = default;
  // This process's place among the run's processes (0 .. size() - 1); the
  // process of rank 0 writes the run-wide outputs and every line the run
  // prints.
  virtual int rank() const { return 0; }
  virtual int size() const { return 1; }
  bool root() const { return rank() == 0; }
};
