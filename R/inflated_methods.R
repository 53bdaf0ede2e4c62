# Methods for "simplex_inflated" fits. The fit holds three independent
# fits (the simplex part on the interior rows, the boundary probability
# zoi on all rows, the probability coi of 1 on the boundary rows); the
# methods put them together: coefficients and covariance block by block,
# log-likelihood as a sum, predictions from the mixture.

inflated_parts <- c("mean", "dispersion", "zoi", "coi")

#' Methods for zero- and one-inflated simplex regression fits
#'
#' A [simplex_reg()] fit with `inflation` has class `"simplex_inflated"`.
#' Its response follows the inflated simplex law (see
#' [dsimplex_inflated()]) with, for each row, the mean `mu` and dispersion
#' `sigma2` of the simplex part, the boundary probability `zoi` and the
#' probability `coi` of 1 on the boundary, each from its own submodel.
#'
#' * `coef()`, `vcov()` and `confint()` (see [simplex_model-methods]) take
#'   `model = c("full", "mean", "dispersion", "zoi", "coi")`. The full vector names the dispersion,
#'   zoi and coi coefficients with the prefixes `"(dispersion)_"`,
#'   `"(zoi)_"` and `"(coi)_"`; the blocks use the plain column names. The
#'   covariance matrix is block diagonal (the three parts' likelihoods
#'   factorise): the simplex part's block is its fit's (see
#'   [simplex_reg()]); the binary parts' blocks are the inverse of the same
#'   kind of information (`information = "observed"` or `"expected"`) at
#'   their estimates. Under the default logit links the two coincide for
#'   the binary parts, and equal the inverse Fisher information that
#'   [stats::glm()] reports. A zero- or one-inflated fit
#'   (data with zeros only, or ones only) has no coi coefficients.
#' * `logLik()` is the sum of the three parts' log-likelihoods, and its
#'   `df` counts all coefficients, so `AIC()` and `BIC()` compare inflated
#'   fits (for `type = "BC"` or `"BR"`, at the maximum: the simplex part's
#'   maximised log-likelihood plus the zoi and coi parts'); `anova()` compares nested inflated fits to the same data by
#'   likelihood-ratio tests.
#' * `fitted()` is the overall mean `zoi * coi + (1 - zoi) * mu`.
#' * `residuals()`: `"quantile"` (default) residuals are `qnorm(u)` with
#'   `u` the inflated distribution function at the response, drawn
#'   uniformly over the jump at 0 or at 1 for responses on the boundary
#'   (randomised quantile residuals): they are standard normal under the
#'   model, and they change from call to call at the boundary rows (use
#'   [set.seed()] to repeat them). `"pearson"` divides `y - fitted` by the
#'   standard deviation of the inflated law; `"response"` is `y - fitted`.
#' * `simulate()` draws from the inflated law at the fitted values, so the
#'   draws hit 0 and 1 at the fitted rates.
#' * `hatvalues()` and `cooks.distance()` are those of the whole model,
#'   whose information is block diagonal: a row's leverage is the sum of
#'   its leverages in the mean submodel of the simplex part (interior rows;
#'   as for plain fits, see [hatvalues.simplex_reg()]), in the zoi part
#'   (every row) and in the coi part (boundary rows), those of the binary
#'   parts as [stats::glm()] computes them at the estimate; they add up to
#'   the number of coefficients of these submodels. A row's Cook's distance
#'   is the mean, weighted by their numbers of coefficients, of its Cook's
#'   distances in the same parts: the one-step change of all their
#'   coefficients when the row is left out.
#' * `plot()` draws 1, quantile residuals against the fitted means; 2, their
#'   normal Q-Q plot; 3, residuals against the index; 4, the observed share
#'   of boundary responses against the fitted zoi, in groups of rows of
#'   similar fitted zoi.
#' * `update()` refits with changes to the formula, `inflation` or other
#'   arguments.
#' * With smooth terms in the mean or dispersion submodel (see
#'   [simplex_smooth]), the interior part is the smooth fit of the interior
#'   rows, with its bases built and smoothing parameters chosen on them.
#'   With smooth terms in the `inflation` formula, the zoi part is the
#'   binomial GAM of the boundary indicator on every row and the coi part
#'   that of `y == 1` on the boundary rows ([mgcv::gam()], smoothing
#'   parameters by `smoothing`, REML by default; logit, probit, cloglog or
#'   cauchit links). Then
#'   `coef()` and `vcov()` include the smooths' basis coefficients (Bayesian
#'   covariances, or frequentist ones with `covariance = "frequentist"`);
#'   `logLik()` counts the smooth parts' effective degrees of freedom in
#'   `df`, as `AIC()`, `BIC()` and `anova()` then do; `print()` and
#'   `summary()` show the parametric coefficients and the smooth terms (edf
#'   and, in `summary()`, the tests of `summary.gam()`); `plot(fit, which =
#'   5)` draws the smooths (further arguments go to
#'   [plot.simplex_smooth()][simplex_smooth] and [mgcv::plot.gam()]);
#'   `predict()` builds the smooth columns at new data. `hatvalues()`,
#'   `cooks.distance()`, sandwich's `estfun()` and `bread()` and emmeans
#'   stop, naming the smooths, and so does [gof_test()] with smooths in the
#'   simplex part.
#' * The interior part alone, a `"simplex_reg"` fit of the interior rows, is
#'   `fit$interior`; its call is the user's call without `inflation` and
#'   with the subset narrowed to responses inside (0, 1), so that `update()`
#'   refits it. [gof_test()] of an inflated fit tests it.
#'
#' @param object,x A `"simplex_inflated"` fit.
#' @param model Which design matrix; for `hatvalues()` and
#'   `cooks.distance()`, the fit.
#' @param digits Number of significant digits to print.
#' @param type Residual type.
#' @param which Which plots to draw, a subset of `1:4`; with smooth terms in
#'   the simplex part, `5` draws them.
#' @param ask Logical: ask before each new plot.
#' @param ... For `anova()`, more fits; for `plot()`, graphical
#'   parameters; not used otherwise (an error).
#' @return As for the methods of [simplex_reg()] fits (see
#'   [simplex_reg-methods]); `residuals()` and `fitted()` one value per row.
#' @examples
#' set.seed(10)
#' n <- 400
#' d <- data.frame(x = runif(n), w = runif(n))
#' d$y <- rsimplex_inflated(n, plogis(-0.5 + d$x), 2, plogis(-1.5 + d$w), 0.4)
#' fit <- simplex_reg(y ~ x, data = d, inflation = ~ w | 1)
#' fit
#' coef(fit, model = "zoi")
#' confint(fit, model = "coi")
#' fit0 <- update(fit, inflation = ~ 1)
#' anova(fit0, fit)
#' summary(residuals(fit))
#' head(simulate(fit, nsim = 2, seed = 1))
#' # a smooth mean in the simplex part, a smooth boundary probability
#' sfit <- simplex_reg(y ~ s(x, k = 5), data = d, inflation = ~ s(w, k = 5) | 1)
#' summary(sfit)
#' AIC(fit, sfit)
#' @name simplex_inflated-methods
NULL

