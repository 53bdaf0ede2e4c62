# broom-style summaries of "simplex_reg" fits. The methods are registered for
# the generics package's tidy(), glance() and augment() when generics loads
# (delayed registration in NAMESPACE), so broom and generics stay optional.

#' Tidy summaries of a simplex regression fit
#'
#' Methods for the \pkg{generics} (and so \pkg{broom}) verbs. They are
#' registered when \pkg{generics} is loaded; call them as `tidy(fit)` after
#' `library(broom)`, or as `generics::tidy(fit)`.
#'
#' * `tidy()` ([tidy.simplex_model()], that of every fit): one row per
#'   coefficient, mean submodel first, with the
#'   columns of the [summary()][summary.simplex_reg()] tables and
#'   `component` (`"mean"` or `"dispersion"`); `conf.int = TRUE` adds the
#'   Wald limits of [confint()][simplex_reg-methods]. `exponentiate = TRUE`
#'   exponentiates the estimates and confidence limits (not the standard
#'   errors, statistics or p-values, which stay on the link scale, as
#'   broom does for `glm`) of each submodel whose link is a log-odds or log
#'   link: odds ratios of the means under the logit link, ratios of means
#'   under the log link, ratios of dispersions under the log dispersion
#'   link. Coefficients under other links stay on their link scale, with a
#'   warning naming the submodel.
#' * `glance()`: one row with `pseudo.r.squared` (as in
#'   [summary()][summary.simplex_reg()]), `df.null` (observations with
#'   positive weight minus 2, the coefficients of a model with an intercept
#'   in each submodel), `logLik`, `AIC`, `BIC`, `df.residual`, `nobs`
#'   (observations with positive weight) and `converged`; AIC and BIC are
#'   those of [AIC()][simplex_model-methods], at the maximised
#'   log-likelihood.
#' * `augment()`: the data with the fitted mean `.fitted`, the residual
#'   `.resid`, the fitted dispersion `.dispersion`, the leverage `.hat`
#'   and Cook's distance `.cooksd` (see [hatvalues()][residuals.simplex_reg()])
#'   added. With `newdata`, `.fitted` and `.dispersion` for its rows, and
#'   `.resid` (quantile residuals only) when `newdata` holds the response.
#'
#' The results are tibbles when \pkg{tibble} is installed, data frames
#' otherwise.
#'
#' @param x A `"simplex_reg"` fit.
#' @param data The data the model was fitted to; its model frame by
#'   default. A data frame with the rows dropped by `na.action` (omitted or
#'   excluded) still in it gets `NA` in those rows. Rows of zero weight are
#'   rows of the fit and get their values.
#' @param newdata Optional new data to predict for.
#' @param type.residuals Residual type for `.resid`, as in
#'   [residuals()][residuals.simplex_reg()].
#' @param ... Not used (an error).
#' @return A tibble or data frame.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = runif(150), g = gl(3, 50))
#' d$y <- rsimplex(150, plogis(-0.5 + d$x), exp(0.5 - 0.3 * as.integer(d$g)))
#' fit <- simplex_reg(y ~ x | g, data = d)
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(fit, conf.int = TRUE))
#'   print(generics::glance(fit))
#'   print(head(generics::augment(fit)))
#'   print(generics::augment(fit, newdata = data.frame(x = c(0, 1), g = "2")))
#' }
#' @usage
#' \method{glance}{simplex_reg}(x, ...)
#'
#' \method{augment}{simplex_reg}(x, data = stats::model.frame(x), newdata = NULL,
#'   type.residuals = c("quantile", "pearson", "deviance", "response"), ...)
#' @name tidy.simplex_reg
#' @aliases glance.simplex_reg augment.simplex_reg
NULL

#' @rdname tidy.simplex_reg
#' @usage NULL
#' @exportS3Method generics::glance
glance.simplex_reg <- function(x, ...) {
  refuse_dots("glance()", ...)
  n <- as.integer(stats::nobs(x))
  as_tidy_frame(data.frame(pseudo.r.squared = pseudo_r_squared(x),
                           df.null = n - 2L,
                           logLik = as.numeric(stats::logLik(x)),
                           AIC = stats::AIC(x),
                           BIC = stats::BIC(x),
                           df.residual = as.integer(x$df.residual),
                           nobs = n,
                           converged = isTRUE(x$converged)))
}

#' @rdname tidy.simplex_reg
#' @usage NULL
#' @exportS3Method generics::augment
augment.simplex_reg <- function(x, data = stats::model.frame(x), newdata = NULL,
                                type.residuals = c("quantile", "pearson", "deviance",
                                                   "response"), ...) {
  refuse_dots("augment()", ...)
  type.residuals <- match.arg(type.residuals)
  check_simplex_fit(x)
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    mu <- unname(stats::predict(x, newdata = out, type = "response"))
    sigma2 <- unname(stats::predict(x, newdata = out, type = "dispersion"))
    out$.fitted <- mu
    y <- response_in(x, out)
    if (type.residuals == "quantile" && !is.null(y))
      out$.resid <- simplex_quantile_residuals(y, mu, sigma2)
    out$.dispersion <- sigma2
    return(as_tidy_frame(out))
  }
  out <- as.data.frame(data)
  pad <- rows_of_data(x, nrow(out))
  # Values at the rows of the fit, not the na.exclude-padded extractors:
  # rows_of_data() does the padding for the data given.
  inf <- mean_influence(x)
  out$.fitted <- pad(unname(x$fitted.values))
  out$.resid <- pad(unname(simplex_residuals(x, type.residuals)))
  out$.dispersion <- pad(unname(x$sigma2))
  out$.hat <- pad(unname(inf$hat))
  out$.cooksd <- pad(unname(influence_cooks(inf)))
  as_tidy_frame(out)
}

# The response evaluated in newdata, or NULL when newdata lacks a variable it
# needs.
response_in <- function(x, newdata) {
  lhs <- stats::formula(x$terms$full)[[2L]]
  if (!all(all.vars(lhs) %in% names(newdata))) return(NULL)
  y <- eval(lhs, newdata, environment(x$terms$full))
  if (is.numeric(y) && length(y) == nrow(newdata)) as.vector(y) else NULL
}

# A function that spreads the fit's per-observation values (one per row of
# the fit, zero weights included) over the rows of the data: the identity
# when the data has one row per row of the fit, NA in the rows that
# na.action dropped when it has those rows too.
rows_of_data <- function(x, n_rows) {
  n <- length(x$fitted.values)
  if (n_rows == n) return(identity)
  dropped <- x$na.action
  if (length(dropped) && n_rows == n + length(dropped)) {
    return(function(v) {
      out <- rep(NA_real_, n_rows)
      out[-as.integer(dropped)] <- v
      out
    })
  }
  stop(sprintf("'data' has %d rows; the fit has %d rows%s", n_rows, n,
               if (length(dropped)) sprintf(" and dropped %d rows", length(dropped)) else ""),
       call. = FALSE)
}

as_tidy_frame <- function(df) {
  rownames(df) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
