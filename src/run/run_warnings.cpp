/*
 * Warns of two things that leave the run going but affect its fit: data files that enter it more
 * than once, and an EM that reached its iteration limit while still gaining. The first check
 * compares each file with those before it, the second looks at the last two log-likelihoods.
 */
#include "run/run_warnings.h"

#include <sys/stat.h>

#include <cmath>

#include "base/format.h"
#include "base/report.h"
#include "fit/em.h"

void warn_repeated_files(const std::vector<std::string>& files) {
  struct Id {
    bool known;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Id> ids;
  for (const std::string& f : files) {
    struct stat st;
    // Only regular files get an identity; a missing file or a pipe can match by path alone.
    const bool known = ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    ids.push_back({known, known ? st.st_dev : 0, known ? st.st_ino : 0});
  }
  for (std::size_t k = 1; k < files.size(); ++k)
    for (std::size_t j = 0; j < k; ++j) {
      const bool same_path = files[j] == files[k];
      const bool same_file = ids[j].known && ids[k].known && ids[j].dev == ids[k].dev &&
                             ids[j].ino == ids[k].ino;
      if (!same_path && !same_file) continue;
      warn((same_path ? "data file '" + files[k] + "' is given twice"
                      : "data files '" + files[j] + "' and '" + files[k] + "' are the same file") +
           ": its rows enter the fit twice, at double weight");
      // A file given three times gives two warnings, for the second and third, each naming the
      // first.
      break;  // one line per repeat
    }
}

void warn_unconverged(const RunSettings& s, const EmResult& fit, const std::string& oparams) {
  const std::size_t n = fit.loglik.size();
  // The E-step count of the last iterate (an accelerated EM's iterates are
  // not one E-step apart).
  const int last = fit.esteps.empty() ? static_cast<int>(n) - 1 : fit.esteps.back();
  // A gain needs two values, and a run that ended before the limit did not stop because of it.
  if (fit.diverged || n < 2 || last < s.itermax) return;
  const double gain = fit.loglik[n - 1] - fit.loglik[n - 2];
  if (gain < s.eps) return;
  std::string g, eps;
  append_num(g, gain);
  append_num(eps, s.eps);
  warn("EM stopped at -itermax " + std::to_string(s.itermax) +
       " while the log-likelihood still gained " + g + " in the last iteration (above -eps " +
       eps + "): the fit has not converged; go on with a larger -itermax, or from where it "
       "stopped with -iparam " + oparams);
}
