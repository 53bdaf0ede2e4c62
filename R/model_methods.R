# Methods for every fit of the package (class "simplex_model"), written once
# against the table of the fit's parts (R/model_parts.R): coefficients and
# their covariance by part, Wald intervals, terms and formula, update(),
# likelihood and information criteria, the per-part coefficient tables of
# the summaries and the broom tidiers. A class keeps a method of its own
# only where it really differs (random-effect parameters, the covariances
# of a penalised fit, a fit whose rows stay in a database).

#' Methods for all simplex model fits
#'
#' Extractors shared by the fits of [simplex_reg()] and [simplex_mixed()],
#' with or without smooth terms, random effects or zero- and one-inflation.
#' The coefficients come in parts, listed by [model_parts()]: `"mean"` and
#' `"dispersion"`, and for inflated fits also `"zoi"` (the boundary
#' probability) and `"coi"` (the probability of 1 on the boundary).
#'
#' `coef()`, `vcov()` and `confint()` take `model = "full"` (all parts) or
#' a part's name. The full vector names the coefficients of the parts after
#' the mean with the part as a prefix, `"(dispersion)_"`, `"(zoi)_"`,
#' `"(coi)_"`; a single part's block uses the plain column names. For a fit
#' with aliased columns (`singular.ok = TRUE`) `coef()` includes them as
#' `NA` unless `complete = FALSE`; `vcov()` and `confint()` cover the
#' estimated coefficients. Intervals are Wald intervals.
#'
#' `terms()` gives a part's terms (`model = "mean"` by default, or `"full"`
#' for those of all the model's variables); `formula()` the model formula;
#' `update()` refits with changes to the formula (`. ~ . + x | . - z`) and
#' to any other argument of the call.
#'
#' `logLik()` is the (weighted) log-likelihood at the fit's estimates, with
#' `df` and `nobs` (the observations with a positive weight, as `nobs()`).
#' `AIC()`, `BIC()` and `extractAIC()` use the maximised log-likelihood:
#' for bias-corrected or bias-reduced fits (`type = "BC"` or `"BR"`), whose
#' estimates are not maxima, that of the maximum-likelihood fit of the same
#' model, which every fit keeps (for an inflated fit, the simplex part's
#' plus the zoi and coi parts', which are maximum likelihood).
#'
#' `fitted()` gives the fitted means (for fits with random effects, given
#' their conditional modes), named by row, with `NA` at the rows that
#' `na.action = na.exclude` dropped; `model.frame()` the model frame (kept
#' in the fit, or rebuilt from the call as the fit built it). `family()`
#' and `deviance()` are described at [simplex_reg-methods].
#'
#' Unknown arguments are an error, except in `AIC()` and `BIC()`, whose
#' `...` are more fits to compare (anything else is refused by name), and
#' `update()`, whose `...` are arguments of the call.
#'
#' @param object,x,fit,formula A fit of class `"simplex_model"`.
#' @param model `"full"` or the name of a part (see [model_parts()]); for
#'   `terms()` a part or `"full"`.
#' @param complete For `coef()` of a fit with aliased columns: include
#'   them, as `NA`.
#' @param parm Coefficients to include (names or indices); all by default.
#' @param level Confidence level of the Wald intervals.
#' @param formula. Changes to the formula, as for [stats::update()]; every
#'   part may be changed, e.g. `. ~ . + x2 | . - z1`.
#' @param evaluate If `TRUE`, evaluate the updated call; otherwise return it.
#' @param k Penalty per coefficient: 2 for AIC, `log(nobs(fit))` for BIC.
#' @param scale Not used (`extractAIC()`'s argument for fits with a
#'   residual scale).
#' @param use.fallback Not used (every fit knows its number of
#'   observations); present for [stats::step()], which passes it.
#' @param ... For `AIC()` and `BIC()`, more fits; for `update()`, arguments
#'   of the call to change; not used otherwise (an error).
#' @return `coef()` a named vector; `vcov()` a matrix; `confint()` a matrix
#'   of lower and upper limits; `terms()` a terms object; `logLik()` an
#'   object of class `"logLik"`; `AIC()` and `BIC()` a number, or for
#'   several fits a data frame with columns `df` and `AIC` (`BIC`);
#'   `update()` the refitted model (or the call).
#' @examples
#' set.seed(3)
#' d <- data.frame(x = runif(200), z = runif(200))
#' d$y <- rsimplex(200, plogis(-0.5 + d$x), exp(0.5 - d$z))
#' fit <- simplex_reg(y ~ x | z, data = d)
#' coef(fit, model = "dispersion")
#' confint(fit, model = "mean", level = 0.9)
#' terms(fit, model = "dispersion")
#' AIC(fit, update(fit, . ~ . | 1))
#' @name simplex_model-methods
NULL

