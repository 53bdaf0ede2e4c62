# Residuals, leverage, influence and diagnostic plots for "simplex_reg" fits.

#' Residuals, leverage and Cook's distances of a simplex regression fit
#'
#' Residual types, with \eqn{\mu_i}{mu_i} and \eqn{\sigma^2_i}{sigma2_i} the
#' fitted mean and dispersion of observation i:
#' \describe{
#'   \item{`"quantile"`}{(default) `qnorm(psimplex(y, mu, sigma2))`. The
#'     simplex distribution is continuous, so these randomised quantile
#'     residuals need no randomisation; under the model they are standard
#'     normal. Above the median they are computed from the upper tail,
#'     `qnorm(psimplex(y, mu, sigma2, lower.tail = FALSE), lower.tail =
#'     FALSE)`, so they stay finite where the distribution function rounds
#'     to 1.}
#'   \item{`"pearson"`}{`(y - mu) / sqrt(Var(y))`, with the variance of the
#'     simplex distribution (see [predict.simplex_reg()]).}
#'   \item{`"deviance"`}{`sign(y - mu) * sqrt(d(y; mu) / sigma2)`, with `d`
#'     the unit deviance [deviance_simplex()]; `d / sigma2` is chi-squared
#'     with one degree of freedom under the model, so these are close to
#'     standard normal.}
#'   \item{`"response"`}{`y - mu`.}
#' }
#' Residuals are given for every row of the fit, those with zero weight
#' included; with `na.action = na.exclude` they are padded with `NA` at the
#' excluded rows (so are the leverages and Cook's distances).
#'
#' `hatvalues()` gives the generalised leverages of the mean submodel: the
#' diagonal of
#' \deqn{H = W^{1/2} X (X' W X)^{-1} X' W^{1/2},}{H = W^(1/2) X (X' W X)^-1 X' W^(1/2),}
#' with \eqn{W}{W} diagonal, \eqn{W_i = w_i e_i}{W_i = w_i e_i}: the case
#' weight times \eqn{e_i = E[-\partial^2 l_i / \partial \eta_i^2]}{e_i =
#' E[-d2 l_i / d eta_i^2]}, the expected information of the mean linear
#' predictor, at the estimate. The leverages add up to the number of mean
#' coefficients; rows with zero weight have leverage 0.
#'
#' `cooks.distance()` uses the same leverages, as [stats::glm()] does:
#' \deqn{D_i = \frac{r_i^2 h_i}{p (1 - h_i)^2},}{D_i = r_i^2 h_i / (p (1 - h_i)^2),}
#' with \eqn{p}{p} the number of mean coefficients and
#' \eqn{r_i = s_i \sqrt{w_i / e_i}}{r_i = s_i sqrt(w_i / e_i)} the
#' standardised (Pearson-type) working residual of the mean submodel,
#' \eqn{s_i = \partial l_i / \partial \eta_i}{s_i = d l_i / d eta_i} the
#' observation's unweighted score in its mean linear predictor. \eqn{D_i}{D_i}
#' is the one-step (Fisher scoring) approximation, with the dispersion held
#' at its estimate, of \eqn{\Delta' X' W X \Delta / p}{Delta' X' W X Delta / p},
#' \eqn{\Delta}{Delta} the change in the mean coefficients when observation i
#' is left out.
#'
#' `rstandard()` divides the residuals (by default the deviance ones) by
#' \eqn{\sqrt{1 - h_i}}{sqrt(1 - h_i)}. `influence()` gives, as
#' [stats::influence()] does for `glm` fits, the leverages `hat`, the
#' one-step changes in the mean coefficients when each observation is left
#' out (`coefficients`, \eqn{(X' W X)^{-1} x_i w_i s_i / (1 - h_i)}{(X' W
#' X)^-1 x_i w_i s_i / (1 - h_i)}, dispersion held), the leave-one-out
#' scale `sigma` of the deviance residuals, and the deviance and Pearson
#' residuals; with the triangular factor of \eqn{X' W X}{X' W X} that the
#' fit keeps (`qr$qr`, and `rank`), [stats::influence.measures()],
#' `dfbeta()` and `dfbetas()` work.
#'
#' @param object,model A `"simplex_reg"` fit.
#' @param type Type of residual.
#' @param ... Not used (an error).
#' @return A numeric vector, one value per observation.
#' @examples
#' set.seed(7)
#' d <- data.frame(x = runif(200))
#' d$y <- rsimplex(200, plogis(d$x), 2)
#' fit <- simplex_reg(y ~ x, data = d)
#' summary(residuals(fit))
#' summary(residuals(fit, type = "pearson"))
#' sum(hatvalues(fit))
#' head(cooks.distance(fit))
#' @export
residuals.simplex_reg <- function(object,
                                  type = c("quantile", "pearson", "deviance", "response"),
                                  ...) {
  refuse_dots("residuals()", ...)
  type <- match.arg(type)
  stats::naresid(object$na.action, simplex_residuals(object, type))
}

