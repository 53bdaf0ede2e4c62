#include "random_generation.h"

#include "call_frame.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// The paired draws use the fixed range of a 15-bit rand(): their values must
// not depend on the platform's RAND_MAX.
const double paired_range = 32767.0;
const double paired_scale = 1.0 / 32767.0;

// How many variates (or pairs) are drawn between two checks for a user
// interrupt.
const arma::uword interrupt_interval = 65536;

void check_interrupt(arma::uword done) {
  if (done % interrupt_interval == interrupt_interval - 1) vornakelto::check_user_interrupt();
}

double polar_radius(double w) {
  return std::sqrt(((-2.0) * std::log(w)) / w);
}

void paired_polar_draw(double& first, double& second) {
  double a, b, w;
  do {
    const double u1 = ::Rf_runif(0.0, paired_range);
    const double u2 = ::Rf_runif(0.0, paired_range);
    a = (2.0 * u1) * paired_scale - 1.0;
    b = (2.0 * u2) * paired_scale - 1.0;
    w = a * a + b * b;
  } while (w >= 1.0);
  const double k = polar_radius(w);
  first = a * k;
  second = b * k;
}

// The single polar draw, defined here so that the generators below can
// inline it: an exported function is called through the symbol table.
inline double polar_draw_on_unit_interval() {
  double a, w;
  do {
    const double u1 = ::Rf_runif(0.0, 1.0);
    const double u2 = ::Rf_runif(0.0, 1.0);
    a = 2.0 * u1 - 1.0;
    const double b = 2.0 * u2 - 1.0;
    w = a * a + b * b;
  } while (w >= 1.0);
  return a * polar_radius(w);
}

}  // namespace

double single_polar_draw() {
  return polar_draw_on_unit_interval();
}

arma::vec standard_normal_draws(arma::uword n) {
  arma::vec z(n, arma::fill::none);
  for (arma::uword i = 0; i + 1 < n; i += 2) {
    paired_polar_draw(z[i], z[i + 1]);
    // Count pairs: i itself is always even and would never reach the
    // odd remainder that triggers the check.
    check_interrupt(i / 2);
  }
  if (n % 2 == 1) z[n - 1] = polar_draw_on_unit_interval();
  return z;
}

namespace {

// The smaller root of the inverse Gaussian quadrature for a squared normal
// value chi2; m2, r, c1 and c2 are the per-call constants of rinvgauss_cpp.
inline double smaller_root(double chi2, double mu, double m2, double r, double c1, double c2) {
  const double s = (m2 * chi2) * chi2 + r * chi2;
  return (c1 * chi2 + mu) - std::sqrt(s) * c2;
}

// The root x with probability mu / (x + mu), else its partner mu^2 / x. A NaN
// probability fails the test and gives the partner.
inline double choose_root(double x, double u, double mu, double m2) {
  const double p = mu / (x + mu);
  return (u <= p) ? x : m2 / x;
}

}  // namespace

arma::vec rinvgauss_cpp(int n, double mu, double lambda) {
  if (n < 0) {
    throw std::invalid_argument("number of variates must be a non-negative count, not " +
                                std::to_string(n));
  }
  arma::vec out = standard_normal_draws(n);

  const double m2 = mu * mu;
  const double r = (4.0 * mu) * lambda;
  const double t = lambda + lambda;
  const double c2 = mu / t;
  const double c1 = m2 / t;

  // All uniforms of the choice come after all normal values. The roots take
  // no random numbers, so each is formed just before its choice.
  for (arma::uword i = 0; i < out.n_elem; ++i) {
    const double z = out(i);
    const double x = smaller_root(z * z, mu, m2, r, c1, c2);
    out(i) = choose_root(x, ::Rf_runif(0.0, 1.0), mu, m2);
    check_interrupt(i);
  }
  return out;
}

arma::vec rsimplex_cpp(const arma::vec& mu, const arma::vec& sigma2) {
  arma::vec out(mu.n_elem, arma::fill::none);
  for (arma::uword i = 0; i < mu.n_elem; ++i) {
    const double m = mu(i);
    const double nu = m / (1.0 - m);
    const double s = sigma2(i);
    const double one_minus_mu = 1.0 - m;
    const double b = (s * one_minus_mu) * one_minus_mu;
    const double lambda = 1.0 / b;
    double y = rinvgauss_cpp(1, nu, lambda)(0);
    // Z is drawn whether or not the mixture uses it, so that every element
    // takes its draws in one block.
    const double z = polar_draw_on_unit_interval();
    const double u = ::Rf_runif(0.0, 1.0);
    if (m > u) y = y + (((z * z) * b) * nu) * nu;
    double x = y / (y + 1.0);
    if (x <= 0.0) {
      x = 1e-08;
    } else if (x >= 1.0) {
      x = 0.99999999;
    }
    out(i) = x;
    check_interrupt(i);
  }
  return out;
}
