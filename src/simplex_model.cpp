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
  // One pass, without vectors for mu (1 - mu) and its square: the score calls
  // this at large n, where every extra n-long vector costs more than its
  // arithmetic.
  return (dev + 1.0 / (((1.0 - mu) % (1.0 - mu)) % (mu % mu))) / ((1.0 - mu) % mu);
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
  const arma::subview_col<double> gamma = dispersion_coefficients(theta, X);
  const arma::vec sigma2 = arma::exp(Z * gamma);
  const arma::vec dev = deviance_simplex(y, mu);
  const arma::vec u1 = u1_vec(y, mu, dev);
  // The weights are left as expressions inside the products, so that at most
  // one n-long weight vector is alive at a time; at large n the memory
  // footprint, not the arithmetic, sets the speed. Transposed products go to
  // BLAS as they are: the designs are not copied.
  // d loglik_i / d zeta_i = sigma2_i * (d loglik_i / d sigma2_i). Formed first
  // so that a Z of the wrong length is reported against the deviances.
  const arma::vec dispersion_block =
      Z.t() * (sigma2 % ((1.0 - dev / sigma2) % (-0.5 / sigma2)));
  // d loglik_i / d eta_i, with dmu/deta = e / (e + 1)^2.
  const arma::vec mean_block =
      X.t() * ((((1.0 / sigma2) % (e / ((e + 1.0) % (e + 1.0)))) % u1) % (y - mu));
  return arma::join_cols(mean_block, dispersion_block);
}
