# Methods for "simplex_inflated_mixed" fits. The fit holds three
# independent fits (the simplex mixed model of the interior rows, the
# boundary probability zoi on all rows, the probability coi of 1 on the
# boundary rows), each with fixed effects and possibly random effects; the
# methods put them together as those of the inflated plain fit do:
# coefficients and covariance block by block, log-likelihood as a sum,
# predictions from the mixture.

inflated_mixed_random_parts <- c("mean", "zoi", "coi")

#' Methods for zero- and one-inflated simplex mixed models
#'
#' [simplex_mixed()] with `inflation` fits, with random effects that are
#' independent between the parts, the model of [simplex_reg()] with
#' `inflation` (see [simplex_inflated-methods]): the boundary probability
#' `zoi` (a binomial mixed model of the indicator of `y` in \{0, 1\} on
#' every row), the probability `coi` of 1 on the boundary (a binomial mixed
#' model on the rows at 0 or 1) and the simplex mixed model of the rows
#' inside (0, 1). The likelihood factorises, so each part is fitted on its
#' own rows: the binary parts by `lme4::glmer()` (by [stats::glm.fit()]
#' when a part has no random-effect term), with `nAGQ` nodes of adaptive
#' Gauss-Hermite quadrature for a single scalar random effect (by default
#' at least 15, more while the log-likelihood still changes by 1e-7 from
#' one rule to the next) and the Laplace approximation otherwise; the
#' simplex part by [simplex_mixed_fit()]. Data with zeros only (ones only)
#' have no coi part: `coi` is 0 (1), as `print()` and `summary()` say.
#'
#' * `fixef()` and `coef()` give all fixed effects in one vector, the
#'   dispersion, zoi and coi ones prefixed `"(dispersion)_"`, `"(zoi)_"`
#'   and `"(coi)_"` (`model = "mean"`, ... for one part with plain names).
#'   `ranef()` and `VarCorr()` give a list by part (`"mean"`, `"zoi"`,
#'   `"coi"`) of the lists the mixed fit gives (see
#'   [simplex_mixed-methods]); `component = "zoi"` selects one part.
#' * `vcov()` and `confint()` take `model = c("full", "mean", "dispersion",
#'   "zoi", "coi")`, and `theta = TRUE` adds the variance parameters (per
#'   term the lower triangle of the Cholesky factor of its covariance
#'   matrix; for a scalar effect its standard deviation). The covariance
#'   matrix is block diagonal between parts; the simplex part's block is
#'   that of [simplex_mixed()], a binary part's block inverts half the
#'   Hessian of its deviance as `lme4` computes it (its fixed-effect block
#'   is `vcov()` of the `glmer()` fit).
#' * `logLik()` is the sum of the three parts' log-likelihoods with `df`
#'   counting all parameters, so `AIC()` and `BIC()` compare fits;
#'   `anova()` compares nested inflated fits (mixed, or of [simplex_reg()])
#'   of the same data by likelihood-ratio tests, with the boundary-corrected
#'   p-value when the larger fit adds one variance, as for mixed fits.
#' * `fitted()` is the overall mean `zoi * coi + (1 - zoi) * mu` given the
#'   random effects' conditional modes; `residuals()` are randomised
#'   quantile residuals by default (see [simplex_inflated-methods]), given
#'   the modes.
#' * `simulate()` draws new random effects in every part (`re.form = NA`,
#'   the default) or keeps their modes (`re.form = NULL`), then responses
#'   from the inflated law.
#' * `plot()` draws the diagnostics of [plot.simplex_inflated()].
#' * The parts as fits of their own: `x$interior` is a `"simplex_mixed"`
#'   fit of the interior rows; `x$zoi_part$merMod` and `x$coi_part$merMod`
#'   are the `glmer()` fits (`NULL` for a part without random effects).
#'
#' @param object,x A `"simplex_inflated_mixed"` fit.
#' @param model Which coefficients: `"full"` or one part.
#' @param component Which part's random effects: `"all"` (a list by part),
#'   `"mean"`, `"zoi"` or `"coi"`.
#' @param theta Logical: include the variance parameters.
#' @param condVar Logical: attach the conditional variances to `ranef()`.
#' @param sigma Ignored.
#' @param parm,level As for [stats::confint()].
#' @param type Residual type: `"quantile"`, `"pearson"` or `"response"`.
#' @param which,ask As for [plot.simplex_inflated()].
#' @param digits Significant digits to print.
#' @param ... Further fits for `anova()`; for `plot()`, graphical
#'   parameters; not used otherwise (an error).
#' @return As for the corresponding methods of mixed and inflated fits.
#' @examples
#' set.seed(21)
#' G <- 40
#' d <- data.frame(id = gl(G, 8), x = runif(8 * G), w = runif(8 * G))
#' d$y <- rsimplex_inflated(8 * G, plogis(-0.3 + d$x + rnorm(G, sd = 0.5)[d$id]), 1.5,
#'                          plogis(-1.2 + d$w + rnorm(G, sd = 0.6)[d$id]), 0.4)
#' fit <- simplex_mixed(y ~ x + (1 | id), data = d, inflation = ~ w + (1 | id) | 1)
#' fit
#' fixef(fit)
#' VarCorr(fit)
#' confint(fit, model = "zoi", theta = TRUE)
#' fit0 <- update(fit, inflation = ~ w | 1)
#' anova(fit0, fit)
#' @name simplex_inflated_mixed-methods
NULL

