// Building blocks of the goodness-of-fit statistic. The caller supplies the
// design matrices, per-observation weights and the matrices of the statistic;
// nothing here recomputes a quantity of the simplex model.
#ifndef VORNAKELTO_FIT_STATISTICS_H
#define VORNAKELTO_FIT_STATISTICS_H

#include <RcppArmadillo.h>

// (p + q) x n matrix whose column i stacks a_i X[i, ] over b_i Z[i, ], with
// a = ((w_x1 w_x2) w_x3) w_x4 and b = w_z1 w_z2. The argument order
// interleaves the two blocks' factors.
arma::mat build_delta(const arma::mat& X, const arma::mat& Z,
                      const arma::vec& w_x1, const arma::vec& w_x2,
                      const arma::vec& w_z1, const arma::vec& w_x3,
                      const arma::vec& w_z2, const arma::vec& w_x4);

// K_i = g'S delta_i + (2 (delta_i'S delta_i - tr(SB)) - tr(S D_i S B)),
// with D_i = -H_i - A and H_i the observation block matrix built from
// X[i, ], Z[i, ] and the weights s1 = w_xx1 w_xx2, s2 = (w_xz1 w_xz3) w_xz2,
// s3 = w_zz.
arma::vec compute_kvec(const arma::mat& delta, const arma::mat& S,
                       const arma::mat& B, const arma::mat& A,
                       const arma::vec& g, const arma::mat& X,
                       const arma::mat& Z, const arma::vec& w_xx1,
                       const arma::vec& w_xz1, const arma::vec& w_xz2,
                       const arma::vec& w_xx2, const arma::vec& w_xz3,
                       const arma::vec& w_zz);

#endif
