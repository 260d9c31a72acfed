// A cohort of threads standing for processes, for tests of what the
// processes of driftseg-mpi compute together: every exchange of the Cohort
// interface over shared memory, with the semantics of the MPI one (the root
// gets the gathered bytes in rank order, settle throws on every member).
#pragma once

#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cohort.h"

namespace cohort_test {

// What the members share: one slot each, and a barrier that can be passed
// again and again.
struct Hub {
  explicit Hub(int n) : size(n), slots(static_cast<std::size_t>(n)) {}
  int size;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  long long generation = 0;
  std::vector<std::string> slots;

  void barrier(std::unique_lock<std::mutex>& lock) {
    const long long g = generation;
    if (++arrived == size) {
      arrived = 0;
      ++generation;
      cv.notify_all();
    } else {
      cv.wait(lock, [&] { return generation != g; });
    }
  }
  // Every member's bytes, to every member.
  std::vector<std::string> all_of(int rank, const std::string& mine) {
    std::unique_lock<std::mutex> lock(m);
    slots[static_cast<std::size_t>(rank)] = mine;
    barrier(lock);
    std::vector<std::string> all = slots;
    barrier(lock);  // nobody writes a slot before everyone has read them
    return all;
  }
};

class ThreadCohort : public Cohort {
 public:
  ThreadCohort(Hub& hub, int rank) : _hub(hub), _rank(rank) {}
  int rank() const override { return _rank; }
  int size() const override { return _hub.size; }
  bool per_file() const override { return true; }
  using Cohort::max;
  using Cohort::sum;

  void sum(int64_t* v, std::size_t n) override {
    const std::vector<std::string> all =
        _hub.all_of(_rank, std::string(reinterpret_cast<const char*>(v), n * sizeof(int64_t)));
    for (std::size_t i = 0; i < n; ++i) v[i] = 0;
    for (const std::string& b : all)
      for (std::size_t i = 0; i < n; ++i) {
        int64_t x;
        std::memcpy(&x, b.data() + i * sizeof x, sizeof x);
        v[i] += x;
      }
  }
  void max(double* v, std::size_t n) override {
    const std::vector<std::string> all =
        _hub.all_of(_rank, std::string(reinterpret_cast<const char*>(v), n * sizeof(double)));
    for (const std::string& b : all)
      for (std::size_t i = 0; i < n; ++i) {
        double x;
        std::memcpy(&x, b.data() + i * sizeof x, sizeof x);
        if (x > v[i]) v[i] = x;
      }
  }
  void broadcast(std::string& bytes) override { bytes = _hub.all_of(_rank, bytes)[0]; }
  std::vector<std::string> all_gather(const std::string& mine) override {
    return _hub.all_of(_rank, mine);
  }
  std::vector<std::string> gather(const std::string& mine) override {
    std::vector<std::string> all = _hub.all_of(_rank, mine);
    if (_rank != 0) all.clear();
    return all;
  }
  void settle(std::exception_ptr failure) override {
    const std::vector<std::string> all =
        _hub.all_of(_rank, failure ? "!" + explain(failure).line() : std::string());
    for (const std::string& b : all)
      if (!b.empty()) {
        if (_rank == 0) throw Failure(b.substr(1));
        throw Failure("");
      }
  }

 private:
  Hub& _hub;
  int _rank;
};

// Runs body(cohort) on n threads standing for n processes; an exception of
// any member is thrown again once all have ended.
inline void run_members(int n, const std::function<void(Cohort&)>& body) {
  Hub hub(n);
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(n));
  std::vector<std::thread> members;
  for (int r = 0; r < n; ++r)
    members.emplace_back([&, r] {
      ThreadCohort c(hub, r);
      try {
        body(c);
      } catch (...) {
        failed[static_cast<std::size_t>(r)] = std::current_exception();
      }
    });
  for (std::thread& t : members) t.join();
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
}

}  // namespace cohort_test
