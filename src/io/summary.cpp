// The run summary as JSON: escaping, numbers that read back exactly, and the
// layout of the file (two-space indentation, one member per line, short
// arrays and the status counts on one line).
#include "io/summary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "model/data.h"

FileSummary summarize_file(const Data* recs, std::size_t n, int64_t segments,
                           std::string path_file, std::string seg_file) {
  FileSummary f;
  if (n > 0) f.name = recs[0]._name;
  for (std::size_t r = 0; r < n; ++r) {
    const Data& d = recs[r];
    f.rows += d._lseq;
    for (int i = 0; i < d._lseq; ++i) {
      const int st = d._status[i];
      if (st >= kIgnored && st <= kAbove) ++f.status[st];
    }
  }
  f.segments = segments;
  f.path_file = std::move(path_file);
  f.seg_file = std::move(seg_file);
  return f;
}

const char* em_stop_name(EmStop stop) {
  switch (stop) {
    case EmStop::kItermax: return "itermax";
    case EmStop::kConverged: return "converged";
    case EmStop::kNotFinite: return "not finite";
  }
  return "itermax";
}

std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned c = byte(i);
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xc0u) == 0x80u; };
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned d = byte(i + 1);
    // No overlong form (E0 below A0) and no surrogate (ED from A0).
    if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d >= 0xa0)) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned d = byte(i + 1);
    // No overlong form (F0 below 90), nothing beyond U+10FFFF (F4 from 90).
    if ((c == 0xf0 && d < 0x90) || (c == 0xf4 && d >= 0x90)) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_json_string(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const char ch = s[i];
    const unsigned char c = static_cast<unsigned char>(ch);
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\\ufffd";  // not UTF-8: the summary's not_utf8 member keeps the bytes
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
    i += n;
  }
  out += '"';
}

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest form is not wanted here: 17 digits as printf's %.17g writes
  // them, without depending on the locale.
  char buf[40];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v,
                                               std::chars_format::general, 17);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace {

// Members of an object: a key and its value already written as JSON.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string str(const std::string& s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string number(double v) {
  std::string out;
  append_json_number(out, v);
  return out;
}

std::string integer(int64_t v) { return std::to_string(v); }

std::string name_or_null(const std::string& s) { return s.empty() ? "null" : str(s); }

// One member per line; `indent` is the indentation of the closing brace.
std::string object(const Members& m, int indent) {
  if (m.empty()) return "{}";
  std::string s = "{\n";
  for (std::size_t k = 0; k < m.size(); ++k) {
    s.append(static_cast<std::size_t>(indent) + 2, ' ');
    append_json_string(s, m[k].first);
    s += ": ";
    s += m[k].second;
    s += k + 1 < m.size() ? ",\n" : "\n";
  }
  s.append(static_cast<std::size_t>(indent), ' ');
  return s + "}";
}

// Everything on one line.
std::string inline_object(const Members& m) {
  std::string s = "{";
  for (std::size_t k = 0; k < m.size(); ++k) {
    if (k) s += ", ";
    append_json_string(s, m[k].first);
    s += ": " + m[k].second;
  }
  return s + "}";
}

template <class T, class F>
std::string inline_array(const std::vector<T>& v, F write) {
  std::string s = "[";
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k) s += ", ";
    s += write(v[k]);
  }
  return s + "]";
}

// One element per line, already written.
std::string array(const std::vector<std::string>& items, int indent) {
  if (items.empty()) return "[]";
  std::string s = "[\n";
  for (std::size_t k = 0; k < items.size(); ++k) {
    s.append(static_cast<std::size_t>(indent) + 2, ' ');
    s += items[k];
    s += k + 1 < items.size() ? ",\n" : "\n";
  }
  s.append(static_cast<std::size_t>(indent), ' ');
  return s + "]";
}

