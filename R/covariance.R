# The covariance matrix of a fit: the inverse of the observed or the
# expected information at the estimate, formed on the internally rescaled
# columns and transformed back, and the standard errors every method takes
# from it.

# M[i, j] / (scales[i] scales[j]), dividing by one scale at a time.
rescale_matrix <- function(M, scales) {
  if (all(scales == 1)) return(M)
  M <- M / scales
  t(t(M) / scales)
}

# The covariance of an estimate as the inverse of the information the user
# chose. `observed` and `expected` are those informations at the estimate,
# each a matrix or a function that computes it (called only if needed).
# Where the observed information is not positive definite the expected one
# is used instead, and where neither is the covariance is NA; `message`
# then says so. Returns list(vcov, information, type, message), with `type`
# the information inverted.
simplex_covariance <- function(information, observed, expected) {
  invert <- function(info) {
    if (!all(is.finite(info))) return(NULL)
    tryCatch(chol2inv(chol(info)), error = function(e) NULL)
  }
  value <- function(info) if (is.function(info)) info() else info
  not_available <- function(info, type, message)
    list(vcov = matrix(NA_real_, nrow(info), ncol(info)), information = info, type = type,
         message = message)
  if (information == "observed") {
    observed <- value(observed)
    vcov <- invert(observed)
    if (!is.null(vcov))
      return(list(vcov = vcov, information = observed, type = "observed", message = NULL))
    expected <- value(expected)
    vcov <- invert(expected)
    if (!is.null(vcov))
      return(list(vcov = vcov, information = expected, type = "expected",
                  message = paste("the observed information is not positive definite at the",
                                  "estimate; the covariance is the inverse expected information")))
    return(not_available(observed, "observed",
                         paste("neither the observed nor the expected information is positive",
                               "definite at the estimate; the covariance is not available")))
  }
  expected <- value(expected)
  vcov <- invert(expected)
  if (!is.null(vcov))
    return(list(vcov = vcov, information = expected, type = "expected", message = NULL))
  not_available(expected, "expected",
                paste("the expected information is not positive definite at the estimate;",
                      "the covariance is not available"))
}

# Standard errors of the coefficients of one submodel (or all): from the
# covariance on the rescaled columns where there is one, as
# sqrt(v_ii) / s_i, so that a column scaled by 1e-300 or 1e300 gets its
# standard error although its variance over- or underflows.
simplex_std_errors <- function(object, model = "full") {
  v <- stats::vcov(object, model = model)
  se <- sqrt(diag(v))
  scaled <- object$scaled_vcov
  if (is.null(scaled)) return(se)
  idx <- part_positions(object, model)
  se[] <- sqrt(diag(scaled$vcov)[idx]) / scaled$scales[idx]
  se
}

# Standard errors of the linear predictors M theta of one submodel,
# sqrt(diag(M V M')), formed on the rescaled columns where there are any.
simplex_lp_std_errors <- function(object, M, model = c("mean", "dispersion")) {
  model <- match.arg(model)
  scaled <- scaled_part_vcov(object, model)
  if (is.null(scaled)) {
    V <- stats::vcov(object, model = model)
  } else {
    V <- scaled$vcov
    M <- sweep(M, 2L, scaled$scales, "/")
  }
  sqrt(rowSums((M %*% V) * M))
}

# The covariance of one submodel's coefficients on the rescaled columns,
# and their scales; NULL where no column was rescaled.
scaled_part_vcov <- function(object, model) {
  scaled <- object$scaled_vcov
  if (is.null(scaled)) return(NULL)
  idx <- part_positions(object, model)
  list(vcov = unname(scaled$vcov[idx, idx, drop = FALSE]), scales = scaled$scales[idx])
}

