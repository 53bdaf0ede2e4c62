# Methods for "simplex_reg" fits: printing, coefficients and covariances,
# likelihood, model frames and matrices, prediction, comparison, simulation.

#' Methods for simplex regression fits
#'
#' Extractors and utilities for objects returned by [simplex_reg()].
#' `coef()`, `vcov()` and `confint()` take `model = c("full", "mean",
#' "dispersion")`: the full vector names the dispersion coefficients with the
#' prefix `"(dispersion)_"`; the submodel blocks use the plain column names.
#' `model.matrix()` and `terms()` take `model = "mean"` or `"dispersion"`
#' (`terms()` also `"full"`).
#'
#' @param object,x,formula A `"simplex_reg"` fit.
#' @param model Which coefficients, design matrix or terms.
#' @param parm Coefficients to include (names or indices); all by default.
#' @param level Confidence level of the Wald intervals.
#' @param digits Number of significant digits to print.
#' @param formula. Changes to the formula, as for [stats::update()]; both
#'   parts may be changed, e.g. `. ~ . + x2 | . - z1`.
#' @param evaluate If `TRUE`, evaluate the updated call; otherwise return it.
#' @param ... Further arguments: for `anova()`, more fits; for `update()`,
#'   arguments of the call to change; ignored otherwise.
#' @return `coef()` a named vector; `vcov()` a matrix; `confint()` a matrix
#'   of lower and upper limits; `logLik()` an object of class `"logLik"` with
#'   `df` and `nobs` (so [stats::AIC()] and [stats::BIC()] work); `nobs()` the
#'   number of observations; `fitted()` the fitted means; `model.frame()`,
#'   `model.matrix()` and `terms()` as for [stats::lm()]; `update()` the
#'   refitted model (or the call); `anova()` a likelihood-ratio table of
#'   class `"anova"` comparing nested fits in order of increasing size.
#' @examples
#' set.seed(3)
#' n <- 300
#' d <- data.frame(x = runif(n), g = gl(3, 100), z = runif(n))
#' d$y <- rsimplex(n, plogis(-0.5 + d$x), exp(0.5 - d$z))
#' fit0 <- simplex_reg(y ~ x | 1, data = d)
#' fit1 <- update(fit0, . ~ . + g | . + z)
#' coef(fit1, model = "dispersion")
#' confint(fit1)
#' anova(fit0, fit1)
#' AIC(fit0, fit1)
#' @name simplex_reg-methods
#' @importFrom stats coef vcov confint logLik nobs fitted formula terms
#' @importFrom stats model.frame model.matrix update anova predict residuals
#' @importFrom stats simulate cooks.distance
NULL

#' @rdname simplex_reg-methods
#' @export
print.simplex_reg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n", sep = "")
  cat("\nMean coefficients (logit link):\n")
  print.default(format(x$coefficients$mean, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\nDispersion coefficients (log link):\n")
  print.default(format(x$coefficients$dispersion, digits = digits), print.gap = 2L, quote = FALSE)
  if (!x$converged) cat("\nThe fit did not converge.\n")
  cat("\n")
  invisible(x)
}

#' @rdname simplex_reg-methods
#' @export
coef.simplex_reg <- function(object, model = c("full", "mean", "dispersion"), ...) {
  model <- match.arg(model)
  switch(model, full = object$theta, mean = object$coefficients$mean,
         dispersion = object$coefficients$dispersion)
}

#' @rdname simplex_reg-methods
#' @export
vcov.simplex_reg <- function(object, model = c("full", "mean", "dispersion"), ...) {
  model <- match.arg(model)
  p <- length(object$coefficients$mean)
  idx <- switch(model, full = seq_len(nrow(object$vcov)), mean = seq_len(p),
                dispersion = seq.int(p + 1L, nrow(object$vcov)))
  v <- object$vcov[idx, idx, drop = FALSE]
  if (model != "full") {
    nm <- names(coef(object, model = model))
    dimnames(v) <- list(nm, nm)
  }
  v
}

#' @rdname simplex_reg-methods
#' @export
confint.simplex_reg <- function(object, parm, level = 0.95,
                                model = c("full", "mean", "dispersion"), ...) {
  model <- match.arg(model)
  est <- coef(object, model = model)
  se <- sqrt(diag(vcov(object, model = model)))
  if (missing(parm)) parm <- names(est) else if (is.numeric(parm)) parm <- names(est)[parm]
  a <- (1 - level) / 2
  z <- stats::qnorm(c(a, 1 - a))
  ci <- cbind(est[parm] + z[1L] * se[parm], est[parm] + z[2L] * se[parm])
  dimnames(ci) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE,
                                                     scientific = FALSE, digits = 3L)))
  ci
}

