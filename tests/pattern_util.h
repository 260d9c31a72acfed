// Whether a text holds a match of a pattern: POSIX extended regular
// expressions, from the C library.
//
// The tests use these rather than <regex>: built with AddressSanitizer at
// -O2, GCC 12 reports a use of an uninitialised value inside <regex>'s
// automaton (the move of a state's std::function) in every file that
// instantiates it, a false positive that no code of ours can mend. The
// patterns the tests write (anchors, classes, `+`, `*`, escaped `(`, `|`
// and `+`) mean the same in both dialects.
#pragma once

#include <regex.h>

#include <string>

namespace pattern {

inline bool search(const std::string& text, const std::string& pattern, bool icase = false) {
  regex_t re;
  if (::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0)) != 0)
    return false;  // a pattern that does not compile matches nothing, so its test fails
  const bool found = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return found;
}

// Whether the whole text is a match.
inline bool match(const std::string& text, const std::string& pattern) {
  return search(text, "^(" + pattern + ")$");
}

}  // namespace pattern
