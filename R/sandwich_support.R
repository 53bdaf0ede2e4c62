# Methods for the generics of the suggested packages sandwich and lmtest.
# They are registered lazily through the NAMESPACE (S3method(pkg::generic,
# class)), so neither package is needed to load vornakelto.

#' Sandwich covariances and coefficient tests for simplex regression fits
#'
#' Methods that let the sandwich and lmtest packages work with
#' [simplex_reg()] fits: `sandwich::sandwich(fit)`,
#' `sandwich::vcovHC(fit)` (types `"HC0"` and `"HC1"`),
#' `sandwich::vcovCL(fit, cluster = ~ id)`, `sandwich::vcovOPG(fit)`,
#' `lmtest::coeftest(fit)` and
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
#' `vcovHC()` gives `type = "HC0"` (the default here; the same as
#' `sandwich()`) and `"HC1"` (that times `n / (n - k)`, `n` the observations
#' with positive weight and `k` the coefficients). The leverage-based types
#' `"HC2"` to `"HC5"` and `"const"` assume a single linear predictor whose
#' score is a residual times the design row, which a model with a
#' dispersion submodel does not have, and are refused.
#'
#' `vcovCL()` with a formula `cluster = ~ id` finds the clustering
#' variables through [stats::expand.model.frame()], which gets the rows the
#' fit used (after `subset` and `na.action`, `na.exclude` included).
#'
#' `coeftest()` uses normal (z) tests, as `summary()` does: the fit is a
#' likelihood fit without a residual scale. Give `df` for t tests.
#'
#' @param x A `"simplex_reg"` fit.
#' @param vcov. A covariance matrix or a function of the fit returning one
#'   (as for `lmtest::coeftest()`); the fit's own by default.
#' @param df Degrees of freedom of t tests; `Inf` (the default) gives z
#'   tests.
#' @param type For `vcovHC()`: `"HC0"` (or its synonym `"HC"`) or `"HC1"`.
#' @param ... Passed on to `lmtest::coeftest()`'s default method (and to
#'   `vcov.` when it is a function); ignored by `estfun()`, `bread()` and
#'   `vcovHC()`, which \pkg{sandwich} calls with the arguments of its own
#'   functions.
#' @return `estfun()` a matrix with columns named as `coef(x)`; `bread()`
#'   and `vcovHC()` square matrices; `coeftest()` a `"coeftest"` table.
#' @examples
#' set.seed(9)
#' d <- data.frame(x = runif(200), id = rep(1:40, each = 5))
#' d$y <- rsimplex(200, plogis(-0.5 + d$x), 1.5)
#' fit <- simplex_reg(y ~ x, data = d)
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   print(sqrt(diag(sandwich::sandwich(fit))))
#'   print(sqrt(diag(sandwich::vcovCL(fit, cluster = ~ id))))
#'   print(all.equal(sandwich::vcovHC(fit), sandwich::sandwich(fit)))
#' }
#' if (requireNamespace("lmtest", quietly = TRUE) &&
#'     requireNamespace("sandwich", quietly = TRUE)) {
#'   print(lmtest::coeftest(fit))
#'   print(lmtest::coeftest(fit, vcov. = sandwich::sandwich))
#' }
#' @usage
#' \method{estfun}{simplex_reg}(x, ...)
#'
#' \method{bread}{simplex_reg}(x, ...)
#'
#' \method{vcovHC}{simplex_reg}(x, type = c("HC0", "HC1"), ...)
#'
#' \method{coeftest}{simplex_reg}(x, vcov. = NULL, df = Inf, ...)
#' @name simplex_reg-sandwich
NULL

#' @rdname simplex_reg-sandwich
#' @usage NULL
#' @exportS3Method sandwich::estfun
estfun.simplex_reg <- function(x, ...) {
  X <- stats::model.matrix(x, model = "mean")
  Z <- stats::model.matrix(x, model = "dispersion")
  deriv <- simplex_derivatives(unname(fit_par(x)), simplex_response(x), X, Z,
                               simplex_description_of(x), hessian = FALSE)
  w <- if (is.null(x$weights)) rep(1, nrow(X)) else x$weights
  out <- cbind(X * (w * deriv$score_eta), Z * (w * deriv$score_zeta))
  dimnames(out) <- list(names(x$fitted.values), names(fit_par(x)))
  out
}

#' @rdname simplex_reg-sandwich
#' @usage NULL
#' @exportS3Method sandwich::bread
bread.simplex_reg <- function(x, ...) {
  x$n * x$vcov
}

#' @rdname simplex_reg-sandwich
#' @usage NULL
#' @exportS3Method lmtest::coeftest
coeftest.simplex_reg <- function(x, vcov. = NULL, df = Inf, ...) {
  lmtest::coeftest.default(x, vcov. = vcov., df = df, ...)
}

#' @rdname simplex_reg-sandwich
#' @usage NULL
#' @exportS3Method sandwich::vcovHC
vcovHC.simplex_reg <- function(x, type = c("HC0", "HC1"), ...) {
  if (identical(type, "HC")) type <- "HC0"
  if (!is.character(type) || !length(type) || !type[1L] %in% c("HC0", "HC1"))
    stop("vcovHC() for simplex_reg offers type = \"HC0\" (the same as sandwich::sandwich()) ",
         "and \"HC1\"; the leverage-based types assume a single linear predictor. ",
         "For clustered data use sandwich::vcovCL()", call. = FALSE)
  type <- type[1L]
  v <- sandwich::sandwich(x)
  if (type == "HC1") {
    n <- simplex_nobs(x)
    v <- v * (n / (n - x$df))
  }
  v
}
