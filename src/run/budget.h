// The memory a run will need, estimated from its sizes before anything large
// is allocated, and the memory the machine can give it.
//
// A run's memory is dominated by a few blocks whose sizes follow from counts
// the user gives (-nS, -nR, -nexplo, a parameter file's nS and nR) and from
// the data (rows, the longest record, the outlier bins). They are summed
// here so that a run that cannot fit is refused at once, with the figures,
// instead of failing hours later or after allocating gigabytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/run_settings.h"

class Data;
struct OutlierBins;

// The counts the estimate is made from; filled by the driver.
struct RunShape {
  int64_t nS = 0;             // levels (from the settings or the parameter file)
  int64_t nR = 0;             // regimes (likewise)
  std::string sizes_from;     // where nS and nR come from: "" for the options, else the file name
  int64_t nsets = 1;          // parameter sets held at once: -nexplo starts, or 1
  int64_t rows = 0;           // records of all data files
  int64_t window = 0;         // positions the window buffers hold
  int64_t threads = 1;        // workers, each with its own window buffers (-threads)
  int64_t longest = 0;        // rows of the longest record
  int64_t label_bytes = 0;    // memory already held by the position labels
  int64_t outlier_slots = 0;  // slots of one outlier table
  bool logistic = false;      // the outlier table carries per-slot counts (type 2)
  bool sorted_copy = false;   // the starts are built from the data (sorted copy of every x)
  // The per-position results are in a temporary file (driftseg-mpi): at
  // most those of one record are in memory at once.
  bool results_in_file = false;
};

// One block of the estimate: what it is, its bytes and what makes it so big.
struct MemoryPart {
  std::string what;  // "window buffers", "parameter sets", ...
  double bytes = 0;
  std::string cause;  // "for nS 100000 and nR 1 over windows of 10000 positions"
};

struct MemoryEstimate {
  std::vector<MemoryPart> parts;  // in a fixed order
  double total() const;
  // Of the total, what the process holds already when the estimate is made
  // (the records as read, their labels).
  double held = 0;
  // Address space the worker threads take beyond the parts (their stacks):
  // counted against an address-space limit only, since a stack takes memory
  // only as deep as it goes.
  double stacks = 0;
};

// The most memory the run may use, and how to name it in a message.
struct MemoryLimit {
  double bytes = 0;
  std::string name;  // "this machine's", "the control group's", ...
  // For an address-space limit (ulimit -v): the address space the process
  // already maps (the program, its libraries, what it holds); 0 otherwise.
  double mapped = 0;
};

// ---- budget.cpp -----------------------------------------------------------

// The shape of a run: the parameter file's nS and nR when one is given (read
// ahead with param_file_sizes, 0 when it cannot be), otherwise the options';
// the records as read; the outlier table of `bins`; buffers of `window`
// positions.
RunShape shape_of_run(const RunSettings& s, const std::vector<Data>& records,
                      const OutlierBins& bins, int window);

MemoryEstimate estimate_memory(const RunShape& shape);

// The lowest of the physical memory, the control group's limit
// (/sys/fs/cgroup/memory.max, cgroup v1's memory.limit_in_bytes) and the
// process's address-space limit (ulimit -v).
MemoryLimit memory_limit();

// Refuses (a Failure, "Aborted: the run needs about ...") an estimate above
// the limit; the message names the total, the parts that make it up and the
// limit. Against an address-space limit, what the process maps beyond what
// the estimate holds already, and the threads' stacks, must fit too.
void check_memory(const MemoryEstimate& estimate, const MemoryLimit& limit);

// Under an address-space limit (ulimit -v) the worker threads allocate from
// the one heap of the process: the C library would give each thread that
// allocates a heap of its own and reserve 64 MB of address space for it at
// once, which such a limit counts although hardly any of it is ever used.
// Called before the first thread starts (the C library fixes its number of
// heaps when a thread first needs one).
void share_heap_under_address_limit();

// The workers a run is given: -threads, but no more than the windows of its
// records (no pass has more tasks at once: the E-step runs windows side by
// side, decoding records' windows) and no more than four per processor this
// process may run on (at least 8). `why` says what capped it ("" when
// nothing did).
int usable_threads(int asked, const std::vector<Data>& records, int processors, std::string& why);

// The processors this process may run on (its affinity), at least 1.
int processors_available();

// A size for a message: "812 bytes", "3.4 MB", "44 GB" (powers of 1000, two
// significant digits below 10 of a unit, whole units above).
std::string human_bytes(double bytes);
