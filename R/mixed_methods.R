# Methods for "simplex_mixed" fits, following lme4's conventions: fixef(),
# ranef() and VarCorr() (nlme's generics, which lme4 and glmmTMB share),
# printing, likelihood, covariances, intervals, prediction, simulation and
# likelihood-ratio tests.

#' @importFrom nlme fixef ranef VarCorr
#' @export
nlme::fixef
#' @export
nlme::ranef
#' @export
nlme::VarCorr

#' Methods for simplex mixed-effects fits
#'
#' `fixef()` returns the fixed effects named as [coef()][simplex_model-methods]
#' names them for [simplex_reg()] fits: the mean coefficients, then the
#' dispersion ones with the prefix `"(dispersion)_"` (`model = "mean"` or
#' `"dispersion"` for one block with plain names). `ranef()` returns, per
#' grouping factor, a data frame of the conditional modes of the random
#' effects with their conditional variances in the attribute `"postVar"`
#' (an array with one covariance matrix per level). `VarCorr()` returns,
#' per grouping factor, the covariance matrix of the random effects with
#' attributes `"stddev"` and `"correlation"`; its `as.data.frame()` has
#' columns `grp`, `var1`, `var2`, `vcov` and `sdcor`, as lme4's.
#'
#' `vcov()` is the covariance matrix of the fixed effects (`theta = TRUE`
#' adds the variance parameters, the Cholesky factor entries of each
#' term's covariance matrix, which for a scalar effect is its standard
#' deviation). `confint()` gives Wald intervals for the fixed effects and,
#' with `theta = TRUE`, intervals for the variance parameters that stay in
#' their range: the profile-likelihood interval for the standard deviation
#' of a scalar random-effect term (and for a Cholesky diagonal entry
#' estimated at 0), its lower limit 0 when the likelihood-ratio statistic
#' at 0 is below the quantile; a Wald interval on the log scale for the
#' other diagonal entries of a vector term's Cholesky factor; and the Wald
#' interval for its off-diagonal entries. The attribute `"method"` of
#' those rows says which. `method = "profile"` returns only the profile
#' interval of a single scalar random effect's standard deviation.
#'
#' `anova()` compares nested mixed fits, or a mixed fit with a
#' [simplex_reg()] fit of the same fixed effects, by likelihood-ratio
#' tests. A variance tested against zero lies on the boundary of its
#' parameter space, where the chi-squared reference distribution is
#' conservative. When the larger model adds one variance (and its
#' covariances with the effects already there), the reference distribution
#' is the 50:50 mixture of chi-squared with `Df - 1` and `Df` degrees of
#' freedom (for a single variance, half the chi-squared p-value); its
#' p-value is shown in the column `Pr(>Chisq) boundary`.
#'
#' @param object,x A `"simplex_mixed"` fit.
#' @param model Which fixed effects: `"full"` (both submodels), `"mean"` or
#'   `"dispersion"`.
#' @param theta Logical: include the variance parameters.
#' @param condVar Logical: attach the conditional variances.
#' @param sigma Ignored (the simplex model has no residual scale to
#'   multiply by); present for the generic.
#' @param parm Parameters for `confint()`: names or indices; all by
#'   default.
#' @param level Confidence level.
#' @param method `"Wald"` or `"profile"` for `confint()`.
#' @param row.names,optional Ignored.
#' @param digits Significant digits to print.
#' @param ... Further fits for `anova()`; not used otherwise (an error).
#' @return See the description; `logLik()` (see [simplex_model-methods])
#'   has `df` (all parameters) and `nobs`, so `AIC()` and `BIC()` work.
#' @examples
#' set.seed(11)
#' d <- data.frame(id = gl(30, 6), x = runif(180))
#' d$y <- rsimplex(180, plogis(-0.3 + d$x + rnorm(30, sd = 0.5)[d$id]), 1.5)
#' fit <- simplex_mixed(y ~ x + (1 | id), data = d)
#' summary(fit)
#' fixef(fit, model = "mean")
#' as.data.frame(VarCorr(fit))
#' confint(fit, theta = TRUE)
#' anova(simplex_reg(y ~ x, data = d), fit)
#' @name simplex_mixed-methods
NULL

#' @rdname simplex_mixed-methods
#' @export
fixef.simplex_mixed <- function(object, model = c("full", "mean", "dispersion"), ...) {
  coef.simplex_model(object, model = match.arg(model), ...)
}

#' @rdname simplex_mixed-methods
#' @export
ranef.simplex_mixed <- function(object, condVar = TRUE, ...) {
  refuse_dots("ranef()", ...)
  out <- object$ranef
  if (!condVar) out <- lapply(out, function(re) { attr(re, "postVar") <- NULL; re })
  structure(out, class = "ranef.simplex_mixed")
}

#' @export
print.ranef.simplex_mixed <- function(x, ...) {
  for (g in names(x)) {
    cat("$", g, "\n", sep = "")
    re <- x[[g]]
    attr(re, "postVar") <- NULL
    print(re, ...)
    cat("\n")
  }
  invisible(x)
}

#' @rdname simplex_mixed-methods
#' @export
as.data.frame.ranef.simplex_mixed <- function(x, row.names = NULL, optional = FALSE, ...) {
  blocks <- lapply(names(x), function(g) {
    re <- x[[g]]
    pv <- attr(re, "postVar")
    do.call(rbind, lapply(seq_along(re), function(j) {
      data.frame(grpvar = g, term = names(re)[j], grp = factor(rownames(re), rownames(re)),
                 condval = re[[j]],
                 condsd = if (is.null(pv)) NA_real_ else sqrt(pv[j, j, ]),
                 stringsAsFactors = FALSE)
    }))
  })
  do.call(rbind, blocks)
}

