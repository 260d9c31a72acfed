// driftseg: fits the drift/jump hidden Markov model to one or more sequences
// by EM over windowed forward-backward passes, then decodes every sequence.
//
// The run is one pass: settings, records, parameter sets, record set-up, the
// optional multi-start exploration, the main EM, the final parameter file and
// the decoding of every record into its path file.

#include <gsl/gsl_rng.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "data.h"
#include "em_rules.h"
#include "fbvar.h"
#include "format.h"
#include "params.h"
#include "report.h"
#include "settings.h"

namespace {

int fail(const std::string& message) { return message_line(std::cerr, "Aborted: " + message); }

// Whether a file can be created (or an existing one rewritten) at `path`,
// without disturbing anything: a file that did not exist is removed again.
bool can_create(const std::string& path, std::string& reason) {
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    reason = "Is a directory";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) {
    reason = std::strerror(errno);
    return false;
  }
  std::fclose(f);
  if (!existed) std::remove(path.c_str());
  return true;
}

// An output stream that reports, once, a file it could not create or write.
struct OutFile {
  std::string name;
  std::ofstream out;
  explicit OutFile(std::string n) : name(std::move(n)), out(name, std::ios::out | std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out); }
  bool close() {
    out.close();
    return !out.fail();
  }
};

int write_error(const std::string& name) { return fail("cannot write output file '" + name + "'"); }

// Sum of the records' log-likelihoods under one parameter set (one E-step).
double e_step(Params& p, std::vector<Data>& records, FbVar& fbvar) {
  p.reset_counts();
  double L = 0.0;
  for (Data& d : records) L = d.FB(p, fbvar, kWindow, kOverlap) + L;
  return L;
}

