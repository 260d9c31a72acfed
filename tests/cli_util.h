// Helpers for end-to-end tests: run the real binary in a scratch directory
// and collect its exit status, standard output and standard error.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cli {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::string quote(const std::string& a) {
  std::string q = "'";
  for (char c : a) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// A fresh scratch directory per test, removed when the test ends.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/driftseg-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::system(("rm -rf " + quote(dir)).c_str()); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

// Runs `bin args...` with `cwd` as working directory.
inline Result run(const std::string& cwd, const std::string& bin,
                  const std::vector<std::string>& args) {
  std::string cmd = "cd " + quote(cwd) + " && " + quote(bin);
  for (const std::string& a : args) cmd += " " + quote(a);
  const std::string o = cwd + "/.stdout", e = cwd + "/.stderr";
  cmd += " >" + quote(o) + " 2>" + quote(e);
  Result r;
  const int w = std::system(cmd.c_str());
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  r.out = read_file(o);
  r.err = read_file(e);
  std::remove(o.c_str());
  std::remove(e.c_str());
  return r;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

}  // namespace cli
