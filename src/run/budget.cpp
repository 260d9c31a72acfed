// The memory estimate of a run, the machine's memory and the refusal of a
// run that cannot fit.
#include "run/budget.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/format.h"
#include "base/report.h"
#include "fit/decode.h"
#include "fit/starts.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"

namespace {

// Bytes per level, per regime and per pair of regimes of one parameter set:
// six float vectors and four double accumulators per level, the category
// ends; the switch matrix with its accumulator; move, drift and start values
// with their accumulators per regime.
constexpr double kSetPerLevel = 6 * 4 + 4 * 8 + 4;
constexpr double kSetPerRegimePair = 4 + 8;
constexpr double kSetPerRegime = 4 * 4 + 4 * 8 + 2 * 4 + 2 * 4 + 4 * 8 + 4;

// Bytes per row of a record beyond its label: x, rx, seqs and the status as
// read; then the thirteen per-position results and the regime probabilities
// (per regime). The segment table holds nothing per row.
constexpr double kRowRead = 3 * 4 + 4;
constexpr double kRowResults = 13 * 4;
constexpr double kRowResultsPerRegime = 4;

std::string count(int64_t n) { return std::to_string(n); }

// "nS 100 and nR 2", and the parameter file they come from, if any.
std::string sizes(const RunShape& s) {
  std::string t = "nS " + count(s.nS) + " and nR " + count(s.nR);
  if (!s.sizes_from.empty()) t += " of '" + s.sizes_from + "'";
  return t;
}

MemoryPart window_part(const RunShape& s) {
  // The larger of the two passes' buffers, in rows of window x levels of
  // four bytes (fbvar.h): estimation holds per set of buffers (one per
  // worker) two buffers of window x regimes x levels and the emissions of
  // window x levels, and over several workers the level statistics of its
  // ledgers (half as many again as workers), a double per position and
  // level (two rows) and a double per level for one position in
  // kHeldCensoredShare (a quarter row at 8); decoding, which comes after the
  // former are released, per worker three back pointers of window x regimes
  // x levels and the emissions. The rows a pass keeps only one or two of,
  // and a ledger's few doubles per position, are left out: they are small
  // beside these.
  const double nR = static_cast<double>(s.nR);
  const int threads = static_cast<int>(std::min<int64_t>(s.threads, 1 << 30));
  const double held = 2.0 + 2.0 / kHeldCensoredShare;
  const double rows = std::max((2.0 * nR + 1.0) * estep_slots(threads) +
                                   held * static_cast<double>(estep_ledgers(threads)),
                               (3.0 * nR + 1.0) * decode_slots(threads));
  const double bytes = rows * static_cast<double>(s.nS) * static_cast<double>(s.window) * 4.0;
  std::string cause = "for " + sizes(s) + " over windows of " + count(s.window) + " positions";
  if (s.threads > 1)
    cause += " on " + count(s.threads) + " threads (" + count(estep_slots(threads)) + " sets, " +
             count(estep_ledgers(threads)) + " ledgers)";
  return {"window buffers", bytes, cause};
}

// The blocks the results are written through: the stream buffer (1 MB) of
// each trace and of each result being written, and the rows of path files
// formatted and not yet written. One thread writes one result at a time,
// 4096 rows at once; several write the path files and segment tables that
// decoding keeps open (fit/decode.h) and hold its blocks of a window's rows.
// A row has at most (17 + nR) fields of 13 bytes.
MemoryPart output_part(const RunShape& s) {
  const int threads = static_cast<int>(std::min<int64_t>(s.threads, 1 << 30));
  const double row = (17.0 + static_cast<double>(s.nR)) * 13.0;
  const double results = threads > 1 ? decode_open_paths(threads) + threads : 1.0;
  const double rows =
      threads > 1 ? static_cast<double>(decode_blocks(threads)) * static_cast<double>(s.window)
                  : 4096.0;
  const double bytes = (2.0 + results) * (1 << 20) + rows * row;
  return {"output blocks", bytes, "for the files written and " + count(s.threads) + " workers"};
}

MemoryPart sets_part(const RunShape& s) {
  const double nS = static_cast<double>(s.nS), nR = static_cast<double>(s.nR);
  const double table = static_cast<double>(s.outlier_slots) * (s.logistic ? 8.0 + 16.0 : 8.0);
  const double one = static_cast<double>(sizeof(Params)) + kSetPerLevel * nS +
                     kSetPerRegimePair * nR * nR + kSetPerRegime * nR + table;
  const std::string cause =
      (s.nsets == 1 ? "for one set" : "for " + count(s.nsets) + " starts") + " of " + sizes(s);
  return {"parameter sets", one * static_cast<double>(s.nsets), cause};
}

MemoryPart records_part(const RunShape& s) {
  const double per_row = kRowResults + kRowResultsPerRegime * static_cast<double>(s.nR);
  const double results = static_cast<double>(s.results_in_file ? s.longest : s.rows) * per_row;
  const double bytes =
      static_cast<double>(s.rows) * kRowRead + results + static_cast<double>(s.label_bytes);
  return {"records", bytes, "for " + count(s.rows) + " rows"};
}

// The sorted copy of every x that the level categories and the kernel
// estimate of the stationary density are computed from.
MemoryPart sorted_part(const RunShape& s) {
  return {"sorted copy of x", s.sorted_copy ? 8.0 * static_cast<double>(s.rows) : 0.0,
          "for " + count(s.rows) + " rows"};
}

// A byte count from a file holding a number, or "max"; 0 when there is none.
double limit_file(const std::string& path) {
  std::ifstream in(path);
  std::string v;
  if (!(in >> v) || v == "max") return 0.0;
  char* end = nullptr;
  const double b = std::strtod(v.c_str(), &end);
  return (end != v.c_str() && b > 0.0) ? b : 0.0;
}

// The cgroup v2 directory of this process, from /proc/self/cgroup ("0::/a/b").
std::string own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 3, "0::") == 0) return line.substr(3);
  return "";
}

