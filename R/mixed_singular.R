# Checks of a fitted simplex mixed model that say whether to believe it:
# a singular random-effect covariance (an effect with no variance left, a
# correlation at +-1) and a degenerate fit (a dispersion run off to an
# extreme, an information matrix that is not positive definite).

#' Is a simplex mixed-effects fit singular?
#'
#' A fit is singular when the estimated covariance matrix of some
#' random-effect term is singular: a standard deviation at 0, a correlation
#' at +-1, or more generally a column of the term's Cholesky factor whose
#' diagonal entry is negligible. A random effect is negligible when its
#' standard deviation times the largest absolute value of its design column
#' (its largest contribution to the linear predictor) is below `tol`; a
#' column of the Cholesky factor is negligible when its diagonal entry (the
#' standard deviation of the effect not explained by the earlier effects of
#' the term) is below `tol` times the effect's standard deviation. This is
#' lme4's `isSingular()` criterion, made independent of the scale of the
#' covariates. A singular fit is at the boundary of the parameter space:
#' likelihood-ratio tests of the variance parameters and their Wald
#' intervals need care there, and a simpler random-effect structure usually
#' fits as well.
#'
#' [simplex_mixed()] warns "boundary (singular) fit" for such fits and
#' stores the answer in `fit$singular`; `summary()` says so too. When
#' \pkg{lme4} is installed, `lme4::getME(fit, "theta")` and
#' `lme4::getME(fit, "lower")` return the variance parameters and their
#' lower bounds, so that `lme4::isSingular(fit)` applies lme4's own
#' (unscaled) criterion.
#'
#' @param x A `"simplex_mixed"` fit.
#' @param tol Tolerance; by default the fit's `singular_tol` setting of
#'   [simplex_mixed_control()] (1e-4).
#' @return `TRUE` or `FALSE`; with attribute `"terms"` naming the singular
#'   grouping factors.
#' @examples
#' set.seed(2)
#' d <- data.frame(id = gl(20, 5), x = runif(100))
#' d$y <- rsimplex(100, plogis(-0.5 + d$x), 1)   # no random effect at all
#' fit <- suppressWarnings(simplex_mixed(y ~ x + (1 | id), data = d))
#' is_singular(fit)
#' @export
is_singular <- function(x, tol = NULL) {
  if (!inherits(x, "simplex_mixed"))
    stop("is_singular() needs a fit from simplex_mixed()", call. = FALSE)
  if (is.null(tol)) tol <- if (is.null(x$singular_tol)) 1e-4 else x$singular_tol
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0)
    stop("'tol' must be a single non-negative number", call. = FALSE)
  flags <- singular_terms(x$random, x$theta, tol)
  structure(any(flags), terms = names(flags)[flags])
}

# One flag per random-effect term (see is_singular()).
singular_terms <- function(random, theta, tol) {
  at <- 0L
  flags <- vapply(random, function(r) {
    k <- ncol(r$design)
    m <- k * (k + 1L) / 2L
    L <- matrix(0, k, k)
    L[lower.tri(L, diag = TRUE)] <- theta[at + seq_len(m)]
    at <<- at + m
    sd <- sqrt(rowSums(L * L))
    reach <- sd * apply(abs(r$design), 2L, max)
    any(!(reach >= tol)) || any(!(abs(diag(L)) >= tol * sd))
  }, logical(1))
  names(flags) <- vapply(random, `[[`, "", "group")
  flags
}

# What makes a fit degenerate, as sentences (none: character(0)).
degenerate_reasons <- function(fit) {
  out <- character()
  s2 <- fit$sigma2
  if (length(s2) && any(is.finite(s2)) &&
      (min(s2, na.rm = TRUE) < 1e-8 || max(s2, na.rm = TRUE) > 1e8))
    out <- c(out, sprintf("the dispersion runs to an extreme (fitted sigma2 %s)",
                          if (diff(range(s2, na.rm = TRUE)) == 0) sprintf("%.3g", s2[1L]) else
                            sprintf("from %.3g to %.3g", min(s2, na.rm = TRUE), max(s2, na.rm = TRUE))))
  v <- diag(fit$vcov)
  bad <- names(v)[!(is.finite(v) & v > 0)]
  # a standard deviation held at zero has no standard error by design
  bad <- setdiff(bad, names(fit$theta)[fit$theta == 0 & fit$theta_at_bound])
  if (length(bad))
    out <- c(out, sprintf("the information matrix is not positive definite: no standard error for %s",
                          paste(utils::head(bad, 5L), collapse = ", ")))
  out
}

#' @exportS3Method lme4::getME
getME.simplex_mixed <- function(object, name, ...) {
  switch(name,
         theta = object$theta,
         lower = {
           unlist(lapply(object$random, theta_lower))
         },
         beta = object$coefficients$mean,
         fixef = object$coefficients$mean,
         stop(sprintf("getME(): '%s' is not available for simplex_mixed fits (theta, lower, beta)",
                      name), call. = FALSE))
}

# The lines summary() prints about a singular or degenerate fit.
mixed_fit_checks <- function(fit) {
  c(if (isTRUE(fit$singular))
      sprintf("boundary (singular) fit: the random-effect covariance of %s is singular (see ?is_singular)",
              paste0("'", fit$singular_terms, "'", collapse = ", ")),
    if (length(fit$degenerate)) paste0("degenerate fit: ", fit$degenerate))
}
