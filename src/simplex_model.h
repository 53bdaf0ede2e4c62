// The simplex regression model: unit deviance, mean score term, and the
// log-likelihood and score of a model with a logit mean submodel and a log
// dispersion submodel. theta holds the p mean coefficients (one per column of
// X) followed by the q dispersion coefficients (one per column of Z).
#ifndef VORNAKELTO_SIMPLEX_MODEL_H
#define VORNAKELTO_SIMPLEX_MODEL_H

#include <RcppArmadillo.h>

namespace vornakelto {

// d(y; mu) for one response. deviance_simplex() and the log-likelihood and
// score loops all call this one function, so their last bits cannot drift
// apart. The grouping is part of the result: squares are products of a value
// with itself, and the denominator is multiplied from the left.
inline double unit_deviance(double y, double mu) {
  const double diff = y - mu;
  return (diff * diff) / ((((1.0 - y) * y) * (mu * mu)) * ((1.0 - mu) * (1.0 - mu)));
}

// u1(mu, d) for one mean, shared by u1_vec() and the score loop.
inline double mean_score_term(double mu, double dev) {
  return (dev + 1.0 / (((1.0 - mu) * (1.0 - mu)) * (mu * mu))) / ((1.0 - mu) * mu);
}

}  // namespace vornakelto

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
