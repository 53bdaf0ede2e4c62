# Methods for "simplex_reg" fits: printing, coefficients and covariances,
# likelihood, model frames and matrices, prediction, comparison, simulation.

#' Methods for simplex regression fits
#'
#' Extractors and utilities for objects returned by [simplex_reg()];
#' `coef()`, `vcov()`, `confint()`, `terms()`, `update()`, `logLik()`,
#' `nobs()`, `AIC()`, `BIC()` and `extractAIC()` are those of every fit (see
#' [simplex_model-methods]). `coef()`, `vcov()` and `confint()` take
#' `model = c("full", "mean", "dispersion")`: the full vector names the
#' dispersion coefficients with the prefix `"(dispersion)_"`; the submodel
#' blocks use the plain column names. `model.matrix()` and `terms()` take
#' `model = "mean"` or `"dispersion"` (`terms()` also `"full"`).
#'
#' With case weights, `logLik()` is the weighted log-likelihood and its
#' `nobs` (as `nobs()`) counts the observations with a positive weight.
#' With `na.action = na.exclude`, `fitted()` is padded with `NA` at the
#' excluded rows.
#'
#' `extractAIC()` gives the number of coefficients and the AIC (with
#' penalty `k` per coefficient), so that [stats::drop1()], [stats::add1()]
#' and [stats::step()] work. They change the terms of the mean submodel
#' (`terms(fit)` is the mean submodel's) and keep the dispersion submodel
#' as fitted; `drop1(fit, test = "Chisq")` adds likelihood-ratio tests.
#' `add1()` reads a formula scope (`~ . + g`) against the mean submodel's
#' formula; `step()` takes its `scope` as one-part formulas written out
#' (`~ x + g + h`, or `list(lower = , upper = )` of such).
#'
#' `anova()` compares nested fits to the same observations by
#' likelihood-ratio tests (`test = "Chisq"` or, its synonym, `"LRT"`; there
#' is no other test). It refuses fits that are not nested: different
#' responses, rows, case weights or links, equal numbers
#' of coefficients, or a submodel of the smaller fit whose design columns
#' (and offset) are not in the column space of the larger fit's (for fits
#' whose rows stay in a database: whose terms are not among the larger
#' fit's).
#'
#' Bias-corrected and bias-reduced fits (`type = "BC"` or `"BR"`): their
#' estimates do not maximise the likelihood, and a likelihood-ratio
#' statistic or an AIC formed there has no chi-squared law or
#' justification. `logLik()` is the log-likelihood at the fit's estimates,
#' but `anova()`, `AIC()`, `BIC()` and `extractAIC()` (and so `drop1()`
#' and `step()`) use the maximised log-likelihood, that of the
#' maximum-likelihood fit of the same model, which every fit keeps; the
#' summary shows both.
#'
#' `deviance()` is the sum of the unit deviances \eqn{d(y_i; \mu_i)}{d(y_i;
#' mu_i)} ([deviance_simplex()]) at the fitted means, times the case
#' weights (not divided by the dispersions). `family()` returns an object
#' of class `"family"` (`family = "simplex"`) with the mean link's
#' `linkfun`, `linkinv`, `mu.eta` and `valideta`, the unit variance
#' function `variance(mu) = mu^3 (1 - mu)^3` of the simplex dispersion
#' model, `dev.resids(y, mu, wt)` (weighted unit deviances), `aic()` (minus
#' twice the log-likelihood, at the fit's dispersions) and, in
#' `dispersion`, the dispersion link. `sigma()` is \eqn{\sigma}{sigma}, the
#' square root of the dispersion \eqn{\sigma^2}{sigma2} of \eqn{S(\mu,
#' \sigma^2)}{S(mu, sigma2)}, when the dispersion submodel is a constant
#' (`y ~ x | 1`); when the dispersion varies between observations it stops
#' and points to `predict(fit, type = "dispersion")`.
#'
#' @param object,x,formula A `"simplex_reg"` fit.
#' @param model Which design matrix or terms.
#' @param digits Number of significant digits to print.
#' @param scope For `add1()`: the terms to try adding to the mean
#'   submodel, as a formula or character vector.
#' @param test For `anova()`: `"Chisq"` (the default) or `"LRT"`, both the
#'   likelihood-ratio test.
#' @param ... Further arguments: for `anova()`, more fits; not used
#'   otherwise (an error).
#' @return `fitted()` the fitted
#'   means; `model.frame()`, `model.matrix()` and `terms()` as for
#'   [stats::lm()]; `anova()` a
#'   likelihood-ratio table of class `"anova"` comparing nested fits in order
#'   of increasing size.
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
#' drop1(fit1, test = "Chisq")
#' @name simplex_reg-methods
#' @importFrom stats coef vcov confint logLik nobs fitted formula terms
#' @importFrom stats model.frame model.matrix update anova predict residuals
#' @importFrom stats simulate cooks.distance hatvalues extractAIC add1 rstandard influence
NULL