#' @rdname simplex_mixed-methods
#' @export
VarCorr.simplex_mixed <- function(x, sigma = 1, ...) {
  refuse_dots("VarCorr()", ...)
  out <- lapply(x$covariances, function(S) {
    sd <- sqrt(diag(S))
    cor <- S / tcrossprod(sd)
    cor[!is.finite(cor)] <- NA_real_
    diag(cor) <- 1
    structure(S, stddev = sd, correlation = cor)
  })
  structure(out, class = "VarCorr.simplex_mixed")
}

#' @export
print.VarCorr.simplex_mixed <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  rows <- list()
  for (g in names(x)) {
    sd <- attr(x[[g]], "stddev")
    cor <- attr(x[[g]], "correlation")
    for (j in seq_along(sd)) {
      corr <- if (j > 1L) paste(formatC(cor[j, seq_len(j - 1L)], digits = 3L, format = "f"),
                                collapse = " ") else ""
      rows[[length(rows) + 1L]] <- c(Groups = if (j == 1L) g else "", Name = names(sd)[j],
                                     Variance = format(unname(sd[j]^2), digits = digits),
                                     Std.Dev. = format(unname(sd[j]), digits = digits), Corr = corr)
    }
  }
  tab <- do.call(rbind, rows)
  if (all(tab[, "Corr"] == "")) tab <- tab[, -5L, drop = FALSE]
  rownames(tab) <- rep("", nrow(tab))
  print(tab, quote = FALSE, right = FALSE)
  invisible(x)
}

#' @rdname simplex_mixed-methods
#' @export
as.data.frame.VarCorr.simplex_mixed <- function(x, row.names = NULL, optional = FALSE, ...) {
  blocks <- lapply(names(x), function(g) {
    S <- x[[g]]
    sd <- attr(S, "stddev")
    cor <- attr(S, "correlation")
    k <- length(sd)
    nm <- names(sd)
    diag_part <- data.frame(grp = g, var1 = nm, var2 = NA_character_, vcov = diag(S),
                            sdcor = sd, stringsAsFactors = FALSE)
    if (k < 2L) return(diag_part)
    idx <- which(lower.tri(S), arr.ind = TRUE)
    idx <- idx[order(idx[, 2L], idx[, 1L]), , drop = FALSE]
    off <- data.frame(grp = g, var1 = nm[idx[, 2L]], var2 = nm[idx[, 1L]], vcov = S[idx],
                      sdcor = cor[idx], stringsAsFactors = FALSE)
    rbind(diag_part, off)
  })
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  out
}

#' @rdname simplex_mixed-methods
#' @export
print.simplex_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_dots("print()", ...)
  cat("Simplex mixed model fit by maximum likelihood (", mixed_method_label(x), ")\n", sep = "")
  cat("Formula:", paste(deparse(stats::formula(x$formula)), collapse = " "), "\n")
  cat(sprintf("Log-likelihood: %s  AIC: %s  n = %d", format(x$loglik, digits = digits + 2L),
              format(stats::AIC(stats::logLik(x)), digits = digits + 2L), as.integer(x$nobs)))
  cat("; groups:", paste(sprintf("%s, %d", names(x$ranef),
                                 vapply(x$ranef, nrow, 1L)), collapse = "; "), "\n")
  cat("Random effects:\n")
  print(VarCorr(x), digits = digits)
  print_coefficient_blocks(x, digits, function(part)
    sprintf("Fixed effects, %s (%s):\n", part, link_label(x, part)))
  if (!x$converged) cat("The fit did not converge:", x$convergence_message, "\n")
  invisible(x)
}

mixed_method_label <- function(x) {
  graded <- length(x$quadrature$graded_clusters)
  if (x$nAGQ > 1L) paste0(sprintf("adaptive Gauss-Hermite quadrature, %d nodes", x$nAGQ),
                          if (graded) sprintf("; %d cluster%s by a graded Gauss-Legendre rule",
                                              graded, if (graded > 1L) "s" else ""))
  else "Laplace approximation"
}

#' @rdname simplex_mixed-methods
#' @export
summary.simplex_mixed <- function(object, ...) {
  refuse_dots("summary()", ...)
  structure(list(call = object$call, formula = object$formula, method = mixed_method_label(object),
                 coefficients = coefficient_tables(object),
                 varcor = VarCorr(object), ngrps = vapply(object$ranef, nrow, 1L),
                 residuals = stats::residuals(object, type = "quantile"),
                 loglik = object$loglik, df = object$df, aic = stats::AIC(object),
                 bic = stats::BIC(object), n = object$nobs,
                 link = c(mean = link_label(object, "mean"),
                          dispersion = link_label(object, "dispersion")),
                 converged = object$converged, message = object$convergence_message,
                 correlation = covariance_to_correlation(vcov(object)),
                 fit_checks = mixed_fit_checks(object)),
            class = "summary.simplex_mixed")
}