#' @rdname simplex_reg-methods
#' @export
logLik.simplex_reg <- function(object, ...) {
  structure(object$loglik, df = object$df, nobs = object$n, class = "logLik")
}

#' @rdname simplex_reg-methods
#' @export
nobs.simplex_reg <- function(object, ...) object$n

#' @rdname simplex_reg-methods
#' @export
fitted.simplex_reg <- function(object, ...) object$fitted.values

#' @rdname simplex_reg-methods
#' @export
formula.simplex_reg <- function(x, ...) x$formula

#' @rdname simplex_reg-methods
#' @export
terms.simplex_reg <- function(x, model = c("mean", "dispersion", "full"), ...) {
  x$terms[[match.arg(model)]]
}

#' @rdname simplex_reg-methods
#' @export
model.frame.simplex_reg <- function(formula, ...) {
  if (!is.null(formula$model)) return(formula$model)
  call <- formula$call
  mf <- call[c(1L, match(c("formula", "data", "subset", "na.action"), names(call), 0L))]
  mf$formula <- formula$formula
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  env <- environment(formula$terms$full)
  if (is.null(env)) env <- parent.frame()
  eval(mf, env)
}

#' @rdname simplex_reg-methods
#' @export
model.matrix.simplex_reg <- function(object, model = c("mean", "dispersion"), ...) {
  model <- match.arg(model)
  if (!is.null(object$x)) return(object$x[[model]])
  stats::model.matrix(object$terms[[model]], stats::model.frame(object),
                      contrasts.arg = object$contrasts[[model]])
}

#' @rdname simplex_reg-methods
#' @export
update.simplex_reg <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (!missing(formula.))
    call$formula <- stats::formula(stats::update(Formula::as.Formula(object$formula),
                                                 formula.))
  extras <- match.call(expand.dots = FALSE)$...
  if (length(extras)) {
    existing <- !is.na(match(names(extras), names(call)))
    for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
    if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  }
  if (evaluate) eval(call, parent.frame()) else call
}

#' @rdname simplex_reg-methods
#' @export
anova.simplex_reg <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    stop("anova() for simplex_reg compares nested fits: give at least two")
  if (!all(vapply(fits, inherits, logical(1), "simplex_reg")))
    stop("all fits must come from simplex_reg()")
  n <- vapply(fits, `[[`, numeric(1), "n")
  if (any(n != n[1L])) stop("the fits use different numbers of observations")
  df <- vapply(fits, `[[`, numeric(1), "df")
  ll <- vapply(fits, `[[`, numeric(1), "loglik")
  ord <- order(df)
  df <- df[ord]
  ll <- ll[ord]
  chisq <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  pval <- ifelse(ddf > 0, stats::pchisq(chisq, ddf, lower.tail = FALSE), NA)
  tab <- data.frame(df, ll, ddf, chisq, pval)
  names(tab) <- c("#Df", "LogLik", "Df", "Chisq", "Pr(>Chisq)")
  rownames(tab) <- seq_along(fits)
  forms <- vapply(fits[ord], function(f) paste(deparse(stats::formula(f$formula)),
                                               collapse = " "), character(1))
  structure(tab, class = c("anova", "data.frame"),
            heading = c("Likelihood ratio test\n",
                        paste0("Model ", seq_along(forms), ": ", forms, collapse = "\n")))
}