# "Mean submodel (probit link)" and the like.
submodel_names <- c(mean = "Mean", dispersion = "Dispersion")

link_label <- function(object, part) {
  lk <- object$link[[part]]
  name <- if (is.null(lk$name)) if (part == "mean") "logit" else "log" else lk$name
  sprintf("%s link", name)
}

# One check of the pieces the methods use, so that a fit object edited by
# hand (an element removed or replaced) stops with the name of what is
# wrong rather than somewhere inside a computation.
check_simplex_fit <- function(object) {
  cf <- object$coefficients
  p <- length(cf$mean)
  q <- length(cf$dispersion)
  m <- p + q
  problem <- if (!is.list(cf) || !is.numeric(cf$mean) || !is.numeric(cf$dispersion) ||
                 !p || !q) {
    "'coefficients' is not list(mean = , dispersion = ) of numeric vectors"
  } else if (!is.numeric(fit_par(object)) || length(fit_par(object)) != m) {
    sprintf("'par' does not hold the %d coefficients", m)
  } else if (!is.matrix(object$vcov) || !identical(dim(object$vcov), c(m, m))) {
    sprintf("'vcov' is not a %d x %d matrix", m, m)
  } else if (!is.list(object$link) ||
             !all(vapply(c("mean", "dispersion"), function(part) {
               lk <- object$link[[part]]
               is.list(lk) && all(vapply(c("linkfun", "linkinv", "mu.eta"),
                                         function(f) is.function(lk[[f]]), logical(1)))
             }, logical(1)))) {
    "'link' is not list(mean = , dispersion = ) of link objects"
  } else if (!is.list(object$terms) || !inherits(object$terms$mean, "terms") ||
             !inherits(object$terms$dispersion, "terms")) {
    "'terms' is not list(mean = , dispersion = , full = ) of terms objects"
  }
  if (!is.null(problem))
    stop("this simplex_reg object has been altered: ", problem,
         "; refit the model with simplex_reg()", call. = FALSE)
  invisible(object)
}

#' @rdname simplex_reg-methods
#' @export
print.simplex_reg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_dots("print()", ...)
  print_call(x)
  print_coefficient_blocks(x, digits, function(part)
    sprintf("\n%s coefficients (%s):\n", submodel_names[[part]], link_label(x, part)))
  if (!identical(x$type, "ML") && !is.null(x$type))
    cat(sprintf("\nEstimator: %s\n", if (x$type == "BC") "bias-corrected" else "bias-reduced"))
  if (!x$converged) cat("\nThe fit did not converge.\n")
  cat("\n")
  invisible(x)
}

#' @rdname simplex_reg-methods
#' @importFrom stats sigma deviance family
#' @export
sigma.simplex_reg <- function(object, ...) {
  refuse_dots("sigma()", ...)
  tt <- object$terms$dispersion
  constant <- length(attr(tt, "term.labels")) == 0L && attr(tt, "intercept") == 1L &&
    is.null(object$offset$dispersion)
  if (!constant)
    stop("the dispersion varies between observations (dispersion submodel ",
         paste(deparse(stats::formula(stats::delete.response(tt))), collapse = " "),
         "): use predict(fit, type = \"dispersion\") for each observation's sigma2",
         call. = FALSE)
  sqrt(object$link$dispersion$linkinv(unname(object$coefficients$dispersion[[1L]])))
}

#' @rdname simplex_reg-methods
#' @export
add1.simplex_reg <- function(object, scope, ...) {
  # A formula scope such as `~ . + g` is read against the mean submodel's
  # formula; the default method would read `.` as the whole two-part one.
  if (!missing(scope) && inherits(scope, "formula"))
    scope <- stats::add.scope(object$terms$mean,
                              stats::update.formula(stats::formula(object$terms$mean), scope))
  NextMethod()
}