#' @rdname simplex_mixed-methods
#' @param signif.stars Logical: show significance stars.
#' @param correlation Logical: print the correlation matrix of the fixed
#'   effects (by default when there are at most 12).
#' @export
print.summary.simplex_mixed <- function(x, digits = max(3L, getOption("digits") - 3L),
                                        signif.stars = getOption("show.signif.stars"),
                                        correlation = NULL, ...) {
  refuse_dots("print()", ...)
  cat("Simplex mixed model fit by maximum likelihood (", x$method, ")\n", sep = "")
  cat("Formula:", paste(deparse(stats::formula(x$formula)), collapse = " "), "\n\n")
  print(c(AIC = x$aic, BIC = x$bic, logLik = x$loglik, df = x$df), digits = digits + 2L)
  cat("\nConditional quantile residuals:\n")
  q <- stats::quantile(x$residuals, na.rm = TRUE)
  names(q) <- c("Min", "1Q", "Median", "3Q", "Max")
  print(q, digits = digits)
  cat("\nRandom effects:\n")
  print(x$varcor, digits = digits)
  cat(sprintf("Number of obs: %d, groups: %s\n", as.integer(x$n),
              paste(sprintf("%s, %d", names(x$ngrps), x$ngrps), collapse = "; ")))
  parts <- names(x$coefficients)
  print_coefficient_tables(x$coefficients,
                           stats::setNames(sprintf("%s (%s)", part_labels("mixed", parts),
                                                   x$link[parts]), parts),
                           digits, signif.stars)
  if (is.null(correlation)) correlation <- !is.null(x$correlation) && nrow(x$correlation) <= 12L
  if (correlation && !is.null(x$correlation) && nrow(x$correlation) > 1L) {
    cat("\nCorrelation of fixed effects:\n")
    cor <- format(round(x$correlation, 3L), nsmall = 3L, digits = digits)
    cor[upper.tri(cor, diag = TRUE)] <- ""
    rownames(cor) <- abbreviate(rownames(cor), minlength = 11L)
    colnames(cor) <- abbreviate(colnames(cor), minlength = 6L)
    print(cor[-1L, -ncol(cor), drop = FALSE], quote = FALSE, right = TRUE)
  }
  if (!x$converged) cat("\nThe fit did not converge:", x$message, "\n")
  if (length(x$fit_checks)) cat("", x$fit_checks, sep = "\n")
  cat("\n")
  invisible(x)
}

#' @rdname simplex_mixed-methods
#' @export
vcov.simplex_mixed <- function(object, model = c("full", "mean", "dispersion"),
                               theta = FALSE, ...) {
  model <- match.arg(model)
  if (!theta) return(vcov.simplex_model(object, model = model, ...))
  refuse_dots("vcov()", ...)
  p <- length(object$coefficients$mean)
  q <- length(object$coefficients$dispersion)
  idx <- switch(model, full = seq_len(p + q), mean = seq_len(p), dispersion = p + seq_len(q))
  idx <- c(idx, p + q + seq_along(object$theta))
  v <- object$vcov[idx, idx, drop = FALSE]
  if (model != "full") {
    nm <- c(names(fixef(object, model = model)), names(object$theta))
    dimnames(v) <- list(nm, nm)
  }
  v
}

#' @rdname simplex_mixed-methods
#' @export
confint.simplex_mixed <- function(object, parm, level = 0.95, theta = FALSE,
                                  method = c("Wald", "profile"), model = "full", ...) {
  method <- match.arg(method)
  refuse_dots("confint()", ...)
  a <- (1 - level) / 2
  labels <- sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE,
                                    digits = 3L))
  if (method == "profile") {
    ci <- profile_sd_interval(object, level)
    colnames(ci) <- labels
    return(ci)
  }
  ci <- confint.simplex_model(object, level = level, model = model)
  how <- NULL
  if (theta) {
    ci_theta <- mixed_theta_intervals(object, level)
    how <- attr(ci_theta, "method")
    ci <- rbind(ci, ci_theta)
  }
  if (!missing(parm)) ci <- ci[parm, , drop = FALSE]
  if (!is.null(how)) attr(ci, "method") <- how[intersect(names(how), rownames(ci))]
  ci
}

# Profile-likelihood interval of a scalar random effect's standard
# deviation: the deviance is minimised over the other parameters at each
# trial value and the limits are found by root finding.
profile_sd_interval <- function(object, level) {
  if (length(object$random) != 1L || ncol(object$random[[1L]]$design) != 1L)
    stop("profile intervals are available for a single scalar random effect", call. = FALSE)
  cutoff <- stats::qchisq(level, 1)
  sd_hat <- unname(object$theta)
  k <- length(object$par)
  profile_lr <- function(sd_value) {
    fit <- refit_fixed_sd(object, sd_value)
    2 * (object$loglik - fit) - cutoff
  }
  lower <- if (sd_hat <= 0 || profile_lr(0) <= 0) 0 else
    stats::uniroot(profile_lr, c(0, sd_hat), tol = 1e-6)$root
  hi <- max(sd_hat, 0.1) * 2
  while (profile_lr(hi) < 0) hi <- hi * 2
  upper <- stats::uniroot(profile_lr, c(sd_hat, hi), tol = 1e-6)$root
  matrix(c(lower, upper), 1L, dimnames = list(names(object$theta), NULL))
}

# The largest log-likelihood with the standard deviation held at sd_value.
refit_fixed_sd <- function(object, sd_value) {
  r <- object$random[[1L]]
  X <- object$x$mean
  Z <- object$x$dispersion
  prob <- fitted_quadrature_problem(object)
  p <- ncol(X) + ncol(Z)
  state <- new.env()
  objective <- function(par, state, gradient = TRUE) {
    v <- scalar_agq_deviance(c(par, sd_value), prob, state, gradient)
    if (gradient) attr(v, "gradient") <- attr(v, "gradient")[seq_len(p)]
    v
  }
  opt <- minimise_deviance(unname(object$par[seq_len(p)]), objective, state, rep(-Inf, p),
                           list())
  -0.5 * as.numeric(objective(opt$par, state, FALSE))
}

