#include "simplex_model.h"

#include <algorithm>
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

// Both model routines run everything after the two linear predictors in one
// pass per observation, and form the predictors (BLAS dgemv products, whose
// summation order is the BLAS's own) a block of rows at a time (see below).
// The log-likelihood keeps nothing n-long; the score keeps its two weight
// vectors, since its transposed products need them whole. Fresh n-long
// vectors cost page faults at large n, which outweighed the arithmetic.

namespace {

// Rows per block: the two predictor blocks (256 KB) stay in the second-level
// cache between the product that writes them and the pass that reads them.
// Blocks of 1024 to 4096 rows measured slower.
const arma::uword block_rows = 16384;

// The checks that Armadillo's design * coefficients makes, in its order:
// the sizes, then (when it hands the product to BLAS dgemv rather than to its
// own unrolled code for square matrices of at most four rows) that the
// dimensions fit BLAS's integer type.
bool product_uses_blas(const arma::mat& design) {
  return design.n_elem > 0 && !(design.n_rows <= 4 && design.n_rows == design.n_cols);
}

void check_product_operands(const arma::mat& design,
                            const arma::subview_col<double>& coefficients) {
  arma::arma_assert_mul_size(design.n_rows, design.n_cols, coefficients.n_rows,
                             coefficients.n_cols, "matrix multiplication");
  if (product_uses_blas(design)) arma::arma_assert_blas_size(design);
}

// Rows first, ..., first + rows - 1 of design * coefficients into out, by the
// same BLAS dgemv ("N", alpha = 1, beta = 0) that Armadillo calls for the
// whole product, pointed at the block's first element with the leading
// dimension of the whole matrix, so the design is neither copied nor
// transposed. dgemv "N" forms each row's sum on its own, over the columns in
// column order (the reference BLAS: y(i) = 0, then y(i) += x(j) * a(i, j) for
// j = 1, ..., k), so a block of rows gets the same bits as the same rows of
// the whole product.
void product_rows(const arma::mat& design, arma::uword first, arma::uword rows,
                  const arma::subview_col<double>& coefficients, double* out) {
  const char no_transpose = 'N';
  const arma::blas_int m = arma::blas_int(rows);
  const arma::blas_int k = arma::blas_int(design.n_cols);
  const arma::blas_int lda = arma::blas_int(design.n_rows);
  const arma::blas_int unit_stride = 1;
  const double one = 1.0;
  const double zero = 0.0;
  arma::blas::gemv<double>(&no_transpose, &m, &k, &one, design.memptr() + first, &lda,
                           coefficients.colmem, &unit_stride, &zero, out, &unit_stride);
}

// Two running sums, of the odd and of the even positions (counting from
// one), joined at the end: Armadillo's accu() of a vector, whose pairing
// fixes the last bits of the result.
struct PairedSum {
  double odd = 0.0;
  double even = 0.0;
};

// Adds the log-likelihood terms of observations first, ..., first + rows - 1,
// given their predictors eta and zeta (indexed from the block's start).
// Parity is that of the observation's index in the whole sample.
void add_loglik_terms(const double* y, const double* eta, const double* zeta,
                      arma::uword first, arma::uword rows, PairedSum& sum) {
  double odd_sum = sum.odd;
  double even_sum = sum.even;
  const double* y_ = y + first;
  for (arma::uword i = 0; i < rows; ++i) {
    const double mu = 1.0 / (std::exp(-eta[i]) + 1.0);
    const double sigma2 = std::exp(zeta[i]);
    const double dev = unit_deviance(y_[i], mu);
    const double term =
        (std::log(sigma2 * two_pi) + 3.0 * std::log((1.0 - y_[i]) * y_[i])) + dev / sigma2;
    if ((first + i) % 2 == 0) {
      odd_sum += term;
    } else {
      even_sum += term;
    }
  }
  sum.odd = odd_sum;
  sum.even = even_sum;
}

// Overwrites the predictors eta and zeta of `rows` observations (y, eta and
// zeta all pointing at the first of them) by the score's weights
// d loglik_i / d eta_i and d loglik_i / d zeta_i.
void to_score_weights(const double* y, double* eta, double* zeta, arma::uword rows) {
  for (arma::uword i = 0; i < rows; ++i) {
    const double e = std::exp(eta[i]);
    const double mu = e / (e + 1.0);
    const double dmu_deta = e / ((e + 1.0) * (e + 1.0));
    const double sigma2 = std::exp(zeta[i]);
    const double inv_sigma2 = 1.0 / sigma2;
    const double dev = unit_deviance(y[i], mu);
    const double u1 = mean_score_term(mu, dev);
    // d loglik_i / d sigma2_i.
    const double dl_dsigma2 = (1.0 - dev / sigma2) * (-0.5 / sigma2);
    eta[i] = ((inv_sigma2 * dmu_deta) * u1) * (y[i] - mu);
    zeta[i] = sigma2 * dl_dsigma2;
  }
}

}  // namespace

