/*
 * Keeps one status line on a terminal while EM runs, with an estimate of the time left. estep
 * updates the timing and draws the line; loglik erases it and stores the value and gain that the
 * next estep shows. The index _j gates what is shown: from 0 a log-likelihood, from 1 a gain, from
 * 2 a rate from two gains. results draws a line of its own, which stays until erase or the
 * destructor.
 */
#include "run/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "base/format.h"

Progress::Progress(std::ostream& out, bool on, std::function<double()> clock, double after,
                   int width)
    : _out(out), _on(on), _clock(std::move(clock)), _after(after), _width(width) {
  _start = _clock();
}

Progress Progress::for_terminal(bool root) {
  const bool on = root && ::isatty(STDERR_FILENO) == 1;
  double after = 2.0;
  if (const char* v = std::getenv("DRIFTSEG_PROGRESS_AFTER")) after = std::atof(v);
  struct winsize ws {};
  const int width = on && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
  auto steady = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return Progress(std::cerr, on, steady, after, width);
}

std::string Progress::clock_text(double seconds) {
  // Rounding comes before the split into units, so 59.6 gives "1:00" and not "0:60"; 3725 gives
  // "1:02:05".
  const long long s = seconds > 0 ? static_cast<long long>(seconds + 0.5) : 0;
  const std::string ss = (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
  if (s < 3600) return std::to_string(s / 60) + ":" + ss;
  const long long m = s / 60 % 60;
  return std::to_string(s / 3600) + ":" + (m < 10 ? "0" : "") + std::to_string(m) + ":" + ss;
}

int Progress::iterations_left(double last_gain, double gain, double eps, int left) {
  if (left <= 0) return 0;
  if (!(gain > 0 && last_gain > gain && eps > 0)) return left;
  if (gain < eps) return 0;
  // Solves gain * r^n = eps for n, with r = gain / last_gain. For gains 4 then 2 and eps 0.1,
  // log(0.05) / log(0.5) is about 4.3, so 5 iterations.
  const double n = std::ceil(std::log(eps / gain) / std::log(gain / last_gain));
  // Compared as a double first: with r close to 1, n can be too large for an int.
  return n < left ? static_cast<int>(n) : left;
}

void Progress::estep(const EmLoop& how, int j) {
  const double now = _clock();
  if (how.line_prefix != _prefix || j == 0) {  // another EM run
    _prefix = how.line_prefix;
    // Hides the value and gains left over from the previous run until loglik reports new ones.
    _j = -1;
  } else if (j > 0) {
    _last_iteration = now - _estep_began;
  }
  _estep_began = now;
  // The return comes after the bookkeeping above, so the times are already right when the line
  // first appears.
  if (!_on || now - _start < _after) return;

  const bool main_fit = _prefix.empty();
  std::string line = main_fit ? "EM" : _prefix.substr(1);
  line += " iter " + std::to_string(j) + " of at most " + std::to_string(how.limit);
  if (_j >= 0) {
    line += ", loglik ";
    append_num(line, _L);
  }
  if (_j >= 1) {
    line += ", gain ";
    append_num(line, _gain);
  }
  line += ", " + clock_text(now - _start) + " so far";
  if (main_fit && _j >= 1) {
    // The E-step running now and those after it: as many as the gains take
    // to fall below -eps at their rate, or all up to -itermax when they do
    // not shrink (or only one is known).
    const double last = _j >= 2 ? _gain_before : 0.0;
    const bool rate = last > _gain && _gain > 0;
    // The + 1 counts the E-step now starting: with limit 100 and j 12, steps 12 to 100 are 89.
    const int n = iterations_left(last, _gain, how.eps, how.limit - j + 1);
    line += (rate ? ", about " : ", at most ") + clock_text(_last_iteration * n) + " left";
  }
  draw(line);
}

void Progress::loglik(const EmLoop& how, int j, double L, double delta) {
  (void)how;
  erase();
  _gain_before = _gain;
  _gain = delta;
  _L = L;
  _j = j;
}

void Progress::results() {
  const double now = _clock();
  if (_on && now - _start >= _after)
    draw("decoding and writing the results, " + clock_text(now - _start) + " so far");
}

void Progress::draw(std::string line) {
  // One column stays free, so that the line does not wrap and '\r' still returns to its start.
  if (_width > 1 && line.size() > static_cast<std::size_t>(_width - 1)) line.resize(_width - 1);
  // Back to the start of the line, the text, the rest of the line cleared.
  _out << '\r' << line << "\x1b[K" << std::flush;
  _shown = true;
}

void Progress::erase() {
  if (!_shown) return;
  _out << "\r\x1b[K" << std::flush;
  _shown = false;
}