# Residuals at the rows of the fit (no padding).
simplex_residuals <- function(object, type) {
  y <- simplex_response(object)
  mu <- object$fitted.values
  sigma2 <- object$sigma2
  res <- switch(type,
    quantile = simplex_quantile_residuals(y, mu, sigma2),
    pearson = (y - mu) / sqrt(simplex_variance(mu, sigma2)),
    deviance = sign(y - mu) * sqrt(drop(deviance_simplex(y, mu)) / sigma2),
    response = y - mu)
  names(res) <- names(mu)
  res
}

#' @rdname residuals.simplex_reg
#' @export
hatvalues.simplex_reg <- function(model, ...) {
  refuse_dots("hatvalues()", ...)
  h <- mean_influence(model)$hat
  stats::naresid(model$na.action, h)
}

#' @rdname residuals.simplex_reg
#' @export
cooks.distance.simplex_reg <- function(model, ...) {
  refuse_dots("cooks.distance()", ...)
  stats::naresid(model$na.action, influence_cooks(mean_influence(model)))
}

# Cook's distances from mean_influence()'s leverages and residuals.
influence_cooks <- function(inf) inf$residual^2 * inf$hat / (inf$p * (1 - inf$hat)^2)

# The upper triangular factor R of X'WX = R'R, W = w * e: the case weights
# times the expected information of the mean linear predictor at the
# estimate; accumulated over blocks of rows, so that no n x p copy is made.
weighted_mean_factor <- function(model, X = stats::model.matrix(model, model = "mean"),
                                 Z = stats::model.matrix(model, model = "dispersion")) {
  ew <- simplex_expected_weights(unname(fit_par(model)), X, Z,
                                 simplex_description_of(model))$eta_eta
  w <- if (is.null(model$weights)) ew else model$weights * ew
  gram <- design_gram(X, w)$gram
  R <- tryCatch(chol(gram), error = function(e) matrix(NA_real_, ncol(X), ncol(X)))
  dimnames(R) <- list(colnames(X), colnames(X))
  R
}

# Leverages and standardised working residuals of the mean submodel at the
# rows of the fit.
mean_influence <- function(model) {
  X <- stats::model.matrix(model, model = "mean")
  Z <- stats::model.matrix(model, model = "dispersion")
  theta <- unname(fit_par(model))
  desc <- simplex_description_of(model)
  ew <- simplex_expected_weights(theta, X, Z, desc)$eta_eta
  w <- if (is.null(model$weights)) rep(1, nrow(X)) else model$weights
  # The hat matrix's diagonal from the QR of W^(1/2) X, W = w * ew.
  Q <- qr.Q(qr(X * sqrt(w * ew)))
  hat <- rowSums(Q * Q)
  hat[w == 0] <- 0  # rather than the rounding left in Q's zero rows
  score_eta <- simplex_derivatives(theta, simplex_response(model), X, Z, desc,
                                   hessian = FALSE)$score_eta
  residual <- sqrt(w) * score_eta / sqrt(ew)
  names(hat) <- names(residual) <- names(model$fitted.values)
  list(hat = hat, residual = residual, p = ncol(X), X = X, w = w, score_eta = score_eta,
       ew = ew)
}

#' @rdname residuals.simplex_reg
#' @export
rstandard.simplex_reg <- function(model, type = c("deviance", "pearson", "quantile"), ...) {
  refuse_dots("rstandard()", ...)
  type <- match.arg(type)
  h <- mean_influence(model)$hat
  r <- simplex_residuals(model, type) / sqrt(1 - h)
  r[h >= 1] <- NaN
  stats::naresid(model$na.action, r)
}

#' @rdname residuals.simplex_reg
#' @param infl The result of `influence(model)`.
#' @importFrom stats dfbeta dfbetas
#' @export
dfbeta.simplex_reg <- function(model, infl = stats::influence(model), ...) {
  refuse_dots("dfbeta()", ...)
  stats::naresid(model$na.action, infl$coefficients)
}

#' @rdname residuals.simplex_reg
#' @export
dfbetas.simplex_reg <- function(model, infl = stats::influence(model), ...) {
  refuse_dots("dfbetas()", ...)
  xxi <- chol2inv(model$qr$qr)
  stats::naresid(model$na.action, infl$coefficients / outer(infl$sigma, sqrt(diag(xxi))))
}

#' @rdname residuals.simplex_reg
#' @param full Ignored (the names of the mean submodel's columns, whose
#'   influence `influence()` describes).
#' @importFrom stats variable.names
#' @export
variable.names.simplex_reg <- function(object, full = FALSE, ...) {
  refuse_dots("variable.names()", ...)
  colnames(stats::model.matrix(object, model = "mean"))
}

