// Run settings: defaults, the command-line scan, its checks and the echo.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct RunSettings {
  std::vector<std::string> datafilev;
  int nRstates = 1;
  int nSstates = 100;
  float xrangefracX = 0.9f;
  float xrangefracS = 1.1f;
  float absrxtrunc = 200.0f;
  int itermax = 100;
  std::string oprefix = "out";
  double fraccat = 0.13;
  std::string iparam = "none";
  char randompar = 'F';
  double eps = 0.01;
  float seqsmax = 1.9f;
  int nexplo = 1;
  int niterexplo = 100;
  float epsexplo = 0.1f;
  double maxdriftamplitude = -1.0;
  float alphamin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int64_t seed = 0;
  bool etaflat = false;
  int rhotype = 2;
  int sigmatype = 2;
  int outliertype = 2;
};

// Fills `s` from the argument vector. Returns -1 when the run goes on;
// otherwise the exit status the process must end with (the usage text or an
// error message has then been written to `out` or `err`). `now` is the
// default seed, the calendar time at start-up.
int parse_settings(int argc, char** argv, int64_t now, RunSettings& s, std::ostream& out,
                   std::ostream& err);

// The settings echo printed once the settings are accepted.
void echo_settings(const RunSettings& s, std::ostream& out);
