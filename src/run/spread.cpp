// Who holds which data files, what their reading printed, the results sent
// to the root, and the commit of every process's results as one run.
#include "run/spread.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <streambuf>

#include "base/cohort.h"
#include "base/report.h"
#include "io/outputs.h"

namespace {

// Strings with their lengths in one block, and back.
void put(std::string& b, const std::string& s) {
  // The length goes first as eight raw bytes, so a string may hold any byte, zeros and newlines
  // included: "ab" takes 8 + 2 = 10 bytes.
  const uint64_t n = s.size();
  b.append(reinterpret_cast<const char*>(&n), sizeof n);
  b += s;
}
// Copies the bytes of the object itself, so T must be trivially copyable, and the reader must ask
// for the same type to stay in step.
template <class T>
void put_value(std::string& b, T v) {
  b.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// A cursor over a block built with put and put_value. It refers to the block, which must outlive
// it. The block carries no tags, so fields must be taken in the order and with the types they were
// put, and more() is asked only between whole records.
struct Take {
  const std::string& b;
  std::size_t at = 0;
  bool more() const { return at < b.size(); }
  std::string str() {
    uint64_t n = 0;
    std::memcpy(&n, b.data() + at, sizeof n);
    at += sizeof n;
    std::string s = b.substr(at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    return s;
  }
  template <class T>
  T value() {
    // memcpy because `at` can be any offset after a string, and a direct read through a cast
    // pointer could be misaligned.
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
};

// The greedy shares under a largest share of `cap`: each share takes files
// while they fit (at least one), and leaves one for each share after it.
std::vector<std::size_t> shares_under(const std::vector<double>& sizes, int parts, double cap) {
  const std::size_t n = sizes.size();
  std::vector<std::size_t> at = {0};
  std::size_t k = 0;
  // Sizes 5, 3, 4 in two parts: under cap 7 the first share stops at 5 (5 + 3 > 7) and the second
  // takes 3 + 4, giving 0, 1, 3. Under cap 6 the second stops at 3, and the last boundary, 2,
  // shows that a file was left over.
  for (int p = 0; p < parts; ++p) {
    const std::size_t after = static_cast<std::size_t>(parts - 1 - p);  // shares after this one
    const std::size_t first = k;
    double load = 0.0;
    while (k < n) {
      // `k > first` admits a file larger than the cap rather than leave the share empty. The count
      // test holds files back: with three files in three parts the first share stops after one, as
      // 2 <= 2.
      if (k > first && (load + sizes[k] > cap || n - k <= after)) break;
      load += sizes[k];
      ++k;
    }
    at.push_back(k);
  }
  return at;
}

class Discard : public std::streambuf {
 protected:
  // not_eof keeps the result from looking like a failed write, which would set the stream's bad
  // state.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

std::vector<std::size_t> balanced_shares(const std::vector<double>& sizes, int parts) {
  const std::size_t n = sizes.size();
  if (parts <= 1) return {0, n};
  // The smallest cap whose greedy shares hold every file, by bisection
  // between the largest file and the total.
  double lo = 0.0, hi = 0.0;
  // No cap below the largest file can work, since that file has to sit in some share.
  for (const double s : sizes) {
    lo = std::max(lo, s);
    hi += s;
  }
  auto fits = [&](double cap) { return shares_under(sizes, parts, cap).back() == n; };
  // hi always fits (the first share takes all it may, the others one each).
  for (int step = 0; step < 100; ++step) {
    const double mid = lo + (hi - lo) / 2;
    // Ends the search once no double lies strictly between the bounds, at once when they are
    // equal. For sizes 5, 3, 4 in two parts the bounds start at 5 and 12, and hi sinks to 7.
    if (!(mid > lo && mid < hi)) break;
    if (fits(mid)) hi = mid;
    else lo = mid;
  }
  // lo is untested while it still equals the largest file, and may be the answer: sizes 4, 4 in
  // two parts fit under 4. Once raised to a mid it is known not to fit.
  return shares_under(sizes, parts, fits(lo) ? lo : hi);
}

Share share_files(const std::vector<std::string>& files, Cohort& cohort) {
  if (cohort.size() == 1) return Share{0, files.size()};
  std::string b;
  if (cohort.root()) {
    std::vector<double> sizes;
    for (const std::string& f : files) {
      struct stat st;
      // A file whose size cannot be had counts as 0 here and does not stop the sharing.
      sizes.push_back(::stat(f.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0);
    }
    for (const std::size_t at : balanced_shares(sizes, cohort.size()))
      put_value(b, static_cast<uint64_t>(at));
  }
  cohort.broadcast(b);
  Take t{b};
  // Process r reads boundaries r and r + 1, so neighbouring shares meet without gap or overlap.
  // From 0, 1, 3, rank 1 starts at byte 8 and holds files 1 and 2.
  t.at = static_cast<std::size_t>(cohort.rank()) * sizeof(uint64_t);
  Share s;
  s.first = static_cast<std::size_t>(t.value<uint64_t>());
  s.end = static_cast<std::size_t>(t.value<uint64_t>());
  return s;
}

void holding_output(Printed& p, const std::function<void()>& read) {
  std::ostringstream out, err;
  ThreadStreams& mine = thread_streams();
  const ThreadStreams was = mine;
  mine = ThreadStreams{&out, &err};
  try {
    read();
  } catch (...) {
    // The old streams must come back on this path too, as out and err die with this call. What was
    // printed before the failure is kept for relay_printed.
    mine = was;
    p = Printed{out.str(), err.str()};
    throw;
  }
  mine = was;
  p = Printed{out.str(), err.str()};
}

void relay_printed(const std::vector<Printed>& mine, bool failed, Cohort& cohort) {
  std::string b;
  put_value(b, static_cast<char>(failed ? 1 : 0));
  for (const Printed& p : mine) {
    put(b, p.out);
    put(b, p.err);
  }
  const std::vector<std::string> all = cohort.gather(b);
  for (const std::string& from : all) {
    Take t{from};
    const bool stop = t.value<char>() != 0;
    // Flushing after each part keeps a file's summary lines ahead of its warnings when both
    // streams reach one terminal.
    while (t.more()) {
      std::cout << t.str() << std::flush;
      std::cerr << t.str() << std::flush;
    }
    // Later processes hold later files, which a single process would not have reached after this
    // failure.
    if (stop) break;
  }
}

// Every member of a FileSummary goes below: one added to it must be added
// here too.
static_assert(sizeof(FileSummary) == 3 * sizeof(std::string) + 8 * sizeof(int64_t),
              "summaries_on_root sends every member of FileSummary");

std::vector<FileSummary> summaries_on_root(const std::vector<FileSummary>& mine, Cohort& cohort) {
  if (cohort.size() == 1) return mine;
  std::string b;
  for (const FileSummary& f : mine) {
    put(b, f.name);
    put_value(b, f.rows);
    for (const int64_t c : f.status) put_value(b, c);
    put_value(b, f.segments);
    put(b, f.path_file);
    put(b, f.seg_file);
    put_value(b, f.guesses_made);
    put_value(b, f.guesses_held);
  }
  std::vector<FileSummary> out;
  // Reads must mirror the puts above field for field; two swapped int64_t members would not be
  // noticed.
  for (const std::string& from : cohort.gather(b)) {
    Take t{from};
    while (t.more()) {
      FileSummary f;
      f.name = t.str();
      f.rows = t.value<int64_t>();
      for (int64_t& c : f.status) c = t.value<int64_t>();
      f.segments = t.value<int64_t>();
      f.path_file = t.str();
      f.seg_file = t.str();
      f.guesses_made = t.value<int64_t>();
      f.guesses_held = t.value<int64_t>();
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<NamedText> texts_on_root(const std::vector<NamedText>& mine, Cohort& cohort) {
  if (cohort.size() == 1) return mine;
  std::string b;
  for (const NamedText& n : mine) {
    put(b, n.first);
    put(b, n.second);
  }
  std::vector<NamedText> out;
  for (const std::string& from : cohort.gather(b)) {
    Take t{from};
    while (t.more()) {
      // Taken in its own statement because the order in which function arguments are evaluated is
      // not fixed; two reads in one call could swap name and text.
      std::string name = t.str();
      out.emplace_back(std::move(name), t.str());
    }
  }
  return out;
}

std::ostream& nowhere() {
  // Declared before the stream that uses it, so it is destroyed after it.
  static Discard sink;
  static std::ostream out(&sink);
  return out;
}

void commit_together(RunOutputs& outputs, const std::string& journal, Cohort& cohort) {
  RunOutputs::CommitHooks hooks;
  bool written = false;  // the root wrote a journal
  hooks.journal = [&](const RenamePairs& mine) {
    std::string b;
    for (const auto& p : mine) {
      put(b, p.first);
      put(b, p.second);
    }
    const std::vector<std::string> all = cohort.gather(b);
    // The failure is kept, not thrown at once, so the root still reaches the settle call that the
    // other processes make too.
    std::exception_ptr failed;
    if (cohort.root()) {
      RenamePairs pairs;
      for (const std::string& from : all) {
        Take t{from};
        while (t.more()) {
          std::string temp = t.str();
          pairs.emplace_back(std::move(temp), t.str());
        }
      }
      try {
        if (!pairs.empty()) write_journal(journal, pairs);
        // Set only after the write has returned, so finish removes a journal only if this process
        // wrote one.
        written = !pairs.empty();
      } catch (...) {
        failed = std::current_exception();
      }
    }
    cohort.settle(failed);
  };
  hooks.settle = [&](std::exception_ptr failed) { cohort.settle(failed); };
  // Without the wait the root could remove the journal while another process still had renames to
  // make.
  hooks.finish = [&](const RenamePairs&) {
    cohort.barrier();  // every process's renames are on disk
    if (written) remove_journal(journal);
  };
  // The hooks refer to locals of this function, so they must not be used after it returns.
  outputs.commit(hooks);
}
