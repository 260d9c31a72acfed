// The starting parameter sets of a run: read from a parameter file, or built
// from the range of the data, fixed or random.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/run_settings.h"

#include "base/cohort.h"

class Data;
class Params;
struct OutlierBins;

// ---- starts.cpp

// The sizes a parameter file gives, read ahead of the file itself so that
// the run's memory can be estimated before anything is sized by them: the
// value after its first keyword "nS", and the value after the keyword "nR"
// (1 when the file holds none). False when the file cannot be read, does not
// begin with "nS" and a whole number, gives a size the reader refuses (nS
// outside 2 .. 2147483647, nR outside 1 .. 46340) or does not hold the
// values a size counts (nS values of "mu", nR x nR of "b"); the reader then
// reports the file.
bool param_file_sizes(const std::string& path, int64_t& nS, int64_t& nR);

// ---- outlier_bins.cpp

// The bins of the outlier table the records need: the nominal size from the
// largest |rx| of all rows (refused when it cannot be held), every bin up to
// the largest one of a row within -rtrunc `absrxtrunc`, and the bins of the
// other rows (those -rtrunc ignores still look up their own bin).
// Over several processes (`cohort`), the bins of the records of all of them;
// the rows are looked at over up to `threads` workers.
OutlierBins outlier_bins(const std::vector<Data>& records, float absrxtrunc,
                         Cohort& cohort = one_process(), int threads = 1);

// ---- starts.cpp

// The `s.nexplo` starting sets (one with randompar F, which the driver has
// already forced), each with an outlier table of the slots of `bins`:
//  - with -iparam, every slot is read afresh from the file; with randompar T
//    each is then redrawn where its modes leave it free;
//  - otherwise the level grid and censoring bounds come from the combined
//    range of x over `records`; randompar F gives the one fixed start, T gives
//    random starts that share slot 0's level categories and stationary
//    density.
// Random starts draw, in slot order, from one generator seeded with `s.seed`
// that lives only while they are drawn. Data without a range of x ends the
// run.
//
// Over several processes (`cohort`, each holding some of the records), the
// range, the categories and the stationary density come from the records of
// all of them (model/spread_levels.h); the parameter file is read and the
// random values drawn on the root, whose starts every process gets.
std::vector<Params> build_starts(const RunSettings& s, const std::vector<Data>& records,
                                 const OutlierBins& bins, Cohort& cohort = one_process());
