/*
 * Builds the output names of a run, refuses runs whose outputs would collide or have no directory
 * to go to, and makes the -outdir directory. A data file's name is output_base followed by
 * output_stem. The two checks cover opposite cases: one returns at once without -outdir, the other
 * with it. OutputDir records the directories it made, and its destructor takes them away unless
 * keep() was called first.
 */
#include "run/outdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/report.h"

namespace {

// The name of a path without its directories; trailing slashes do not count
// ("a/b/" gives "b").
std::string base_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string output_base(const RunSettings& s) {
  if (s.outdir.empty()) return s.oprefix;
  return s.outdir.back() == '/' ? s.outdir + s.oprefix : s.outdir + "/" + s.oprefix;
}

std::string output_stem(const RunSettings& s, const std::string& datafile) {
  return s.outdir.empty() ? datafile : base_name(datafile);
}

void check_output_stems(const RunSettings& s) {
  if (s.outdir.empty()) return;
  std::map<std::string, const std::string*> first;  // name -> the first file of that name
  for (const std::string& f : s.datafilev) {
    // emplace leaves an existing entry alone, so on a repeat seen.first is the earlier file of
    // that name, which the message needs.
    const auto seen = first.emplace(base_name(f), &f);
    if (seen.second) continue;
    const std::string& other = *seen.first->second;
    if (other == f)
      abort_run("data file '" + f + "' is given twice: with -outdir both would write the same " +
                "outputs");
    abort_run("data files '" + other + "' and '" + f + "' have the same name '" +
              seen.first->first + "': with -outdir both would write the same outputs; rename one");
  }
}

void check_output_dirs(const RunSettings& s, const std::vector<std::string>& outputs) {
  if (!s.outdir.empty()) return;
  for (std::size_t k = 0; k < s.datafilev.size() && k < outputs.size(); ++k) {
    const std::string& f = s.datafilev[k];
    const std::string& name = outputs[k];
    if (f.find('/') == std::string::npos) continue;
    const std::size_t slash = name.rfind('/');
    // A slash at 0 means the root directory; substr(0, 0) would give stat an empty path.
    const std::string dir = slash == 0 ? "/" : name.substr(0, slash);
    struct stat st;
    int e = 0;
    if (::stat(dir.c_str(), &st) != 0) e = errno;
    else if (!S_ISDIR(st.st_mode)) e = ENOTDIR;
    if (e == 0) continue;
    abort_run("cannot create output file '" + name + "': " + std::strerror(e) +
              " (the name is -oprefix '" + s.oprefix + "' followed by the data path '" + f +
              "'; -outdir DIR writes every output into DIR, named after the data file alone)");
  }
}

OutputDir::OutputDir(const RunSettings& s) {
  if (s.outdir.empty()) return;
  // Every directory of the path from the top, each made when missing.
  const std::string& dir = s.outdir;
  // The search starts at 1 to pass over a leading slash: "/a/b" gives "/a", then "/a/b". In "a//b"
  // the part "a/" is skipped, as "a" was handled just before.
  for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && part.back() != '/' && !is_directory(part)) {
      // Another process may make the directory between the test and mkdir. EEXIST on a directory
      // is therefore accepted but not recorded, so this run does not remove what it did not make.
      if (::mkdir(part.c_str(), 0777) == 0) {
        _made.push_back(part);
      } else if (errno != EEXIST || !is_directory(part)) {
        const int e = errno == EEXIST ? ENOTDIR : errno;
        remove_made();  // the destructor of a constructor that throws does not run
        abort_run("cannot create output directory '" + part + "': " + std::strerror(e));
      }
    }
    if (end == std::string::npos) break;
  }
}

OutputDir::~OutputDir() {
  if (!_keep) remove_made();
}

void OutputDir::remove_made() {
  // Children go before their parents, since rmdir takes only an empty directory; one that holds
  // files stays.
  for (auto d = _made.rbegin(); d != _made.rend(); ++d) ::rmdir(d->c_str());
  _made.clear();
}
