# Likelihood-ratio tests between zero- and one-inflated fits of the same
# data: mixed fits, and plain inflated fits (simplex_reg() with
# `inflation`) with mixed ones. Each part is checked as anova() checks the
# two parts of mixed fits: the same links, fixed effects (with offsets) in
# the column space of the larger fit's, random-effect terms contained in
# the larger fit's terms on the same groups.

#' @rdname simplex_inflated_mixed-methods
#' @export
anova.simplex_inflated_mixed <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L)
    stop("anova() compares nested fits: give at least two", call. = FALSE)
  ok <- vapply(fits, function(f) inherits(f, "simplex_inflated_mixed") ||
                 inherits(f, "simplex_inflated"), logical(1))
  if (!all(ok))
    stop("all fits must be inflated fits (simplex_mixed() or simplex_reg() with 'inflation')",
         call. = FALSE)
  types <- vapply(fits, function(f) if (is.null(f$type)) "ML" else f$type, character(1))
  if (any(types != "ML"))
    stop("a likelihood-ratio test needs maximum-likelihood fits, not type ",
         paste(unique(types[types != "ML"]), collapse = ", "), call. = FALSE)
  first <- fits[[1L]]
  n <- vapply(fits, function(f) as.numeric(f$nobs), numeric(1))
  rows <- vapply(fits, function(f) as.numeric(f$n), numeric(1))
  if (any(n != n[1L]) || any(rows != rows[1L]))
    stop("the fits use different numbers of observations", call. = FALSE)
  for (f in fits[-1L]) {
    if (!isTRUE(all.equal(inflated_response(f), inflated_response(first),
                          check.attributes = FALSE, tolerance = 0)))
      stop("the fits use different responses (or the same responses in other rows)",
           call. = FALSE)
    if (!isTRUE(all.equal(f$weights, first$weights, check.attributes = FALSE)))
      stop("the fits use different case weights; their log-likelihoods are not comparable",
           call. = FALSE)
    for (part in inflated_parts) {
      if (part == "coi" && !length(f$coefficients$coi)) next
      if (!same_link(f$link[[part]], first$link[[part]]))
        stop(sprintf("the fits use different %s links (%s, %s); they are not nested", part,
                     link_name(first$link[[part]]), link_name(f$link[[part]])), call. = FALSE)
    }
  }
  forms <- vapply(fits, function(f) paste(
    paste(deparse(stats::formula(f$formula)), collapse = " "), "| inflation",
    paste(deparse(stats::formula(f$inflation)), collapse = " ")), character(1))
  df <- vapply(fits, function(f) as.numeric(f$df), numeric(1))
  if (anyDuplicated(df))
    stop("fits with the same number of parameters are not nested; anova() needs nested ",
         "fits of different sizes", call. = FALSE)
  ord <- order(df)
  fits <- fits[ord]
  forms <- forms[ord]
  df <- df[ord]
  for (k in seq_along(fits)[-1L]) {
    part <- inflated_fixed_not_nested(fits[[k - 1L]], fits[[k]])
    if (!is.null(part))
      stop(sprintf("the fits are not nested: the fixed effects of the %s part of '%s' are not contained in those of '%s'",
                   part, forms[k - 1L], forms[k]), call. = FALSE)
    term <- inflated_random_not_nested(fits[[k - 1L]], fits[[k]])
    if (!is.null(term))
      stop(sprintf("the fits are not nested: the random-effect term '%s' of the %s part of '%s' is not contained in the random effects of '%s'",
                   term[[2L]], term[[1L]], forms[k - 1L], forms[k]), call. = FALSE)
  }
  for (k in seq_along(fits)) {
    if (!isTRUE(fits[[k]]$converged))
      warning(sprintf("model %d ('%s') did not converge: its likelihood-ratio tests are not reliable",
                      k, forms[k]), call. = FALSE)
  }
  ll <- vapply(fits, function(f) as.numeric(f$loglik), numeric(1))
  chisq <- c(NA, pmax(2 * diff(ll), 0))
  ddf <- c(NA, diff(df))
  pval <- c(NA, stats::pchisq(chisq[-1L], ddf[-1L], lower.tail = FALSE))
  # The 50:50 mixture reference holds when the larger fit adds one random
  # effect (with its covariances in the same term) and nothing else.
  boundary <- c(NA, vapply(seq_along(fits)[-1L], function(k) {
    small <- fits[[k - 1L]]
    large <- fits[[k]]
    if (!is.null(inflated_fixed_not_nested(large, small))) return(NA_real_)
    if (inflated_effects(large) - inflated_effects(small) != 1L) return(NA_real_)
    if (length(inflated_varpar(large)) - length(inflated_varpar(small)) != ddf[k])
      return(NA_real_)
    0.5 * stats::pchisq(chisq[k], ddf[k], lower.tail = FALSE) +
      0.5 * stats::pchisq(chisq[k], ddf[k] - 1, lower.tail = FALSE)
  }, numeric(1)))
  n_obs <- n[1L]
  mixed_lrt_table(df, ll, ddf, chisq, pval, boundary, n_obs, forms,
                  "Likelihood ratio tests of inflated simplex models\n")
}

# The design of a part at the rows it is fitted on (the coi part: the rows
# at 0 or 1) and the offset there.
inflated_part_design <- function(f, part) {
  M <- if (!is.null(f$x)) f$x[[part]] else stats::model.matrix(f, model = part)
  off <- f$offset[[part]]
  if (is.null(off)) off <- 0
  rows <- seq_len(nrow(M))
  if (part == "coi") rows <- which(f$boundary == 1L)
  else if (part %in% c("mean", "dispersion")) rows <- which(f$boundary == 0L)
  if (!is.null(f$weights)) rows <- intersect(rows, which(f$weights > 0))
  list(M = M[rows, , drop = FALSE], offset = rep_len(off, nrow(M))[rows])
}

inflated_fixed_not_nested <- function(small, large) {
  for (part in inflated_parts) {
    if (part == "coi" && !length(large$coefficients$coi)) next
    A <- inflated_part_design(small, part)
    B <- inflated_part_design(large, part)
    shift <- A$offset - B$offset
    M <- A$M
    if (any(shift != 0)) M <- cbind(M, shift)
    if (!span_contains(B$M, M)) return(part)
  }
  NULL
}

# The random-effect terms of a part (none for a plain inflated fit).
inflated_part_random <- function(f, part) {
  if (!inherits(f, "simplex_inflated_mixed")) return(list())
  f$random[[part]]
}

inflated_random_not_nested <- function(small, large) {
  for (part in inflated_mixed_random_parts) {
    for (r in inflated_part_random(small, part)) {
      found <- FALSE
      for (s in inflated_part_random(large, part)) {
        if (same_grouping(r$factor, s$factor) && span_contains(s$design, r$design)) {
          found <- TRUE
          break
        }
      }
      if (!found) return(c(part, r$group))
    }
  }
  NULL
}

inflated_effects <- function(f) {
  sum(vapply(inflated_mixed_random_parts, function(part)
    sum(vapply(inflated_part_random(f, part), function(r) ncol(r$design), 1L)), 1L))
}

inflated_varpar <- function(f) if (inherits(f, "simplex_inflated_mixed")) f$varpar else numeric(0)
