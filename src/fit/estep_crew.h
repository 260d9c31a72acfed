// The E-step over the workers of a run with several threads (estep_crew.cpp).
#pragma once

#include <cstddef>
#include <vector>

class Data;
class FbVar;
class Params;

// ---- estep_crew.cpp

// The E-step of records r0 .. r1 - 1 over the crew of `owner`, the
// statistics added to the accumulators of `p` (cleared by the caller) in the
// order of the one-thread run; returns the log-likelihood, summed as that
// run sums it.
double e_step_crew(Params& p, std::vector<Data>& records, FbVar& owner, std::size_t r0 = 0,
                   std::size_t r1 = static_cast<std::size_t>(-1));
// Every record's statistics alone, the windows of all of them side by side
// (em.h, e_step_each): per record its log-likelihood, then its counts_of
// block.
std::vector<double> e_step_crew_by_record(Params& p, std::vector<Data>& records, FbVar& owner);