#' @rdname simplex_reg-methods
#' @export
formula.simplex_reg <- function(x, ...) {
  refuse_dots("formula()", ...)
  # stats::expand.model.frame() (which sandwich::vcovCL() uses for clusters
  # given by formula) splices this right-hand side into a one-part formula,
  # where `x | z` would be read as a logical "or" of two covariates: it gets
  # the one-part formula of all the model's variables, whose missing values
  # drop the rows the fit dropped.
  if (identical(sys.function(sys.parent()), stats::expand.model.frame))
    return(stats::formula(x$terms$full))
  two_part_formula(x)
}

# The fit's Formula y ~ mean | dispersion. step() replaces the stored
# formula (and the call's) by what terms() gives it (see terms.simplex_reg());
# a one-part formula gets its dispersion part back from the fit's terms.
two_part_formula <- function(object) {
  if (inherits(object$formula, "Formula")) return(object$formula)
  f <- stats::formula(object$formula)
  attributes(f) <- list(class = "formula", .Environment = environment(f))
  if (length(Formula::as.Formula(f))[2L] == 2L) return(Formula::as.Formula(f))
  Formula::as.Formula(f, stats::formula(stats::delete.response(object$terms$dispersion)))
}

#' @rdname simplex_reg-methods
#' @export
terms.simplex_reg <- function(x, model = c("mean", "dispersion", "full"), ...) {
  model <- match.arg(model)
  refuse_dots("terms()", ...)
  # stats::step() works on the mean submodel's terms and also writes them
  # into the fit's call and formula (object$call$formula <- terms(object)),
  # which would lose the dispersion submodel when no step is taken. It gets
  # the mean terms with the two-part formula as their expression, so that
  # the call it writes is the fit's own.
  if (model == "mean" && identical(sys.function(sys.parent()), stats::step)) {
    tt <- x$terms$mean
    whole <- stats::formula(two_part_formula(x))
    out <- whole
    attributes(out) <- attributes(tt)
    return(out)
  }
  terms.simplex_model(x, model = model)
}

#' @rdname simplex_reg-methods
#' @export
model.matrix.simplex_reg <- function(object, model = c("mean", "dispersion"), ...) {
  refuse_dots("model.matrix()", ...)
  model <- match.arg(model)
  if (!is.null(object$x)) return(object$x[[model]])
  M <- stats::model.matrix(object$terms[[model]], stats::model.frame(object),
                           contrasts.arg = object$contrasts[[model]])
  # without the columns that singular.ok = TRUE dropped
  if (!is.null(object$aliased)) M <- M[, names(object$coefficients[[model]]), drop = FALSE]
  M
}

link_name <- function(link) if (is.null(link$name)) "user-defined" else link$name

# Links are the same when their names agree and their inverses agree at a
# few points (user-defined links share the name "user-defined").
same_link <- function(a, b) {
  eta <- c(-1.5, -0.2, 0.3, 1.1)
  identical(link_name(a), link_name(b)) &&
    isTRUE(all.equal(suppressWarnings(a$linkinv(eta)), suppressWarnings(b$linkinv(eta))))
}

