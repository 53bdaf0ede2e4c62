# Likelihood-ratio tests between simplex mixed fits, and between a fit
# without random effects and mixed fits of the same data.

#' @rdname simplex_mixed-methods
#' @export
anova.simplex_mixed <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    stop("anova() for simplex_mixed compares nested fits: give at least two", call. = FALSE)
  is_plain <- function(f) inherits(f, "simplex_reg") && !inherits(f, "simplex_reg_remote")
  ok <- vapply(fits, function(f) inherits(f, "simplex_mixed") || is_plain(f), logical(1))
  if (!all(ok))
    stop("anova() compares fits of simplex_mixed(), or a simplex_reg() fit with mixed fits; ",
         "not fits of class ", paste(unique(vapply(fits[!ok], function(f) class(f)[1L], "")),
                                     collapse = ", "), call. = FALSE)
  types <- vapply(fits, function(f) if (is.null(f$type)) "ML" else f$type, character(1))
  if (any(types != "ML"))
    stop("a likelihood-ratio test needs maximum-likelihood fits, not type ",
         paste(unique(types[types != "ML"]), collapse = ", "), call. = FALSE)
  forms <- vapply(fits, function(f) paste(deparse(stats::formula(f$formula)), collapse = " "),
                  character(1))
  check_same_data(fits)
  mixed <- vapply(fits, inherits, logical(1), "simplex_mixed")
  df <- vapply(fits, function(f) as.numeric(attr(stats::logLik(f), "df")), numeric(1))
  ord <- order(df, mixed)
  if (anyDuplicated(df))
    stop("fits with the same number of parameters are not nested; anova() needs nested fits ",
         "of different sizes", call. = FALSE)
  fits <- fits[ord]
  forms <- forms[ord]
  df <- df[ord]
  mixed <- mixed[ord]
  for (k in seq_along(fits)[-1L]) {
    small <- fits[[k - 1L]]
    large <- fits[[k]]
    if (mixed[k - 1L] && !mixed[k])
      stop(sprintf("the fits are not nested: '%s' has random effects and '%s', a larger fit, has none",
                   forms[k - 1L], forms[k]), call. = FALSE)
    part <- fixed_not_nested(small, large)
    if (!is.null(part))
      stop(sprintf("the fits are not nested: the fixed effects of the %s submodel of '%s' are not contained in those of '%s'",
                   part, forms[k - 1L], forms[k]), call. = FALSE)
    term <- random_not_nested(small, large)
    if (!is.null(term))
      stop(sprintf("the fits are not nested: the random-effect term '%s' of '%s' is not contained in the random effects of '%s'",
                   term, forms[k - 1L], forms[k]), call. = FALSE)
  }
  for (k in seq_along(fits)) {
    f <- fits[[k]]
    if (!isTRUE(f$converged))
      warning(sprintf("model %d ('%s') did not converge: its likelihood-ratio tests are not reliable",
                      k, forms[k]), call. = FALSE)
    if (isTRUE(f$singular))
      warning(sprintf("model %d ('%s') is a boundary (singular) fit: variance parameters at the boundary make the chi-squared reference approximate",
                      k, forms[k]), call. = FALSE)
  }
  ll <- vapply(fits, function(f) as.numeric(stats::logLik(f)), numeric(1))
  n_obs <- as.numeric(stats::nobs(fits[[1L]]))
  chisq <- c(NA, pmax(2 * diff(ll), 0))
  ddf <- c(NA, diff(df))
  pval <- c(NA, stats::pchisq(chisq[-1L], ddf[-1L], lower.tail = FALSE))
  # The mixture reference holds when the larger fit adds one random effect
  # (its variance and its covariances with the effects already in the same
  # term) and nothing else: the same fixed effects and otherwise the same
  # random effects.
  boundary <- c(NA, vapply(seq_along(fits)[-1L], function(k) {
    extra <- added_variance(fits[[k - 1L]], fits[[k]])
    if (is.null(extra) || extra$n_theta != ddf[k]) return(NA_real_)
    0.5 * stats::pchisq(chisq[k], ddf[k], lower.tail = FALSE) +
      0.5 * stats::pchisq(chisq[k], ddf[k] - 1, lower.tail = FALSE)
  }, numeric(1)))
  mixed_lrt_table(df, ll, ddf, chisq, pval, boundary, n_obs, forms, "Likelihood ratio tests\n")
}

#' @export
print.anova.simplex_mixed <- function(x, digits = max(getOption("digits") - 2L, 3L),
                                      signif.stars = getOption("show.signif.stars"), ...) {
  heading <- attr(x, "heading")
  if (!is.null(heading)) cat(heading[1:2], sep = "\n")
  cat("\n")
  p_cols <- grep("^Pr\\(", names(x))
  out <- list()
  for (j in seq_along(x)) {
    v <- x[[j]]
    nm <- names(x)[j]
    if (j %in% p_cols) {
      out[[nm]] <- ifelse(is.na(v), "", format.pval(v, digits = digits, eps = 2.2e-16))
      if (signif.stars && any(!is.na(v))) {
        stars <- ifelse(is.na(v), "", as.character(stats::symnum(
          v, corr = FALSE, na = FALSE, cutpoints = c(0, 0.001, 0.01, 0.05, 0.1, 1),
          symbols = c("***", "**", "*", ".", " "))))
        out[[paste0(nm, " ")]] <- stars
      }
    } else if (nm %in% c("npar", "Df")) {
      out[[nm]] <- ifelse(is.na(v), "", format(v))
    } else {
      out[[nm]] <- ifelse(is.na(v), "", format(round(v, digits), digits = digits))
    }
  }
  m <- do.call(cbind, out)
  colnames(m) <- sub(" $", "", names(out))
  colnames(m)[duplicated(colnames(m))] <- ""
  rownames(m) <- rownames(x)
  print(m, quote = FALSE, right = TRUE)
  if (signif.stars && any(!is.na(unlist(x[p_cols]))))
    cat("---\nSignif. codes:  0 '***' 0.001 '**' 0.01 '*' 0.05 '.' 0.1 ' ' 1\n")
  if (length(heading) > 2L) cat(heading[-(1:2)], sep = "\n")
  invisible(x)
}

