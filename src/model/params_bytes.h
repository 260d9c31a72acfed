// A parameter set, and the accumulators of one E-step, as bytes: what the
// processes of driftseg-mpi exchange (the starts and the M-step's results
// from the root, the statistics of every file to it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

class Params;

// ---- params_bytes.cpp

// Every member of `p` but the accumulators' values, exactly (the floats and
// doubles by their bits).
std::string params_bytes(const Params& p);
// `p` as the bytes give it, with accumulators of the sizes the sender's had,
// all zero. Bytes that do not come from params_bytes throw a Failure.
void params_from_bytes(Params& p, std::string_view bytes);

// The accumulators as one block of doubles in a fixed order: the positions
// counted first (a whole number, exact in a double), then the outlier weight,
// the level sums, the outlier bins, the moves and drifts, the switches.
std::vector<double> counts_of(const Params& p);
// Adds such a block into the accumulators of `p`, each value to its own
// accumulator: folding files one after the other gives each accumulator the
// sum of the files' values in that order.
void add_counts(Params& p, const double* block);
