# Bias-corrected and bias-reduced estimation.

# Returns list(theta, information, converged, message) for type "BC" or
# "BR", starting from the maximum likelihood estimate theta.
simplex_bias_adjust <- function(type, theta, y, X, Z, spec, control) {
  stop(sprintf("type = \"%s\" is not available yet", type), call. = FALSE)
}
