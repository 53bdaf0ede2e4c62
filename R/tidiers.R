# broom-style summaries of "simplex_reg" fits. The methods are registered for
# the generics package's tidy(), glance() and augment() when generics loads
# (delayed registration in NAMESPACE), so broom and generics stay optional.

#' Tidy summaries of a simplex regression fit
#'
#' Methods for the \pkg{generics} (and so \pkg{broom}) verbs. They are
#' registered when \pkg{generics} is loaded; call them as `tidy(fit)` after
#' `library(broom)`, or as `generics::tidy(fit)`.
#'
#' * `tidy()`: one row per coefficient, mean submodel first, with the
#'   columns of the [summary()][summary.simplex_reg()] tables and
#'   `component` (`"mean"` or `"dispersion"`); `conf.int = TRUE` adds the
#'   Wald limits of [confint()][simplex_reg-methods].
#' * `glance()`: one row with `logLik`, `AIC`, `BIC`, `nobs`,
#'   `df.residual` and `converged`.
#' * `augment()`: the data with the fitted mean `.fitted`, the residual
#'   `.resid` and the fitted dispersion `.dispersion` added. With `newdata`,
#'   `.fitted` and `.dispersion` for its rows, and `.resid` (quantile
#'   residuals only) when `newdata` holds the response.
#'
#' The results are tibbles when \pkg{tibble} is installed, data frames
#' otherwise.
#'
#' @param x A `"simplex_reg"` fit.
#' @param conf.int Logical: add confidence limits `conf.low`, `conf.high`.
#' @param conf.level Confidence level of those limits.
#' @param data The data the model was fitted to; its model frame by
#'   default. A data frame with the rows dropped by `na.action` still in it
#'   gets `NA` in those rows.
#' @param newdata Optional new data to predict for.
#' @param type.residuals Residual type for `.resid`, as in
#'   [residuals()][residuals.simplex_reg()].
#' @param ... Ignored.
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
#' \method{tidy}{simplex_reg}(x, conf.int = FALSE, conf.level = 0.95, ...)
#'
#' \method{glance}{simplex_reg}(x, ...)
#'
#' \method{augment}{simplex_reg}(x, data = stats::model.frame(x), newdata = NULL,
#'   type.residuals = c("quantile", "pearson", "deviance", "response"), ...)
#' @name tidy.simplex_reg
#' @aliases glance.simplex_reg augment.simplex_reg
NULL

#' @rdname tidy.simplex_reg
#' @usage NULL
#' @exportS3Method generics::tidy
tidy.simplex_reg <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  tables <- summary(x)$coefficients
  blocks <- lapply(c("mean", "dispersion"), function(component) {
    tab <- tables[[component]]
    out <- data.frame(term = rownames(tab),
                      estimate = unname(tab[, "Estimate"]),
                      std.error = unname(tab[, "Std. Error"]),
                      statistic = unname(tab[, "z value"]),
                      p.value = unname(tab[, "Pr(>|z|)"]),
                      component = component,
                      stringsAsFactors = FALSE)
    if (conf.int) {
      ci <- stats::confint(x, level = conf.level, model = component)
      out$conf.low <- unname(ci[out$term, 1L])
      out$conf.high <- unname(ci[out$term, 2L])
    }
    out
  })
  as_tidy_frame(do.call(rbind, blocks))
}

#' @rdname tidy.simplex_reg
#' @usage NULL
#' @exportS3Method generics::glance
glance.simplex_reg <- function(x, ...) {
  ll <- stats::logLik(x)
  as_tidy_frame(data.frame(logLik = as.numeric(ll),
                           AIC = stats::AIC(ll),
                           BIC = stats::BIC(ll),
                           nobs = as.integer(stats::nobs(x)),
                           df.residual = as.integer(x$df.residual),
                           converged = isTRUE(x$converged)))
}

#' @rdname tidy.simplex_reg
#' @usage NULL
#' @exportS3Method generics::augment
augment.simplex_reg <- function(x, data = stats::model.frame(x), newdata = NULL,
                                type.residuals = c("quantile", "pearson", "deviance",
                                                   "response"), ...) {
  type.residuals <- match.arg(type.residuals)
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    mu <- unname(stats::predict(x, newdata = out, type = "response"))
    sigma2 <- unname(stats::predict(x, newdata = out, type = "dispersion"))
    out$.fitted <- mu
    y <- response_in(x, out)
    if (type.residuals == "quantile" && !is.null(y))
      out$.resid <- stats::qnorm(psimplex(y, mu, sigma2))
    out$.dispersion <- sigma2
    return(as_tidy_frame(out))
  }
  out <- as.data.frame(data)
  pad <- rows_of_data(x, nrow(out))
  out$.fitted <- pad(unname(stats::fitted(x)))
  out$.resid <- pad(unname(stats::residuals(x, type = type.residuals)))
  out$.dispersion <- pad(unname(x$sigma2))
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

# A function that spreads the fit's per-observation values over the rows of
# the data: the identity when the data has one row per observation, NA in
# the rows that na.action dropped when it has those rows too.
rows_of_data <- function(x, n_rows) {
  n <- stats::nobs(x)
  if (n_rows == n) return(identity)
  dropped <- x$na.action
  if (length(dropped) && n_rows == n + length(dropped)) {
    return(function(v) {
      out <- rep(NA_real_, n_rows)
      out[-as.integer(dropped)] <- v
      out
    })
  }
  stop(sprintf("'data' has %d rows; the fit has %d observations%s", n_rows, n,
               if (length(dropped)) sprintf(" and dropped %d rows", length(dropped)) else ""),
       call. = FALSE)
}

as_tidy_frame <- function(df) {
  rownames(df) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}
