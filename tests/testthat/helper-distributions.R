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

# Logarithm of the integral of the density over (lower, upper), taken on the
# logit scale s = log(x / (1 - x)), where laws with a mean near 0 or 1 and a
# large dispersion spread over hundreds of units rather than over a range
# below the smallest double. The integrand is scaled by its largest value
# on a grid, and 1 - x is taken as plogis(-s), so that it keeps its
# accuracy near 1.
simplex_logit_log_integral_ref <- function(lower, upper, mu, sigma2) {
  log_integrand <- function(s) {
    x <- stats::plogis(s)
    one_minus_x <- stats::plogis(-s)
    gap <- ifelse(s < 0, x - mu, (1 - mu) - one_minus_x)
    d <- (gap / mu)^2 / (x * one_minus_x * (1 - mu)^2)
    log_xx <- stats::plogis(s, log.p = TRUE) + stats::plogis(-s, log.p = TRUE)
    -0.5 * (log(2 * pi) + log(sigma2) + 3 * log_xx) - d / (2 * sigma2) + log_xx
  }
  from <- max(stats::qlogis(lower), -745)
  to <- min(stats::qlogis(upper), 745)
  grid <- seq(from, to, length.out = 20001)
  values <- log_integrand(grid)
  top <- max(values[is.finite(values)])
  kept <- range(which(values > top - 80))
  ends <- grid[c(max(1, kept[1] - 1), min(length(grid), kept[2] + 1))]
  cuts <- seq(ends[1], ends[2], length.out = 101)
  scaled <- function(s) exp(log_integrand(s) - top)
  pieces <- vapply(seq_len(100), function(i) {
    stats::integrate(scaled, cuts[i], cuts[i + 1], rel.tol = 1e-12, abs.tol = 0,
                     subdivisions = 2000L)$value
  }, 0)
  top + log(sum(pieces))
}
