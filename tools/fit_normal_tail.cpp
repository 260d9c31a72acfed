// fit_normal_tail: prints the coefficients of src/model/normal_tail.h.
//
// The upper normal tail Q(t), t >= 0, is written with erfc: Q(t) =
// erfc(c) / 2 with c = t / sqrt(2), and erfc(c) = tau exp(-c^2 + f(c)) with
// tau = 2 / (2 + c). The function f is smooth and small over c in
// [0, 8.5 / sqrt(2)] (t up to 8.5, beyond which Q is below 1e-17), and is
// interpolated there as a function of tau, at the 19 Chebyshev nodes of the
// interval of tau (values from the library's tail), then written as a
// polynomial of degree 18 in y = A tau - B, which runs over [-1, 1]. Sums
// are in long double; the coefficients are printed as exact hexadecimal
// doubles, with A, B and the largest error of the resulting Q against the
// library's on a fine grid.
//
//   g++ -O2 tools/fit_normal_tail.cpp -o fit_normal_tail -lgsl -lgslcblas
//   ./fit_normal_tail
#include <gsl/gsl_cdf.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int kDegree = 18;
constexpr double kTop = 8.5;  // largest t

double f_of(double c) {
  const double q = gsl_cdf_ugaussian_Q(std::sqrt(2.0) * c);
  return std::log(2.0 * q) + c * c - std::log(2.0 / (2.0 + c));
}

}  // namespace

int main() {
  const int n = kDegree;
  const long double pi = 3.141592653589793238462643383279502884L;
  const double tmin = 2.0 / (2.0 + kTop / std::sqrt(2.0));
  std::vector<long double> F(n + 1), ch(n + 1);
  for (int j = 0; j <= n; ++j) {
    const long double y = std::cos(pi * (j + 0.5L) / (n + 1));
    const long double tau = 0.5L * (1.0L + tmin) + 0.5L * (1.0L - tmin) * y;
    F[j] = f_of(static_cast<double>(2.0L / tau - 2.0L));
  }
  for (int k = 0; k <= n; ++k) {
    long double s = 0.0L;
    for (int j = 0; j <= n; ++j) s += F[j] * std::cos(pi * k * (j + 0.5L) / (n + 1));
    ch[k] = s * 2.0L / (n + 1);
  }
  ch[0] *= 0.5L;
  // Chebyshev polynomials in powers of y: T0 = 1, T1 = y, T(k+1) = 2y Tk - T(k-1).
  std::vector<std::vector<long double>> T(n + 1, std::vector<long double>(n + 1, 0.0L));
  T[0][0] = 1.0L;
  T[1][1] = 1.0L;
  for (int k = 1; k < n; ++k)
    for (int i = 0; i <= n; ++i) T[k + 1][i] = (i > 0 ? 2.0L * T[k][i - 1] : 0.0L) - T[k - 1][i];
  std::vector<double> m(n + 1);
  for (int i = 0; i <= n; ++i) {
    long double s = 0.0L;
    for (int k = 0; k <= n; ++k) s += ch[k] * T[k][i];
    m[i] = static_cast<double>(s);
  }
  const double A = static_cast<double>(2.0L / (1.0L - tmin));
  const double B = static_cast<double>((1.0L + tmin) / (1.0L - tmin));
  std::printf("inline constexpr double kA = %a, kB = %a;\n", A, B);
  std::printf("inline constexpr double kF[%d] = {", n + 1);
  for (int i = 0; i <= n; ++i)
    std::printf("%s%a%s", i % 3 == 0 ? "\n    " : " ", m[i], i < n ? "," : "");
  std::printf("};\n");
  double worst = 0.0;
  for (int i = 0; i <= 400000; ++i) {
    const double t = kTop * i / 400000.0, c = t / std::sqrt(2.0), tau = 2.0 / (2.0 + c);
    const double y = tau * A - B;
    double v = m[n];
    for (int k = n - 1; k >= 0; --k) v = v * y + m[k];
    worst = std::fmax(worst, std::fabs(0.5 * tau * std::exp(v - c * c) - gsl_cdf_ugaussian_Q(t)));
  }
  std::printf("// largest error of Q against the library: %.3g\n", worst);
  return 0;
}
