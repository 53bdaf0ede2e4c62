#include "simplex_model.h"

#include <cmath>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

using vornakelto::mean_score_term;
using vornakelto::unit_deviance;

namespace {

const double two_pi = 6.283185307179586;

// theta split after as many entries as X has columns. subvec() refuses an
// empty or out-of-range block, which is how a theta too short for the design
// is reported.
arma::subview_col<double> mean_coefficients(const arma::vec& theta, const arma::mat& X) {
  return theta.subvec(0, X.n_cols - 1);
}

arma::subview_col<double> dispersion_coefficients(const arma::vec& theta, const arma::mat& X) {
  return theta.subvec(X.n_cols, theta.n_elem - 1);
}

// The sizes that y - mu and (d / sigma2) need, refused with Armadillo's own
// messages, as the whole-vector expressions would refuse them. The loops
// below read y, mu and sigma2 element by element and check nothing.
void check_deviance_operands(const arma::vec& y, arma::uword n_mu) {
  arma::arma_assert_same_size(y.n_rows, y.n_cols, n_mu, 1, "subtraction");
}

void check_dispersion_operands(const arma::vec& y, arma::uword n_sigma2) {
  arma::arma_assert_same_size(y.n_rows, 1, n_sigma2, 1, "element-wise division");
}

// An n-long vector for a linear predictor, not yet written. A fresh
// allocation this large is mapped anew by the C library on every call, and
// the kernel then faults it in page by page as it is first written; at tens
// of megabytes that cost rivals the arithmetic. Huge pages cut the number of
// faults 512-fold, so the aligned interior of a large vector is offered to
// them (advice only: nothing changes where the kernel declines).
arma::vec predictor_vector(arma::uword n) {
  arma::vec v(n, arma::fill::none);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge_page = std::uintptr_t(1) << 21;
  const std::uintptr_t min_bytes = std::uintptr_t(1) << 25;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(v.memptr());
  const std::uintptr_t end = begin + std::uintptr_t(n) * sizeof(double);
  const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = end & ~(huge_page - 1);
  if (end - begin >= min_bytes && last > first) {
    madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return v;
}

}  // namespace

arma::vec deviance_simplex(const arma::vec& y, const arma::vec& mu) {
  // Checked before the result is allocated.
  check_deviance_operands(y, mu.n_rows);
  const arma::uword n = y.n_elem;
  arma::vec dev(n, arma::fill::none);
  const double* y_i = y.memptr();
  const double* mu_i = mu.memptr();
  double* out = dev.memptr();
  for (arma::uword i = 0; i < n; ++i) out[i] = unit_deviance(y_i[i], mu_i[i]);
  return dev;
}

arma::vec u1_vec(const arma::vec& /* y */, const arma::vec& mu, const arma::vec& dev) {
  arma::arma_assert_same_size(dev.n_rows, 1, mu.n_rows, 1, "addition");
  const arma::uword n = mu.n_elem;
  arma::vec u1(n, arma::fill::none);
  const double* mu_i = mu.memptr();
  const double* dev_i = dev.memptr();
  double* out = u1.memptr();
  for (arma::uword i = 0; i < n; ++i) out[i] = mean_score_term(mu_i[i], dev_i[i]);
  return u1;
}

// Both model routines keep only the two linear predictors as n-long vectors:
// they are BLAS products (dgemv), whose summation order is the BLAS's own, and
// everything after them runs in one pass per observation. Fresh n-long
// vectors cost page faults at large n, which outweighed the arithmetic.

double loglik_simplex_cpp(const arma::vec& theta, const arma::vec& y,
                          const arma::mat& X, const arma::mat& Z) {
  const arma::subview_col<double> beta = mean_coefficients(theta, X);
  arma::vec eta = predictor_vector(X.n_rows);
  eta = X * beta;
  const arma::subview_col<double> gamma = dispersion_coefficients(theta, X);
  arma::vec zeta = predictor_vector(Z.n_rows);
  zeta = Z * gamma;
  check_deviance_operands(y, eta.n_rows);
  check_dispersion_operands(y, zeta.n_rows);

  const arma::uword n = y.n_elem;
  const double* y_ = y.memptr();
  const double* eta_ = eta.memptr();
  const double* zeta_ = zeta.memptr();
  // Two running sums, of the odd and of the even positions (counting from
  // one), joined at the end: Armadillo's accu() of a vector, whose pairing
  // fixes the last bits of the result.
  double odd_sum = 0.0;
  double even_sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double mu = 1.0 / (std::exp(-eta_[i]) + 1.0);
    const double sigma2 = std::exp(zeta_[i]);
    const double dev = unit_deviance(y_[i], mu);
    const double term =
        (std::log(sigma2 * two_pi) + 3.0 * std::log((1.0 - y_[i]) * y_[i])) + dev / sigma2;
    if (i % 2 == 0) {
      odd_sum += term;
    } else {
      even_sum += term;
    }
  }
  const double loglik = -0.5 * (odd_sum + even_sum);
  return std::isfinite(loglik) ? loglik : -1e15;
}

arma::vec score_simplex_cpp(const arma::vec& theta, const arma::vec& y,
                            const arma::mat& X, const arma::mat& Z) {
  const arma::subview_col<double> beta = mean_coefficients(theta, X);
  arma::vec eta = predictor_vector(X.n_rows);
  eta = X * beta;
  const arma::subview_col<double> gamma = dispersion_coefficients(theta, X);
  arma::vec zeta = predictor_vector(Z.n_rows);
  zeta = Z * gamma;
  check_deviance_operands(y, eta.n_rows);
  check_dispersion_operands(y, zeta.n_rows);

  // Each predictor is overwritten by the weight that multiplies its design in
  // the transposed product: eta by d loglik_i / d eta_i, zeta by
  // d loglik_i / d zeta_i.
  const arma::uword n = y.n_elem;
  const double* y_ = y.memptr();
  double* mean_weight = eta.memptr();
  double* dispersion_weight = zeta.memptr();
  for (arma::uword i = 0; i < n; ++i) {
    const double e = std::exp(mean_weight[i]);
    const double mu = e / (e + 1.0);
    const double dmu_deta = e / ((e + 1.0) * (e + 1.0));
    const double sigma2 = std::exp(dispersion_weight[i]);
    const double inv_sigma2 = 1.0 / sigma2;
    const double dev = unit_deviance(y_[i], mu);
    const double u1 = mean_score_term(mu, dev);
    // d loglik_i / d sigma2_i.
    const double dl_dsigma2 = (1.0 - dev / sigma2) * (-0.5 / sigma2);
    mean_weight[i] = ((inv_sigma2 * dmu_deta) * u1) * (y_[i] - mu);
    dispersion_weight[i] = sigma2 * dl_dsigma2;
  }
  // Transposed products go to BLAS as they are: the designs are not copied.
  const arma::vec dispersion_block = Z.t() * zeta;
  const arma::vec mean_block = X.t() * eta;
  return arma::join_cols(mean_block, dispersion_block);
}
