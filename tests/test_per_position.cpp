// The per-position results in memory or in the temporary file of a process
// of driftseg-mpi: the same values either way (assigned, written, copied,
// moved, compared), and in the file the pages of released positions leave
// the process while their values stay.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "model/per_position.h"

namespace {

// The process's resident memory, from /proc/self/statm.
double resident_bytes() {
  std::ifstream in("/proc/self/statm");
  double size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGE_SIZE));
}

// What every test does to an array, in memory or in the file.
void use(PerPosition<int>& a) {
  a.assign(1000, 7);
  EXPECT_EQ(a.size(), 1000u);
  for (std::size_t i = 0; i < a.size(); i += 3) a[i] = static_cast<int>(i);
  PerPosition<int> copy = a;
  EXPECT_TRUE(copy == a);
  copy[1] = -1;
  EXPECT_FALSE(copy == a);
  PerPosition<int> moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved[1], -1);
  std::vector<int> want(1000, 7);
  for (std::size_t i = 0; i < want.size(); i += 3) want[i] = static_cast<int>(i);
  EXPECT_TRUE(a == want);
  const std::vector<int> back = a;
  EXPECT_EQ(back, want);
  a.release(0, a.size());
  EXPECT_TRUE(a == want);  // released values read back
  a = std::vector<int>{1, 2, 3};
  EXPECT_TRUE(a == (std::vector<int>{1, 2, 3}));
}

TEST(PerPosition, TheSameValuesInMemoryAndInTheFile) {
  PerPosition<int> heap;
  use(heap);
  ResultsFile file;
  ResultsFile::current = &file;
  PerPosition<int> mapped;
  use(mapped);
  ResultsFile::current = nullptr;
}

TEST(PerPosition, ReleasedPagesLeaveTheProcessAndKeepTheirValues) {
  ResultsFile file;
  ResultsFile::current = &file;
  PerPosition<float> a;
  const std::size_t n = std::size_t(16) << 20;  // 64 MB of floats
  a.assign(n, 0.0f);
  const double before = resident_bytes();
  for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<float>(i % 1000);
  const double written = resident_bytes();
  EXPECT_GT(written - before, 60e6);
  a.release(0, n / 2);
  const double released = resident_bytes();
  EXPECT_LT(released, written - 30e6);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] - static_cast<float>(i % 1000);
  EXPECT_EQ(sum, 0.0);
  ResultsFile::current = nullptr;
}

}  // namespace
