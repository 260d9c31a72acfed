// The crew of a run with several threads: the workers, the window buffers
// they use beside the owner's, and the lock of the schedules.
#pragma once

#include <memory>
#include <vector>

#include "base/workers.h"
#include "model/fbvar.h"

// ---- slots: fbvar.cpp -------------------------------------------------------

struct Crew {
  explicit Crew(int threads) : workers(threads) {}
  Workers workers;                            // the calling thread and threads - 1 others
  std::vector<std::unique_ptr<FbVar>> slots;  // window buffers beyond the owner's, made on demand
  // The E-step's ledgers (estep_ledgers): the statistics of windows computed
  // and not yet folded; sized by the E-step, their storage allocated when
  // first used and kept for the next E-step.
  std::vector<Ledger> ledgers;
  Board board;                                // lock and wake-up of the running schedule
};

// Window buffers number k of a schedule: 0 the owner itself, then the crew's
// own (made with the owner's sizes when first asked for).
FbVar& slot(FbVar& owner, int k);
