# Residuals, influence and diagnostic plots for "simplex_reg" fits.

#' Residuals and Cook's distances of a simplex regression fit
#'
#' Residual types, with \eqn{\mu_i}{mu_i} and \eqn{\sigma^2_i}{sigma2_i} the
#' fitted mean and dispersion of observation i:
#' \describe{
#'   \item{`"quantile"`}{(default) `qnorm(psimplex(y, mu, sigma2))`. The
#'     simplex distribution is continuous, so these randomised quantile
#'     residuals need no randomisation; under the model they are standard
#'     normal.}
#'   \item{`"pearson"`}{`(y - mu) / sqrt(Var(y))`, with the variance of the
#'     simplex distribution (see [predict.simplex_reg()]).}
#'   \item{`"deviance"`}{`sign(y - mu) * sqrt(d(y; mu) / sigma2)`, with `d`
#'     the unit deviance [deviance_simplex()]; `d / sigma2` is chi-squared
#'     with one degree of freedom under the model, so these are close to
#'     standard normal.}
#'   \item{`"response"`}{`y - mu`.}
#' }
#'
#' `cooks.distance()` gives the generalised Cook's distance in its one-step
#' form: with \eqn{s_i}{s_i} observation i's contribution to the score and
#' \eqn{V}{V} the covariance matrix of the estimates,
#' \eqn{D_i = s_i' V s_i / (p + q)}{D_i = s_i' V s_i / (p + q)}, the
#' Wald distance of the one-step estimate without observation i.
#'
#' @param object,model A `"simplex_reg"` fit.
#' @param type Type of residual.
#' @param ... Ignored.
#' @return A numeric vector, one value per observation.
#' @examples
#' set.seed(7)
#' d <- data.frame(x = runif(200))
#' d$y <- rsimplex(200, plogis(d$x), 2)
#' fit <- simplex_reg(y ~ x, data = d)
#' summary(residuals(fit))
#' summary(residuals(fit, type = "pearson"))
#' head(cooks.distance(fit))
#' @export
residuals.simplex_reg <- function(object,
                                  type = c("quantile", "pearson", "deviance", "response"),
                                  ...) {
  type <- match.arg(type)
  y <- simplex_response(object)
  mu <- object$fitted.values
  sigma2 <- object$sigma2
  res <- switch(type,
    quantile = stats::qnorm(psimplex(y, mu, sigma2)),
    pearson = (y - mu) / sqrt(simplex_variance(mu, sigma2)),
    deviance = sign(y - mu) * sqrt(drop(deviance_simplex(y, mu)) / sigma2),
    response = y - mu)
  names(res) <- names(mu)
  res
}

#' @rdname residuals.simplex_reg
#' @export
cooks.distance.simplex_reg <- function(model, ...) {
  X <- stats::model.matrix(model, model = "mean")
  Z <- stats::model.matrix(model, model = "dispersion")
  deriv <- simplex_derivatives(unname(model$theta), simplex_response(model), X, Z, simplex_spec_of(model), hessian = FALSE)
  scores <- cbind(X * deriv$score_eta, Z * deriv$score_zeta)
  d <- rowSums((scores %*% model$vcov) * scores) / model$df
  names(d) <- names(model$fitted.values)
  d
}

simplex_response <- function(object) {
  if (!is.null(object$y)) return(object$y)
  y <- stats::model.response(stats::model.frame(object))
  as.vector(y)
}

#' Diagnostic plots for a simplex regression fit
#'
#' Four plots, chosen by `which`: 1, residuals against fitted means; 2, a
#' normal Q-Q plot of the quantile residuals; 3, residuals against
#' observation index; 4, Cook's distances (see [cooks.distance.simplex_reg()]).
#'
#' @param x A `"simplex_reg"` fit.
#' @param which Which plots to draw, a subset of `1:4`.
#' @param type Residual type for plots 1 and 3 (plot 2 always uses quantile
#'   residuals).
#' @param ask Logical: ask before each new plot.
#' @param ... Further graphical parameters.
#' @return `x`, invisibly.
#' @examples
#' set.seed(8)
#' d <- data.frame(x = runif(100))
#' d$y <- rsimplex(100, plogis(d$x), 2)
#' fit <- simplex_reg(y ~ x, data = d)
#' oldpar <- par(mfrow = c(2, 2))
#' plot(fit)
#' par(oldpar)
#' @export
plot.simplex_reg <- function(x, which = 1:4,
                             type = c("quantile", "pearson", "deviance", "response"),
                             ask = prod(graphics::par("mfcol")) < length(which) &&
                               grDevices::dev.interactive(), ...) {
  type <- match.arg(type)
  if (!is.numeric(which) || any(!which %in% 1:4))
    stop("'which' must be in 1:4")
  if (ask) {
    oask <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(oask))
  }
  res <- stats::residuals(x, type = type)
  ylab <- paste(tools_title(type), "residuals")
  if (1 %in% which) {
    graphics::plot(x$fitted.values, res, xlab = "Fitted means", ylab = ylab,
                   main = "Residuals vs fitted", ...)
    graphics::abline(h = 0, lty = 3, col = "grey")
  }
  if (2 %in% which) {
    qres <- if (type == "quantile") res else stats::residuals(x, type = "quantile")
    stats::qqnorm(qres, main = "Normal Q-Q of quantile residuals",
                  ylab = "Quantile residuals", ...)
    graphics::abline(0, 1, lty = 3, col = "grey")
  }
  if (3 %in% which) {
    graphics::plot(seq_along(res), res, xlab = "Observation index", ylab = ylab,
                   main = "Residuals vs index", ...)
    graphics::abline(h = 0, lty = 3, col = "grey")
  }
  if (4 %in% which) {
    cd <- stats::cooks.distance(x)
    graphics::plot(seq_along(cd), cd, type = "h", xlab = "Observation index",
                   ylab = "Cook's distance", main = "Cook's distance", ...)
  }
  invisible(x)
}

tools_title <- function(s) paste0(toupper(substring(s, 1, 1)), substring(s, 2))
