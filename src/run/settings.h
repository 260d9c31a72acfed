// Run settings: defaults, the command-line scan, its checks and the echo.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "model/run_settings.h"

// ---- settings.cpp

// Fills `s` from the argument vector. Returns -1 when the run goes on;
// otherwise the exit status the process must end with: 1 after the usage
// text (fewer than two arguments) or the one error line (written to `err`),
// 0 after the usage text for "--help" or "-h" and after "driftseg <version>"
// for "--version" (written to `out`). `now` is the default seed, the
// calendar time at start-up.
int parse_settings(int argc, char** argv, int64_t now, RunSettings& s, std::ostream& out,
                   std::ostream& err);

// The program's version, "0.3.0" for example (from the project version of
// the build).
const char* driftseg_version();

// The settings echo printed once the settings are accepted; the names and
// the prefix in it show bytes outside printable ASCII escaped.
void echo_settings(const RunSettings& s, std::ostream& out);
