// The level categories and the stationary density of a parameter set from
// data held by several processes (driftseg-mpi), computed without bringing
// the data together, and the same as driftseg computes them from all of it:
//  - the quantiles are found exactly, by bisection on the values with the
//    integer counts of every process summed;
//  - the counts below the level boundaries are sums of integers;
//  - the kernel estimate's running sums are followed exactly as one process
//    forms them over every sorted value (kernel_chain.cpp);
//  - only the sum and the sum of squares of x for the bandwidth are formed
//    per file and folded in file order, so the bandwidth can differ from
//    driftseg's in its last bits when the standard deviation sets it.
// Every process makes the same calls, in the same order.
#pragma once

#include <cstdint>
#include <vector>

#include "model/kernel_parts.h"

class Cohort;
class Data;
class Params;

// What a process holds of the values, and what all of them share.
struct SpreadValues {
  int64_t N = 0;               // rows of every data file of every process
  std::vector<float> all;      // this process's x, every row, sorted ascending
  std::vector<float> counted;  // its x of rows not ignored, sorted ascending
  // Of every x of every process: per file in ascending order from 0, folded
  // in file order from 0.
  double sum = 0.0, sumsq = 0.0;
};

// ---- spread_levels.cpp

// From the records of this process (before allocalgovar, as definecatmu
// reads them: a row is counted when its x is not negative).
SpreadValues spread_values(const std::vector<Data>& records, Cohort& cohort);

// The values at the 0-based indices `at` into the sorted values of every
// process, each process holding `sorted` (ascending, no NaN).
std::vector<float> order_statistics(const std::vector<float>& sorted,
                                    const std::vector<int64_t>& at, Cohort& cohort);

// Params::definecatmu and Params::definefstatkdens over the values of every
// process.
void define_categories_across(Params& p, double fraccat, const SpreadValues& v, Cohort& cohort);
void define_kernel_across(Params& p, bool flat, const SpreadValues& v, Cohort& cohort,
                          int threads = 1);

// ---- kernel_chain.cpp

// Every cell's sum of the kernel estimate before the normalisation, for the
// cells of `grid` and bandwidth h, over the sorted values of every process
// (this one holding `sorted`): the bits Params::definefstatkdens forms from
// all the values in one place.
// `threads` workers share the cells. With `apart` every term is taken as an
// event, added on its own as one process adds it (for the tests: the same
// bits by the slowest road).
std::vector<float> kernel_chain(const std::vector<float>& sorted, const kernel::Grid& grid,
                                double h, Cohort& cohort, int threads = 1, bool apart = false);
