// The values the level categories and the stationary density are taken
// from (levels.cpp).
#pragma once

#include <gsl/gsl_vector.h>

#include <vector>

#include "model/data.h"

namespace levels {

// Every x of every record, whatever its status, files in order and rows in
// file order, sorted ascending. The caller releases the vector.
gsl_vector* sorted_x(const std::vector<Data>& data);

}  // namespace levels
