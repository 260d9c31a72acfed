// Shared fixtures of the parameter-set tests: small parameter sets built from
// run settings with their output swallowed, records built in memory from x
// values alone, and an independent six-digit writer of numbers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model/data.h"
#include "model/params.h"

namespace params_fixture {

const float kNoFloors[4] = {0.0f, 0.0f, 0.0f, 0.0f};

// A parameter set from run settings: nS levels over [smin, smax], censoring
// bounds [xmin, xmax], move floors and drift amplitude bound (none by
// default). `out`, when given, receives what the constructor printed.
inline Params from_settings(int nS, int nR, float xmin, float xmax, float smin, float smax,
                            const float* alphamin = kNoFloors, float mda = -1.0f,
                            std::string* out = nullptr) {
  testing::internal::CaptureStdout();
  Params p(nS, nR, xmin, xmax, smin, smax, alphamin, mda);
  const std::string printed = testing::internal::GetCapturedStdout();
  if (out != nullptr) *out = printed;
  return p;
}

// Grid of nS levels from smin to smax (also the censoring bounds), nR
// regimes, no floors, no drift cap; modes still unset.
inline Params grid(int nS, float smin, float smax, int nR = 1) {
  return from_settings(nS, nR, smin, smax, smin, smax);
}

// The fixed start on a grid, with its outlier table of nlogit bins and
// cleared accumulators, as a run has it before its first E-step.
inline Params fixed_start(int nS, int nR, float smin, float smax, int sigma_type, int rho_type,
                          int outlier_type, int nlogit) {
  Params p = grid(nS, smin, smax, nR);
  testing::internal::CaptureStdout();
  p.initdeterministic(sigma_type, rho_type, outlier_type);
  p.alloclogit(nlogit);
  p.reset_counts();
  testing::internal::GetCapturedStdout();
  return p;
}

// One record per entry of `files`, holding only x values.
inline std::vector<Data> records(const std::vector<std::vector<float>>& files) {
  std::vector<Data> data;
  for (std::size_t f = 0; f < files.size(); ++f) {
    data.emplace_back("file" + std::to_string(f), std::vector<std::string>{}, files[f],
                      std::vector<float>{}, std::vector<float>{});
  }
  return data;
}

// A number with six significant digits in general notation, written with
// the C library rather than the program's own formatter.
inline std::string six_digits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace params_fixture
