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