#' Summarise a simplex regression fit
#'
#' Coefficient tables of the mean and dispersion submodels (estimates,
#' standard errors from the fit's covariance matrix, z values and two-sided
#' p-values), quantiles of the quantile residuals, the (weighted)
#' log-likelihood, AIC, a pseudo R-squared and the iteration counts. `lmtest::coeftest()` gives
#' the same z tests.
#'
#' @param object A `"simplex_reg"` fit.
#' @param x A `"summary.simplex_reg"` object.
#' @param digits Number of significant digits to print.
#' @param signif.stars Logical: show significance stars.
#' @param ... Not used (an error).
#' @return `summary()` returns an object of class `"summary.simplex_reg"`
#'   with elements `call`, `coefficients` (`list(mean = , dispersion = )`,
#'   each a matrix with columns Estimate, Std. Error, z value, Pr(>|z|)),
#'   `residuals` (quantile residuals), `loglik`, `df`, `aic`, `bic`, `n`
#'   (observations with positive weight), `link` (the two link names),
#'   `type`, `pseudo.r.squared`, `information` (`"observed"` or `"expected"`:
#'   the information whose inverse gives the standard errors), `converged` and
#'   `iterations`.
#'
#' The pseudo R-squared is the one beta regression reports: the squared
#' correlation between the mean linear predictor and the response on the
#' mean link's scale (`link$linkfun(y)`), weighted by the case weights over
#' the observations with positive weight; `NA` when either does not vary
#' (a mean submodel with an intercept only).
#' @examples
#' set.seed(4)
#' d <- data.frame(x = runif(200))
#' d$y <- rsimplex(200, plogis(d$x), 2)
#' summary(simplex_reg(y ~ x, data = d))
#' @export
summary.simplex_reg <- function(object, ...) {
  refuse_dots("summary()", ...)
  check_simplex_fit(object)
  structure(list(call = object$call, coefficients = coefficient_tables(object),
                 residuals = stats::residuals(object, type = "quantile"),
                 loglik = object$loglik, df = object$df,
                 loglik_ml = if (!identical(object$type, "ML")) object$loglik_ml,
                 aic = stats::AIC(object), bic = stats::BIC(object), n = simplex_nobs(object),
                 link = c(mean = link_label(object, "mean"),
                          dispersion = link_label(object, "dispersion")),
                 type = object$type, pseudo.r.squared = pseudo_r_squared(object),
                 aliased = object$aliased[c("mean", "dispersion")],
                 information = if (is.null(object$information_type)) "observed" else
                   object$information_type,
                 converged = object$converged, iterations = object$iterations),
            class = "summary.simplex_reg")
}

# The squared (weighted) correlation of the mean linear predictor with the
# response on the mean link's scale, over the rows of positive weight, as
# beta regression reports it; NA when either does not vary.
pseudo_r_squared <- function(object) {
  # a fit over a database or a cluster brings it back from its last pass
  if (inherits(object, "simplex_reg_remote")) return(object$pseudo.r.squared)
  eta <- unname(object$linear.predictors$mean)
  ystar <- object$link$mean$linkfun(simplex_response(object))
  w <- if (is.null(object$weights)) rep(1, length(eta)) else object$weights
  keep <- w > 0
  eta <- eta[keep]
  ystar <- ystar[keep]
  w <- w[keep] / sum(w[keep])
  flat <- function(v) diff(range(v)) <= 1e-10 * max(1, abs(v))
  if (!length(eta) || flat(eta) || flat(ystar)) return(NA_real_)
  centre <- function(v) v - sum(w * v)
  eta <- centre(eta)
  ystar <- centre(ystar)
  sxx <- sum(w * eta * eta)
  syy <- sum(w * ystar * ystar)
  if (!is.finite(sxx * syy) || sxx <= 0 || syy <= 0) return(NA_real_)
  sum(w * eta * ystar)^2 / (sxx * syy)
}

#' @rdname summary.simplex_reg
#' @export
print.summary.simplex_reg <- function(x, digits = max(3L, getOption("digits") - 3L),
                                      signif.stars = getOption("show.signif.stars"), ...) {
  refuse_dots("print()", ...)
  print_call(x)
  print_residual_quantiles(x$residuals, digits)
  links <- if (is.null(x$link)) c(mean = "logit link", dispersion = "log link") else x$link
  n_aliased <- length(unlist(x$aliased))
  if (n_aliased)
    cat(sprintf("\nCoefficients: (%d not defined because of singularities: %s)\n", n_aliased,
                paste(unlist(x$aliased), collapse = ", ")))
  parts <- names(x$coefficients)
  print_coefficient_tables(x$coefficients,
                           stats::setNames(sprintf("%s (%s)", part_labels("plain", parts),
                                                   links[parts]), parts),
                           digits, signif.stars)
  if (!is.null(x$type) && x$type != "ML")
    cat(sprintf("\nEstimator: %s\n", if (x$type == "BC") "bias-corrected" else "bias-reduced"))
  if (!is.null(x$information))
    cat(sprintf("%sCovariance: inverse %s information\n",
                if (!is.null(x$type) && x$type != "ML") "" else "\n", x$information))
  if (!is.null(x$loglik_ml)) {
    cat(sprintf("\nLog-likelihood at these estimates: %s; at the maximum: %s on %d Df, n = %d\n",
                format(x$loglik, digits = digits), format(x$loglik_ml, digits = digits),
                as.integer(x$df), as.integer(x$n)))
    cat(sprintf(paste0("AIC: %s, BIC: %s (at the maximum; anova() and AIC() compare ",
                       "the maximum-likelihood fits)\n"),
                format(x$aic, digits = digits), format(x$bic, digits = digits)))
  } else {
    cat(sprintf("\nLog-likelihood: %s on %d Df, AIC: %s, BIC: %s, n = %d\n",
                format(x$loglik, digits = digits), as.integer(x$df),
                format(x$aic, digits = digits), format(x$bic, digits = digits),
                as.integer(x$n)))
  }
  if (!is.null(x$pseudo.r.squared))
    cat(sprintf("Pseudo R-squared: %s\n", format(x$pseudo.r.squared, digits = digits)))
  cat(sprintf("Iterations: %d (optim) + %d (Newton)%s\n\n", x$iterations[["optim"]],
              x$iterations[["newton"]], if (x$converged) "" else ", NOT converged"))
  invisible(x)
}