#' Predictions from a simplex mixed-effects fit
#'
#' Predictions at the fitted rows or at `newdata`, with the random effects
#' at their conditional modes (`re.form = NULL`, the default) or without
#' them (`re.form = NA` or `~0`).
#'
#' Without the random effects, two different means can be wanted, and
#' `marginal` chooses:
#' * `marginal = FALSE` (the default, as in lme4 and glmmTMB): the
#'   conditional mean of a unit whose random effects are zero,
#'   \eqn{g^{-1}(x^\top\beta)}{g^-1(x' beta)}. With a nonlinear link this is
#'   *not* the mean of the population: for the logit link it lies closer
#'   to 0.5 than it.
#' * `marginal = TRUE`: the mean over the random effects (the
#'   population-averaged, or marginal, mean)
#'   \eqn{E[g^{-1}(x^\top\beta + z^\top b)]}{E[g^-1(x' beta + z' b)]},
#'   \eqn{b \sim N(0, \Sigma)}{b ~ N(0, Sigma)}. The random part
#'   \eqn{z^\top b}{z' b} is normal with variance
#'   \eqn{\sum_k z_k^\top \Sigma_k z_k}{sum_k z_k' Sigma_k z_k} over the
#'   random-effect terms, so the mean is a one-dimensional integral, computed
#'   by Gauss-Hermite quadrature (the rule the fit uses, with nodes added
#'   until two rules agree to 1e-10). It only applies to `type = "response"`
#'   with `re.form = NA`; on the link scale both means are
#'   \eqn{x^\top\beta}{x' beta}.
#'
#' As in lme4, levels of a grouping factor that the fit has not seen are an
#' error unless `allow.new.levels = TRUE`, in which case their random
#' effects are zero.
#'
#' With `se.fit = TRUE` the standard errors are delta-method ones from the
#' covariance of the fixed effects (and, for marginal means, of the
#' variance parameters as well); the conditional modes of the random
#' effects are treated as known.
#'
#' @param object A `"simplex_mixed"` fit.
#' @param newdata Optional data frame.
#' @param re.form `NULL` (all random effects) or `NA` / `~0` (none).
#' @param type `"response"` (mean), `"link"` (mean linear predictor) or
#'   `"dispersion"`.
#' @param allow.new.levels Logical.
#' @param marginal Logical: with `re.form = NA` and `type = "response"`,
#'   the mean over the random effects (`TRUE`) or the conditional mean at
#'   random effects zero (`FALSE`).
#' @param se.fit Logical: also return standard errors.
#' @param ... Not used; unknown arguments are an error.
#' @return A numeric vector named by row, or with `se.fit = TRUE` a list
#'   with components `fit` and `se.fit`.
#' @examples
#' set.seed(12)
#' d <- data.frame(id = gl(20, 5), x = runif(100))
#' d$y <- rsimplex(100, plogis(d$x + rnorm(20, sd = 0.5)[d$id]), 1)
#' fit <- simplex_mixed(y ~ x + (1 | id), data = d)
#' nd <- data.frame(x = 0.5, id = c("1", "new"))
#' predict(fit, nd, allow.new.levels = TRUE)
#' # a unit with random effect zero, and the population mean
#' predict(fit, nd, re.form = NA)
#' predict(fit, nd, re.form = NA, marginal = TRUE, se.fit = TRUE)
#' @export
predict.simplex_mixed <- function(object, newdata = NULL, re.form = NULL,
                                  type = c("response", "link", "dispersion"),
                                  allow.new.levels = FALSE, marginal = FALSE,
                                  se.fit = FALSE, ...) {
  refuse_dots("predict()", ...)
  type <- match.arg(type)
  with_re <- include_random(re.form)
  check_flag(marginal, "marginal")
  check_flag(se.fit, "se.fit")
  if (marginal && with_re)
    stop("marginal = TRUE averages over the random effects: use it with re.form = NA",
         call. = FALSE)
  marginal <- marginal && type == "response"
  in_fit <- is.null(newdata)
  if (in_fit) {
    rows <- names(object$fitted.values)
    X <- object$x$mean
    Z <- object$x$dispersion
    lp <- object$linear.predictors
    eta <- if (with_re) lp$mean else lp$mean_fixed
    zeta <- lp$dispersion
  } else {
    newdata <- as.data.frame(newdata)
    rows <- rownames(newdata)
    if (type == "dispersion") {
      mt <- stats::delete.response(object$terms$dispersion)
      mf <- stats::model.frame(mt, newdata, xlev = object$levels$dispersion,
                               na.action = stats::na.pass)
      Z <- stats::model.matrix(mt, mf, contrasts.arg = object$contrasts$dispersion)
      zeta <- drop(Z %*% object$coefficients$dispersion)
      off <- formula_offset(mt, mf)
      if (!is.null(off)) zeta <- zeta + off
    } else {
      mt <- stats::delete.response(object$terms$mean)
      mf <- stats::model.frame(mt, newdata, xlev = object$levels$mean,
                               na.action = stats::na.pass)
      X <- stats::model.matrix(mt, mf, contrasts.arg = object$contrasts$mean)
      X <- X[, names(object$coefficients$mean), drop = FALSE]
      eta <- drop(X %*% object$coefficients$mean)
      off <- formula_offset(mt, mf)
      if (!is.null(off)) eta <- eta + off
      # the offset = argument, evaluated in the new rows as in the fit's data
      if (!is.null(object$call$offset))
        eta <- eta + eval(object$call$offset, newdata, environment(object$terms$mean))
      if (with_re) eta <- eta + new_random_part(object, newdata, allow.new.levels)
    }
  }
  name_rows <- function(v) { v <- as.vector(v); names(v) <- rows; v }
  pad <- function(v) if (in_fit) stats::napredict(object$na.action, name_rows(v)) else
    name_rows(v)
  if (type == "dispersion") {
    out <- object$link$dispersion$linkinv(zeta)
    if (!se.fit) return(pad(out))
    V <- vcov(object, model = "dispersion")
    se <- sqrt(rowSums((Z %*% V) * Z)) * abs(object$link$dispersion$mu.eta(zeta))
    return(list(fit = pad(out), se.fit = pad(se)))
  }
  if (marginal) {
    res <- mixed_marginal_prediction(object, X, eta, if (in_fit) NULL else newdata,
                                     se = se.fit)
    if (!se.fit) return(pad(res$fit))
    return(list(fit = pad(res$fit), se.fit = pad(res$se.fit)))
  }
  out <- if (type == "link") eta else object$link$mean$linkinv(eta)
  if (!se.fit) return(pad(out))
  V <- vcov(object, model = "mean")
  se <- sqrt(rowSums((X %*% V) * X))
  if (type == "response") se <- se * abs(object$link$mean$mu.eta(eta))
  list(fit = pad(out), se.fit = pad(se))
}

