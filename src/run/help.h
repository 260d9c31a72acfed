// The text of --help (and -h): what the program does, every option on one
// line with its meaning and its default, grouped by what it affects, the
// files a run writes and the exit statuses. The terse usage text that a
// wrong command line gets stays in settings.cpp as it is.
#pragma once

#include <ostream>

// ---- help.cpp

// Writes the help text; `name` is the name the program was invoked by.
void write_help(std::ostream& out, const char* name);
