// The run summary as JSON: escaping, numbers that read back exactly, and the
// layout of the file (two-space indentation, one member per line, short
// arrays and the status counts on one line).
#include "io/summary.h"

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

void append_json_string(std::string& out, const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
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
  return object(all, 2);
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
                 {"seg", str(f.seg_file)}},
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
  const Members rest = {{"loglik", inline_array(s.loglik, number)},
                        {"explo_loglik", array(explo, 2)},
                        {"explo_chosen", s.explo_chosen < 0 ? "null" : integer(s.explo_chosen)},
                        {"stop", str(em_stop_name(s.stop))},
                        {"files", array(files, 2)},
                        {"outputs", object(outputs, 2)}};
  top.insert(top.end(), rest.begin(), rest.end());
  return object(top, 0) + "\n";
}

void write_summary(const RunSummary& s, std::ostream& out) {
  const std::string text = summary_text(s);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}
