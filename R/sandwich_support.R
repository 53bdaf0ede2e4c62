# Methods for the generics of the suggested packages sandwich and lmtest.
# They are registered lazily through the NAMESPACE (S3method(pkg::generic,
# class)), so neither package is needed to load vornakelto.

#' Sandwich covariances and coefficient tests for simplex regression fits
#'
#' Methods that let the sandwich and lmtest packages work with
#' [simplex_reg()] fits: `sandwich::sandwich(fit)`,
#' `sandwich::vcovCL(fit, cluster = ~ id)`, `lmtest::coeftest(fit)` and
#' `lmtest::coeftest(fit, vcov = sandwich::sandwich)`.
#'
#' `estfun()` returns the n x m matrix of each row's weighted contribution
#' to the score at the estimate, `cbind(X * (w * s_eta), Z * (w * s_zeta))`,
#' with `s_eta`, `s_zeta` the derivatives of the row's log-likelihood in its
#' two linear predictors and `w` the case weights; its columns add up to the
#' score (zero at a maximum likelihood estimate). It has one row per row of
#' the fit, rows of zero weight included (they are zero), so that clusters
#' given by formula line up with it.
#'
#' `bread()` is `n` times the fit's covariance matrix (the inverse observed
#' or expected information, as the fit's `information` argument chose), with
#' `n` the number of rows of
#' `estfun()`, so that `sandwich()` is `V (sum_i u_i u_i') V` with `V` the
#' covariance matrix and `u_i` the rows of `estfun()`. Without zero weights
#' `n` is `nobs(fit)`.
#'
#' `coeftest()` uses normal (z) tests, as `summary()` does: the fit is a
#' likelihood fit without a residual scale. Give `df` for t tests.
#'
#' @param x A `"simplex_reg"` fit.
#' @param vcov. A covariance matrix or a function of the fit returning one
#'   (as for `lmtest::coeftest()`); the fit's own by default.
#' @param df Degrees of freedom of t tests; `Inf` (the default) gives z
#'   tests.
#' @param ... Passed on to `lmtest::coeftest()`'s default method (and to
#'   `vcov.` when it is a function); ignored by `estfun()` and `bread()`.
#' @return `estfun()` a matrix with columns named as `coef(x)`; `bread()` a
#'   square matrix; `coeftest()` a `"coeftest"` table.
#' @examples
#' set.seed(9)
#' d <- data.frame(x = runif(200), id = rep(1:40, each = 5))
#' d$y <- rsimplex(200, plogis(-0.5 + d$x), 1.5)
#' fit <- simplex_reg(y ~ x, data = d)
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   print(sqrt(diag(sandwich::sandwich(fit))))
#'   print(sqrt(diag(sandwich::vcovCL(fit, cluster = ~ id))))
#' }
#' if (requireNamespace("lmtest", quietly = TRUE) &&
#'     requireNamespace("sandwich", quietly = TRUE)) {
#'   print(lmtest::coeftest(fit))
#'   print(lmtest::coeftest(fit, vcov. = sandwich::sandwich))
#' }
#' @name simplex_reg-sandwich
NULL

#' @rdname simplex_reg-sandwich
#' @exportS3Method sandwich::estfun
estfun.simplex_reg <- function(x, ...) {
  X <- stats::model.matrix(x, model = "mean")
  Z <- stats::model.matrix(x, model = "dispersion")
  deriv <- simplex_derivatives(unname(x$theta), simplex_response(x), X, Z,
                               simplex_description_of(x), hessian = FALSE)
  w <- if (is.null(x$weights)) rep(1, nrow(X)) else x$weights
  out <- cbind(X * (w * deriv$score_eta), Z * (w * deriv$score_zeta))
  dimnames(out) <- list(names(x$fitted.values), names(x$theta))
  out
}

#' @rdname simplex_reg-sandwich
#' @exportS3Method sandwich::bread
bread.simplex_reg <- function(x, ...) {
  x$n * x$vcov
}

#' @rdname simplex_reg-sandwich
#' @exportS3Method lmtest::coeftest
coeftest.simplex_reg <- function(x, vcov. = NULL, df = Inf, ...) {
  lmtest::coeftest.default(x, vcov. = vcov., df = df, ...)
}