#' Predictions from a simplex regression fit
#'
#' New data are evaluated as [stats::predict.lm()] evaluates them: the terms
#' carry the fitted bases of data-dependent terms (`poly()`,
#' `splines::ns()`, `scale()`), factor levels are those of the fit, and the
#' offsets (`offset()` terms in either part, and the `offset` argument of
#' the call for the mean) are evaluated in `newdata`. Only the covariates of
#' the submodels a type needs are looked up: `"response"` and `"link"` need
#' the mean covariates only, `"dispersion"` the dispersion ones only.
#'
#' Standard errors (`se.fit = TRUE`) are delta-method ones from the fit's
#' covariance matrix: for the linear predictor \eqn{x'\beta}{x'beta},
#' \eqn{\sqrt{x' V x}}{sqrt(x' V x)}; for the mean and the dispersion, that
#' times the derivative of the inverse link. Confidence intervals
#' (`interval = "confidence"`) are Wald intervals on the link scale,
#' transformed by the inverse link. For the `"identity"` dispersion link
#' the lower limit on the link scale is cut at 0. Under the `"sqrt"`
#' dispersion link the dispersion is the square of the linear predictor,
#' which may be negative: the interval is the square of the interval for
#' its absolute value, which starts at 0 where the interval on the link
#' scale contains 0.
#'
#' @param object A `"simplex_reg"` fit.
#' @param newdata Optional data frame in which to look for the covariates;
#'   without it, the predictions at the rows of the fit (padded with `NA`
#'   at the rows that `na.exclude` left out).
#' @param type `"response"` (fitted mean), `"link"` (mean linear predictor,
#'   on the scale of the fit's mean link), `"dispersion"` (sigma2),
#'   `"variance"` (variance of the simplex distribution), `"quantile"`
#'   (quantiles at probabilities `at`), `"density"` or `"probability"` (the
#'   density or distribution function at the values `at`, under each
#'   observation's fitted mean and dispersion).
#' @param at Probabilities for `type = "quantile"`; values in (0, 1) for
#'   `"density"` and `"probability"`.
#' @param se.fit Logical: also return standard errors (types `"link"`,
#'   `"response"`, `"dispersion"`).
#' @param interval `"none"` or `"confidence"` (types `"link"`, `"response"`,
#'   `"dispersion"`).
#' @param level Confidence level of the intervals.
#' @param na.action What to do with missing covariates in `newdata`; by
#'   default ([stats::na.pass()]) their rows get `NA` predictions.
#' @param ... Not used; any argument here is an error.
#' @details The variance of S(mu, sigma2) is computed from its closed form
#'   \deqn{Var = \mu(1-\mu) - \frac{1}{\sqrt{2\sigma^2}} e^{c}\,\Gamma(1/2, c),
#'   \quad c = \frac{1}{2\sigma^2\mu^2(1-\mu)^2},}{Var = mu (1 - mu) -
#'   exp(c) Gamma(1/2, c) / sqrt(2 sigma2), c = 1 / (2 sigma2 mu^2 (1 - mu)^2),}
#'   with the upper incomplete gamma function written through the normal tail
#'   in log scale; for `c >= 1000`, where that difference cancels, through
#'   its asymptotic series, which gives about `sigma2 mu^3 (1 - mu)^3`.
#'   Where a predicted mean rounds to 0 or 1 (beyond about 37 on the logit
#'   scale) or a predicted dispersion to 0, types `"quantile"`, `"density"`
#'   and `"probability"` give the values of the limiting law, all mass at
#'   the mean; predicted parameters outside the parameter space (a negative
#'   dispersion under the identity link) give `NA` with a warning, and so
#'   do predicted means above 1 (the log mean link at a positive linear
#'   predictor) for every type; the log link's intervals for the mean are
#'   cut at 1.
#' @return A named vector; for `"quantile"`, `"density"` and
#'   `"probability"` with several `at` a matrix with one column per value.
#'   With `interval = "confidence"`, a matrix with columns `fit`, `lwr`,
#'   `upr`. With `se.fit = TRUE`, `list(fit = , se.fit = )`.
#' @examples
#' set.seed(5)
#' d <- data.frame(x = runif(200))
#' d$y <- rsimplex(200, plogis(d$x), 2)
#' fit <- simplex_reg(y ~ poly(x, 2), data = d)
#' nd <- data.frame(x = c(0, 0.5, 1))
#' predict(fit, nd)
#' predict(fit, nd, se.fit = TRUE)
#' predict(fit, nd, interval = "confidence")
#' predict(fit, nd, type = "variance")
#' predict(fit, nd, type = "quantile", at = c(0.1, 0.5, 0.9))
#' predict(fit, nd, type = "probability", at = 0.5)
#' @export
predict.simplex_reg <- function(object, newdata = NULL,
                                type = c("response", "link", "dispersion", "variance",
                                         "quantile", "density", "probability"),
                                at = 0.5, se.fit = FALSE,
                                interval = c("none", "confidence"), level = 0.95,
                                na.action = stats::na.pass, ...) {
  refuse_dots("predict()", ...)
  check_simplex_fit(object)
  type <- match.arg(type)
  interval <- match.arg(interval)
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit))
    stop("'se.fit' must be TRUE or FALSE", call. = FALSE)
  uncertainty <- se.fit || interval != "none"
  if (uncertainty && !type %in% c("link", "response", "dispersion"))
    stop("standard errors and intervals are available for types \"link\", \"response\" ",
         "and \"dispersion\", not \"", type, "\"", call. = FALSE)
  if (interval != "none" && (!is.numeric(level) || length(level) != 1L || is.na(level) ||
                             level <= 0 || level >= 1))
    stop("'level' must be a single number in (0, 1)", call. = FALSE)
  if (type %in% c("quantile", "density", "probability")) check_at(at, type)

  need <- c(mean = type != "dispersion",
            dispersion = !type %in% c("response", "link"))
  parts <- prediction_parts(object, newdata, need, uncertainty, na.action)
  eta <- parts$mean$lp
  zeta <- parts$dispersion$lp
  links <- object$link
  pad <- function(v) stats::napredict(parts$na_action, v)

  if (type %in% c("link", "response", "dispersion")) {
    part <- if (type == "dispersion") "dispersion" else "mean"
    lp <- parts[[part]]$lp
    linkinv <- if (type == "link") identity else links[[part]]$linkinv
    fit <- linkinv(lp)
    if (type == "response") fit <- means_in_range(fit)
    names(fit) <- parts$names
    if (!uncertainty) return(pad(fit))
    M <- parts[[part]]$matrix
    se_lp <- simplex_lp_std_errors(object, M, part)
    se <- if (type == "link") se_lp else abs(links[[part]]$mu.eta(lp)) * se_lp
    names(se) <- parts$names
    if (interval == "confidence") {
      z <- stats::qnorm((1 + level) / 2)
      lims <- if (type == "dispersion") {
        dispersion_limits(lp - z * se_lp, lp + z * se_lp, links$dispersion)
      } else {
        ends <- cbind(linkinv(lp - z * se_lp), linkinv(lp + z * se_lp))
        # the log mean link's means end at 1
        if (type == "response") ends <- pmin(ends, 1)
        cbind(pmin(ends[, 1], ends[, 2]), pmax(ends[, 1], ends[, 2]))
      }
      fit <- cbind(fit = fit, lwr = lims[, 1], upr = lims[, 2])
      rownames(fit) <- parts$names
    }
    if (!se.fit) return(pad(fit))
    return(list(fit = pad(fit), se.fit = pad(se)))
  }

  mu <- links$mean$linkinv(eta)
  sigma2 <- links$dispersion$linkinv(zeta)
  names(mu) <- names(sigma2) <- parts$names
  out <- switch(type,
    variance = simplex_variance(means_in_range(mu), sigma2),
    quantile = values_at(at, mu, sigma2, "quantile", "q_"),
    density = values_at(at, mu, sigma2, "density", "d_"),
    probability = values_at(at, mu, sigma2, "probability", "p_"))
  pad(out)
}