inflated_link_label <- function(object, part) sprintf("%s link", object$link[[part]]$name)

# The parametric coefficients of a part: all of them, except in a part
# with smooth terms, whose smooths' coefficients follow the parametric ones.
inflated_parametric <- function(object, part) {
  b <- object$coefficients[[part]]
  source <- inflated_smooth_source(object, part)
  if (is.null(source)) return(b)
  k <- if (part %in% c("mean", "dispersion")) source$parametric[[part]] else source$parametric
  b[seq_len(k)]
}

inflated_kind_note <- function(object) {
  switch(object$kind,
         zero = "Zero-inflated: the response has no exact 1s, so the model has no coi part.",
         one = "One-inflated: the response has no exact 0s, so the model has no coi part.",
         NULL)
}

inflated_part_titles <- c(mean = "Mean submodel of the simplex part",
                          dispersion = "Dispersion submodel of the simplex part",
                          zoi = "Boundary probability (zoi) submodel",
                          coi = "Probability of 1 on the boundary (coi) submodel")

# "Mean submodel of the simplex part (logit link)" and the like, from a
# summary's links.
inflated_headings <- function(x) {
  parts <- names(x$coefficients)
  stats::setNames(sprintf("%s (%s link)", part_labels("inflated", parts), x$link[parts]), parts)
}