# The correlation matrix of a covariance matrix, NA where a variance is not
# positive (a degenerate fit) rather than cov2cor()'s warning.
covariance_to_correlation <- function(V) {
  sd <- sqrt(pmax(diag(V), 0))
  sd[!(sd > 0)] <- NA_real_
  out <- V / tcrossprod(sd)
  diag(out) <- ifelse(is.na(sd), NA_real_, 1)
  out
}

include_random <- function(re.form) {
  if (is.null(re.form)) return(TRUE)
  if (length(re.form) == 1L && is.na(re.form)) return(FALSE)
  if (inherits(re.form, "formula") && identical(re.form[[length(re.form)]], 0)) return(FALSE)
  stop("'re.form' must be NULL (all random effects) or NA / ~0 (none)", call. = FALSE)
}

# The random part of the linear predictor at new data: each term's design
# times the conditional modes of the rows' levels (zero for new levels).
new_random_part <- function(object, newdata, allow.new.levels) {
  design_at <- function(r)
    stats::model.matrix(stats::terms(stats::as.formula(call("~", r$term[[2L]]))), newdata)
  random_part_newdata(object$random, object$ranef, newdata, allow.new.levels, design_at,
                      environment(object$terms$mean))
}

#' @rdname simplex_mixed-methods
#' @param type For `residuals()`: `"quantile"` (normal quantiles of the
#'   conditional distribution function at the response, the default),
#'   `"pearson"` or `"response"`; all conditional on the random effects'
#'   modes.
#' @export
residuals.simplex_mixed <- function(object, type = c("quantile", "pearson", "response"), ...) {
  refuse_dots("residuals()", ...)
  type <- match.arg(type)
  stats::naresid(object$na.action, mixed_residuals(object, type))
}

# Residuals at the rows of the fit (no padding), named by row.
mixed_residuals <- function(object, type) {
  mu <- object$fitted.values
  sigma2 <- object$sigma2
  y <- object$y
  out <- switch(type,
                response = y - mu,
                pearson = (y - mu) / sqrt(simplex_variance(mu, sigma2)),
                quantile = simplex_quantile_residuals(y, mu, sigma2))
  out <- as.vector(out)
  names(out) <- names(object$fitted.values)
  out
}

# Upper Cholesky factor of a covariance matrix that may be singular.
chol_psd <- function(S) {
  e <- eigen(S, symmetric = TRUE)
  t(e$vectors %*% diag(sqrt(pmax(e$values, 0)), nrow(S)))
}

#' Tidy a simplex mixed-effects fit
#'
#' broom.mixed's layout: one row per parameter with `effect` (`"fixed"` or
#' `"ran_pars"`), `component` (`"mean"` or `"dispersion"` for fixed
#' effects), `group` (the grouping factor of a random-effect parameter),
#' `term` (`"sd__(Intercept)"`, `"cor__(Intercept).x"` for random-effect
#' parameters), `estimate`, `std.error`, `statistic` and `p.value`. The
#' standard error of a scalar random effect's standard deviation is the
#' Wald one; correlations and the standard deviations of vector effects
#' have none. Registered for the `tidy()` generic of \pkg{generics} (which
#' \pkg{broom} and \pkg{broom.mixed} share).
#'
#' @param x A `"simplex_mixed"` fit.
#' @param effects Which rows: any of `"fixed"`, `"ran_pars"` and
#'   `"ran_vals"` (the conditional modes of the random effects, one row per
#'   level and effect, with `level` and their conditional standard deviations
#'   as `std.error`).
#' @param conf.int Logical: add Wald intervals for the fixed effects.
#' @param conf.level Their level.
#' @param exponentiate Logical: exponentiate the fixed effects' estimates
#'   and limits of the submodels with a logit or log link (odds ratios,
#'   ratios of means or of dispersions), as for [simplex_reg()] fits;
#'   coefficients under other links stay on their link scale, with a
#'   warning naming the submodel.
#' @param ... Not used (an error).
#' @return A data frame (a tibble when \pkg{tibble} is installed);
#'   `glance()` is that of every fit ([glance.simplex_model()]).
#' @examples
#' set.seed(14)
#' d <- data.frame(id = gl(20, 5), x = runif(100))
#' d$y <- rsimplex(100, plogis(d$x + rnorm(20, sd = 0.5)[d$id]), 1)
#' fit <- simplex_mixed(y ~ x + (1 | id), data = d)
#' if (requireNamespace("generics", quietly = TRUE)) generics::tidy(fit)
#' @name tidy.simplex_mixed
NULL