# Stops when a method gets an argument it does not use, naming it, rather
# than ignoring a misspelt one.
refuse_dots <- function(what, ...) {
  if (!...length()) return(invisible())
  nm <- names(substitute(list(...)))[-1L]
  if (is.null(nm)) nm <- rep("", ...length())
  nm[nm == ""] <- "<unnamed>"
  stop(sprintf("unknown argument%s to %s: %s", if (length(nm) > 1L) "s" else "", what,
               paste0("'", nm, "'", collapse = ", ")), call. = FALSE)
}

# AIC() and BIC() take more fits in `...`: anything without a
# log-likelihood (a misspelt argument) is refused by its name.
refuse_non_fits <- function(what, ...) {
  is_fit <- vapply(list(...), function(f)
    !is.null(tryCatch(stats::logLik(f), error = function(e) NULL)), logical(1))
  if (all(is_fit)) return(invisible())
  args <- as.list(substitute(list(...)))[-1L]
  nm <- names(args)
  if (is.null(nm)) nm <- rep("", length(args))
  nm[!nzchar(nm)] <- vapply(args[!nzchar(nm)], function(a) paste(deparse(a), collapse = " "), "")
  stop(sprintf("%s: %s %s", what, paste0("'", nm[!is_fit], "'", collapse = ", "),
               if (sum(!is_fit) > 1L) "are not fitted models" else "is not a fitted model"),
       call. = FALSE)
}

# The integrity check of the fits whose pieces the methods read directly.
check_fit <- function(object) {
  if (inherits(object, "simplex_reg")) check_simplex_fit(object)
  invisible(object)
}

#' @rdname simplex_model-methods
#' @export
coef.simplex_model <- function(object, model = "full", complete = TRUE, ...) {
  refuse_dots("coef()", ...)
  check_fit(object)
  model <- match.arg(model, model_choices(object))
  parts <- model_parts(object)$part
  blocks <- object$coefficients[parts]
  names(blocks) <- parts
  aliased <- object$aliased$names
  if (complete && !is.null(aliased)) {
    # aliased columns (singular.ok = TRUE) get NA, in the columns' order
    for (part in intersect(parts, names(aliased))) {
      v <- stats::setNames(rep(NA_real_, length(aliased[[part]])), aliased[[part]])
      v[names(blocks[[part]])] <- blocks[[part]]
      blocks[[part]] <- v
    }
  }
  if (model != "full") return(blocks[[model]])
  for (part in parts) names(blocks[[part]]) <- full_names(part, names(blocks[[part]]))
  unlist(unname(blocks))
}

#' @rdname simplex_model-methods
#' @export
vcov.simplex_model <- function(object, model = "full", ...) {
  refuse_dots("vcov()", ...)
  check_fit(object)
  coefficient_block(object, object$vcov, match.arg(model, model_choices(object)))
}

