// The pool of worker threads.
#include "base/workers.h"

Workers::Workers(int n) : _n(n < 1 ? 1 : n) {
  for (int w = 1; w < _n; ++w) _threads.emplace_back([this, w] { serve(w); });
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> lock(_m);
    _stop = true;
  }
  _wake.notify_all();
  for (std::thread& t : _threads) t.join();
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