inflated_heading <- function(x, part) {
  sprintf("\n%s (%s):\n", inflated_part_titles[[part]], inflated_link_label(x, part))
}

inflated_estimator_note <- function(object) {
  if (!identical(object$type, "ML"))
    sprintf("Estimator of the simplex part: %s (the zoi and coi parts are maximum likelihood)",
            if (object$type == "BC") "bias-corrected" else "bias-reduced")
}

#' @rdname simplex_inflated-methods
#' @export
print.simplex_inflated <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_dots("print()", ...)
  print_call(x)
  cat("\nZero- and one-inflated simplex regression\n")
  note <- inflated_kind_note(x)
  if (!is.null(note)) cat(note, "\n")
  print_coefficient_blocks(x, digits, function(part) inflated_heading(x, part))
  if (length(inflated_smooth_labels(x))) {
    cat("\nSmooth terms (effective degrees of freedom):\n")
    st <- inflated_smooth_table(x)
    print.default(format(stats::setNames(st$edf, rownames(st)), digits = digits),
                  print.gap = 2L, quote = FALSE)
    cat(sprintf("Total edf %s\n", format(x$df, digits = digits)))
  }
  note <- inflated_estimator_note(x)
  if (!is.null(note)) cat("\n", note, "\n", sep = "")
  if (!x$converged) cat("\nThe fit did not converge.\n")
  cat("\n")
  invisible(x)
}

#' @rdname simplex_inflated-methods
#' @export
model.matrix.simplex_inflated <- function(object, model = inflated_parts, ...) {
  refuse_dots("model.matrix()", ...)
  model <- match.arg(model)
  if (!is.null(object$x)) return(object$x[[model]])
  source <- inflated_smooth_source(object, model)
  if (!is.null(source))
    return(smooth_design_at(source, model, stats::model.frame(object), frame = TRUE)$matrix)
  M <- stats::model.matrix(object$terms[[model]], stats::model.frame(object),
                           contrasts.arg = object$contrasts[[model]])
  dimnames(M) <- list(NULL, colnames(M))
  M
}