#' @rdname simplex_inflated_mixed-methods
#' @export
print.simplex_inflated_mixed <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  refuse_dots("print()", ...)
  cat("Zero- and one-inflated simplex mixed model fit by maximum likelihood\n")
  cat("Formula:", paste(deparse(stats::formula(x$formula)), collapse = " "), "\n")
  cat("Inflation:", paste(deparse(stats::formula(x$inflation)), collapse = " "), "\n")
  note <- inflated_kind_note(x)
  if (!is.null(note)) cat(note, "\n")
  cat(sprintf("Log-likelihood: %s  AIC: %s  n = %d\n", format(x$loglik, digits = digits + 2L),
              format(stats::AIC(stats::logLik(x)), digits = digits + 2L), as.integer(x$nobs)))
  print_coefficient_blocks(x, digits, function(part) inflated_heading(x, part), function(part)
    if (part != "dispersion") inflated_mixed_print_random(x, part, digits))
  if (!x$converged) cat("\nThe fit did not converge:", x$convergence_message, "\n")
  cat("\n")
  invisible(x)
}

inflated_mixed_print_random <- function(x, part, digits, label = "Random effects") {
  vc <- VarCorr(x, component = part)
  if (!length(vc)) return(invisible())
  nodes <- x$nAGQ[[part]]
  cat(sprintf("%s (%s):\n", label, if (!is.na(nodes) && nodes > 1L)
    sprintf("adaptive Gauss-Hermite quadrature, %d nodes", nodes) else "Laplace approximation"))
  print(vc, digits = digits)
}

# The fitted parts with random effects, as a list by part.
inflated_mixed_part <- function(object, part) {
  switch(part, mean = object$interior, zoi = object$zoi_part, coi = object$coi_part)
}

#' @rdname simplex_inflated_mixed-methods
#' @export
fixef.simplex_inflated_mixed <- function(object, model = c("full", inflated_parts), ...) {
  coef.simplex_model(object, model = match.arg(model), ...)
}

#' @rdname simplex_inflated_mixed-methods
#' @export
ranef.simplex_inflated_mixed <- function(object, condVar = TRUE,
                                         component = c("all", inflated_mixed_random_parts),
                                         ...) {
  refuse_dots("ranef()", ...)
  component <- match.arg(component)
  one <- function(part) {
    p <- inflated_mixed_part(object, part)
    out <- if (is.null(p)) list() else p$ranef
    if (!condVar) out <- lapply(out, function(re) { attr(re, "postVar") <- NULL; re })
    structure(out, class = "ranef.simplex_mixed")
  }
  if (component != "all") return(one(component))
  structure(lapply(stats::setNames(inflated_mixed_random_parts, inflated_mixed_random_parts),
                   one), class = "ranef.simplex_inflated_mixed")
}

#' @export
print.ranef.simplex_inflated_mixed <- function(x, ...) {
  for (part in names(x)) {
    if (!length(x[[part]])) next
    cat("Part ", part, ":\n", sep = "")
    print(x[[part]], ...)
  }
  invisible(x)
}

