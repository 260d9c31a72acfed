// The values the level categories and the stationary density are taken
// from (levels.cpp).
#pragma once

#include <gsl/gsl_vector.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "model/data.h"

namespace levels {

// ---- levels.cpp

// Sorts floats without NaN ascending (-0 just before 0), a large vector over
// up to `threads` workers (the same vector whatever their number).
void sort_floats(std::vector<float>& v, int threads = 1);

// The order of floats as unsigned integers: with the sign bit flipped for a
// positive value and every bit for a negative one, the keys order as the
// values do (-0 just before 0); key_float undoes it.
inline uint32_t float_key(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}
inline float key_float(uint32_t k) {
  const uint32_t u = (k & 0x80000000u) ? (k & 0x7fffffffu) : ~k;
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Every x of every record, whatever its status, files in order and rows in
// file order, sorted ascending (over up to `threads` workers). The caller
// releases the vector.
gsl_vector* sorted_x(const std::vector<Data>& data, int threads = 1);

}  // namespace levels