# Predicted means above 1 (the log mean link beyond eta = 0, in new data)
# are outside the model: NA, with a warning that says why.
means_in_range <- function(mu) {
  above <- !is.na(mu) & mu > 1
  if (any(above)) {
    warning(sprintf("%d predicted mean(s) exceed 1 (row(s) %s: the mean link's linear predictor leaves its domain); they are NA",
                    sum(above), paste(utils::head(which(above), 5), collapse = ", ")),
            call. = FALSE)
    mu[above] <- NA_real_
  }
  mu
}

# Limits of the dispersion's interval from the interval [lwr, upr] of its
# linear predictor. The identity link's interval is cut at 0, where the
# dispersion's range ends. Under the sqrt link sigma2 = eta^2 is not
# monotone: it is the square of |eta|, whose interval starts at 0 where
# [lwr, upr] spans 0 and is [|upr|, |lwr|] where both are negative.
dispersion_limits <- function(lwr, upr, link) {
  if (link$name == "identity") lwr <- pmax(lwr, 0)
  if (link$name == "sqrt") {
    spans_zero <- lwr < 0 & upr > 0
    low <- ifelse(spans_zero, 0, pmin(abs(lwr), abs(upr)))
    high <- pmax(abs(lwr), abs(upr))
    return(cbind(low * low, high * high))
  }
  ends <- cbind(link$linkinv(lwr), link$linkinv(upr))
  cbind(pmin(ends[, 1], ends[, 2]), pmax(ends[, 1], ends[, 2]))
}

