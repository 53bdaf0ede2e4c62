#include "fit_statistics.h"

namespace {

// Observations between two checks for a user interrupt in compute_kvec.
const arma::uword interrupt_interval = 2048;

}  // namespace

arma::mat build_delta(const arma::mat& X, const arma::mat& Z,
                      const arma::vec& w_x1, const arma::vec& w_x2,
                      const arma::vec& w_z1, const arma::vec& w_x3,
                      const arma::vec& w_z2, const arma::vec& w_x4) {
  const arma::uword n = X.n_rows;
  const arma::uword p = X.n_cols;
  const arma::uword q = Z.n_cols;
  // Every element is written below whenever p and q are positive.
  arma::mat delta(p + q, n, arma::fill::none);

  const arma::vec a = ((w_x1 % w_x2) % w_x3) % w_x4;
  const arma::vec b = w_z1 % w_z2;

  for (arma::uword i = 0; i < n; ++i) {
    const double a_i = a(i);
    delta.col(i).subvec(0, p - 1) = X.row(i).t() * a_i;
    const double b_i = b(i);
    const arma::subview_row<double> z_i = Z.row(i);
    delta.col(i).subvec(p, p + q - 1) = z_i.t() * b_i;
  }
  return delta;
}

arma::vec compute_kvec(const arma::mat& delta, const arma::mat& S,
                       const arma::mat& B, const arma::mat& A,
                       const arma::vec& g, const arma::mat& X,
                       const arma::mat& Z, const arma::vec& w_xx1,
                       const arma::vec& w_xz1, const arma::vec& w_xz2,
                       const arma::vec& w_xx2, const arma::vec& w_xz3,
                       const arma::vec& w_zz) {
  const arma::mat T = S * B;
  const double tau = arma::trace(T);
  const arma::uword n = delta.n_cols;
  arma::vec K(n, arma::fill::zeros);
  if (n == 0) return K;

  const arma::uword p = X.n_cols;
  const arma::uword q = Z.n_cols;
  const arma::uword m = p + q;

  // Per-observation work space, overwritten for each observation. H is sized
  // at the first observation, where the block matrix is first built, so that
  // the checks on delta, the rows and the weights come before its allocation.
  arma::vec d_i, S_d, x, z;
  arma::mat H_xx, H_xz, H_zz, H, D, E;

  for (arma::uword i = 0; i < n; ++i) {
    d_i = delta.col(i);
    S_d = S * d_i;
    const double quad = arma::dot(d_i, S_d);
    double v = 2.0 * (quad - tau);

    x = X.row(i).t();
    z = Z.row(i).t();

    // Weights are read one at a time, in the order their checks are made.
    const double w_xx1_i = w_xx1(i);
    const double s1 = w_xx1_i * w_xx2(i);
    H_xx = (x * x.t()) * s1;
    const double w_xz1_i = w_xz1(i);
    const double w_xz3_i = w_xz3(i);
    const double s2 = (w_xz1_i * w_xz3_i) * w_xz2(i);
    H_xz = (x * z.t()) * s2;
    const double s3 = w_zz(i);
    H_zz = (z * z.t()) * s3;

    if (i == 0) H.zeros(m, m);
    H.submat(0, 0, p - 1, p - 1) = H_xx;
    H.submat(0, p, p - 1, m - 1) = H_xz;
    H.submat(p, 0, m - 1, p - 1) = H_xz.t();
    H.submat(p, p, m - 1, m - 1) = H_zz;

    D = (-H) - A;
    E = S * D;
    if (E.n_elem > 0 && T.n_elem > 0) v -= arma::trace(E * T);

    const double linear = arma::dot(g, S_d);
    K(i) = linear + v;

    if (i % interrupt_interval == interrupt_interval - 1) Rcpp::checkUserInterrupt();
  }
  return K;
}