#' @rdname tidy.simplex_mixed
#' @usage NULL
#' @exportS3Method generics::tidy
tidy.simplex_mixed <- function(x, effects = c("ran_pars", "fixed"), conf.int = FALSE,
                               conf.level = 0.95, exponentiate = FALSE, ...) {
  refuse_dots("tidy()", ...)
  if (!is.logical(exponentiate) || length(exponentiate) != 1L || is.na(exponentiate))
    stop("'exponentiate' must be TRUE or FALSE", call. = FALSE)
  effects <- match.arg(effects, c("ran_pars", "fixed", "ran_vals"), several.ok = TRUE)
  out <- list()
  if ("fixed" %in% effects) out <- tidy_fixed_blocks(x, conf.int, conf.level)
  if ("ran_pars" %in% effects) {
    se_theta <- sqrt(diag(vcov(x, theta = TRUE)))[names(x$theta)]
    out[[length(out) + 1L]] <- ran_pars_rows(as.data.frame(VarCorr(x)), x$random, se_theta,
                                             "mean", conf.int)
  }
  if ("ran_vals" %in% effects) {
    re <- as.data.frame(ranef(x, condVar = TRUE))
    block <- data.frame(effect = "ran_vals", component = "mean", group = re$grpvar,
                        level = as.character(re$grp), term = re$term, estimate = re$condval,
                        std.error = re$condsd, statistic = NA_real_, p.value = NA_real_,
                        stringsAsFactors = FALSE)
    if (conf.int) {
      z <- stats::qnorm(1 - (1 - conf.level) / 2)
      block$conf.low <- block$estimate - z * block$std.error
      block$conf.high <- block$estimate + z * block$std.error
    }
    out[[length(out) + 1L]] <- block
  }
  # broom.mixed's column `level` exists only where random-effect values are
  # asked for
  if ("ran_vals" %in% effects)
    out <- lapply(out, function(b) { if (is.null(b$level)) b$level <- NA_character_
                                     b[c("effect", "component", "group", "level",
                                         setdiff(names(b), c("effect", "component", "group",
                                                             "level")))] })
  out <- do.call(rbind, out)
  if (exponentiate) out <- exponentiate_fixed_rows(out, x$link)
  as_tidy_frame(out)
}

# broom.mixed's rows of one part's random-effect parameters: standard
# deviations and correlations, with the Wald standard error of a scalar
# effect's standard deviation (none for the others).
ran_pars_rows <- function(vc, random, se_theta, component, conf.int) {
  sd_se <- rep(NA_real_, nrow(vc))
  for (r in random)
    if (ncol(r$design) == 1L)
      sd_se[vc$grp == r$group & is.na(vc$var2)] <- se_theta[[theta_labels(r)]]
  block <- data.frame(effect = "ran_pars", component = component, group = vc$grp,
                      term = ifelse(is.na(vc$var2), paste0("sd__", vc$var1),
                                    paste0("cor__", vc$var1, ".", vc$var2)),
                      estimate = vc$sdcor, std.error = sd_se, statistic = NA_real_,
                      p.value = NA_real_, stringsAsFactors = FALSE)
  if (conf.int) block$conf.low <- block$conf.high <- NA_real_
  block
}

#' Estimated marginal means for simplex mixed-effects fits
#'
#' Reference grids for \pkg{emmeans} of the mean linear predictor at random
#' effects zero, with the covariance matrix of the mean fixed effects and
#' the mean link; registered when \pkg{emmeans} is loaded. Back-transformed
#' (`type = "response"`), they are the conditional means of a unit whose
#' random effects are zero, which with a nonlinear link differ from the
#' means over the random effects (the population means). emmeans's
#' `bias.adjust = TRUE` moves them towards the latter with the second-order
#' correction, using `sigma(fit)`: for a mixed fit the standard deviation of
#' the random intercepts on the link scale (see [sigma.simplex_mixed()]).
#' The exact means over the random effects are
#' `predict(fit, newdata, re.form = NA, marginal = TRUE)`.
#'
#' @param object A `"simplex_mixed"` fit.
#' @param trms,xlev,grid As described in
#'   \code{help("extending-emmeans", package = "emmeans")}.
#' @param vcov. Optional covariance matrix of the mean fixed effects.
#' @param ... Passed on by \pkg{emmeans}.
#' @return As for [recover_data.simplex_reg()].
#' @examples
#' set.seed(15)
#' d <- data.frame(id = gl(20, 6), g = gl(3, 1, 120, labels = c("a", "b", "c")))
#' d$y <- rsimplex(120, plogis(0.3 * (d$g == "b") + rnorm(20, sd = 0.4)[d$id]), 1)
#' fit <- simplex_mixed(y ~ g + (1 | id), data = d)
#' if (requireNamespace("emmeans", quietly = TRUE))
#'   print(emmeans::emmeans(fit, "g", type = "response"))
#' @usage
#' \method{recover_data}{simplex_mixed}(object, ...)
#'
#' \method{emm_basis}{simplex_mixed}(object, trms, xlev, grid, vcov. = NULL, ...)
#' @name recover_data.simplex_mixed
#' @aliases emm_basis.simplex_mixed
NULL

