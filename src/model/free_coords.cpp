// The free parameters of a set as coordinates without bounds: the layout
// from the mode codes, and the maps each way.
#include "model/free_coords.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "model/params.h"

namespace {

double logit(double q) { return std::log(q / (1.0 - q)); }
double logistic(double u) { return 1.0 / (1.0 + std::exp(-u)); }

// A probability row (move probabilities or regime switches) from the logs of
// its weights, into `row` (n floats). Weights are exponentials of the
// coordinates, taken relative to the largest when that is needed to stay
// finite. A row whose weights sum to one within the rounding of n floats is
// a distribution as it stands and is not divided again. Returns false, and
// leaves the row, when no weight is positive.
bool decode_row(const double* u, int n, float* row) {
  double top = -INFINITY;
  for (int k = 0; k < n; ++k) top = std::max(top, u[k]);
  if (!(top > -INFINITY)) return false;
  const double shift = top > 700.0 ? top : 0.0;
  std::vector<double> wk(static_cast<std::size_t>(n));
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    wk[k] = std::exp(u[k] - shift);
    sum += wk[k];
  }
  if (!(sum > 0.0) || !std::isfinite(sum)) return false;
  const bool unit = shift == 0.0 && std::fabs(sum - 1.0) <= n * 0x1p-24;
  for (int k = 0; k < n; ++k) row[k] = static_cast<float>(unit ? wk[k] : wk[k] / sum);
  return true;
}

// The move floors as the M-step applies them (Params::force_alphamin), on a
// row that has an entry below its floor; its report goes nowhere.
void hold_floors(Params& p, int r) {
  bool below = false;
  for (int m = 0; m < 4; ++m) below = below || p._alphamin[m] > p.alpha(r, m);
  if (!below) return;
  std::ostream quiet(nullptr);
  p.force_alphamin(r, quiet);
}

}  // namespace

FreeCoords::FreeCoords(const Params& p) {
  for (const auto& g : p.level_groups(p._rho_type))
    add(What::kRho, CoordKind::kRho, 1, g.first, g.second);
  for (const auto& g : p.level_groups(p._sigma_type))
    add(What::kSigma, CoordKind::kLogSigma, 1, g.first, g.second);
  if (p._outlier_type == 1) add(What::kRate, CoordKind::kLogit, 1, 0, 0);
  if (p._outlier_type == 2) add(What::kLogistic, CoordKind::kLogistic, 2, 0, 0);
  for (int r = 0; r < p._nR; ++r) {
    if (p._alpha_type[r] > 0) add(What::kMoves, CoordKind::kLogWeight, 4, r, 0);
    if (p._lambda_type[r] == 1) add(What::kDrift, CoordKind::kLogit, 2, r, 0);
  }
  // A single regime's switch row is [1] whatever its weight.
  if (p._b_type == 1 && p._nR > 1)
    for (int r = 0; r < p._nR; ++r) add(What::kSwitch, CoordKind::kLogWeight, p._nR, r, 0);
}

void FreeCoords::add(What what, CoordKind kind, int count, int a, int b) {
  _groups.push_back({what, _kinds.size(), count, a, b});
  _kinds.insert(_kinds.end(), static_cast<std::size_t>(count), kind);
}

std::vector<double> FreeCoords::encode(const Params& p) const {
  std::vector<double> u(size());
  for (const Group& g : _groups) encode_group(g, p, u.data() + g.first);
  return u;
}

void FreeCoords::encode_group(const Group& g, const Params& p, double* u) const {
  switch (g.what) {
    case What::kRho:
      u[0] = p._rho_val[g.a];
      break;
    case What::kSigma:
      u[0] = std::log(static_cast<double>(p._sigma_val[g.a]));
      break;
    case What::kRate:
      u[0] = logit(p._outlier);
      break;
    case What::kLogistic:
      u[0] = p._outlier_logit_a;
      u[1] = p._outlier_logit_b;
      break;
    case What::kMoves:
      for (int m = 0; m < 4; ++m) u[m] = std::log(static_cast<double>(p.alpha(g.a, m)));
      break;
    case What::kDrift:
      u[0] = logit(p._lambda_up[g.a]);
      u[1] = logit(p._lambda_down[g.a]);
      break;
    case What::kSwitch:
      for (int r2 = 0; r2 < p._nR; ++r2) u[r2] = std::log(static_cast<double>(p.b(g.a, r2)));
      break;
  }
}

