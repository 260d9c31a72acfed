// The checks of the output files before any work, and the pieces the run's
// outputs are made of (outputs.cpp): what a name is, and what is refused.
// Each check creates, follows and removes nothing beyond what it says.
#pragma once

#include <string>

#include "io/outputs.h"

// ---- output_checks.cpp ------------------------------------------------------

// The run ends: "cannot create output file '<name>': <why>" (or the reason
// of errno `err`), and "cannot write output file '<name>'[: <reason>]".
[[noreturn]] void cannot_create(const std::string& name, const std::string& why);
[[noreturn]] void cannot_create(const std::string& name, int err);
[[noreturn]] void cannot_write(const std::string& name, int err);

// Opens a log with `flags` (O_CREAT and the like) but never through a
// symbolic link and never waiting for a reader; anything but a regular file
// ends the run naming it. Returns -1 only for EEXIST (with O_EXCL).
int open_log(const std::string& name, int flags);

// The directory of `path` takes files (faccessat; nothing is created).
void check_directory(const std::string& path);
// An existing file can be written: opened without O_CREAT, then closed.
void check_writable(const std::string& path);
// A log opened later: a regular file that can be written, or a name whose
// directory takes files; a link, or anything but a regular file, is refused.
void check_log(const std::string& name);

// The final name of a result as found before any work: its target (what a
// link to a regular file points to, else the name) and whether it is a
// character device written in place; what cannot be used is refused.
void classify(RunOutputs::Result& r);

// Eight letters and digits nobody can guess in advance.
std::string random_suffix();