void lower(MemoryLimit& m, double bytes, const char* name) {
  if (bytes > 0.0 && (m.bytes <= 0.0 || bytes < m.bytes)) m = {bytes, name};
}

// The address space a thread's stack takes: the stack limit, as the thread
// library takes it for a thread's default stack (8 MB when unlimited).
double thread_stack_bytes() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 0)
    return static_cast<double>(rl.rlim_cur);
  return 8.0 * (1 << 20);
}

// The address space the process maps now (/proc/self/statm), 0 when unknown.
double mapped_bytes() {
  std::ifstream in("/proc/self/statm");
  double pages = 0;
  if (!(in >> pages)) return 0.0;
  const long page = ::sysconf(_SC_PAGE_SIZE);
  return page > 0 ? pages * static_cast<double>(page) : 0.0;
}

// Memory the position labels hold: their bytes and a 32-bit offset each.
int64_t label_bytes(const std::vector<Data>& records) {
  int64_t n = 0;
  for (const Data& d : records)
    n += static_cast<int64_t>(d._pos.bytes()) + 4 * static_cast<int64_t>(d._pos.size());
  return n;
}

}  // namespace

RunShape shape_of_run(const RunSettings& s, const std::vector<Data>& records,
                      const OutlierBins& bins, int window) {
  RunShape shape;
  shape.nS = s.nSstates;
  shape.nR = s.nRstates;
  if (s.iparam != "none") {
    shape.sizes_from = s.iparam;
    if (!param_file_sizes(s.iparam, shape.nS, shape.nR)) shape.nS = shape.nR = 0;
  }
  shape.nsets = s.nexplo;
  for (const Data& d : records) {
    shape.rows += d._lseq;
    shape.longest = std::max<int64_t>(shape.longest, d._lseq);
  }
  shape.window = window;
  shape.threads = std::max(1, s.threads);
  shape.label_bytes = label_bytes(records);
  shape.outlier_slots = bins.dense + static_cast<int64_t>(bins.tail.size());
  // The outlier type of a parameter file is not known before it is read.
  shape.logistic = s.iparam != "none" || s.outliertype == 2;
  shape.sorted_copy = s.iparam == "none";
  return shape;
}

