#include "fit_statistics.h"

#include "call_frame.h"

namespace {

// Observations between two checks for a user interrupt in compute_kvec.
const arma::uword interrupt_interval = 2048;

}  // namespace

arma::SizeMat delta_size(const arma::mat& X, const arma::mat& Z) {
  const arma::uword n_rows = X.n_cols + Z.n_cols;
  const arma::uword n_cols = X.n_rows;
  // Mat::init()'s own test: either side above 16 bits and the element count
  // above 32 bits.
  const bool too_large = (n_rows > ARMA_MAX_UHWORD || n_cols > ARMA_MAX_UHWORD) &&
                         double(n_rows) * double(n_cols) > double(ARMA_MAX_UWORD);
  if (too_large) {
#if defined(ARMA_64BIT_WORD)
    arma::arma_stop_logic_error("Mat::init(): requested size is too large");
#else
    arma::arma_stop_logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
#endif
  }
  return arma::SizeMat(n_rows, n_cols);
}

void build_delta(arma::mat& delta, const arma::mat& X, const arma::mat& Z,
                 const arma::vec& w_x1, const arma::vec& w_x2,
                 const arma::vec& w_z1, const arma::vec& w_x3,
                 const arma::vec& w_z2, const arma::vec& w_x4) {
  const arma::uword n = X.n_rows;
  const arma::uword p = X.n_cols;
  const arma::uword q = Z.n_cols;
  // The checks that ((w_x1 % w_x2) % w_x3) % w_x4 and w_z1 % w_z2 would make.
  // The weights themselves are formed per observation, in the same grouping,
  // so that the result is the only n-long object written.
  const char* product = "element-wise multiplication";
  arma::arma_assert_same_size(w_x1.n_rows, 1, w_x2.n_rows, 1, product);
  arma::arma_assert_same_size(w_x1.n_rows, 1, w_x3.n_rows, 1, product);
  arma::arma_assert_same_size(w_x1.n_rows, 1, w_x4.n_rows, 1, product);
  arma::arma_assert_same_size(w_z1.n_rows, 1, w_z2.n_rows, 1, product);

  // Per observation, in this order: its mean weight exists, the mean block
  // is not empty, its dispersion weight exists, Z has its row, the
  // dispersion block is not empty. The messages are those of a(i),
  // delta.col(i).subvec(0, p - 1), b(i), Z.row(i) and
  // delta.col(i).subvec(p, m - 1). The column is addressed only after they
  // pass, so an empty result (m = 0) is never dereferenced.
  const char* element_index = "Mat::operator(): index out of bounds";
  const char* block_bounds = "subview_col::subvec(): indices out of bounds or incorrectly used";
  const arma::uword n_mean_weights = w_x1.n_elem;
  const arma::uword n_dispersion_weights = w_z1.n_elem;
  const arma::uword n_z_rows = Z.n_rows;
  for (arma::uword i = 0; i < n; ++i) {
    if (i >= n_mean_weights) arma::arma_stop_bounds_error(element_index);
    if (p == 0) arma::arma_stop_bounds_error(block_bounds);
    if (i >= n_dispersion_weights) arma::arma_stop_bounds_error(element_index);
    if (i >= n_z_rows) arma::arma_stop_bounds_error("Mat::row(): index out of bounds");
    if (q == 0) arma::arma_stop_bounds_error(block_bounds);

    const double a_i = ((w_x1[i] * w_x2[i]) * w_x3[i]) * w_x4[i];
    const double b_i = w_z1[i] * w_z2[i];
    double* column = delta.colptr(i);
    for (arma::uword k = 0; k < p; ++k) column[k] = X.at(i, k) * a_i;
    for (arma::uword k = 0; k < q; ++k) column[p + k] = Z.at(i, k) * b_i;
  }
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

    if (i % interrupt_interval == interrupt_interval - 1) vornakelto::check_user_interrupt();
  }
  return K;
}