#' @rdname residuals.simplex_reg
#' @param do.coef Logical: also the changes in the mean coefficients.
#' @export
influence.simplex_reg <- function(model, do.coef = TRUE, ...) {
  refuse_dots("influence()", ...)
  inf <- mean_influence(model)
  h <- inf$hat
  dev_res <- simplex_residuals(model, "deviance")
  pear_res <- simplex_residuals(model, "pearson")
  keep <- inf$w > 0
  # leave-one-out scale of the deviance residuals, as lm.influence() and
  # influence.glm() give it
  df <- sum(keep) - length(fit_par(model))
  total <- sum(dev_res[keep]^2)
  sigma <- sqrt(pmax(total - dev_res^2 / (1 - h), 0) / (df - 1))
  out <- list(hat = h, sigma = sigma, dev.res = dev_res, pear.res = pear_res,
              wt.res = dev_res)
  if (do.coef) {
    # one Fisher scoring step from the estimate without observation i (the
    # dispersion held): (X'WX)^-1 x_i w_i s_i / (1 - h_i)
    R <- qr.R(qr(inf$X * sqrt(inf$w * inf$ew)))
    XtWX_inv <- chol2inv(R)
    coef_change <- (inf$X * (inf$w * inf$score_eta / (1 - h))) %*% XtWX_inv
    coef_change[h >= 1, ] <- 0
    dimnames(coef_change) <- list(names(h), colnames(inf$X))
    out$coefficients <- coef_change
  }
  out
}

simplex_response <- function(object) {
  if (!is.null(object$y)) return(object$y)
  y <- stats::model.response(stats::model.frame(object))
  as.vector(y)
}

#' Diagnostic plots for a simplex regression fit
#'
#' Five plots, chosen by `which`: 1, residuals against fitted means (on the
#' response scale, in (0, 1), whatever the link); 2, a
#' normal Q-Q plot of the quantile residuals; 3, residuals against
#' observation index; 4, Cook's distances; 5, quantile residuals against the
#' leverages of the mean submodel, with contours of equal Cook's distance
#' (see [cooks.distance.simplex_reg()]; the contours are drawn for the
#' standardised working residual, which the quantile residual approximates).
#'
#' @param x A `"simplex_reg"` fit.
#' @param which Which plots to draw, a subset of `1:5`.
#' @param type Residual type for plots 1 and 3 (plots 2 and 5 always use
#'   quantile residuals).
#' @param cook.levels Cook's distances at which plot 5 draws contours;
#'   `NULL` for none.
#' @param ask Logical: ask before each new plot.
#' @param ... Further graphical parameters.
#' @return `x`, invisibly.
#' @examples
#' set.seed(8)
#' d <- data.frame(x = runif(100))
#' d$y <- rsimplex(100, plogis(d$x), 2)
#' fit <- simplex_reg(y ~ x, data = d, link = "probit")
#' oldpar <- par(mfrow = c(2, 3))
#' plot(fit, which = 1:5)
#' par(oldpar)
#' @export
plot.simplex_reg <- function(x, which = 1:4,
                             type = c("quantile", "pearson", "deviance", "response"),
                             cook.levels = c(0.5, 1),
                             ask = prod(graphics::par("mfcol")) < length(which) &&
                               grDevices::dev.interactive(), ...) {
  type <- match.arg(type)
  if (!is.numeric(which) || !length(which) || any(!which %in% 1:5))
    stop("'which' must be in 1:5")
  res <- simplex_residuals(x, type)
  qres <- if (type == "quantile") res else simplex_residuals(x, "quantile")
  panels <- residual_panels(x$fitted.values, res, qres, "Fitted means (response scale)",
                            ylab = paste(tools_title(type), "residuals"))
  inf <- if (any(4:5 %in% which)) mean_influence(x)
  panels$`4` <- function(...) {
    cd <- influence_cooks(inf)
    graphics::plot(seq_along(cd), cd, type = "h", xlab = "Observation index",
                   ylab = "Cook's distance", main = "Cook's distance", ...)
  }
  panels$`5` <- function(...) {
    h <- inf$hat
    graphics::plot(h, qres, xlab = "Leverage (mean submodel)", ylab = "Quantile residuals",
                   main = "Residuals vs leverage", xlim = c(0, max(h, na.rm = TRUE)), ...)
    graphics::abline(h = 0, v = 0, lty = 3, col = "grey")
    if (length(cook.levels)) {
      hh <- seq(max(min(h[h > 0]), 1e-3), min(max(h), 0.999), length.out = 101L)
      for (level in cook.levels) {
        r <- sqrt(level * inf$p * (1 - hh)^2 / hh)
        graphics::lines(hh, r, lty = 2, col = "red")
        graphics::lines(hh, -r, lty = 2, col = "red")
      }
      graphics::legend("bottomleft", legend = "Cook's distance", lty = 2, col = "red",
                       bty = "n")
    }
  }
  draw_diagnostics(which, panels, ask, ...)
  invisible(x)
}

tools_title <- function(s) paste0(toupper(substring(s, 1, 1)), substring(s, 2))
