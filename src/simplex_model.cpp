#include "simplex_model.h"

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

}  // namespace

arma::vec deviance_simplex(const arma::vec& y, const arma::vec& mu) {
  const arma::vec diff = y - mu;
  const arma::vec denominator =
      (((1.0 - y) % y) % (mu % mu)) % ((1.0 - mu) % (1.0 - mu));
  return (diff % diff) / denominator;
}

arma::vec u1_vec(const arma::vec& /* y */, const arma::vec& mu, const arma::vec& dev) {
  const arma::vec t = (1.0 - mu) % mu;
  const arma::vec s = ((1.0 - mu) % (1.0 - mu)) % (mu % mu);
  return (dev + 1.0 / s) / t;
}

double loglik_simplex_cpp(const arma::vec& theta, const arma::vec& y,
                          const arma::mat& X, const arma::mat& Z) {
  const arma::subview_col<double> beta = mean_coefficients(theta, X);
  const arma::vec mu = 1.0 / (arma::exp(-(X * beta)) + 1.0);
  const arma::subview_col<double> gamma = dispersion_coefficients(theta, X);
  const arma::vec sigma2 = arma::exp(Z * gamma);
  const arma::vec dev = deviance_simplex(y, mu);
  // Formed before the other terms so that a Z of the wrong length is reported
  // against the deviances.
  const arma::vec scaled_dev = dev / sigma2;
  const arma::vec term =
      (arma::log(sigma2 * two_pi) + 3.0 * arma::log((1.0 - y) % y)) + scaled_dev;
  // accu() sums odd and even positions separately; that pairing fixes the
  // last bits of the result.
  const double loglik = -0.5 * arma::accu(term);
  return std::isfinite(loglik) ? loglik : -1e15;
}

arma::vec score_simplex_cpp(const arma::vec& theta, const arma::vec& y,
                            const arma::mat& X, const arma::mat& Z) {
  const arma::subview_col<double> beta = mean_coefficients(theta, X);
  const arma::vec e = arma::exp(X * beta);
  const arma::vec mu = e / (e + 1.0);
  const arma::vec dmu_deta = e / ((e + 1.0) % (e + 1.0));
  const arma::subview_col<double> gamma = dispersion_coefficients(theta, X);
  const arma::vec sigma2 = arma::exp(Z * gamma);
  const arma::vec inv_sigma2 = 1.0 / sigma2;
  const arma::vec dev = deviance_simplex(y, mu);
  const arma::vec u1 = u1_vec(y, mu, dev);
  // d loglik_i / d sigma2_i
  const arma::vec dl_dsigma2 = (1.0 - dev / sigma2) % (-0.5 / sigma2);
  // d loglik_i / d eta_i and d loglik_i / d zeta_i
  const arma::vec w_mean = ((inv_sigma2 % dmu_deta) % u1) % (y - mu);
  const arma::vec w_dispersion = sigma2 % dl_dsigma2;
  // Transposed products go to BLAS as they are: the designs are not copied.
  return arma::join_cols(X.t() * w_mean, Z.t() * w_dispersion);
}