#' @rdname recover_data.simplex_mixed
#' @usage NULL
#' @exportS3Method emmeans::recover_data
recover_data.simplex_mixed <- function(object, ...) {
  trms <- stats::delete.response(object$terms$mean)
  emmeans::recover_data(object$call, trms, object$na.action, frame = object$model, ...)
}

#' @rdname recover_data.simplex_mixed
#' @usage NULL
#' @exportS3Method emmeans::emm_basis
emm_basis.simplex_mixed <- function(object, trms, xlev, grid, vcov. = NULL, ...) {
  mf <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, mf, contrasts.arg = object$contrasts$mean)
  bhat <- fixef(object, model = "mean")
  X <- X[, names(bhat), drop = FALSE]
  V <- if (is.null(vcov.)) vcov(object, model = "mean") else
    as.matrix(if (is.function(vcov.)) vcov.(object) else vcov.)
  misc <- list(tran = emmeans_link(object$link$mean), inv.lbl = "response",
               estName = "emmean")
  list(X = X, bhat = unname(bhat), nbasis = matrix(NA_real_, 1L, 1L), V = unname(V),
       dffun = function(k, dfargs) dfargs$df, dfargs = list(df = Inf), misc = misc)
}

#' The standard deviation of the random part of a mixed fit's linear
#' predictor
#'
#' For a `"simplex_mixed"` fit, `sigma()` is the standard deviation, on the
#' link scale, of the random part of the mean linear predictor:
#' \eqn{\sqrt{\sum_k \sigma_k^2}}{sqrt(sum_k sigma_k^2)} over the random
#' intercepts of the grouping factors. That is the scale that emmeans's
#' `bias.adjust = TRUE` needs (it calls `sigma()`), and what glmer users
#' pass to it by hand. With random slopes the variance of the random part
#' depends on the covariates, so `sigma()` stops; give emmeans `sigma =` for
#' the covariate values wanted, or use `predict(..., re.form = NA, marginal
#' = TRUE)`. The dispersion of the simplex law itself is
#' `predict(fit, type = "dispersion")`.
#'
#' @param object A `"simplex_mixed"` fit.
#' @param ... Not used (an error).
#' @return A number.
#' @examples
#' set.seed(16)
#' d <- data.frame(id = gl(20, 6), x = runif(120))
#' d$y <- rsimplex(120, plogis(d$x + rnorm(20, sd = 0.7)[d$id]), 1)
#' fit <- simplex_mixed(y ~ x + (1 | id), data = d)
#' sigma(fit)
#' @importFrom stats sigma
#' @export
sigma.simplex_mixed <- function(object, ...) {
  refuse_dots("sigma()", ...)
  slopes <- vapply(object$random, function(r) !identical(colnames(r$design), "(Intercept)"),
                   logical(1))
  if (any(slopes))
    stop("the random part's variance depends on the covariates (random slopes or effects ",
         "without an intercept): give emmeans 'sigma =' for the covariates wanted, or use ",
         "predict(..., re.form = NA, marginal = TRUE)", call. = FALSE)
  sqrt(sum(vapply(object$covariances, function(S) S[1L, 1L], numeric(1))))
}

#' More methods for simplex mixed-effects fits
#'
#' `coef()` is [fixef()][simplex_mixed-methods]: one flat vector, the mean
#' coefficients and then the dispersion ones prefixed `"(dispersion)_"`, as
#' for [simplex_reg()] fits (`model = "mean"` or `"dispersion"` for one
#' block; see [simplex_model-methods]). `family()` is the family object described at
#' [simplex_reg-methods], with the fit's mean and dispersion links.
#' `deviance()`, as lme4's for generalised mixed models, is the conditional
#' one: the sum of the case-weighted unit deviances at the fitted means
#' given the conditional modes (minus twice the marginal log-likelihood is
#' `-2 * logLik(fit)`). `terms()` is the fixed part of the mean submodel
#' (`model = "dispersion"` the dispersion submodel's) and
#' `extractAIC()` gives the number of parameters and the AIC, so that
#' [stats::drop1()] drops fixed-effect terms of the mean submodel (with
#' likelihood-ratio tests for `test = "Chisq"`), keeping the random effects
#' and the dispersion submodel.
#'
#' `plot()` draws, chosen by `which`: 1, conditional quantile residuals
#' against the fitted means; 2, their normal Q-Q plot; 3, residuals against
#' observation index; 4, a normal Q-Q plot of the conditional modes of each
#' random effect.
#'
#' `augment(x, data = model.frame(x), type.residuals = "quantile")`
#' (registered for \pkg{generics}) adds to `data` (by default the model
#' frame; the original data with rows that `na.action` dropped are padded
#' with `NA`) `.fitted` (the conditional mean), `.fixed` (the mean at random
#' effects zero), `.resid` (residuals of `type.residuals`: `"quantile"`,
#' `"pearson"` or `"response"`) and `.dispersion`.
#'
#' @param object,x A `"simplex_mixed"` fit.
#' @param k Penalty per parameter in `drop1()`.
#' @param scope For `drop1()`: the fixed-effect terms to drop (by default
#'   each that can be dropped), as a character vector or a formula.
#' @param test For `drop1()`: `"none"` or `"Chisq"` (likelihood-ratio
#'   tests).
#' @param which Which plots to draw, a subset of `1:4`.
#' @param ask Logical: ask before each new plot.
#' @param ... Further graphical parameters for `plot()`; not used otherwise (an
#'   error).
#' @return `family()` a `"family"` object;
#'   `deviance()` a number; `drop1()` a table of class `"anova"`; `plot()` `x`, invisibly; `augment()`
#'   a data frame (a tibble when \pkg{tibble} is installed).
#' @examples
#' set.seed(17)
#' d <- data.frame(id = gl(20, 6), x = runif(120), g = gl(2, 1, 120))
#' d$y <- rsimplex(120, plogis(d$x + 0.3 * (d$g == "2") + rnorm(20, sd = 0.6)[d$id]), 1)
#' fit <- simplex_mixed(y ~ x + g + (1 | id), data = d)
#' coef(fit)
#' family(fit)$linkinv(0)
#' drop1(fit, test = "Chisq")
#' oldpar <- par(mfrow = c(2, 2))
#' plot(fit)
#' par(oldpar)
#' @name simplex_mixed-more-methods
NULL