check_at <- function(at, type) {
  what <- if (type == "quantile") "probabilities" else "response values"
  if (!is.numeric(at) || length(at) == 0L || anyNA(at))
    stop(sprintf("'at' must be a non-empty numeric vector of %s for type = \"%s\"",
                 what, type), call. = FALSE)
  if (type == "quantile" && any(at < 0 | at > 1))
    stop("'at' must hold probabilities in [0, 1] for type = \"quantile\"", call. = FALSE)
  invisible(at)
}

# A distribution function evaluated at each value of `at` under every
# observation's parameters: a named vector for one value, else a matrix.
# Where the predicted mean rounds to 0 or 1 (a logit predictor beyond about
# 37) or the dispersion underflows to 0, the law is the limit it approaches
# there, all its mass at the mean. Parameters outside the parameter space
# (a negative dispersion under the identity link, say) give NA, with a
# warning that says why.
values_at <- function(at, mu, sigma2, type, prefix) {
  fun <- switch(type, quantile = qsimplex, density = dsimplex, probability = psimplex)
  n <- length(mu)
  known <- !is.na(mu) & !is.na(sigma2)
  in_range <- known & mu >= 0 & mu <= 1 & sigma2 >= 0
  point <- in_range & (mu == 0 | mu == 1 | sigma2 == 0)
  regular <- in_range & !point
  outside <- known & !in_range
  if (any(outside)) {
    warning(sprintf(paste("%d prediction(s) have parameters outside 0 < mu < 1, sigma2 > 0",
                          "(row(s) %s): their values are NA"),
                    sum(outside), paste(utils::head(which(outside), 5), collapse = ", ")),
            call. = FALSE)
  }
  one <- function(a) {
    v <- rep(NA_real_, n)
    v[regular] <- fun(rep_len(a, sum(regular)), mu[regular], sigma2[regular])
    if (any(point)) v[point] <- point_mass_at(type, a, mu[point])
    v
  }
  if (length(at) == 1L) {
    out <- one(at)
    names(out) <- names(mu)
    return(out)
  }
  out <- vapply(at, one, numeric(n))
  matrix(out, ncol = length(at), dimnames = list(names(mu), paste0(prefix, format(at))))
}