# A part's block of a covariance matrix over the coefficients (the full
# matrix of the fixed coefficients for "full"), named by the part's columns.
coefficient_block <- function(object, V, model) {
  idx <- part_positions(object, model)
  v <- V[idx, idx, drop = FALSE]
  if (model != "full") {
    nm <- names(object$coefficients[[model]])
    dimnames(v) <- list(nm, nm)
  }
  v
}

#' @rdname simplex_model-methods
#' @export
confint.simplex_model <- function(object, parm, level = 0.95, model = "full", ...) {
  refuse_dots("confint()", ...)
  model <- match.arg(model, model_choices(object))
  est <- stats::coef(object, model = model, complete = FALSE)
  wald_interval(est, simplex_std_errors(object, model), parm, level)
}

# Wald intervals est +- z se of the coefficients that 'parm' names or
# numbers (all when it is missing), labelled as confint.default() labels them.
wald_interval <- function(est, se, parm, level) {
  if (missing(parm)) parm <- names(est) else if (is.numeric(parm)) parm <- names(est)[parm]
  a <- (1 - level) / 2
  z <- stats::qnorm(c(a, 1 - a))
  ci <- cbind(est[parm] + z[1L] * se[parm], est[parm] + z[2L] * se[parm])
  dimnames(ci) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE,
                                                     scientific = FALSE, digits = 3L)))
  ci
}

#' @rdname simplex_model-methods
#' @export
terms.simplex_model <- function(x, model = "mean", ...) {
  refuse_dots("terms()", ...)
  x$terms[[match.arg(model, c(model_parts(x)$part, "full"))]]
}

#' @rdname simplex_model-methods
#' @export
formula.simplex_model <- function(x, ...) {
  refuse_dots("formula()", ...)
  x$formula
}

#' @rdname simplex_model-methods
#' @export
update.simplex_model <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  base <- two_part_formula(object)
  # stats::step() stores a plain formula in the fit (see terms.simplex_reg())
  if (!inherits(object$formula, "Formula")) call$formula <- stats::formula(base)
  # step() gives the change as a string, "~ . - x"
  if (!missing(formula.) && is.character(formula.)) formula. <- stats::as.formula(formula.)
  if (!missing(formula.))
    call$formula <- stats::formula(stats::update(base, formula.))
  call <- call_with_arguments(call, match.call(expand.dots = FALSE)$...)
  if (evaluate) eval(call, parent.frame()) else call
}

# update()'s extra arguments put into a call: those the call has are
# replaced, the others appended.
call_with_arguments <- function(call, extras) {
  if (!length(extras)) return(call)
  existing <- !is.na(match(names(extras), names(call)))
  for (a in names(extras)[existing]) call[[a]] <- extras[[a]]
  if (any(!existing)) call <- as.call(c(as.list(call), extras[!existing]))
  call
}

#' @rdname simplex_model-methods
#' @export
nobs.simplex_model <- function(object, use.fallback = FALSE, ...) {
  refuse_dots("nobs()", ...)
  simplex_nobs(object)
}

# Observations that take part in the fit (positive weight).
simplex_nobs <- function(object) {
  if (is.null(object$nobs)) object$n else object$nobs
}

#' @rdname simplex_model-methods
#' @export
logLik.simplex_model <- function(object, ...) {
  refuse_dots("logLik()", ...)
  structure(object$loglik, df = object$df, nobs = simplex_nobs(object), class = "logLik")
}