std::string settings_object(const RunSettings& r) {
  const std::vector<float> alphamin(r.alphamin, r.alphamin + 4);
  Members all = {{"datafilev", inline_array(r.datafilev, str)},
                 {"nRstates", integer(r.nRstates)},
                 {"nSstates", integer(r.nSstates)},
                 {"xrangefracX", number(r.xrangefracX)},
                 {"xrangefracS", number(r.xrangefracS)},
                 {"absrxtrunc", number(r.absrxtrunc)},
                 {"itermax", integer(r.itermax)},
                 {"oprefix", str(r.oprefix)},
                 {"fraccat", number(r.fraccat)},
                 {"iparam", str(r.iparam)},
                 {"randompar", str(std::string(1, r.randompar))},
                 {"eps", number(r.eps)},
                 {"seqsmax", number(r.seqsmax)},
                 {"nexplo", integer(r.nexplo)},
                 {"niterexplo", integer(r.niterexplo)},
                 {"epsexplo", number(r.epsexplo)},
                 {"maxdriftamplitude", number(r.maxdriftamplitude)},
                 {"alphamin", inline_array(alphamin, [](float a) { return number(a); })},
                 {"seed", integer(r.seed)},
                 {"eta", str(r.etaflat ? "flat" : "kernel")},
                 {"rhotype", integer(r.rhotype)},
                 {"sigmatype", integer(r.sigmatype)},
                 {"outliertype", integer(r.outliertype)}};
  // Settings added since, present when given.
  if (!r.outdir.empty()) all.emplace_back("outdir", str(r.outdir));
  if (r.log2) all.emplace_back("log2", "true");
  if (r.bychrom) all.emplace_back("bychrom", "true");
  if (r.segmerge != RunSettings().segmerge) all.emplace_back("segmerge", number(r.segmerge));
  if (r.accel != Accel::kNone) all.emplace_back("accel", str(accel_name(r.accel)));
  return object(all, 2);
}

// Every name of the summary that is not valid UTF-8, once each in order of
// appearance, as it is shown (with U+FFFD) and as its bytes in hexadecimal,
// so that a script can still open the file it names.
std::string not_utf8_member(const RunSummary& s) {
  std::vector<std::string> names = s.settings.datafilev;
  names.insert(names.end(), {s.settings.oprefix, s.settings.iparam,
                             std::string(1, s.settings.randompar)});
  for (const FileSummary& f : s.files) names.insert(names.end(), {f.name, f.path_file, f.seg_file});
  names.insert(names.end(), {s.settings.outdir, s.trace, s.explotrace, s.oparams, s.seg});
  static const char hex[] = "0123456789abcdef";
  std::vector<std::string> items, seen;
  for (const std::string& n : names) {
    if (valid_utf8(n) || std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    seen.push_back(n);
    std::string bytes;
    for (const char ch : n) {
      bytes += hex[static_cast<unsigned char>(ch) >> 4];
      bytes += hex[static_cast<unsigned char>(ch) & 15];
    }
    items.push_back(inline_object({{"shown", str(n)}, {"bytes", str(bytes)}}));
  }
  return items.empty() ? std::string() : array(items, 2);
}

std::string file_object(const FileSummary& f) {
  const Members status = {{"ignored", integer(f.status[kIgnored])},
                          {"observed", integer(f.status[kObserved])},
                          {"below", integer(f.status[kBelow])},
                          {"above", integer(f.status[kAbove])}};
  return object({{"name", str(f.name)},
                 {"rows", integer(f.rows)},
                 {"status", inline_object(status)},
                 {"segments", integer(f.segments)},
                 {"path", str(f.path_file)},
                 {"seg", str(f.seg_file)},
                 {"start_guesses", inline_object({{"made", integer(f.guesses_made)},
                                                  {"held", integer(f.guesses_held)}})}},
                4);
}

}  // namespace

std::string summary_text(const RunSummary& s) {
  std::vector<std::string> explo, files;
  for (const std::vector<double>& run : s.explo_loglik) explo.push_back(inline_array(run, number));
  for (const FileSummary& f : s.files) files.push_back(file_object(f));
  Members outputs = {{"trace", str(s.trace)},
                     {"explotrace", name_or_null(s.explotrace)},
                     {"oparams", str(s.oparams)}};
  if (!s.seg.empty()) outputs.emplace_back("seg", str(s.seg));
  Members top = {{"settings", settings_object(s.settings)}, {"seed", integer(s.settings.seed)}};
  // Only when the run could not use every worker asked for: a thread count
  // the run uses in full changes no byte.
  if (s.threads_used > 0)
    top.push_back({"threads", inline_object({{"asked", integer(s.settings.threads)},
                                             {"used", integer(s.threads_used)}})});
  top.push_back({"loglik", inline_array(s.loglik, number)});
  // With an accelerated EM the iterates are not one E-step apart.
  if (s.settings.accel != Accel::kNone) top.push_back({"esteps", inline_array(s.esteps, integer)});
  const Members rest = {{"explo_loglik", array(explo, 2)},
                        {"explo_chosen", s.explo_chosen < 0 ? "null" : integer(s.explo_chosen)},
                        {"stop", str(em_stop_name(s.stop))},
                        {"files", array(files, 2)},
                        {"outputs", object(outputs, 2)}};
  top.insert(top.end(), rest.begin(), rest.end());
  const std::string raw = not_utf8_member(s);
  if (!raw.empty()) top.push_back({"not_utf8", raw});
  return object(top, 0) + "\n";
}

void write_summary(const RunSummary& s, std::ostream& out) {
  const std::string text = summary_text(s);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}