#' Summarise a zero- and one-inflated simplex regression fit
#'
#' Four coefficient tables (the mean and dispersion submodels of the simplex
#' part, the boundary probability zoi and the probability coi of 1 on the
#' boundary), with Wald z tests from the block-diagonal covariance matrix;
#' the quantiles of the randomised quantile residuals; the numbers of rows
#' at 0, inside (0, 1) and at 1; the log-likelihood of the whole model and
#' its AIC and BIC (for a bias-corrected or bias-reduced simplex part, those
#' of the maximised log-likelihood, as [AIC()][simplex_model-methods] gives).
#'
#' @param object A `"simplex_inflated"` fit.
#' @param x A `"summary.simplex_inflated"` object.
#' @param digits Number of significant digits to print.
#' @param signif.stars Logical: show significance stars.
#' @param ... Not used (an error).
#' @return An object of class `"summary.simplex_inflated"` with `call`,
#'   `coefficients` (a list of four tables; `coi` is `NULL` without a coi
#'   part), `residuals`, `counts`, `loglik`, `df`, `aic`, `bic`, `n`,
#'   `link`, `type`, `kind`, `information` (`"observed"` or `"expected"`),
#'   `converged`; with smooth terms in the simplex part, the tables of its
#'   submodels hold the parametric coefficients, and `smooth_table` (edf,
#'   reference df, statistic and p-value of each smooth, as in
#'   [summary()][simplex_smooth] of a smooth fit), `smooth_method` and `sp`
#'   describe its smooths.
#' @examples
#' set.seed(11)
#' d <- data.frame(x = runif(300))
#' d$y <- rsimplex_inflated(300, plogis(d$x), 2, 0.15, 0.5)
#' summary(simplex_reg(y ~ x, data = d, inflation = ~ 1))
#' @export
summary.simplex_inflated <- function(object, ...) {
  refuse_dots("summary()", ...)
  tables <- coefficient_tables(object)
  y <- inflated_response(object)
  w <- if (is.null(object$weights)) rep(1, length(y)) else object$weights
  structure(list(call = object$call, coefficients = tables,
                 residuals = residuals(object, type = "quantile"),
                 counts = c(zeros = sum(y == 0 & w > 0), interior = sum(y > 0 & y < 1 & w > 0),
                            ones = sum(y == 1 & w > 0)),
                 loglik = object$loglik, df = object$df,
                 aic = stats::AIC(object), bic = stats::BIC(object), n = object$nobs,
                 link = vapply(object$link, `[[`, character(1), "name"),
                 type = object$type, kind = object$kind, note = inflated_kind_note(object),
                 estimator = inflated_estimator_note(object),
                 information = inflated_information(object),
                 smooth_table = if (length(inflated_smooth_labels(object)))
                   inflated_smooth_table(object),
                 sp = inflated_smoothing_parameters(object),
                 converged = object$converged),
            class = "summary.simplex_inflated")
}

#' @rdname summary.simplex_inflated
#' @export
print.summary.simplex_inflated <- function(x, digits = max(3L, getOption("digits") - 3L),
                                           signif.stars = getOption("show.signif.stars"),
                                           ...) {
  refuse_dots("print()", ...)
  print_call(x)
  cat("\nZero- and one-inflated simplex regression\n")
  cat(sprintf("Responses: %d at 0, %d inside (0, 1), %d at 1\n", x$counts[["zeros"]],
              x$counts[["interior"]], x$counts[["ones"]]))
  if (!is.null(x$note)) cat(x$note, "\n")
  cat("\nRandomised quantile residuals:\n")
  q <- stats::quantile(x$residuals, na.rm = TRUE)
  names(q) <- c("Min", "1Q", "Median", "3Q", "Max")
  print(q, digits = digits)
  print_coefficient_tables(x$coefficients, inflated_headings(x), digits, signif.stars)
  if (!is.null(x$smooth_table)) {
    cat("\nApproximate significance of smooth terms:\n")
    print_smooth_table(x$smooth_table, digits, signif.stars)
    for (part in names(x$sp)[lengths(x$sp) > 0L])
      cat(sprintf("Smoothing parameters of the %s (%s): %s\n",
                  if (part == "simplex") "simplex part" else paste(part, "part"),
                  attr(x$sp[[part]], "method"),
                  paste(sprintf("%s %s", names(x$sp[[part]]),
                                format(unclass(x$sp[[part]]), digits = digits)),
                        collapse = ", ")))
  }
  if (!is.null(x$estimator)) cat("\n", x$estimator, "\n", sep = "")
  if (identical(x$information, "expected"))
    cat("\nStandard errors from the expected information\n")
  # a bias-corrected or bias-reduced simplex part: AIC() is at the maximum
  at_maximum <- if (!is.null(x$type) && x$type != "ML") " (at the maximum)" else ""
  cat(sprintf("\nLog-likelihood: %s on %s Df, AIC: %s, BIC: %s%s, n = %d\n",
              format(x$loglik, digits = digits), format(x$df, digits = digits),
              format(x$aic, digits = digits), format(x$bic, digits = digits), at_maximum,
              as.integer(x$n)))
  if (!x$converged) cat("The fit did NOT converge.\n")
  cat("\n")
  invisible(x)
}

# The kind of information the covariance inverts, as the simplex part's fit
# records it.
inflated_information <- function(object) {
  type <- object$interior$information_type
  if (is.null(type)) "observed" else type
}

