#include "fit_statistics.h"

namespace {

// Observations between two checks for a user interrupt in compute_kvec.
const arma::uword interrupt_interval = 2048;

// Writes column i of delta for every observation through Armadillo's checked
// subvector copies and element reads. It is the route for inputs that fail a
// check: it raises the failure of the first observation and step that fails.
void fill_delta_checked(arma::mat& delta, const arma::mat& X, const arma::mat& Z,
                        const arma::vec& a, const arma::vec& b) {
  const arma::uword p = X.n_cols;
  const arma::uword q = Z.n_cols;
  for (arma::uword i = 0; i < X.n_rows; ++i) {
    const double a_i = a(i);
    delta.col(i).subvec(0, p - 1) = X.row(i).t() * a_i;
    const double b_i = b(i);
    const arma::subview_row<double> z_i = Z.row(i);
    delta.col(i).subvec(p, p + q - 1) = z_i.t() * b_i;
  }
}

// The same products as fill_delta_checked, for inputs already known to pass
// every check. The result is written in memory order; X and Z are read as
// p + q sequential streams, one per column.
void fill_delta_unchecked(arma::mat& delta, const arma::mat& X, const arma::mat& Z,
                          const arma::vec& a, const arma::vec& b) {
  const arma::uword p = X.n_cols;
  const arma::uword q = Z.n_cols;
  double* out = delta.memptr();
  for (arma::uword i = 0; i < X.n_rows; ++i) {
    const double a_i = a[i];
    for (arma::uword k = 0; k < p; ++k) *out++ = X.at(i, k) * a_i;
    const double b_i = b[i];
    for (arma::uword k = 0; k < q; ++k) *out++ = Z.at(i, k) * b_i;
  }
}

// D = (-H) - A for the observation block matrix H with blocks (x x') s1,
// H_xz and (z z') s3, written straight into D. Each element is rounded as
// in the checked route: one product of two covariates, then the weight,
// then the negation and the subtraction.
void negated_block_matrix_minus(arma::mat& D, const arma::vec& x, const arma::vec& z,
                                double s1, const arma::mat& H_xz, double s3,
                                const arma::mat& A) {
  const arma::uword p = x.n_elem;
  const arma::uword q = z.n_elem;
  for (arma::uword k = 0; k < p; ++k) {
    for (arma::uword j = 0; j < p; ++j) D.at(j, k) = -((x[j] * x[k]) * s1) - A.at(j, k);
    for (arma::uword j = 0; j < q; ++j) D.at(p + j, k) = -H_xz.at(k, j) - A.at(p + j, k);
  }
  for (arma::uword k = 0; k < q; ++k) {
    for (arma::uword j = 0; j < p; ++j) D.at(j, p + k) = -H_xz.at(j, k) - A.at(j, p + k);
    for (arma::uword j = 0; j < q; ++j) {
      D.at(p + j, p + k) = -((z[j] * z[k]) * s3) - A.at(p + j, p + k);
    }
  }
}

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

  const bool passes_checks = n == 0 || (p > 0 && q > 0 && a.n_elem >= n &&
                                        b.n_elem >= n && Z.n_rows >= n);
  if (passes_checks) {
    fill_delta_unchecked(delta, X, Z, a, b);
  } else {
    fill_delta_checked(delta, X, Z, a, b);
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

  // Per-observation work space, overwritten for each observation.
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
    if (i == 0) {
      // The first observation builds H block by block through Armadillo's
      // checked products and submatrix copies: the block sizes, p, q and the
      // shape of A are the same for every observation, so whatever of them
      // fails, fails here, in its turn among the weight reads.
      H_xx = (x * x.t()) * s1;
      const double w_xz1_i = w_xz1(i);
      const double w_xz3_i = w_xz3(i);
      const double s2 = (w_xz1_i * w_xz3_i) * w_xz2(i);
      H_xz = (x * z.t()) * s2;
      const double s3 = w_zz(i);
      H_zz = (z * z.t()) * s3;

      H.zeros(m, m);
      H.submat(0, 0, p - 1, p - 1) = H_xx;
      H.submat(0, p, p - 1, m - 1) = H_xz;
      H.submat(p, 0, m - 1, p - 1) = H_xz.t();
      H.submat(p, p, m - 1, m - 1) = H_zz;
      D = (-H) - A;
    } else {
      const double w_xz1_i = w_xz1(i);
      const double w_xz3_i = w_xz3(i);
      const double s2 = (w_xz1_i * w_xz3_i) * w_xz2(i);
      const double s3 = w_zz(i);
      // x z' stays Armadillo's product, which a BLAS may form as 0 + x_j z_k
      // (a zero of either sign comes out +0); the other blocks are plain
      // products of two covariates on both routes. Scaling in place gives
      // the same products as the scaled copy, without a temporary.
      H_xz = x * z.t();
      H_xz *= s2;
      negated_block_matrix_minus(D, x, z, s1, H_xz, s3, A);
    }

    E = S * D;
    if (E.n_elem > 0 && T.n_elem > 0) v -= arma::trace(E * T);

    const double linear = arma::dot(g, S_d);
    K(i) = linear + v;

    if (i % interrupt_interval == interrupt_interval - 1) Rcpp::checkUserInterrupt();
  }
  return K;
}