double MemoryEstimate::total() const {
  double t = 0.0;
  for (const MemoryPart& p : parts) t += p.bytes;
  return t;
}

MemoryEstimate estimate_memory(const RunShape& shape) {
  MemoryEstimate e;
  e.parts = {window_part(shape), sets_part(shape), records_part(shape), sorted_part(shape),
             output_part(shape)};
  e.held = static_cast<double>(shape.rows) * kRowRead + static_cast<double>(shape.label_bytes);
  e.stacks = static_cast<double>(shape.threads - 1) * thread_stack_bytes();
  return e;
}

MemoryLimit memory_limit() {
  MemoryLimit m;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0)
    m = {static_cast<double>(pages) * static_cast<double>(page), "this machine's"};
  const char* group = "the control group's limit of";
  lower(m, limit_file("/sys/fs/cgroup/memory.max"), group);
  const std::string own = own_cgroup();
  if (!own.empty() && own != "/")
    lower(m, limit_file("/sys/fs/cgroup" + own + "/memory.max"), group);
  lower(m, limit_file("/sys/fs/cgroup/memory/memory.limit_in_bytes"), group);
  struct rlimit rl;
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const double before = m.bytes;
    lower(m, static_cast<double>(rl.rlim_cur), "the address-space limit (ulimit -v) of");
    if (m.bytes != before) m.mapped = mapped_bytes();
  }
  return m;
}

void check_memory(const MemoryEstimate& estimate, const MemoryLimit& limit) {
  const double total = estimate.total();
  // Under an address-space limit the program's own mappings and the stacks
  // count as well.
  const double program = limit.mapped > 0.0 ? std::max(0.0, limit.mapped - estimate.held) : 0.0;
  // The kernel holds a process to such a limit to the page, so a twentieth
  // more is kept free for what the parts leave out (the small blocks of the
  // schedules, the heap's own overhead).
  const double beyond = limit.mapped > 0.0 ? program + estimate.stacks + 0.05 * total : 0.0;
  if (limit.bytes <= 0.0 || total + beyond <= limit.bytes) return;
  // The parts that matter: a tenth of the total or more.
  std::string parts;
  for (const MemoryPart& p : estimate.parts) {
    if (p.bytes < 0.1 * total) continue;
    if (!parts.empty()) parts += "; ";
    parts += p.what + " " + human_bytes(p.bytes) + " " + p.cause;
  }
  std::string more = limit.name + " " + human_bytes(limit.bytes);
  if (beyond > 0.0)
    more += ", of which the program itself, its threads' stacks and a margin take " +
            human_bytes(beyond);
  abort_run("the run needs about " + human_bytes(total) + " of memory (" + parts + "), more than " +
            more);
}

void share_heap_under_address_limit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
}

int processors_available() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int usable_threads(int asked, const std::vector<Data>& records, int processors, std::string& why) {
  int64_t windows = 0;
  for (const Data& d : records)
    if (d._lseq > 0)
      for_each_window(d._lseq, kWindow, kOverlap, [&](int, int, int, int) { ++windows; });
  const int64_t machine = std::max<int64_t>(8, 4 * static_cast<int64_t>(std::max(1, processors)));
  why.clear();
  int used = asked;
  if (used > windows && windows >= 1) {
    used = static_cast<int>(windows);
    why = "as many as the " + count(windows) + " windows of work its data files make";
  }
  if (used > machine) {
    used = static_cast<int>(machine);
    why = "4 for each of the " + count(processors) + " processors this process may run on";
  }
  return std::max(1, used);
}

std::string human_bytes(double bytes) {
  static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 999.5) return count(static_cast<int64_t>(std::round(bytes))) + " bytes";
  int u = 0;
  double v = bytes / 1000.0;
  while (v >= 999.5 && u < 5) {
    v /= 1000.0;
    ++u;
  }
  // One decimal below 10 of a unit, whole units above.
  v = v < 9.95 ? std::round(v * 10.0) / 10.0 : std::round(v);
  std::string out;
  append_num(out, v);
  return out + " " + units[u];
}