int run(int argc, char** argv) {
  RunSettings s;
  const int rc = parse_settings(argc, argv, static_cast<int64_t>(std::time(nullptr)), s, std::cout,
                                std::cerr);
  if (rc >= 0) return rc;
  echo_settings(s, std::cout);

  if (s.randompar == 'F') s.nexplo = 1;
  const bool explore = s.nexplo >= 2;

  // Every output of the run must be creatable before hours of work start.
  const std::string trace_name = s.oprefix + "_params.trace";
  const std::string final_name = s.oprefix + ".oparams";
  const std::string explo_name = s.oprefix + "_params.explotrace";
  {
    std::vector<std::string> outputs = {trace_name, final_name};
    if (explore) outputs.push_back(explo_name);
    for (const std::string& f : s.datafilev) outputs.push_back(s.oprefix + f + ".path");
    for (const std::string& f : outputs) {
      std::string reason;
      if (!can_create(f, reason)) return fail("cannot create output file '" + f + "': " + reason);
    }
  }

  std::vector<Data> records;
  records.reserve(s.datafilev.size());
  for (const std::string& f : s.datafilev) records.emplace_back(f);

  // Outlier table: one bin per 0.01 of |rx| up to the largest |rx| of all files.
  float M = records[0].absrxmax();
  for (std::size_t k = 1; k < records.size(); ++k)
    if (records[k].absrxmax() > M) M = records[k].absrxmax();
  const float top = 1.0f + M;
  if (!(top < 2.0e7f)) return fail("the largest |rx| of the data is too large for the outlier table");
  const int nlogit = static_cast<int>(top) * 100;

  std::vector<Params> starts;
  starts.reserve(static_cast<std::size_t>(s.nexplo));
  if (s.iparam != "none") {
    for (int k = 0; k < s.nexplo; ++k) {
      std::ifstream in(s.iparam);
      starts.emplace_back(in);
      in.close();
      starts.back().alloclogit(nlogit);
    }
    if (s.randompar == 'T') {
      gsl_rng* rng = gsl_rng_alloc(gsl_rng_taus);
      gsl_rng_set(rng, static_cast<unsigned long>(s.seed));
      for (Params& p : starts) {
        p.initrandom(rng);
        p.alloclogit(nlogit);
      }
      gsl_rng_free(rng);
    }
  } else {
    std::vector<float> r = records[0].range();
    float lo = r[0], hi = r[1];
    for (std::size_t k = 1; k < records.size(); ++k) {
      r = records[k].range();
      if (lo > r[0]) lo = r[0];
      if (r[1] > hi) hi = r[1];
    }
    const float W = hi - lo;
    if (!(W > 0.0f)) {
      std::cerr << "Aborted: every x value of the data is " << num(lo)
                << ": the level grid needs data with a range of x" << eol;
      return 1;
    }
    const float P = ((1.0f - s.xrangefracX) * W) * 0.5f;
    const float Q = ((s.xrangefracS - 1.0f) * W) * 0.5f;
    const float xlo = lo + P, xhi = hi - P, slo = lo - Q, shi = hi + Q;
    const float amp = static_cast<float>(s.maxdriftamplitude);
    if (s.randompar == 'F') {
      starts.emplace_back(s.nSstates, s.nRstates, xlo, xhi, slo, shi, s.alphamin, amp);
      Params& p = starts.back();
      p.definecatmu(s.fraccat, records);
      p.definefstatkdens(records, s.etaflat);
      p.initdeterministic(s.sigmatype, s.rhotype, s.outliertype);
      p.alloclogit(nlogit);
    } else {
      gsl_rng* rng = gsl_rng_alloc(gsl_rng_taus);
      gsl_rng_set(rng, static_cast<unsigned long>(s.seed));
      for (int k = 0; k < s.nexplo; ++k) {
        starts.emplace_back(s.nSstates, s.nRstates, xlo, xhi, slo, shi, s.alphamin, amp);
        Params& p = starts.back();
        if (k == 0) {
          p.definefstatkdens(records, s.etaflat);
          p.definecatmu(s.fraccat, records);
        } else {
          p.copycatmufstat(starts[0]);
        }
        p.initrandom(s.sigmatype, s.rhotype, s.outliertype, rng);
        p.alloclogit(nlogit);
      }
      gsl_rng_free(rng);
    }
  }

  const Params& shape = starts[0];
  for (Data& d : records)
    d.allocalgovar(shape._nS, shape._nR, shape._xmin, shape._xmax, s.absrxtrunc, s.seqsmax);
  FbVar fbvar(shape, kWindow);

  // Exploration: a short EM from every start; the best one goes on.
  int best = 0;
  if (explore) {
    OutFile trace(explo_name);
    if (!trace.ok()) return write_error(explo_name);
    double best_L = 0.0;
    for (int k = 0; k < s.nexplo; ++k) {
      Params& P = starts[static_cast<std::size_t>(k)];
      double prev = 0.0, L = 0.0;
      for (int j = 0;; ++j) {
        P.print(trace.out);
        L = e_step(P, records, fbvar);
        const double delta = L - prev;
        std::cout << " explo " << k << " iter " << j << " loglik " << num(L);
        trace.out << "# explo " << k << " iter " << j << " loglik " << num(L);
        if (j >= 1) {
          std::cout << " eps " << num(delta);
          trace.out << " eps " << num(delta);
        }
        std::cout << eol;
        trace.out << eol;
        // A start whose likelihood is no longer finite cannot win; stop it.
        if (!std::isfinite(L)) break;
        if (em_stops(j, s.niterexplo, delta, static_cast<double>(s.epsexplo))) break;
        P.m_step(j);
        prev = L;
      }
      std::cout << " final explo " << k << " logl " << num(L) << eol;
      trace.out << "# final explo " << k << " logl " << num(L) << eol;
      if (!trace.ok()) return write_error(explo_name);
      if (k == 0 || replaces_best(L, best_L)) {
        best = k;
        best_L = L;
      }
    }
    if (!trace.close()) return write_error(explo_name);
  }

  // Main EM.
  Params& P = starts[static_cast<std::size_t>(best)];
  bool diverged = false;
  {
    OutFile trace(trace_name);
    if (!trace.ok()) return write_error(trace_name);
    double prev = 0.0;
    for (int j = 0;; ++j) {
      P.print(trace.out);
      const double L = e_step(P, records, fbvar);
      const double delta = L - prev;
      std::cout << " iter " << j << " loglik " << num(L);
      trace.out << "# iter " << j << " loglik " << num(L);
      if (j >= 1) {
        std::cout << " eps " << num(delta);
        trace.out << " eps " << num(delta);
      }
      std::cout << eol;
      trace.out << eol;
      if (!trace.ok()) return write_error(trace_name);
      if (!std::isfinite(L)) {
        std::cerr << "driftseg: the log-likelihood is not finite at iteration " << j
                  << "; EM stopped there, outputs hold that iteration's parameters" << eol;
        diverged = true;
        break;
      }
      if (em_stops(j, s.itermax, delta, s.eps)) break;
      P.m_step(j);
      prev = L;
    }
    if (!trace.close()) return write_error(trace_name);
  }

  {
    OutFile out(final_name);
    if (!out.ok()) return write_error(final_name);
    P.print(out.out);
    if (!out.close()) return write_error(final_name);
  }

  // Decoding: the posterior summaries come from the last E-step, the path
  // from Viterbi decoding under the same final parameters.
  for (Data& d : records) {
    d.VIT(P, fbvar, kWindow, kOverlap);
    const std::string name = s.oprefix + d._name + ".path";
    OutFile out(name);
    if (!out.ok()) return fail("cannot create output file '" + name + "': " + std::strerror(errno));
    d.printPath(P, out.out);
    if (!out.close()) return write_error(name);
  }
  return diverged ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    return report(f);
  }
}
