// driftseg: fits the drift/jump hidden Markov model to one or more sequences
// by EM over windowed forward-backward passes, then decodes every sequence;
// one process holds every data file (run/driver.cpp holds the run).
#include "base/cohort.h"
#include "run/driver.h"

int main(int argc, char** argv) {
  Cohort alone;
  return drive(argc, argv, alone);
}