#' @rdname simplex_mixed-more-methods
#' @export
drop1.simplex_mixed <- function(object, scope, test = c("none", "Chisq"), k = 2, ...) {
  test <- match.arg(test)
  tt <- terms(object)
  if (missing(scope)) scope <- stats::drop.scope(tt) else if (inherits(scope, "formula"))
    scope <- attr(stats::terms(stats::update.formula(stats::formula(tt), scope)), "term.labels")
  base <- extractAIC(object, k = k)
  env <- parent.frame()
  rows <- lapply(scope, function(term) {
    smaller <- suppressWarnings(eval(stats::update(object, stats::as.formula(paste("~ . -", term)),
                                                   evaluate = FALSE), env))
    extractAIC(smaller, k = k)
  })
  df <- c(NA, base[[1L]] - vapply(rows, `[[`, numeric(1), 1L))
  aic <- c(base[[2L]], vapply(rows, `[[`, numeric(1), 2L))
  tab <- data.frame(Df = df, AIC = aic, row.names = c("<none>", scope))
  if (test == "Chisq") {
    lrt <- c(NA, pmax(aic[-1L] - aic[1L] + k * df[-1L], 0))
    tab$LRT <- lrt
    tab[["Pr(>Chi)"]] <- c(NA, stats::pchisq(lrt[-1L], df[-1L], lower.tail = FALSE))
  }
  structure(tab, class = c("anova", "data.frame"),
            heading = c("Single term deletions (fixed effects of the mean submodel)\n",
                        paste("Model:", paste(deparse(stats::formula(object$formula)),
                                              collapse = " "))))
}

#' @rdname simplex_mixed-more-methods
#' @export
plot.simplex_mixed <- function(x, which = 1:4,
                               ask = prod(graphics::par("mfcol")) < length(which) &&
                                 grDevices::dev.interactive(), ...) {
  if (!is.numeric(which) || !length(which) || any(!which %in% 1:4))
    stop("'which' must be in 1:4", call. = FALSE)
  res <- simplex_quantile_residuals(x$y, x$fitted.values, x$sigma2)
  panels <- residual_panels(x$fitted.values, res, res, "Fitted means (conditional)",
                            qq_ylab = NULL)
  panels$`4` <- function(...) {
    for (g in names(x$ranef)) for (term in names(x$ranef[[g]])) {
      b <- x$ranef[[g]][[term]]
      stats::qqnorm(b, main = sprintf("Random effects: %s, %s", g, term), ...)
      sd <- sqrt(x$covariances[[g]][term, term])
      if (sd > 0) graphics::abline(0, sd, lty = 3, col = "grey")
    }
  }
  draw_diagnostics(which, panels, ask, ...)
  invisible(x)
}

#' @rdname simplex_mixed-more-methods
#' @usage NULL
#' @exportS3Method generics::augment
augment.simplex_mixed <- function(x, data = stats::model.frame(x),
                                  type.residuals = c("quantile", "pearson", "response"),
                                  ...) {
  refuse_dots("augment()", ...)
  type.residuals <- match.arg(type.residuals)
  out <- as.data.frame(data)
  pad <- rows_of_data(x, nrow(out))
  out$.fitted <- pad(unname(x$fitted.values))
  out$.fixed <- pad(unname(x$link$mean$linkinv(x$linear.predictors$mean_fixed)))
  out$.resid <- pad(unname(stats::residuals(x, type = type.residuals)[
    if (is.null(x$na.action)) TRUE else -x$na.action]))
  out$.dispersion <- pad(unname(x$sigma2))
  as_tidy_frame(out)
}

# broom.mixed's rows for the fixed effects: the rows of tidy() of every
# fit, one block per part, with the columns `effect` and `group` first.
tidy_fixed_blocks <- function(x, conf.int, conf.level) {
  lapply(unname(coefficient_rows(x, conf.int, conf.level)), function(rows) {
    cbind(data.frame(effect = rep("fixed", nrow(rows)), component = rows$component,
                     group = rep(NA_character_, nrow(rows)), stringsAsFactors = FALSE),
          rows[setdiff(names(rows), "component")])
  })
}
