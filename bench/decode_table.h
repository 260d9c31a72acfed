// bench_speed's decoding table: decoding and writing one long record beside
// one E-step, a short default run against one thread, and how often the
// guessed window starts hold, all beside the machine's parallel capacity
// measured in the same minutes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_runs.h"
#include "bench_util.h"
#include "fit/decode.h"
#include "fit/em.h"
#include "io/chromosomes.h"
#include "io/outputs.h"
#include "io/segments.h"
#include "model/run_settings.h"

namespace bench {

struct DecodeOptions {
  std::string sim, driftseg, dir;  // the programs and the bench directory
  std::string real;                // the real profile of the guesses ("" to leave it out)
  long n = 200000;                 // positions of the two-regime profile of the guesses
  long nbig = 1000000;             // positions of the short runs and the capacity
  long ndecode = 10000000;         // positions of the long record (0 to leave it out)
  int reps = 3;                    // best of
  int threads = 1;                 // the thread count measured
};

// The start guesses of a run summary, over all its files.
struct Guesses {
  long made = 0, held = 0;
};

inline Guesses summary_guesses(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "\"start_guesses\": {\"made\": ";
  Guesses g;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    long made = 0, held = 0;
    if (std::sscanf(text.c_str() + at + key.size(), "%ld, \"held\": %ld", &made, &held) == 2)
      g.made += made, g.held += held;
  }
  return g;
}