inflated_response <- function(object) {
  if (!is.null(object$y)) return(object$y)
  as.vector(stats::model.response(stats::model.frame(object)))
}

#' Predictions from a zero- and one-inflated simplex regression fit
#'
#' Types:
#' \describe{
#'   \item{`"response"`}{the overall mean `zoi * coi + (1 - zoi) * mu`;}
#'   \item{`"zoi"`, `"coi"`}{the probability of the boundary and that of 1
#'     on the boundary;}
#'   \item{`"mean"`}{the mean `mu` of the simplex (interior) part;}
#'   \item{`"link"`, `"dispersion"`}{the mean linear predictor and the
#'     dispersion `sigma2` of the simplex part;}
#'   \item{`"variance"`}{the variance of the whole inflated law;}
#'   \item{`"density"`, `"probability"`, `"quantile"`}{the density (the
#'     probabilities of the point masses at 0 and 1), the distribution
#'     function and the quantile function of the whole inflated law (see
#'     [dsimplex_inflated()]) at the values or probabilities `at`.}
#' }
#' New data are handled as by [predict.simplex_reg()]. Standard errors and
#' Wald intervals are available for `"link"`, `"mean"`, `"dispersion"`,
#' `"zoi"`, `"coi"` (from the part's covariance block, intervals on the link
#' scale) and for `"response"` (delta method over the three independent
#' parts; the interval is the estimate plus or minus the normal quantile
#' times the standard error, cut to \[0, 1\]).
#'
#' @param object A `"simplex_inflated"` fit.
#' @param newdata Optional data frame of covariates.
#' @param type Type of prediction.
#' @param at Values or probabilities for `"density"`, `"probability"` and
#'   `"quantile"`.
#' @param se.fit,interval,level Standard errors and confidence intervals.
#' @param na.action What to do with missing covariates in `newdata`.
#' @param ... Not used (an error).
#' @return As for [predict.simplex_reg()].
#' @examples
#' set.seed(12)
#' d <- data.frame(x = runif(300))
#' d$y <- rsimplex_inflated(300, plogis(d$x), 2, plogis(-2 + d$x), 0.5)
#' fit <- simplex_reg(y ~ x, data = d, inflation = ~ x | 1)
#' nd <- data.frame(x = c(0, 0.5, 1))
#' predict(fit, nd)
#' predict(fit, nd, type = "zoi", se.fit = TRUE)
#' predict(fit, nd, type = "density", at = c(0, 0.5, 1))
#' predict(fit, nd, type = "quantile", at = c(0.05, 0.5, 0.95))
#' @export
predict.simplex_inflated <- function(object, newdata = NULL,
                                     type = c("response", "zoi", "coi", "mean", "link",
                                              "dispersion", "variance", "probability",
                                              "density", "quantile"),
                                     at = 0.5, se.fit = FALSE,
                                     interval = c("none", "confidence"), level = 0.95,
                                     na.action = stats::na.pass, ...) {
  refuse_dots("predict()", ...)
  type <- match.arg(type)
  interval <- match.arg(interval)
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit))
    stop("'se.fit' must be TRUE or FALSE", call. = FALSE)
  uncertainty <- se.fit || interval != "none"
  single <- c(link = "mean", mean = "mean", dispersion = "dispersion", zoi = "zoi",
              coi = "coi")
  if (uncertainty && !type %in% c(names(single), "response"))
    stop("standard errors and intervals are available for types \"response\", \"link\", ",
         "\"mean\", \"dispersion\", \"zoi\" and \"coi\", not \"", type, "\"", call. = FALSE)
  if (interval != "none" && (!is.numeric(level) || length(level) != 1L || is.na(level) ||
                             level <= 0 || level >= 1))
    stop("'level' must be a single number in (0, 1)", call. = FALSE)
  if (type %in% c("quantile", "density", "probability")) check_at(at, type)
  has_coi <- length(object$coefficients$coi) > 0L
  need <- c(mean = type != "dispersion" && !type %in% c("zoi", "coi"),
            dispersion = type %in% c("dispersion", "variance", "probability", "density",
                                     "quantile"),
            zoi = !type %in% c("link", "mean", "dispersion", "coi"),
            coi = has_coi && !type %in% c("link", "mean", "dispersion", "zoi"))
  if (type == "coi" && !has_coi) need[["zoi"]] <- TRUE  # for the rows
  parts <- prediction_parts(object, newdata, need, uncertainty, na.action)
  pad <- function(v) stats::napredict(parts$na_action, v)
  links <- object$link
  value <- function(part) {
    if (part == "coi" && !has_coi) {
      n <- length(parts$names)
      return(rep(if (object$kind == "one") 1 else 0, n))
    }
    links[[part]]$linkinv(parts[[part]]$lp)
  }

  if (type %in% names(single)) {
    part <- single[[type]]
    lp <- if (part == "coi" && !has_coi) rep(if (object$kind == "one") Inf else -Inf,
                                             length(parts$names)) else parts[[part]]$lp
    linkinv <- if (type == "link") identity else links[[part]]$linkinv
    fit <- linkinv(lp)
    names(fit) <- parts$names
    if (!uncertainty) return(pad(fit))
    if (part == "coi" && !has_coi)
      stop("the model has no coi part; its coi is fixed at ", fit[1L], call. = FALSE)
    M <- parts[[part]]$matrix
    se_lp <- sqrt(rowSums((M %*% vcov(object, model = part)) * M))
    se <- if (type == "link") se_lp else abs(links[[part]]$mu.eta(lp)) * se_lp
    names(se) <- parts$names
    if (interval == "confidence") {
      z <- stats::qnorm((1 + level) / 2)
      lwr <- lp - z * se_lp
      if (part == "dispersion" && links$dispersion$name %in% c("sqrt", "identity"))
        lwr <- pmax(lwr, 0)
      lims <- cbind(linkinv(lwr), linkinv(lp + z * se_lp))
      fit <- cbind(fit = fit, lwr = pmin(lims[, 1], lims[, 2]), upr = pmax(lims[, 1], lims[, 2]))
      rownames(fit) <- parts$names
    }
    if (!se.fit) return(pad(fit))
    return(list(fit = pad(fit), se.fit = pad(se)))
  }

  mu <- if (need[["mean"]]) value("mean")
  zoi <- value("zoi")
  coi <- value("coi")
  if (type == "response") {
    fit <- zoi * coi + (1 - zoi) * mu
    names(fit) <- parts$names
    if (!uncertainty) return(pad(fit))
    # d fit / d eta of each part; the parts' estimates are independent
    grad_var <- function(part, d) {
      M <- parts[[part]]$matrix
      d * d * rowSums((M %*% vcov(object, model = part)) * M)
    }
    v <- grad_var("mean", (1 - zoi) * links$mean$mu.eta(parts$mean$lp)) +
      grad_var("zoi", (coi - mu) * links$zoi$mu.eta(parts$zoi$lp))
    if (has_coi) v <- v + grad_var("coi", zoi * links$coi$mu.eta(parts$coi$lp))
    se <- sqrt(v)
    names(se) <- parts$names
    if (interval == "confidence") {
      z <- stats::qnorm((1 + level) / 2)
      fit <- cbind(fit = fit, lwr = pmax(fit - z * se, 0), upr = pmin(fit + z * se, 1))
      rownames(fit) <- parts$names
    }
    if (!se.fit) return(pad(fit))
    return(list(fit = pad(fit), se.fit = pad(se)))
  }
  sigma2 <- value("dispersion")
  names(mu) <- parts$names
  out <- switch(type,
    variance = stats::setNames(var_simplex_inflated(mu, sigma2, zoi, coi), parts$names),
    quantile = inflated_values_at(at, mu, sigma2, zoi, coi, qsimplex_inflated, "q_"),
    density = inflated_values_at(at, mu, sigma2, zoi, coi, dsimplex_inflated, "d_"),
    probability = inflated_values_at(at, mu, sigma2, zoi, coi, psimplex_inflated, "p_"))
  pad(out)
}

