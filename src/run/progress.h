// The progress line of a long run: while standard error is a terminal and
// the run has gone on for a few seconds, one line there, rewritten at every
// E-step, says where the fit is:
//
//   EM iter 12 of at most 100, loglik -30551.2, gain 1.53, 0:42 so far, about 1:10 left
//
// The time left is that of the iterations still to come at the current rate
// of the gain: gains shrink about geometrically as EM converges, so with a
// ratio r of the last two gains, the gain falls below -eps after
// log(eps / gain) / log(r) more iterations (at most the -itermax left); each
// takes as long as the last one did. While no rate is known (one gain, or
// gains that do not shrink) the line gives the time up to -itermax, "at
// most". Random starts show their number and iteration, and the results
// their own line while they are written.
//
// The line is drawn when an E-step starts and erased as soon as it ends, so
// that whatever the run writes to the same terminal (standard output, a
// warning) starts on a clean line. Nothing is drawn when standard error is
// not a terminal, and nothing of the run's outputs or of standard output
// depends on it.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "fit/em.h"

class Progress : public EmWatch {
 public:
  // Draws on `out` when `on`; `clock` gives seconds (of a steady clock),
  // `after` the seconds of a run before the line shows, `width` the columns
  // of the terminal (a longer line is cut to fit; 0 for no bound).
  Progress(std::ostream& out, bool on, std::function<double()> clock, double after,
           int width = 0);
  ~Progress() override { erase(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The line of the running process: on when standard error is a terminal,
  // the steady clock, `after` from DRIFTSEG_PROGRESS_AFTER (seconds) when set,
  // else 2.
  static Progress for_terminal(bool root);

  void estep(const EmLoop& how, int j) override;
  void loglik(const EmLoop& how, int j, double L, double delta) override;
  // The results are being decoded and written (until erase).
  void results();
  // Takes the line away, if it is shown.
  void erase();

  // "m:ss", or "h:mm:ss" from an hour.
  static std::string clock_text(double seconds);
  // Gains still to come until one falls below eps, at the rate of the last
  // two (`last_gain`, then `gain`), at most `left`; `left` when the gains do
  // not shrink; 0 when `gain` is below eps already.
  static int iterations_left(double last_gain, double gain, double eps, int left);

 private:
  void draw(std::string line);

  std::ostream& _out;
  bool _on;
  std::function<double()> _clock;
  double _after;
  int _width;
  double _start;               // when the run began
  bool _shown = false;         // the line is on the terminal
  // The EM run being watched: its last two gains and when its E-steps began.
  std::string _prefix;         // EmLoop::line_prefix of the run
  int _j = -1;                 // the last E-step whose value is known
  double _L = 0.0, _gain = 0.0, _gain_before = 0.0;
  double _estep_began = 0.0;
  double _last_iteration = 0.0;  // seconds from one E-step's start to the next
};
