# Independent references for the simplex distribution functions, written
# from the density formula.

simplex_density_ref <- function(x, mu, sigma2) {
  d <- (x - mu)^2 / (x * (1 - x) * mu^2 * (1 - mu)^2)
  (2 * pi * sigma2 * (x * (1 - x))^3)^(-1 / 2) * exp(-d / (2 * sigma2))
}

# Modes of the density on either side of mu (it may have one near each end
# for large sigma2), located on the logit scale.
simplex_modes_ref <- function(mu, sigma2) {
  neg_log <- function(s) {
    x <- stats::plogis(s)
    d <- (x - mu)^2 / (x * (1 - x) * mu^2 * (1 - mu)^2)
    0.5 * log(2 * pi * sigma2 * (x * (1 - x))^3) + d / (2 * sigma2)
  }
  sides <- list(c(-40, stats::qlogis(mu)), c(stats::qlogis(mu), 40))
  vapply(sides, function(r) stats::plogis(stats::optimize(neg_log, r)$minimum), 0)
}

# Integral of the density over (lower, upper) by adaptive quadrature, with
# the interval split at the modes and at mu so that no peak is missed.
simplex_integral_ref <- function(lower, upper, mu, sigma2) {
  cuts <- sort(unique(c(lower, upper, mu, simplex_modes_ref(mu, sigma2))))
  cuts <- cuts[cuts >= lower & cuts <= upper]
  pieces <- vapply(seq_len(length(cuts) - 1L), function(i) {
    stats::integrate(simplex_density_ref, cuts[i], cuts[i + 1L], mu = mu,
                     sigma2 = sigma2, rel.tol = 1e-12, abs.tol = 1e-15,
                     subdivisions = 10000L)$value
  }, 0)
  sum(pieces)
}

# Inverse Gaussian distribution function, from the normal one.
invgauss_cdf_ref <- function(x, mean, shape) {
  r <- sqrt(shape / x)
  stats::pnorm(r * (x / mean - 1)) +
    exp(2 * shape / mean) * stats::pnorm(-r * (x / mean + 1))
}

# Log density from the formula with the unit deviance written out.
simplex_log_density_ref <- function(x, mu, sigma2) {
  d <- (x - mu)^2 / (x * (1 - x) * mu^2 * (1 - mu)^2)
  -0.5 * (log(2 * pi * sigma2) + 3 * log(x) + 3 * log1p(-x)) - d / (2 * sigma2)
}

# Logarithm of the integral of the density over (lower, upper) in a far tail,
# where the probability itself underflows and the density grows towards
# `anchor`, the end nearer the bulk of the distribution: the integrand is
# scaled by the density there, so that quadrature sees values of order one.
simplex_log_integral_ref <- function(lower, upper, mu, sigma2, anchor) {
  scale <- simplex_log_density_ref(anchor, mu, sigma2)
  scaled <- function(x) exp(simplex_log_density_ref(x, mu, sigma2) - scale)
  value <- stats::integrate(scaled, lower, upper, rel.tol = 1e-13, abs.tol = 0,
                            subdivisions = 10000L)$value
  scale + log(value)
}