# The quantile, density or distribution function at `a` of the limiting law
# with all its mass at m: the limits of qsimplex(), dsimplex() and
# psimplex() as the dispersion goes to 0 or the mean to 0 or 1. The
# distribution function at m itself tends to 1/2 for m inside (0, 1).
point_mass_at <- function(type, a, m) {
  switch(type,
    quantile = if (a == 0) rep(0, length(m)) else if (a == 1) rep(1, length(m)) else m,
    density = ifelse(a == m & a > 0 & a < 1, Inf, 0),
    probability = if (a <= 0) rep(0, length(m)) else if (a >= 1) rep(1, length(m)) else
      ifelse(a < m, 0, ifelse(a > m, 1, 0.5)))
}

# Linear predictors (and, when asked, design matrices) of the submodels a
# prediction needs, at the fitting rows or in new data. Rows with missing
# covariates are left to `na.action`; what it drops is recorded for
# napredict().
prediction_parts <- function(object, newdata, need, matrices, na.action) {
  out <- list(mean = NULL, dispersion = NULL)
  if (is.null(newdata)) {
    out$names <- names(object$fitted.values)
    out$na_action <- object$na.action
    for (part in names(need)[need]) {
      out[[part]] <- list(lp = unname(object$linear.predictors[[part]]),
                          matrix = if (matrices) stats::model.matrix(object, model = part))
    }
    return(out)
  }
  env <- environment(object$terms$full)
  if (is.null(env)) env <- parent.frame()
  n <- NULL
  for (part in names(need)[need]) {
    # the smooth fit whose design this part uses: the fit itself, or a
    # smooth part of an inflated fit
    smooth_fit <- if (inherits(object, "simplex_smooth")) object else
      if (inherits(object, "simplex_inflated")) inflated_smooth_source(object, part)
    if (!is.null(smooth_fit)) {
      at <- smooth_design_at(smooth_fit, part, newdata)
      mf <- at$frame
      M <- at$matrix
    } else {
      tt <- stats::delete.response(object$terms[[part]])
      mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass,
                               xlev = object$levels[[part]])
      M <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts[[part]])
      M <- M[, names(object$coefficients[[part]]), drop = FALSE]
    }
    offset <- stats::model.offset(mf)
    if (part == "mean" && !is.null(object$call$offset)) {
      extra <- eval(object$call$offset, as.data.frame(newdata), env)
      offset <- if (is.null(offset)) extra else offset + extra
    }
    lp <- drop(M %*% object$coefficients[[part]])
    if (!is.null(offset)) lp <- lp + offset
    if (is.null(n)) {
      n <- nrow(mf)
      out$names <- rownames(mf)
    }
    if (length(lp) != n)
      stop("the mean and dispersion covariates in 'newdata' have different numbers of rows",
           call. = FALSE)
    out[[part]] <- list(lp = unname(lp), matrix = if (matrices) M)
  }
  # Hand the incomplete rows to na.action through a one-column frame, so
  # that any na.action function (na.pass, na.omit, na.exclude, na.fail)
  # decides what to do with them.
  complete <- rep(TRUE, n)
  for (part in names(need)[need]) complete <- complete & !is.na(out[[part]]$lp)
  flags <- data.frame(row = seq_len(n), missing = ifelse(complete, 0, NA),
                      row.names = out$names)
  na.action <- match.fun(na.action)
  kept <- na.action(flags)
  rows <- kept$row
  if (length(rows) != n || any(rows != seq_len(n))) {
    for (part in names(need)[need]) {
      out[[part]]$lp <- out[[part]]$lp[rows]
      if (matrices) out[[part]]$matrix <- out[[part]]$matrix[rows, , drop = FALSE]
    }
    out$names <- out$names[rows]
  }
  out$na_action <- attr(kept, "na.action")
  out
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

# The seed handling of stats::simulate(): the generator's state that the
# result reports and, when a seed is given, the state to restore afterwards.
simulation_seed <- function(seed) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) return(list(state = get(".Random.seed", envir = .GlobalEnv), saved = NULL))
  saved <- get(".Random.seed", envir = .GlobalEnv)
  set.seed(seed)
  list(state = structure(seed, kind = as.list(RNGkind())), saved = saved)
}

restore_seed <- function(seeding) {
  if (!is.null(seeding$saved)) assign(".Random.seed", seeding$saved, envir = .GlobalEnv)
}