// The disk's speed as a path file meets it: `bytes` written by one thread
// from memory to a new file in blocks of 1 MB, synced and closed; best of
// `reps`. The files are named in `kept` and left for the caller to remove,
// so that no write reuses the pages of a file removed just before (on a
// virtual machine those come back several times faster than fresh ones).
inline double raw_write(const std::string& dir, double bytes, int reps,
                        std::vector<std::string>& kept) {
  std::string block(std::size_t(1) << 20, '0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = "0123456789.\t\n"[i % 13];
  return best_of(reps, [&] {
    kept.push_back(dir + "/raw_write" + std::to_string(kept.size()) + ".bin");
    const std::string& name = kept.back();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot create " + name);
    for (double left = bytes; left > 0; left -= static_cast<double>(block.size())) {
      const std::size_t n = std::min(block.size(), static_cast<std::size_t>(left));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("cannot write " + name);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) die("cannot write " + name);
  });
}

inline std::string held_text(long held, long made) {
  char t[96];
  std::snprintf(t, sizeof t, "%ld of %ld (%.1f%%)", held, made,
                made > 0 ? 100.0 * static_cast<double>(held) / static_cast<double>(made) : 100.0);
  return t;
}

// `copies` copies of the real profile one after the other, made once in the
// bench directory; each copy's chromosomes are renamed (c0chr1, c1chr1, ...)
// so that every label keeps the CHROM:POS form and no chromosome comes back.
// Empty when the profile cannot be read.
inline std::string tiled_real(const DecodeOptions& o, int copies) {
  std::ifstream in(o.real);
  std::string header, line;
  if (o.real.empty() || !std::getline(in, header)) return "";
  std::vector<std::string> rows;
  while (std::getline(in, line))
    if (!line.empty()) rows.push_back(line);
  const std::string name = "real_x" + std::to_string(copies) + ".txt";
  std::ofstream out(o.dir + "/" + name);
  out << header << '\n';
  for (int k = 0; k < copies; ++k)
    for (const std::string& r : rows) out << 'c' << k << r << '\n';
  return out ? name : "";
}

inline void decode_table(const DecodeOptions& o, const std::vector<int>& cpus) {
  pin_to(cpus);
  const int T = o.threads;
  const std::string big = sim_file(o.sim, o.dir, o.nbig, 1);
  double capacity = 0.0;
  {
    Run cap = set_up(big, 100, 1);
    const double one = floor_time(cap.records[0], cap.starts[0], 1, o.reps);
    capacity = one / floor_time(cap.records[0], cap.starts[0], T, o.reps);
  }
  std::printf("\n### Decoding (%d threads; the machine's parallel capacity: %.2fx, the floor fill "
              "of %ld positions in %d threads at once against one)\n\n",
              T, capacity, o.nbig, T);
  std::fflush(stdout);

  // One long record: an E-step, then decoding alone and decoding with its
  // path file and segment table written whole (synced, put in place).
  Guesses start;
  if (o.ndecode > 0) {
    Run r = set_up(sim_file(o.sim, o.dir, o.ndecode, 1), 100, 1);
    Params& P = r.starts[0];
    FbVar fb(P, kWindow, T);
    const double es = best_of(o.reps, [&] { e_step(P, r.records, fb); });
    std::vector<Decoded> got;
    const double dv = best_of(o.reps, [&] { got = decode_records(r.records, P, fb); });
    // Each repetition writes files of new names, all removed at the end,
    // after the raw writes (no write reuses the pages of a file just
    // removed).
    FileRecords files;
    files.add_file(1);
    const SegmentRules rules{false, RunSettings().segmerge};
    std::vector<std::string> written;
    const double dw = best_of(o.reps, [&] {
      const std::string k = std::to_string(written.size() / 2);
      const std::string path = o.dir + "/decode" + k + ".path", seg = o.dir + "/decode" + k + ".seg";
      written.push_back(path);
      written.push_back(seg);
      RunOutputs outs(o.dir + "/decode_params.trace", {path, seg});
      decode_and_write(r.records, P, fb, {outs, files, {path}, {seg}, rules});
      outs.commit();
    });
    struct stat st;
    const double bytes =
        ::stat(written[0].c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
    const double raw = raw_write(o.dir, bytes, o.reps, written);
    for (const std::string& f : written) std::remove(f.c_str());
    start = {static_cast<long>(got[0].guessed), static_cast<long>(got[0].held)};
    std::printf("| record | E-step s | decoding s | decoding and writing s | ÷ E-step | path file "
                "| its bytes from memory s | guesses held (decoded again) |\n"
                "|---|---|---|---|---|---|---|---|\n");
    std::printf("| %ld positions, nS 100 | %.3f | %.3f | %.3f | %.2f | %.0f MB, %.0f MB/s | %.3f "
                "(%.0f MB/s) | %s (%ld) |\n\n",
                o.ndecode, es, dv, dw, dw / es, bytes / 1e6, bytes / 1e6 / dw, raw,
                bytes / 1e6 / raw, held_text(start.held, start.made).c_str(),
                static_cast<long>(got[0].redecoded));
    std::fflush(stdout);
  }

  // A short default run (-itermax 2) on one thread and on T.
  {
    const std::string file = big.substr(big.find_last_of('/') + 1);
    double rss = 0;
    auto whole = [&](int t) {
      return best_of(o.reps, [&] {
        run_program({o.driftseg, "-data", file, "-itermax", "2", "-oprefix", "itermax2_",
                     "-threads", std::to_string(t)},
                    o.dir, rss);
      });
    };
    const double w1 = whole(1), wT = whole(T);
    std::printf("| run | 1 thread s | %d threads s | speed-up | efficiency (÷ capacity) |\n"
                "|---|---|---|---|---|\n"
                "| -itermax 2, %ld positions | %.2f | %.2f | %.2fx | %.2f |\n\n",
                T, o.nbig, w1, wT, w1 / wT, (w1 / wT) / capacity);
    std::fflush(stdout);
  }

  // How often the guesses hold after a default fit.
  struct Profile {
    std::string what, file;
  };
  std::vector<Profile> profiles = {
      {"simulated, " + std::to_string(o.nbig) + " positions, nR 1", big},
      {"simulated, " + std::to_string(o.n) + " positions, nR 2", sim_file(o.sim, o.dir, o.n, 2)}};
  const std::string real = tiled_real(o, 200);
  if (!real.empty())
    profiles.push_back(
        {"real, " + o.real.substr(o.real.find_last_of('/') + 1) + " 200 times", o.dir + "/" + real});
  std::printf("| profile (a default run on %d threads) | guesses held |\n|---|---|\n", T);
  for (std::size_t k = 0; k < profiles.size(); ++k) {
    const std::string prefix = "guesses" + std::to_string(k) + "_";
    const std::string& f = profiles[k].file;
    double rss = 0;
    run_program({o.driftseg, "-data", f.substr(f.find_last_of('/') + 1), "-oprefix", prefix,
                 "-threads", std::to_string(T)},
                o.dir, rss);
    const Guesses g = summary_guesses(o.dir + "/" + prefix + ".summary.json");
    std::printf("| %s | %s |\n", profiles[k].what.c_str(), held_text(g.held, g.made).c_str());
  }
  if (o.ndecode > 0)
    std::printf("| simulated, %ld positions, nR 1, the start parameters | %s |\n", o.ndecode,
                held_text(start.held, start.made).c_str());
  std::fflush(stdout);
}

}  // namespace bench
