// Inverse Gaussian and simplex variates. Every random number comes from R's
// generator through Rf_runif, in a fixed number, order and range, so that
// set.seed() fixes every value. The callers' frame loads and stores the
// generator's state; nothing here does.
#ifndef VORNAKELTO_RANDOM_GENERATION_H
#define VORNAKELTO_RANDOM_GENERATION_H

#include <RcppArmadillo.h>

// n standard normal values: polar draws in pairs on (0, 32767), and a single
// polar draw on (0, 1) for an odd last value.
arma::vec standard_normal_draws(arma::uword n);

// One standard normal value by the polar method on (0, 1) uniforms; the
// partner value is discarded.
double single_polar_draw();

// n inverse Gaussian IG(mu, lambda) variates (Michael, Schucany and Haas).
arma::vec rinvgauss_cpp(int n, double mu, double lambda);

// One simplex S(mu[i], sigma2[i]) variate per element of mu.
arma::vec rsimplex_cpp(const arma::vec& mu, const arma::vec& sigma2);

#endif
