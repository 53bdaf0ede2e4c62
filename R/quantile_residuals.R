# Quantile residuals, shared by every model class.
#
# A quantile residual is qnorm(F(y)). Where F(y) is close to 1 its rounding
# to 1 (near y = 1 with a large dispersion F(y) can be 1 - 1e-23) would
# give Inf, so the upper half is computed from the upper-tail probability
# P(Y > y), which the distribution functions return with full relative
# accuracy: qnorm(F) = -qnorm(1 - F) = qnorm(P(Y > y), lower.tail = FALSE).

# Normal quantiles of a distribution function given both of its tails at
# the observations: `lower` = P(Y <= y), `upper` = P(Y > y).
quantile_residual <- function(lower, upper) {
  out <- stats::qnorm(lower)
  high <- !is.na(lower) & lower > 0.5
  out[high] <- stats::qnorm(upper[high], lower.tail = FALSE)
  out
}

# Quantile residuals of simplex responses.
simplex_quantile_residuals <- function(y, mu, sigma2) {
  quantile_residual(psimplex(y, mu, sigma2), psimplex(y, mu, sigma2, lower.tail = FALSE))
}
