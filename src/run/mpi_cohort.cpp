// The exchanges of driftseg-mpi's processes over MPI. Sizes and counts go as
// 64-bit integers; bytes in pieces of at most 1 GiB, within what an MPI
// count (an int) can give.
#include "run/mpi_cohort.h"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

constexpr std::size_t kPiece = std::size_t(1) << 30;

int count_of(std::size_t n) { return static_cast<int>(std::min(n, kPiece)); }

// Bytes of a failure: its stream, status and line.
std::string failure_bytes(const Failure& f) {
  std::string b;
  b += f.stream() == Failure::kStdout ? 'o' : 'e';
  b += static_cast<char>(f.status() & 0xff);
  b += f.line();
  return b;
}

Failure failure_of(const std::string& b) {
  return Failure(b.substr(2), b[0] == 'o' ? Failure::kStdout : Failure::kStderr,
                 static_cast<unsigned char>(b[1]));
}

}  // namespace

MpiCohort::MpiCohort() {
  MPI_Comm_rank(MPI_COMM_WORLD, &_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &_size);
}

void MpiCohort::sum(int64_t* v, std::size_t n) {
  for (std::size_t at = 0; at < n; at += kPiece / 8) {
    const int c = static_cast<int>(std::min(n - at, kPiece / 8));
    MPI_Allreduce(MPI_IN_PLACE, v + at, c, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  }
}

void MpiCohort::max(double* v, std::size_t n) {
  for (std::size_t at = 0; at < n; at += kPiece / 8) {
    const int c = static_cast<int>(std::min(n - at, kPiece / 8));
    MPI_Allreduce(MPI_IN_PLACE, v + at, c, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  }
}

void MpiCohort::broadcast(std::string& bytes) {
  int64_t n = static_cast<int64_t>(bytes.size());
  MPI_Bcast(&n, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  bytes.resize(static_cast<std::size_t>(n));
  for (std::size_t at = 0; at < bytes.size(); at += kPiece)
    MPI_Bcast(&bytes[at], count_of(bytes.size() - at), MPI_CHAR, 0, MPI_COMM_WORLD);
}

// The root receives from each process in turn: a size, then the bytes.
// Point-to-point keeps every piece within an int count whatever the total.
std::vector<std::string> MpiCohort::gather(const std::string& mine) {
  std::vector<std::string> all;
  if (_rank != 0) {
    const int64_t n = static_cast<int64_t>(mine.size());
    MPI_Send(&n, 1, MPI_INT64_T, 0, 1, MPI_COMM_WORLD);
    for (std::size_t at = 0; at < mine.size(); at += kPiece)
      MPI_Send(mine.data() + at, count_of(mine.size() - at), MPI_CHAR, 0, 2, MPI_COMM_WORLD);
    return all;
  }
  all.resize(static_cast<std::size_t>(_size));
  all[0] = mine;
  for (int r = 1; r < _size; ++r) {
    int64_t n = 0;
    MPI_Recv(&n, 1, MPI_INT64_T, r, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    std::string& b = all[static_cast<std::size_t>(r)];
    b.resize(static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < b.size(); at += kPiece)
      MPI_Recv(&b[at], count_of(b.size() - at), MPI_CHAR, r, 2, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
  }
  return all;
}

// Sizes to everyone, then the bytes; each process's piece must stay within
// an int count (what goes this way is small: candidate values, a few per
// level).
std::vector<std::string> MpiCohort::all_gather(const std::string& mine) {
  const std::size_t R = static_cast<std::size_t>(_size);
  std::vector<int64_t> sizes(R);
  int64_t n = static_cast<int64_t>(mine.size());
  MPI_Allgather(&n, 1, MPI_INT64_T, sizes.data(), 1, MPI_INT64_T, MPI_COMM_WORLD);
  std::vector<int> counts(R), displs(R);
  int64_t total = 0;
  for (std::size_t r = 0; r < R; ++r) {
    if (sizes[r] > std::numeric_limits<int>::max() || total > std::numeric_limits<int>::max())
      throw Failure("Aborted: an exchange of driftseg-mpi's processes outgrew what MPI can send");
    counts[r] = static_cast<int>(sizes[r]);
    displs[r] = static_cast<int>(total);
    total += sizes[r];
  }
  std::string joined(static_cast<std::size_t>(total), '\0');
  MPI_Allgatherv(mine.data(), counts[static_cast<std::size_t>(_rank)], MPI_CHAR, &joined[0],
                 counts.data(), displs.data(), MPI_CHAR, MPI_COMM_WORLD);
  std::vector<std::string> all(R);
  for (std::size_t r = 0; r < R; ++r)
    all[r] = joined.substr(static_cast<std::size_t>(displs[r]), static_cast<std::size_t>(counts[r]));
  return all;
}

// Waits for every process without keeping a core busy: a process whose
// share of an E-step is done early (or that holds no file) would otherwise
// spin in the library's wait, taking a core from the workers of the others
// on the same machine.
void MpiCohort::meet() {
  MPI_Request r;
  MPI_Ibarrier(MPI_COMM_WORLD, &r);
  int done = 0;
  for (int k = 0; !done; ++k) {
    MPI_Test(&r, &done, MPI_STATUS_IGNORE);
    if (!done && k >= 100) ::usleep(200);
  }
}

void MpiCohort::settle(std::exception_ptr failure) {
  meet();
  // First only whether any process failed: the common case costs one small
  // reduction.
  int64_t failed = failure ? 1 : 0;
  sum(&failed, 1);
  if (failed == 0) return;
  // Then the failures to the root, which takes the first in rank order and
  // tells every process its status.
  const std::vector<std::string> all =
      gather(failure ? failure_bytes(explain(failure)) : std::string());
  std::string first;
  for (const std::string& b : all)
    if (first.empty() && !b.empty()) first = b;
  broadcast(first);
  const Failure chosen = failure_of(first);
  if (_rank == 0) throw chosen;
  throw Failure("", chosen.stream(), chosen.status());
}

void MpiCohort::barrier() { meet(); }