std::vector<double> FreeCoords::weights(const Params& p) const {
  std::vector<double> w(size(), 0.0);
  for (const Group& g : _groups) {
    double* wg = w.data() + g.first;
    switch (g.what) {
      case What::kRho: {
        // rx^2 weight over the variance: the information of a slope.
        double rx2 = 0.0;
        for (int S = g.a; S < g.b; ++S) rx2 += p._count_rx2[S];
        wg[0] = rx2 / p._sigma2[g.a];
        break;
      }
      case What::kSigma: {
        double n = 0.0;
        for (int S = g.a; S < g.b; ++S) n += p._count_w[S];
        wg[0] = 2.0 * n;
        break;
      }
      case What::kRate:
        wg[0] = p._count_pos * p._outlier * (1.0 - p._outlier);
        break;
      case What::kLogistic: {
        const int n = std::min(p.logit_slots(), static_cast<int>(p._count_logit.size() / 2));
        for (int k = 0; k < n; ++k) {
          const double c = p._count_logit[2 * k] + p._count_logit[2 * k + 1];
          const double q = p._poutlier[k], t = p.slot_bin(k) / 100.0;
          wg[0] += c * q * (1.0 - q);
          wg[1] += c * q * (1.0 - q) * t * t;
        }
        break;
      }
      case What::kMoves: {
        double n = 0.0;
        for (int m = 0; m < 4; ++m) n += p._count_alpha[static_cast<std::size_t>(g.a) * 4 + m];
        for (int m = 0; m < 4; ++m) wg[m] = n * p.alpha(g.a, m);
        break;
      }
      case What::kDrift: {
        const double nu = p._count_up1[g.a] + p._count_up2[g.a];
        const double nd = p._count_down1[g.a] + p._count_down2[g.a];
        const double lu = p._lambda_up[g.a], ld = p._lambda_down[g.a];
        wg[0] = nu * lu * (1.0 - lu);
        wg[1] = nd * ld * (1.0 - ld);
        break;
      }
      case What::kSwitch: {
        double n = 0.0;
        for (int r2 = 0; r2 < p._nR; ++r2)
          n += p._count_b[static_cast<std::size_t>(g.a) * p._nR + r2];
        for (int r2 = 0; r2 < p._nR; ++r2) wg[r2] = n * p.b(g.a, r2);
        break;
      }
    }
  }
  for (double& x : w)
    if (!std::isfinite(x) || x < 0.0) x = 0.0;
  return w;
}

void FreeCoords::decode(const std::vector<double>& u, Params& p) const {
  bool outlier = false;
  std::vector<double> now;
  for (const Group& g : _groups) {
    const double* v = u.data() + g.first;
    now.resize(static_cast<std::size_t>(g.count));
    encode_group(g, p, now.data());
    bool same = true, nan = false;
    for (int k = 0; k < g.count; ++k) {
      same = same && std::memcmp(&v[k], &now[static_cast<std::size_t>(k)], sizeof(double)) == 0;
      nan = nan || std::isnan(v[k]);
    }
    if (same || nan) continue;
    if (decode_group(g, v, p))
      outlier = outlier || g.what == What::kRate || g.what == What::kLogistic;
  }
  if (outlier) p.fill_outlier_table();
}

bool FreeCoords::decode_group(const Group& g, const double* u, Params& p) const {
  switch (g.what) {
    case What::kRho:
      for (int S = g.a; S < g.b; ++S) p._rho_val[S] = static_cast<float>(u[0]);
      return true;
    case What::kSigma: {
      // As a parameter file's reader sets them: the standard deviation, and
      // the variance as its square in single precision; a value single
      // precision cannot hold as a positive finite variance is left out.
      const float sd = static_cast<float>(std::exp(u[0]));
      const float var = sd * sd;
      if (!(var > 0.0f) || !std::isfinite(var)) return false;
      for (int S = g.a; S < g.b; ++S) {
        p._sigma_val[S] = sd;
        p._sigma2[S] = var;
      }
      return true;
    }
    case What::kRate:
      p._outlier = logistic(u[0]);
      return true;
    case What::kLogistic:
      p._outlier_logit_a = u[0];
      p._outlier_logit_b = u[1];
      return true;
    case What::kMoves:
      if (!decode_row(u, 4, &p._alpha[static_cast<std::size_t>(g.a) * 4])) return false;
      hold_floors(p, g.a);
      return true;
    case What::kDrift:
      p._lambda_up[g.a] = static_cast<float>(logistic(u[0]));
      p._lambda_down[g.a] = static_cast<float>(logistic(u[1]));
      p.force_maxlambda(g.a);
      return true;
    case What::kSwitch:
      return decode_row(u, p._nR, &p._b[static_cast<std::size_t>(g.a) * p._nR]);
  }
  return false;
}
