// The order of one run, shared by `driftseg` and `driftseg-mpi`: the two
// differ only in the Cohort they pass (base/cohort.h).
#pragma once

class Cohort;

// ---- driver.cpp

// The whole run on the command line `argv`; returns the process's exit
// status. Every way a run ends early becomes one line (see driver.cpp).
int drive(int argc, char** argv, Cohort& cohort);