inflated_values_at <- function(at, mu, sigma2, zoi, coi, fun, prefix) {
  n <- length(mu)
  ok <- !is.na(mu) & !is.na(sigma2) & !is.na(zoi) & !is.na(coi)
  one <- function(a) {
    v <- rep(NA_real_, n)
    v[ok] <- fun(rep_len(a, sum(ok)), mu[ok], sigma2[ok], zoi[ok], coi[ok])
    v
  }
  if (length(at) == 1L) return(stats::setNames(one(at), names(mu)))
  matrix(vapply(at, one, numeric(n)), ncol = length(at),
         dimnames = list(names(mu), paste0(prefix, format(at))))
}

#' @rdname simplex_inflated-methods
#' @export
residuals.simplex_inflated <- function(object, type = c("quantile", "pearson", "response"),
                                       ...) {
  refuse_dots("residuals()", ...)
  type <- match.arg(type)
  stats::naresid(object$na.action, inflated_residuals(object, type))
}

inflated_residuals <- function(object, type) {
  y <- inflated_response(object)
  m <- object$fitted.values
  res <- switch(type,
    quantile = {
      zoi <- object$zoi
      coi <- object$coi
      at_zero <- zoi * (1 - coi)
      at_one <- zoi * coi
      u <- at_zero + (1 - zoi) * psimplex(y, object$mu, object$sigma2)
      above <- at_one + (1 - zoi) * psimplex(y, object$mu, object$sigma2, lower.tail = FALSE)
      zero <- which(y == 0)
      one <- which(y == 1)
      u[zero] <- stats::runif(length(zero), 0, at_zero[zero])
      above[zero] <- 1 - u[zero]
      u[one] <- stats::runif(length(one), 1 - at_one[one], 1)
      above[one] <- 1 - u[one]
      quantile_residual(u, above)
    },
    pearson = (y - m) / sqrt(var_simplex_inflated(object$mu, object$sigma2, object$zoi,
                                                  object$coi)),
    response = y - m)
  names(res) <- names(m)
  res
}

