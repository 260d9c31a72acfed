// The run's own warnings, one line each on standard error, the results kept:
// a data file given twice (by the same path, or another path to the same
// file), which would weigh its rows twice in the fit; and a main EM that
// stopped at its iteration limit while it was still gaining more than -eps,
// which is a fit that has not converged.
#pragma once

#include <string>
#include <vector>

#include "model/run_settings.h"

struct EmResult;

// ---- run_warnings.cpp

// Each data file that repeats an earlier one: the same path, or the same
// device and inode. Files that cannot be looked at are left to the reader.
void warn_repeated_files(const std::vector<std::string>& files);

// When the main EM `fit` ran to -itermax and its last gain was not below
// -eps: the gain, and how to go on (a larger -itermax, or -iparam with the
// parameter file `oparams` the run wrote).
void warn_unconverged(const RunSettings& s, const EmResult& fit, const std::string& oparams);
