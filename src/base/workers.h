// The run's workers: a small pool of threads kept for the whole run, and the
// one lock-and-wait helper the schedules of the passes share.
//
// Threads never change a result: every pass that uses them keeps each sum in
// the order of the one-thread run (see em.cpp and viterbi.cpp for how).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// ---- workers.cpp

class Workers {
 public:
  // n workers in all (at least 1): the calling thread and n - 1 threads. A
  // thread that cannot be started ends the run (a Failure) once the others
  // are joined. The threads block SIGINT, SIGTERM and SIGHUP.
  explicit Workers(int n);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int size() const { return _n; }

  // Runs job(w) once on every worker w = 0 .. size() - 1 (0 on the calling
  // thread) and returns when all have returned. An exception thrown by a job
  // is passed on to the caller once every job has ended (the first one, if
  // several throw).
  void run(const std::function<void(int)>& job);
  // Runs f(k) once for every k = 0 .. n - 1, each worker taking the next k
  // as it comes free (tasks of unequal cost); as run, an exception thrown by
  // f is passed on once every worker has ended.
  template <class F>
  void each(std::size_t n, F&& f) {
    std::atomic<std::size_t> next{0};
    run([&](int) {
      for (std::size_t k; (k = next++) < n;) f(k);
    });
  }

 private:
  void serve(int w);
  void stop();  // ends and joins the threads

  int _n;                              // workers, the calling thread included
  std::vector<std::thread> _threads;   // workers 1 .. _n - 1
  std::mutex _m;                       // guards everything below
  std::condition_variable _wake;       // a new job or the end
  std::condition_variable _done;       // a worker finished the job
  const std::function<void(int)>* _job = nullptr;  // the job being run
  long _generation = 0;                // counts the jobs handed out
  int _running = 0;                    // threads still in the current job
  bool _stop = false;                  // the pool is being destroyed
  std::exception_ptr _error;           // the first exception of the current job
};

// A schedule's lock and wake-up: workers take tasks under the lock and wait
// when none is ready.
struct Board {
  std::mutex m;
  std::condition_variable cv;
};