#' @rdname simplex_inflated-methods
#' @export
plot.simplex_inflated <- function(x, which = 1:4,
                                  ask = prod(graphics::par("mfcol")) < length(which) &&
                                    grDevices::dev.interactive(), ...) {
  smooth <- length(inflated_smooth_labels(x)) > 0L
  if (!is.numeric(which) || !length(which) || any(!which %in% 1:5))
    stop("'which' must be in 1:4 (1:5 with smooth terms in the simplex part)", call. = FALSE)
  if (5 %in% which && !smooth)
    stop("'which = 5' draws the smooth terms of the simplex part, and this fit has none",
         call. = FALSE)
  res <- inflated_residuals(x, "quantile")
  panels <- residual_panels(x$fitted.values, res, res, "Fitted means (whole model)",
                            qq_title = "Normal Q-Q of randomised quantile residuals")
  panels$`4` <- function(...) {
    groups <- cut(rank(x$zoi, ties.method = "first"),
                  min(10L, length(unique(x$zoi))), labels = FALSE)
    fitted_share <- tapply(x$zoi, groups, mean)
    observed_share <- tapply(x$boundary, groups, mean)
    lim <- range(0, fitted_share, observed_share)
    graphics::plot(fitted_share, observed_share, xlim = lim, ylim = lim,
                   xlab = "Fitted zoi (group means)", ylab = "Share of responses at 0 or 1",
                   main = "Boundary rate: observed vs fitted", ...)
    graphics::abline(0, 1, lty = 3, col = "grey")
  }
  panels$`5` <- function(...) {
    drawn <- if (inherits(x$interior, "simplex_smooth")) plot.simplex_smooth(x$interior, ...)
    for (part in names(x$binary_smooths)) {
      g <- x$binary_smooths[[part]]$gam
      edf <- vapply(x$binary_smooths[[part]]$smooths, function(sm) sum(g$edf[sm$columns]), 0)
      for (i in seq_along(g$smooth)) {
        label <- g$smooth[[i]]$label
        panels <- mgcv::plot.gam(g, select = i, rug = TRUE,
                                 ylab = sprintf("%s [%s], edf %.2f", label, part, edf[i]), ...)
        drawn[[paste0(label, " [", part, "]")]] <- panels[[i]]
      }
    }
    drawn
  }
  drawn <- draw_diagnostics(which, panels, ask, ...)
  # the smooth panels return what they drew, as plot.gam() does
  if (5 %in% which) invisible(drawn) else invisible(x)
}