#' Summarise a simplex regression fit
#'
#' Coefficient tables of the mean and dispersion submodels (estimates,
#' standard errors from the observed information, z values and two-sided
#' p-values), quantiles of the quantile residuals, the log-likelihood, AIC
#' and the iteration counts.
#'
#' @param object A `"simplex_reg"` fit.
#' @param x A `"summary.simplex_reg"` object.
#' @param digits Number of significant digits to print.
#' @param signif.stars Logical: show significance stars.
#' @param ... Ignored.
#' @return `summary()` returns an object of class `"summary.simplex_reg"`
#'   with elements `call`, `coefficients` (`list(mean = , dispersion = )`,
#'   each a matrix with columns Estimate, Std. Error, z value, Pr(>|z|)),
#'   `residuals` (quantile residuals), `loglik`, `df`, `aic`, `bic`, `n`,
#'   `converged` and `iterations`.
#' @examples
#' set.seed(4)
#' d <- data.frame(x = runif(200))
#' d$y <- rsimplex(200, plogis(d$x), 2)
#' summary(simplex_reg(y ~ x, data = d))
#' @export
summary.simplex_reg <- function(object, ...) {
  table_for <- function(model) {
    est <- coef(object, model = model)
    se <- sqrt(diag(vcov(object, model = model)))
    z <- est / se
    cbind(Estimate = est, `Std. Error` = se, `z value` = z,
          `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  }
  ll <- logLik(object)
  structure(list(call = object$call,
                 coefficients = list(mean = table_for("mean"),
                                     dispersion = table_for("dispersion")),
                 residuals = stats::residuals(object, type = "quantile"),
                 loglik = object$loglik, df = object$df,
                 aic = stats::AIC(ll), bic = stats::BIC(ll), n = object$n,
                 converged = object$converged, iterations = object$iterations),
            class = "summary.simplex_reg")
}

#' @rdname summary.simplex_reg
#' @export
print.summary.simplex_reg <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n", sep = "")
  cat("\nQuantile residuals:\n")
  q <- stats::quantile(x$residuals, na.rm = TRUE)
  names(q) <- c("Min", "1Q", "Median", "3Q", "Max")
  print(q, digits = digits)
  cat("\nMean submodel (logit link):\n")
  stats::printCoefmat(x$coefficients$mean, digits = digits, signif.stars = signif.stars,
                      signif.legend = FALSE, na.print = "NA")
  cat("\nDispersion submodel (log link):\n")
  stats::printCoefmat(x$coefficients$dispersion, digits = digits,
                      signif.stars = signif.stars, na.print = "NA",
                      signif.legend = signif.stars)
  cat(sprintf("\nLog-likelihood: %s on %d Df, AIC: %s, BIC: %s, n = %d\n",
              format(x$loglik, digits = digits), as.integer(x$df),
              format(x$aic, digits = digits), format(x$bic, digits = digits),
              as.integer(x$n)))
  cat(sprintf("Iterations: %d (optim) + %d (Newton)%s\n\n", x$iterations[["optim"]],
              x$iterations[["newton"]], if (x$converged) "" else ", NOT converged"))
  invisible(x)
}

#' Predictions from a simplex regression fit
#'
#' @param object A `"simplex_reg"` fit.
#' @param newdata Optional data frame in which to look for the covariates;
#'   the data of the fit by default.
#' @param type `"response"` (fitted mean), `"link"` (mean linear predictor,
#'   logit scale), `"dispersion"` (sigma2), `"variance"` (variance of the
#'   simplex distribution) or `"quantile"` (quantiles at probabilities `at`).
#' @param at Probabilities for `type = "quantile"`.
#' @param na.action What to do with missing covariates in `newdata`.
#' @param ... Ignored.
#' @details The variance of S(mu, sigma2) is computed from its closed form
#'   \deqn{Var = \mu(1-\mu) - \frac{1}{\sqrt{2\sigma^2}} e^{c}\,\Gamma(1/2, c),
#'   \quad c = \frac{1}{2\sigma^2\mu^2(1-\mu)^2},}{Var = mu (1 - mu) -
#'   exp(c) Gamma(1/2, c) / sqrt(2 sigma2), c = 1 / (2 sigma2 mu^2 (1 - mu)^2),}
#'   with the upper incomplete gamma function written through the normal tail
#'   in log scale; for `c >= 1000`, where that difference cancels, through
#'   its asymptotic series, which gives about `sigma2 mu^3 (1 - mu)^3`.
#' @return A vector, or for `type = "quantile"` with several `at` a matrix
#'   with one column per probability.
#' @examples
#' set.seed(5)
#' d <- data.frame(x = runif(200))
#' d$y <- rsimplex(200, plogis(d$x), 2)
#' fit <- simplex_reg(y ~ x, data = d)
#' nd <- data.frame(x = c(0, 0.5, 1))
#' predict(fit, nd)
#' predict(fit, nd, type = "variance")
#' predict(fit, nd, type = "quantile", at = c(0.1, 0.5, 0.9))
#' @export
predict.simplex_reg <- function(object, newdata = NULL,
                                type = c("response", "link", "dispersion", "variance",
                                         "quantile"),
                                at = 0.5, na.action = stats::na.pass, ...) {
  type <- match.arg(type)
  if (is.null(newdata)) {
    eta <- object$linear.predictors$mean
    zeta <- object$linear.predictors$dispersion
    names(eta) <- names(zeta) <- names(object$fitted.values)
  } else {
    mfX <- stats::model.frame(stats::delete.response(object$terms$mean), newdata,
                              na.action = na.action, xlev = object$levels$mean)
    mfZ <- stats::model.frame(object$terms$dispersion, newdata,
                              na.action = na.action, xlev = object$levels$dispersion)
    X <- stats::model.matrix(stats::delete.response(object$terms$mean), mfX,
                             contrasts.arg = object$contrasts$mean)
    Z <- stats::model.matrix(object$terms$dispersion, mfZ,
                             contrasts.arg = object$contrasts$dispersion)
    eta <- drop(X %*% object$coefficients$mean)
    zeta <- drop(Z %*% object$coefficients$dispersion)
  }
  mu <- stats::plogis(eta)
  sigma2 <- exp(zeta)
  switch(type,
         response = mu,
         link = eta,
         dispersion = sigma2,
         variance = simplex_variance(mu, sigma2),
         quantile = {
           if (length(at) == 1L) return(qsimplex(rep_len(at, length(mu)), mu, sigma2))
           out <- vapply(at, function(a) qsimplex(rep_len(a, length(mu)), mu, sigma2),
                         numeric(length(mu)))
           out <- matrix(out, ncol = length(at),
                         dimnames = list(names(mu), paste0("q_", format(at))))
           out
         })
}

# Variance of S(mu, sigma2); see the details of predict.simplex_reg().
simplex_variance <- function(mu, sigma2) {
  n <- max(length(mu), length(sigma2))
  mu_names <- names(mu)
  mu <- rep_len(mu, n)
  sigma2 <- rep_len(sigma2, n)
  v <- mu * (1 - mu)
  cc <- 1 / (2 * sigma2 * v * v)
  big <- !is.na(cc) & cc >= 1000
  out <- numeric(length(cc))
  # Direct: sqrt(pi) exp(c) erfc(sqrt(c)) / sqrt(2 sigma2), erfc through pnorm.
  small <- !big
  cs <- cc[small]
  log_tail <- log(2 * sqrt(pi)) + stats::pnorm(-sqrt(2 * cs), log.p = TRUE) + cs
  out[small] <- v[small] - exp(log_tail) / sqrt(2 * sigma2[small])
  # Series: 1 - sqrt(pi c) e^c erfc(sqrt c) = sum_k (-1)^(k+1) (2k-1)!! / (2c)^k.
  cb <- cc[big]
  terms_sum <- numeric(length(cb))
  term <- rep(1, length(cb))
  for (k in 1:12) {
    term <- term * (2 * k - 1) / (2 * cb)
    terms_sum <- terms_sum + if (k %% 2L) term else -term
  }
  out[big] <- v[big] * terms_sum
  out[is.na(cc)] <- NA_real_
  if (length(mu_names) == n) names(out) <- mu_names
  out
}

#' Simulate responses from a simplex regression fit
#'
#' Draws new responses from S(mu, sigma2) at the fitted means and
#' dispersions, with [rsimplex()].
#'
#' @param object A `"simplex_reg"` fit.
#' @param nsim Number of response vectors to draw.
#' @param seed Optional seed, handled as in [stats::simulate()].
#' @param ... Ignored.
#' @return A data frame with `nsim` columns `sim_1`, `sim_2`, ..., and the
#'   attribute `"seed"`.
#' @examples
#' set.seed(6)
#' d <- data.frame(x = runif(100))
#' d$y <- rsimplex(100, plogis(d$x), 2)
#' fit <- simplex_reg(y ~ x, data = d)
#' head(simulate(fit, nsim = 2, seed = 1))
#' @export
simulate.simplex_reg <- function(object, nsim = 1, seed = NULL, ...) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    saved <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", saved, envir = .GlobalEnv))
  }
  mu <- object$fitted.values
  sigma2 <- object$sigma2
  n <- length(mu)
  sims <- lapply(seq_len(nsim), function(i) rsimplex(n, mu, sigma2))
  names(sims) <- paste0("sim_", seq_len(nsim))
  out <- as.data.frame(sims, row.names = names(mu))
  attr(out, "seed") <- rng_state
  out
}
