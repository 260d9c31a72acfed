// The pool of worker threads.
#include "base/workers.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <system_error>

#include "base/report.h"

Workers::Workers(int n) : _n(n < 1 ? 1 : n) {
  // The workers never take the signals that end a run: those go to the
  // calling thread, which can hold them off while it puts the results in
  // place. A thread starts with the mask of the one that made it.
  sigset_t ending, old;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
  ::pthread_sigmask(SIG_BLOCK, &ending, &old);
  try {
    for (int w = 1; w < _n; ++w) _threads.emplace_back([this, w] { serve(w); });
  } catch (const std::system_error& e) {
    // A process or memory limit: the threads already running are stopped
    // and joined (a pool half made would otherwise wait for ever), and the
    // run ends with one line.
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    const int started = static_cast<int>(_threads.size());
    stop();
    throw Failure("Aborted: cannot start worker thread " + std::to_string(started + 1) + " of " +
                  std::to_string(_n) + " (" + e.code().message() + "); use fewer -threads");
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Workers::~Workers() { stop(); }

void Workers::stop() {
  {
    std::lock_guard<std::mutex> lock(_m);
    _stop = true;
  }
  _wake.notify_all();
  for (std::thread& t : _threads)
    if (t.joinable()) t.join();
  _threads.clear();
}

void Workers::serve(int w) {
  long seen = 0;
  for (;;) {
    const std::function<void(int)>* job;
    {
      std::unique_lock<std::mutex> lock(_m);
      _wake.wait(lock, [&] { return _stop || _generation != seen; });
      if (_stop) return;
      seen = _generation;
      job = _job;
    }
    std::exception_ptr error;
    try {
      (*job)(w);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(_m);
    if (error && !_error) _error = error;
    if (--_running == 0) _done.notify_all();
  }
}

void Workers::run(const std::function<void(int)>& job) {
  {
    std::lock_guard<std::mutex> lock(_m);
    _job = &job;
    _error = nullptr;
    _running = _n - 1;
    ++_generation;
  }
  _wake.notify_all();
  std::exception_ptr error;
  try {
    job(0);
  } catch (...) {
    error = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(_m);
  _done.wait(lock, [&] { return _running == 0; });
  if (!error) error = _error;
  _job = nullptr;
  if (error) std::rethrow_exception(error);
}
