// The pieces of the kernel estimate of the stationary density that do not
// depend on where the data is held: the bandwidth from the spread of x, the
// level cells, the weight and start of every cell's sum, and the
// normalisation. stationary.cpp forms the estimate from the sorted values
// of one process, spread_levels.cpp from values held by several.
#pragma once

#include <cstdint>
#include <vector>

class Params;

namespace kernel {

// ---- stationary.cpp

// Scott's rule from the quartile range `iqr` and the sum and sum of squares
// of the N values.
double scott_width(double iqr, double sum, double sumsq, int64_t N, double step);

// The cells of the levels of `p` for N values: cell i is [lo[i], hi[i]], the
// level +- half a step, each bound a float; every value adds w times its
// kernel's mass in the cell to a sum that starts at `start`, one
// pseudo-observation spread evenly over the grid.
struct Grid {
  std::vector<double> lo, hi;
  double w = 0.0;
  float start = 0.0f;
};
Grid grid_of(const Params& p, int64_t N);

// The library's normal distribution function is exactly 1.0 for a
// standardised argument above kTailOne and exactly 0.0 below kTailZero.
constexpr double kTailOne = 8.572;
constexpr double kTailZero = -37.519;

// A quarter of the float step above v (v >= 0): a term up to this added to v
// (and rounded to single precision) leaves v as it is.
double quarter_step(float v);
// Twice the bound phi(z) / |z| of the normal tail beyond z (|z| >= 1): the
// library's tail there is below it.
double tail_bound(double z);

// Divides every entry by their sum (single precision, level order).
void normalise(std::vector<float>& eta);

}  // namespace kernel
