// Building blocks of the goodness-of-fit statistic. The caller supplies the
// design matrices, per-observation weights and the matrices of the statistic;
// nothing here recomputes a quantity of the simplex model.
#ifndef VORNAKELTO_FIT_STATISTICS_H
#define VORNAKELTO_FIT_STATISTICS_H

#include <RcppArmadillo.h>

// Size of the Delta matrix of these designs: p + q rows, one column per row
// of X. Refuses, as Armadillo's Mat::init() would, a size beyond its 32-bit
// element count; nothing is allocated here.
arma::SizeMat delta_size(const arma::mat& X, const arma::mat& Z);

// Writes the (p + q) x n Delta matrix into delta, whose size is
// delta_size(X, Z) and whose memory the caller owns (R's result, viewed in
// place). Column i stacks a_i X[i, ] over b_i Z[i, ], with
// a = ((w_x1 w_x2) w_x3) w_x4 and b = w_z1 w_z2. The argument order
// interleaves the two blocks' factors. On failure delta holds partial
// content and is to be discarded.
void build_delta(arma::mat& delta, const arma::mat& X, const arma::mat& Z,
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