double loglik_simplex_cpp(const arma::vec& theta, const arma::vec& y,
                          const arma::mat& X, const arma::mat& Z) {
  // Every check first, in the order the whole-vector computation meets them.
  const arma::subview_col<double> beta = mean_coefficients(theta, X);
  check_product_operands(X, beta);
  const arma::subview_col<double> gamma = dispersion_coefficients(theta, X);
  check_product_operands(Z, gamma);
  check_deviance_operands(y, X.n_rows);
  check_dispersion_operands(y, Z.n_rows);

  // Here y, X and Z all have n rows.
  const arma::uword n = y.n_elem;
  const double* y_ = y.memptr();
  PairedSum sum;
  if (n >= 2 && product_uses_blas(X) && product_uses_blas(Z)) {
    // Both products would be a single dgemv each: form them block by block.
    const arma::uword block = std::min(n, block_rows);
    arma::vec buffer(2 * block, arma::fill::none);
    double* eta = buffer.memptr();
    double* zeta = eta + block;
    for (arma::uword first = 0; first < n; first += block) {
      const arma::uword rows = std::min(block, n - first);
      product_rows(X, first, rows, beta, eta);
      product_rows(Z, first, rows, gamma, zeta);
      add_loglik_terms(y_, eta, zeta, first, rows, sum);
    }
  } else {
    // One observation (a row times a column, which Armadillo forms by
    // another route), no observations, or a small square design that
    // Armadillo multiplies with its own unrolled code: the whole products,
    // as Armadillo forms them.
    const arma::vec eta = X * beta;
    const arma::vec zeta = Z * gamma;
    add_loglik_terms(y_, eta.memptr(), zeta.memptr(), 0, n, sum);
  }
  const double loglik = -0.5 * (sum.odd + sum.even);
  return std::isfinite(loglik) ? loglik : -1e15;
}

arma::vec score_simplex_cpp(const arma::vec& theta, const arma::vec& y,
                            const arma::mat& X, const arma::mat& Z) {
  // Every check first, in the order the whole-vector computation meets them.
  const arma::subview_col<double> beta = mean_coefficients(theta, X);
  check_product_operands(X, beta);
  const arma::subview_col<double> gamma = dispersion_coefficients(theta, X);
  check_product_operands(Z, gamma);
  check_deviance_operands(y, X.n_rows);
  check_dispersion_operands(y, Z.n_rows);

  // Each predictor is overwritten by the weight that multiplies its design in
  // the transposed product: eta by d loglik_i / d eta_i, zeta by
  // d loglik_i / d zeta_i. Where both products would be a single dgemv, they
  // are formed a block of rows at a time, so that the weights are computed
  // while the block is still in cache.
  const arma::uword n = y.n_elem;
  const double* y_ = y.memptr();
  arma::vec eta = predictor_vector(n);
  arma::vec zeta = predictor_vector(n);
  if (n >= 2 && product_uses_blas(X) && product_uses_blas(Z)) {
    for (arma::uword first = 0; first < n; first += block_rows) {
      const arma::uword rows = std::min(block_rows, n - first);
      product_rows(X, first, rows, beta, eta.memptr() + first);
      product_rows(Z, first, rows, gamma, zeta.memptr() + first);
      to_score_weights(y_ + first, eta.memptr() + first, zeta.memptr() + first, rows);
    }
  } else {
    eta = X * beta;
    zeta = Z * gamma;
    to_score_weights(y_, eta.memptr(), zeta.memptr(), n);
  }
  // Transposed products go to BLAS as they are: the designs are not copied.
  const arma::vec dispersion_block = Z.t() * zeta;
  const arma::vec mean_block = X.t() * eta;
  return arma::join_cols(mean_block, dispersion_block);
}
