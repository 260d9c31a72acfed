// The parameter set and its accumulators as bytes.
#include "model/params_bytes.h"

#include <gsl/gsl_vector.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/report.h"
#include "model/params.h"

namespace {

// Appends raw object bytes in host byte order, with no tags or padding between values, so Reader
// must ask for the same types in the same order.
struct Writer {
  std::string b;
  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable<T>::value, "plain values only");
    b.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  template <class T>
  void put(const std::vector<T>& v) {
    // The element count goes first as 64 bits: a vector of three floats takes 8 + 12 = 20 bytes,
    // an empty one just the 8.
    put(static_cast<uint64_t>(v.size()));
    b.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
};

struct Reader {
  std::string_view b;
  std::size_t at = 0;
  void need(std::size_t n) {
    // Since `at` never passes b.size(), the subtraction cannot wrap, whereas at + n could
    // overflow.
    if (b.size() - at < n) throw Failure("driftseg: a parameter set came short of its bytes");
  }
  template <class T>
  void get(T& v) {
    need(sizeof v);
    std::memcpy(&v, b.data() + at, sizeof v);
    at += sizeof v;
  }
  template <class T>
  void get(std::vector<T>& v) {
    uint64_t n = 0;
    get(n);
    // Dividing the bytes left by sizeof(T) avoids overflow in n * sizeof(T) and stops a huge count
    // before resize allocates. The count just read has moved `at` by 8, so asking for the whole
    // size always exceeds what is left.
    if (n > (b.size() - at) / sizeof(T)) need(b.size());  // throws
    v.resize(static_cast<std::size_t>(n));
    // An empty vector may have no storage at all, which memcpy must not get.
    if (!v.empty()) std::memcpy(v.data(), b.data() + at, v.size() * sizeof(T));
    at += v.size() * sizeof(T);
  }
};

// Both directions walk the members in one order.
template <class IO>
void members(IO& io, Params& p, uint64_t& count_logit, uint8_t& start_set, double* start) {
  // The bytes carry no names, so a member added or moved here changes the format for both
  // directions at once.
  io(p._nS), io(p._nR), io(p._xmin), io(p._xmax), io(p._mus), io(p._ncat_mu), io(p._cat_mu);
  io(p._rho_val), io(p._sigma_val), io(p._sigma2), io(p._sigma_type), io(p._rho_type);
  io(p._outlier_type), io(p._outlier), io(p._outlier_logit_a), io(p._outlier_logit_b);
  io(p._nlogit), io(p._logit_dense), io(p._logit_tail), io(p._poutlier);
  // Both start values travel even when start_set is 0, which keeps the layout the same either way.
  io(start_set), io(start[0]), io(start[1]);
  for (float& d : p._outlier_density) io(d);
  io(p._b_type), io(p._b), io(p._alpha_type), io(p._alpha);
  for (float& a : p._alphamin) io(a);
  io(p._lambda_type), io(p._lambda_up), io(p._lambda_down), io(p._maxdriftamplitude);
  io(p._maxlambda), io(p._eta), io(p._pinitR), io(p._pinitS), io(count_logit);
}

}  // namespace

std::string params_bytes(const Params& p) {
  Writer w;
  uint64_t count_logit = p._count_logit.size();
  uint8_t start_set = p._logit_start ? 1 : 0;
  double start[2] = {0.0, 0.0};
  if (start_set) {
    start[0] = gsl_vector_get(p._logit_start.get(), 0);
    start[1] = gsl_vector_get(p._logit_start.get(), 1);
  }
  auto put = [&](const auto& v) { w.put(v); };
  // members takes a non-const Params to serve reading too; the put lambda only reads it, so the
  // cast changes nothing in p.
  members(put, const_cast<Params&>(p), count_logit, start_set, start);
  return w.b;
}

void params_from_bytes(Params& p, std::string_view bytes) {
  Reader r{bytes};
  uint64_t count_logit = 0;
  uint8_t start_set = 0;
  double start[2] = {0.0, 0.0};
  auto get = [&](auto& v) { r.get(v); };
  members(get, p, count_logit, start_set, start);
  // Input that is too short already threw in need; this catches input that is too long.
  if (r.at != bytes.size()) throw Failure("driftseg: a parameter set came with bytes to spare");
  // Drops a start the receiver held before, so none survives when the sender had none.
  p._logit_start.reset();
  if (start_set) {
    p._logit_start.reset(gsl_vector_alloc(2));
    gsl_vector_set(p._logit_start.get(), 0, start[0]);
    gsl_vector_set(p._logit_start.get(), 1, start[1]);
  }
  p.alloc_counts();
  // Only the length of _count_logit was sent, and it is applied after alloc_counts so that it has
  // the last word.
  p._count_logit.assign(static_cast<std::size_t>(count_logit), 0.0);
  p._count_pos = 0;
  p._count_outlier = 0.0;
}

std::vector<double> counts_of(const Params& p) {
  std::vector<double> c;
  c.push_back(static_cast<double>(p._count_pos));
  c.push_back(p._count_outlier);
  // This order must match the list in add_counts, as the block holds no lengths or separators.
  for (const std::vector<double>* v :
       {&p._count_w, &p._count_rx2, &p._count_xrx, &p._count_x2, &p._count_logit,
        &p._count_alpha, &p._count_up1, &p._count_up2, &p._count_down1, &p._count_down2,
        &p._count_b})
    c.insert(c.end(), v->begin(), v->end());
  return c;
}

// The vector sizes in p alone decide how much of the block is read, so p must have the same sizes
// as the set counts_of ran on. If _count_w holds 3 values, they come from block[2] to block[4] and
// _count_rx2 starts at block[5].
void add_counts(Params& p, const double* block) {
  p._count_pos += static_cast<int>(block[0]);
  p._count_outlier += block[1];
  block += 2;
  for (std::vector<double>* v :
       {&p._count_w, &p._count_rx2, &p._count_xrx, &p._count_x2, &p._count_logit,
        &p._count_alpha, &p._count_up1, &p._count_up2, &p._count_down1, &p._count_down2,
        &p._count_b})
    for (double& a : *v) a += *block++;
}