#' @rdname simplex_inflated-methods
#' @export
hatvalues.simplex_inflated <- function(model, ...) {
  refuse_dots("hatvalues()", ...)
  refuse_inflated_smooths(model, "hatvalues()")
  stats::naresid(model$na.action, inflated_influence(model)$hat)
}

#' @rdname simplex_inflated-methods
#' @export
cooks.distance.simplex_inflated <- function(model, ...) {
  refuse_dots("cooks.distance()", ...)
  refuse_inflated_smooths(model, "cooks.distance()")
  stats::naresid(model$na.action, inflated_influence(model)$cooks)
}

# Leverages and Cook's distances of the whole model. Its information is
# block diagonal, so a row's leverage is the sum of its leverages in the
# parts it enters (the mean submodel of the simplex part on the interior
# rows, as for plain fits; zoi on every row; coi on the boundary rows), and
# the one-step change in all these coefficients when a row is left out
# splits into the parts' changes: its Cook's distance is the parts'
# distances weighted by their numbers of coefficients. The binary parts'
# leverages and distances are those of stats::glm() at the estimate.
inflated_influence <- function(model) {
  n <- length(model$mu)
  w <- if (is.null(model$weights)) rep(1, n) else model$weights
  inside <- which(model$boundary == 0L)
  hat <- cooks <- numeric(n)
  interior <- mean_influence(model$interior)
  hat[inside] <- interior$hat
  cooks[inside] <- interior$p * influence_cooks(interior)
  sizes <- interior$p
  y <- inflated_response(model)
  binary <- function(part, b, rows) {
    M <- stats::model.matrix(model, model = part)[rows, , drop = FALSE]
    eta <- model$linear.predictors[[part]][rows]
    link <- model$link[[part]]
    p <- link$linkinv(eta)
    v <- p * (1 - p)
    ww <- w[rows]
    Q <- qr.Q(qr(M * sqrt(ww * link$mu.eta(eta)^2 / v)))
    h <- rowSums(Q * Q)
    h[ww == 0] <- 0
    r <- sqrt(ww) * (b[rows] - p) / sqrt(v)
    hat[rows] <<- hat[rows] + h
    cooks[rows] <<- cooks[rows] + r^2 * h / (1 - h)^2
    sizes <<- sizes + ncol(M)
  }
  binary("zoi", model$boundary, seq_len(n))
  if (length(model$coefficients$coi))
    binary("coi", as.numeric(y == 1), which(model$boundary == 1L))
  names(hat) <- names(cooks) <- names(model$mu)
  list(hat = hat, cooks = cooks / sizes)
}

# gof_test() of an inflated fit: the test of its interior simplex part.
gof_test_inflated <- function(fit, ...) {
  out <- gof_test(fit$interior, ...)
  out$method <- sprintf("%s; simplex part of an inflated fit, on its %d rows inside (0, 1)",
                        out$method, length(fit$interior$fitted.values))
  out
}

# Why a plain fit and an inflated fit are not compared by anova().
not_nested_with_inflated <- function() {
  paste("a plain fit and an inflated fit are not nested: the plain fit models responses in",
        "(0, 1) (squeezed, or the interior rows alone), the inflated fit every response in",
        "[0, 1]; compare inflated fits with each other, or the interior part (fit$interior)",
        "with plain fits of the same rows")
}
