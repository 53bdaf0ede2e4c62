// The simplex regression model: unit deviance, mean score term, and the
// log-likelihood and score of a model with a logit mean submodel and a log
// dispersion submodel. theta holds the p mean coefficients (one per column of
// X) followed by the q dispersion coefficients (one per column of Z).
#ifndef VORNAKELTO_SIMPLEX_MODEL_H
#define VORNAKELTO_SIMPLEX_MODEL_H

#include <RcppArmadillo.h>

// d(y; mu) = (y - mu)^2 / (y (1 - y) mu^2 (1 - mu)^2), element by element.
arma::vec deviance_simplex(const arma::vec& y, const arma::vec& mu);

// u1(mu, d) = (d + 1 / (mu^2 (1 - mu)^2)) / (mu (1 - mu)); y is not read.
arma::vec u1_vec(const arma::vec& y, const arma::vec& mu, const arma::vec& dev);

// Log-likelihood, or -1e15 where it is not finite.
double loglik_simplex_cpp(const arma::vec& theta, const arma::vec& y,
                          const arma::mat& X, const arma::mat& Z);

// Gradient of the log-likelihood: mean block above dispersion block.
arma::vec score_simplex_cpp(const arma::vec& theta, const arma::vec& y,
                            const arma::mat& X, const arma::mat& Z);

#endif