#' @rdname simplex_model-methods
#' @export
fitted.simplex_model <- function(object, ...) {
  refuse_dots("fitted()", ...)
  stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname simplex_model-methods
#' @export
model.frame.simplex_model <- function(formula, ...) {
  refuse_dots("model.frame()", ...)
  if (!is.null(formula$model)) return(formula$model)
  # Rebuilt from the call as the fit built it: the same data, subset,
  # missing-value handling, weights and offset.
  env <- environment(formula$terms$full)
  if (is.null(env)) env <- parent.frame()
  frame_from_call(formula$call, frame_formula(formula), env)
}

# The formula of all the model's variables, from which model.frame()
# rebuilds the frame: a fit with smooth terms keeps it; an inflated fit
# joins the inflation parts to the simplex ones.
frame_formula <- function(object) {
  if (!is.null(object$frame_formula)) return(object$frame_formula)
  if (is.null(object$inflation)) return(object$formula)
  Formula::as.Formula(stats::formula(object$formula, rhs = 1L),
                      stats::formula(object$formula, lhs = 0L, rhs = 2L),
                      stats::formula(object$inflation, lhs = 0L, rhs = 1L),
                      stats::formula(object$inflation, lhs = 0L, rhs = 2L))
}

#' @rdname simplex_model-methods
#' @export
family.simplex_model <- function(object, ...) {
  refuse_dots("family()", ...)
  simplex_family(object$link$mean, object$link$dispersion, object$sigma2)
}

#' @rdname simplex_model-methods
#' @importFrom stats deviance family
#' @export
deviance.simplex_model <- function(object, ...) {
  refuse_dots("deviance()", ...)
  w <- if (is.null(object$weights)) 1 else object$weights
  sum(w * drop(deviance_simplex(simplex_response(object), object$fitted.values)))
}

# The maximised log-likelihood of a fit's model, as a "logLik" object: for
# bias-corrected or bias-reduced fits that of the maximum-likelihood
# estimate, which the fit keeps (their own estimates are not maxima, and
# AIC or a likelihood-ratio statistic formed there has no chi-squared law).
# An inflated fit's zoi and coi parts are maximum likelihood whatever the
# type: its maximum adds theirs to that of the simplex part.
maximised_loglik <- function(object) {
  if (is.null(object$type) || object$type == "ML") return(stats::logLik(object))
  ml <- if (!is.null(object$interior)) {
    if (!is.null(object$interior$loglik_ml))
      object$interior$loglik_ml + object$loglik_parts[["zoi"]] + object$loglik_parts[["coi"]]
  } else object$loglik_ml
  if (is.null(ml))
    stop("this ", object$type, " fit does not hold the maximised log-likelihood; refit it",
         call. = FALSE)
  structure(ml, df = object$df, nobs = simplex_nobs(object), class = "logLik")
}

#' @rdname simplex_model-methods
#' @importFrom stats AIC BIC
#' @export
AIC.simplex_model <- function(object, ..., k = 2) {
  refuse_non_fits("AIC()", ...)
  information_criterion(list(object, ...), k, match.call(expand.dots = TRUE), "AIC")
}

#' @rdname simplex_model-methods
#' @export
BIC.simplex_model <- function(object, ...) {
  refuse_non_fits("BIC()", ...)
  information_criterion(list(object, ...), NULL, match.call(expand.dots = TRUE), "BIC")
}

#' @rdname simplex_model-methods
#' @export
extractAIC.simplex_model <- function(fit, scale = 0, k = 2, ...) {
  refuse_dots("extractAIC()", ...)
  c(edf = as.numeric(fit$df), AIC = -2 * as.numeric(maximised_loglik(fit)) + k * fit$df)
}

# AIC or BIC of one or more fits from their maximised log-likelihoods, laid
# out as stats::AIC() lays them out (k = NULL: log(nobs), BIC).
information_criterion <- function(fits, k, call, label) {
  value <- function(f) {
    ll <- if (inherits(f, "simplex_model")) maximised_loglik(f) else stats::logLik(f)
    df <- attr(ll, "df")
    penalty <- if (is.null(k)) log(attr(ll, "nobs")) else k
    c(df = df, value = -2 * as.numeric(ll) + penalty * df)
  }
  if (length(fits) == 1L) return(unname(value(fits[[1L]])[2L]))
  tab <- as.data.frame(do.call(rbind, lapply(fits, value)))
  names(tab) <- c("df", label)
  args <- as.list(call)[-1L]
  args <- args[!names(args) %in% "k" | !nzchar(if (is.null(names(args))) "" else names(args))]
  rownames(tab) <- make.unique(vapply(args, function(a) paste(deparse(a), collapse = " "),
                                      character(1))[seq_len(nrow(tab))])
  tab
}

# The Wald tables of the summaries, one per part (NULL for a part without
# coefficients): estimates, standard errors, z values and p-values of the
# part's parametric coefficients (in a part with smooth terms, those before
# the smooths' basis coefficients). `se(part)` gives a part's standard
# errors; by default those of the fit's covariance.
coefficient_tables <- function(object, se = function(part) simplex_std_errors(object, part)) {
  parts <- model_parts(object)$part
  tables <- lapply(parts, function(part) {
    est <- stats::coef(object, model = part, complete = FALSE)
    if (!length(est)) return(NULL)
    keep <- seq_len(parametric_size(object, part))
    wald_table(est[keep], se(part)[keep])
  })
  names(tables) <- parts
  tables
}

# The number of parametric coefficients of a part, which come before any
# smooth term's basis coefficients.
parametric_size <- function(object, part) {
  if (inherits(object, "simplex_smooth")) return(object$parametric[[part]])
  if (inherits(object, "simplex_inflated")) return(length(inflated_parametric(object, part)))
  length(object$coefficients[[part]])
}

# Wald table of estimates and standard errors, as the summaries print it.
wald_table <- function(est, se) {
  z <- est / se
  cbind(Estimate = est, `Std. Error` = se, `z value` = z,
        `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
}

# Prints the coefficient tables of a summary under their headings
# ("Mean submodel (logit link):"), the significance legend after the last.
print_coefficient_tables <- function(tables, headings, digits, signif.stars,
                                     after = function(part) NULL) {
  shown <- names(tables)[!vapply(tables, is.null, logical(1))]
  for (part in shown) {
    cat(sprintf("\n%s:\n", headings[[part]]))
    if (nrow(tables[[part]])) {
      stats::printCoefmat(tables[[part]], digits = digits, signif.stars = signif.stars,
                          signif.legend = signif.stars && part == shown[length(shown)],
                          na.print = "NA")
    } else {
      cat("(no parametric coefficients)\n")
    }
    after(part)
  }
}

#' Tidy summaries of simplex model fits
#'
#' Methods for the \pkg{generics} (and so \pkg{broom}) verbs, registered
#' when \pkg{generics} is loaded. `tidy()` gives one row per parametric
#' coefficient, part after part (see [model_parts()]), with the columns of
#' the summaries' coefficient tables (`term`, `estimate`, `std.error`,
#' `statistic`, `p.value`) and `component` (the part); `conf.int = TRUE`
#' adds the Wald limits of [confint()][simplex_model-methods].
#' `exponentiate = TRUE` exponentiates the estimates and confidence limits
#' (not the standard errors, statistics or p-values, which stay on the link
#' scale, as broom does for `glm`) of each part whose link is a log-odds or
#' log link: odds ratios under the logit link, ratios of means
#' (probabilities) under the log link, ratios of dispersions under the log
#' dispersion link. Coefficients under other links stay on their link
#' scale, with a warning naming the part. `glance()` gives one row with
#' `nobs`, `logLik`, `AIC`, `BIC` and `converged` (the AIC and BIC of
#' [AIC()][simplex_model-methods]); the classes add their own columns.
#' Fits with random effects or smooth terms have their own layouts (see
#' [tidy.simplex_mixed()], [simplex_smooth]).
#'
#' @param x A fit of class `"simplex_model"`.
#' @param conf.int Logical: add confidence limits `conf.low`, `conf.high`.
#' @param conf.level Confidence level of those limits.
#' @param exponentiate Logical: exponentiate the estimates (and limits) of
#'   the parts with a logit or log link.
#' @param ... Not used (an error).
#' @return A tibble when \pkg{tibble} is installed, a data frame otherwise.
#' @examples
#' set.seed(1)
#' d <- data.frame(x = runif(150), z = runif(150))
#' d$y <- rsimplex(150, plogis(-0.5 + d$x), exp(0.5 - d$z))
#' fit <- simplex_reg(y ~ x | z, data = d)
#' if (requireNamespace("generics", quietly = TRUE))
#'   print(generics::tidy(fit, conf.int = TRUE))
#' @name tidy.simplex_model
#' @aliases glance.simplex_model
NULL

#' @rdname tidy.simplex_model
#' @exportS3Method generics::tidy
tidy.simplex_model <- function(x, conf.int = FALSE, conf.level = 0.95,
                               exponentiate = FALSE, ...) {
  refuse_dots("tidy()", ...)
  if (!is.logical(exponentiate) || length(exponentiate) != 1L || is.na(exponentiate))
    stop("'exponentiate' must be TRUE or FALSE", call. = FALSE)
  blocks <- coefficient_rows(x, conf.int, conf.level)
  if (exponentiate) blocks <- exponentiate_rows(blocks, model_parts(x))
  as_tidy_frame(do.call(rbind, unname(blocks)))
}

# The rows of tidy() for each part with coefficients, with Wald limits when
# asked.
coefficient_rows <- function(x, conf.int, conf.level) {
  tables <- coefficient_tables(x)
  tables <- tables[!vapply(tables, is.null, logical(1))]
  stats::setNames(lapply(names(tables), function(component) {
    tab <- tables[[component]]
    out <- data.frame(term = rownames(tab), estimate = unname(tab[, "Estimate"]),
                      std.error = unname(tab[, "Std. Error"]),
                      statistic = unname(tab[, "z value"]),
                      p.value = unname(tab[, "Pr(>|z|)"]), component = rep(component, nrow(tab)),
                      stringsAsFactors = FALSE)
    if (conf.int) {
      ci <- stats::confint(x, level = conf.level, model = component)
      out$conf.low <- unname(ci[out$term, 1L])
      out$conf.high <- unname(ci[out$term, 2L])
    }
    out
  }), names(tables))
}

# Exponentiated estimates and limits of the parts whose coefficients are
# then ratios: odds ratios under a logit link, ratios under a log link;
# the dispersion's are ratios under its log link only.
exponentiate_rows <- function(blocks, parts) {
  links <- stats::setNames(parts$link, parts$part)
  not_ratios <- character()
  for (component in names(blocks)) {
    ratio_links <- if (component == "dispersion") "log" else c("logit", "log")
    if (!links[[component]] %in% ratio_links) {
      not_ratios[[component]] <- links[[component]]
      next
    }
    for (col in intersect(c("estimate", "conf.low", "conf.high"), names(blocks[[component]])))
      blocks[[component]][[col]] <- exp(blocks[[component]][[col]])
  }
  warn_not_ratios(not_ratios)
  blocks
}

# The warning of exponentiate = TRUE for the parts (named, with their
# links) whose coefficients it leaves alone.
warn_not_ratios <- function(not_ratios) {
  if (length(not_ratios))
    warning(sprintf("exponentiate = TRUE: the %s are left on the link scale; exponentiated coefficients are ratios only under logit or log links",
                    paste(sprintf("%s coefficients (%s link)", names(not_ratios), not_ratios),
                          collapse = " and the ")),
            call. = FALSE)
}

#' @rdname tidy.simplex_model
#' @exportS3Method generics::glance
glance.simplex_model <- function(x, ...) {
  refuse_dots("glance()", ...)
  as_tidy_frame(data.frame(nobs = as.integer(simplex_nobs(x)),
                           logLik = as.numeric(stats::logLik(x)),
                           AIC = stats::AIC(x), BIC = stats::BIC(x),
                           converged = isTRUE(x$converged)))
}