# Fits to compare must share their rows, responses, weights, offsets and
# links.
check_same_data <- function(fits) {
  first <- fits[[1L]]
  n <- vapply(fits, function(f) as.numeric(stats::nobs(f)), numeric(1))
  rows <- vapply(fits, function(f) length(f$y), numeric(1))
  if (any(n != n[1L]) || any(rows != rows[1L]))
    stop("the fits use different numbers of observations", call. = FALSE)
  for (f in fits[-1L]) {
    if (!isTRUE(all.equal(f$y, first$y, check.attributes = FALSE, tolerance = 0)))
      stop("the fits use different responses (or the same responses in other rows)",
           call. = FALSE)
    if (!isTRUE(all.equal(f$weights, first$weights, check.attributes = FALSE)))
      stop("the fits use different case weights; their log-likelihoods are not comparable",
           call. = FALSE)
    for (part in c("mean", "dispersion")) {
      if (!same_link(f$link[[part]], first$link[[part]]))
        stop(sprintf("the fits use different %s links (%s, %s); they are not nested", part,
                     link_name(first$link[[part]]), link_name(f$link[[part]])), call. = FALSE)
    }
  }
  invisible(TRUE)
}

fixed_design <- function(f, part) {
  if (inherits(f, "simplex_mixed")) f$x[[part]] else stats::model.matrix(f, model = part)
}

# The submodel whose fixed effects (with the offset) of the smaller fit are
# not in the column space of the larger fit's, or NULL.
fixed_not_nested <- function(small, large) {
  for (part in c("mean", "dispersion")) {
    A <- fixed_design(small, part)
    B <- fixed_design(large, part)
    off <- function(f) if (is.null(f$offset[[part]])) 0 else f$offset[[part]]
    shift <- off(small) - off(large)
    if (any(shift != 0)) A <- cbind(A, shift)
    rows <- if (is.null(large$weights)) seq_len(nrow(B)) else which(large$weights > 0)
    if (!span_contains(B[rows, , drop = FALSE], A[rows, , drop = FALSE])) return(part)
  }
  NULL
}

span_contains <- function(B, A) {
  if (!ncol(A)) return(TRUE)
  if (!ncol(B)) return(all(A == 0))
  resid <- qr.resid(qr(B), A)
  size <- pmax(sqrt(colSums(A * A)), .Machine$double.xmin)
  all(sqrt(colSums(resid * resid)) <= 1e-7 * size)
}

# Two grouping factors define the same groups.
same_grouping <- function(a, b) {
  nlevels(a) == nlevels(b) && nrow(unique(data.frame(a, b))) == nlevels(a)
}

# The first random-effect term of the smaller fit with no term of the
# larger fit on the same groups whose design contains it, or NULL.
random_not_nested <- function(small, large) {
  if (!inherits(small, "simplex_mixed")) return(NULL)
  for (r in small$random) {
    found <- FALSE
    for (s in large$random) {
      if (same_grouping(r$factor, s$factor) && span_contains(s$design, r$design)) {
        found <- TRUE
        break
      }
    }
    if (!found) return(r$group)
  }
  NULL
}

# When the larger fit has the smaller fit's fixed effects and random
# effects plus exactly one more random effect: the number of variance
# parameters it adds; NULL otherwise.
added_variance <- function(small, large) {
  if (!inherits(large, "simplex_mixed")) return(NULL)
  if (!is.null(fixed_not_nested(large, small))) return(NULL)
  effects <- function(f) if (inherits(f, "simplex_mixed"))
    sum(vapply(f$random, function(r) ncol(r$design), 1L)) else 0L
  if (effects(large) - effects(small) != 1L) return(NULL)
  n_theta <- function(f) if (inherits(f, "simplex_mixed")) length(f$theta) else 0L
  # the larger fit's terms other than the one with the new effect must be
  # the smaller's
  list(n_theta = n_theta(large) - n_theta(small))
}

# The likelihood-ratio table of nested mixed fits (plain or inflated), with
# the boundary column and the heading that explains it.
mixed_lrt_table <- function(df, ll, ddf, chisq, pval, boundary, n_obs, forms, title) {
  tab <- data.frame(df, -2 * ll + 2 * df, -2 * ll + log(n_obs) * df, ll, ddf, chisq, pval,
                    boundary)
  names(tab) <- c("npar", "AIC", "BIC", "logLik", "Df", "Chisq", "Pr(>Chisq)",
                  "Pr(>Chisq) boundary")
  rownames(tab) <- paste("Model", seq_along(df))
  structure(tab, class = c("anova.simplex_mixed", "anova", "data.frame"),
            heading = c(title,
                        paste0("Model ", seq_along(forms), ": ", forms, collapse = "\n"),
                        paste0("\nA variance tested at zero lies on the boundary of its parameter space: ",
                               "the chi-squared p-value is conservative; where the larger fit adds one ",
                               "random effect and nothing else, the 'boundary' column refers to the ",
                               "50:50 mixture of chi-squared with Df - 1 and Df degrees of freedom.\n")))
}