#' @rdname simplex_inflated_mixed-methods
#' @export
VarCorr.simplex_inflated_mixed <- function(x, sigma = 1,
                                           component = c("all", inflated_mixed_random_parts),
                                           ...) {
  refuse_dots("VarCorr()", ...)
  component <- match.arg(component)
  one <- function(part) {
    p <- inflated_mixed_part(x, part)
    covs <- if (is.null(p)) list() else p$covariances
    VarCorr.simplex_mixed(list(covariances = covs))
  }
  if (component != "all") return(one(component))
  structure(lapply(stats::setNames(inflated_mixed_random_parts, inflated_mixed_random_parts),
                   one), class = "VarCorr.simplex_inflated_mixed")
}

#' @export
print.VarCorr.simplex_inflated_mixed <- function(x, digits = max(3L, getOption("digits") - 2L),
                                                 ...) {
  for (part in names(x)) {
    if (!length(x[[part]])) next
    cat("Part ", part, ":\n", sep = "")
    print(x[[part]], digits = digits)
  }
  invisible(x)
}

#' @export
as.data.frame.VarCorr.simplex_inflated_mixed <- function(x, row.names = NULL, optional = FALSE,
                                                         ...) {
  blocks <- lapply(names(x), function(part) {
    if (!length(x[[part]])) return(NULL)
    out <- as.data.frame(x[[part]])
    cbind(component = part, out, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, blocks)
  rownames(out) <- NULL
  out
}

# Positions of a part's fixed effects and variance parameters in vcov.
inflated_mixed_index <- function(object, model, theta) {
  sizes <- lengths(object$coefficients[inflated_parts])
  ends <- cumsum(sizes)
  fixed <- if (model == "full") seq_len(sum(sizes)) else
    seq_len(sizes[[model]]) + ends[[model]] - sizes[[model]]
  if (!theta) return(fixed)
  k <- c(mean = length(object$interior$theta), zoi = length(object$zoi_part$theta),
         coi = length(object$coi_part$theta))
  varpar <- if (model == "full") seq_len(sum(k)) else if (model == "dispersion") integer(0) else
    seq_len(k[[model]]) + cumsum(k)[[model]] - k[[model]]
  c(fixed, sum(sizes) + varpar)
}

#' @rdname simplex_inflated_mixed-methods
#' @export
vcov.simplex_inflated_mixed <- function(object, model = c("full", inflated_parts),
                                        theta = FALSE, ...) {
  model <- match.arg(model)
  if (!theta) return(vcov.simplex_model(object, model = model, ...))
  refuse_dots("vcov()", ...)
  idx <- inflated_mixed_index(object, model, theta)
  v <- object$vcov[idx, idx, drop = FALSE]
  if (model != "full") {
    nm <- names(inflated_mixed_estimates(object, model, theta))
    dimnames(v) <- list(nm, nm)
  }
  v
}

# Estimates in the order of vcov(): fixed effects, then variance parameters.
inflated_mixed_estimates <- function(object, model, theta) {
  est <- coef.simplex_model(object, model = model)
  if (!theta) return(est)
  varpar <- switch(model, full = object$varpar, dispersion = numeric(0),
                   mean = object$interior$theta, zoi = object$zoi_part$theta,
                   coi = object$coi_part$theta)
  c(est, varpar)
}

#' @rdname simplex_inflated_mixed-methods
#' @export
confint.simplex_inflated_mixed <- function(object, parm, level = 0.95,
                                           model = c("full", inflated_parts), theta = FALSE,
                                           ...) {
  model <- match.arg(model)
  if (!theta) return(confint.simplex_model(object, parm, level = level, model = model, ...))
  refuse_dots("confint()", ...)
  est <- inflated_mixed_estimates(object, model, theta)
  se <- sqrt(diag(vcov.simplex_inflated_mixed(object, model = model, theta = theta)))
  names(se) <- names(est)
  wald_interval(est, se, parm, level)
}

#' @rdname simplex_inflated_mixed-methods
#' @export
residuals.simplex_inflated_mixed <- function(object, type = c("quantile", "pearson",
                                                              "response"), ...) {
  refuse_dots("residuals()", ...)
  type <- match.arg(type)
  stats::naresid(object$na.action, inflated_residuals(object, type))
}

#' @rdname simplex_inflated_mixed-methods
#' @export
plot.simplex_inflated_mixed <- function(x, which = 1:4,
                                        ask = prod(graphics::par("mfcol")) < length(which) &&
                                          grDevices::dev.interactive(), ...) {
  plot.simplex_inflated(x, which = which, ask = ask, ...)
}

#' Summarise a zero- and one-inflated simplex mixed model
#'
#' Each part's fixed effects with Wald z tests and its variance
#' components; the numbers of rows at 0, inside (0, 1) and at 1; the
#' log-likelihood of the whole model with its AIC and BIC.
#'
#' @param object A `"simplex_inflated_mixed"` fit.
#' @param x A `"summary.simplex_inflated_mixed"` object.
#' @param digits,signif.stars Printing settings.
#' @param ... Not used (an error).
#' @return An object of class `"summary.simplex_inflated_mixed"`.
#' @export
summary.simplex_inflated_mixed <- function(object, ...) {
  refuse_dots("summary()", ...)
  tables <- coefficient_tables(object)
  y <- object$y
  w <- if (is.null(object$weights)) rep(1, length(y)) else object$weights
  structure(list(call = object$call, formula = object$formula, inflation = object$inflation,
                 coefficients = tables, varcor = VarCorr(object), nAGQ = object$nAGQ,
                 ngrps = lapply(list(mean = object$interior, zoi = object$zoi_part,
                                     coi = object$coi_part), function(part)
                   stats::setNames(vapply(part$random, function(r) nlevels(r$factor), 1L),
                                   vapply(part$random, `[[`, "", "group"))),
                 residuals = residuals.simplex_inflated_mixed(object, type = "quantile"),
                 counts = c(zeros = sum(y == 0 & w > 0), interior = sum(y > 0 & y < 1 & w > 0),
                            ones = sum(y == 1 & w > 0)),
                 loglik = object$loglik, df = object$df, aic = stats::AIC(object),
                 bic = stats::BIC(object), n = object$nobs,
                 link = vapply(object$link, `[[`, character(1), "name"),
                 kind = object$kind, note = inflated_kind_note(object),
                 converged = object$converged, message = object$convergence_message),
            class = "summary.simplex_inflated_mixed")
}

#' @rdname summary.simplex_inflated_mixed
#' @export
print.summary.simplex_inflated_mixed <- function(x, digits = max(3L, getOption("digits") - 3L),
                                                 signif.stars = getOption("show.signif.stars"),
                                                 ...) {
  refuse_dots("print()", ...)
  cat("Zero- and one-inflated simplex mixed model fit by maximum likelihood\n")
  cat("Formula:", paste(deparse(stats::formula(x$formula)), collapse = " "), "\n")
  cat("Inflation:", paste(deparse(stats::formula(x$inflation)), collapse = " "), "\n")
  cat(sprintf("Responses: %d at 0, %d inside (0, 1), %d at 1\n", x$counts[["zeros"]],
              x$counts[["interior"]], x$counts[["ones"]]))
  if (!is.null(x$note)) cat(x$note, "\n")
  cat("\n")
  print(c(AIC = x$aic, BIC = x$bic, logLik = x$loglik, df = x$df), digits = digits + 2L)
  cat("\nRandomised quantile residuals (given the random effects' modes):\n")
  q <- stats::quantile(x$residuals, na.rm = TRUE)
  names(q) <- c("Min", "1Q", "Median", "3Q", "Max")
  print(q, digits = digits)
  print_coefficient_tables(x$coefficients, inflated_headings(x), digits, signif.stars,
                           after = function(part) {
    if (part != "dispersion" && length(x$varcor[[part]])) {
      nodes <- x$nAGQ[[part]]
      cat(sprintf("Random effects (%s; groups: %s):\n",
                  if (!is.na(nodes) && nodes > 1L)
                    sprintf("adaptive Gauss-Hermite quadrature, %d nodes", nodes)
                  else "Laplace approximation",
                  paste(sprintf("%s, %d", names(x$ngrps[[part]]), x$ngrps[[part]]),
                        collapse = "; ")))
      print(x$varcor[[part]], digits = digits)
    }
  })
  cat(sprintf("\nLog-likelihood: %s on %d Df, n = %d\n", format(x$loglik, digits = digits),
              as.integer(x$df), as.integer(x$n)))
  if (!x$converged) cat("The fit did NOT converge:", x$message, "\n")
  cat("\n")
  invisible(x)
}
