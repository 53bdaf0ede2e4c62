# Likelihood-ratio tests between nested fits, for every model class. The
# fits are gathered, checked to be fits of the same data (the same rows,
# response, case weights and links), ordered by their degrees of freedom
# and checked for nesting; the test compares their maximised
# log-likelihoods (for bias-corrected or bias-reduced fits, those of the
# maximum-likelihood fits of the same models). What a kind of comparison
# does differently is in its entry of `anova_kinds`: which fits it admits,
# its parts, how it tells nesting, and the table it lays out (mixed fits
# add the boundary p-value of a variance tested at zero; fits with smooth
# terms count effective degrees of freedom).

#' @rdname simplex_reg-methods
#' @export
anova.simplex_model <- function(object, ..., test = "Chisq") {
  dots <- list(...)
  given <- if (is.null(names(dots))) rep("", length(dots)) else names(dots)
  unknown <- nzchar(given) & !vapply(dots, inherits, logical(1), "simplex_model")
  if (any(unknown))
    stop("unknown argument to anova(): ", paste(given[unknown], collapse = ", "), call. = FALSE)
  fits <- c(list(object), unname(dots))
  kind <- anova_kinds[[anova_kind(fits)]]
  if (length(fits) == 1L && !is.null(kind$single)) return(kind$single(object))
  if (length(fits) < 2L)
    stop("anova() compares nested fits: give at least two", call. = FALSE)
  if (is.null(test)) test <- "Chisq"
  if (!is.character(test) || length(test) != 1L || !test %in% c("Chisq", "LRT"))
    stop("anova() gives likelihood-ratio tests only: use test = \"Chisq\" (or \"LRT\")",
         call. = FALSE)
  kind$admit(fits)
  types <- vapply(fits, function(f) if (is.null(f$type)) "ML" else f$type, character(1))
  if (isTRUE(kind$ml_only) && any(types != "ML"))
    stop("a likelihood-ratio test needs maximum-likelihood fits, not type ",
         paste(unique(types[types != "ML"]), collapse = ", "), call. = FALSE)
  check_same_data(fits, kind$parts)
  df <- vapply(fits, function(f) as.numeric(f$df), numeric(1))
  if (anyDuplicated(df))
    stop("fits with the same number of ", kind$sizes(unique(df[duplicated(df)])),
         " are not nested; anova() needs nested fits of different sizes", call. = FALSE)
  ord <- kind$order(fits, df)
  fits <- fits[ord]
  df <- df[ord]
  forms <- kind$labels(fits)
  for (k in seq_along(fits)[-1L]) {
    why <- kind$not_nested(fits[[k - 1L]], fits[[k]], forms[k - 1L], forms[k])
    if (!is.null(why)) stop("the fits are not nested: ", why, call. = FALSE)
  }
  if (!is.null(kind$warn)) kind$warn(fits, forms)
  ll <- vapply(fits, function(f) as.numeric(maximised_loglik(f)), numeric(1))
  kind$table(fits, df, ll, forms, any(types != "ML"))
}

# Which comparison a set of fits calls for: inflated fits with each other,
# mixed fits (with plain ones), fits with smooth terms, or plain fits.
anova_kind <- function(fits) {
  has <- function(cl) any(vapply(fits, inherits, logical(1), cl))
  if (has("simplex_inflated") || has("simplex_inflated_mixed")) return("inflated")
  if (has("simplex_mixed")) return("mixed")
  if (has("simplex_smooth")) return("smooth")
  "plain"
}

# Fits to compare share their rows, responses, case weights and the links
# of their parts.
check_same_data <- function(fits, parts) {
  first <- fits[[1L]]
  weights_differ <- !all(vapply(fits, function(f) isTRUE(all.equal(
    anova_weights(f), anova_weights(first), check.attributes = FALSE)), logical(1)))
  weights_message <- "different case weights; their log-likelihoods are not comparable"
  n <- vapply(fits, function(f) as.numeric(stats::nobs(f)), numeric(1))
  rows <- vapply(fits, anova_rows, numeric(1))
  # row names where both fits keep them (plain fits, by row of the data)
  row_names <- function(f) if (inherits(f, "simplex_reg")) names(f$fitted.values)
  same_names <- function(a, b) is.null(a) || is.null(b) || identical(a, b)
  if (any(n != n[1L]) || any(rows != rows[1L]) ||
      !all(vapply(fits, function(f) same_names(row_names(f), row_names(first)), logical(1))))
    stop("the fits use different numbers of observations or different rows",
         # zero weights leave rows out
         if (weights_differ) paste(": they have", weights_message), call. = FALSE)
  if (weights_differ) stop("the fits use ", weights_message, call. = FALSE)
  y1 <- anova_response(first)
  for (f in fits[-1L]) {
    y <- anova_response(f)
    if (!is.null(y) && !is.null(y1) &&
        !isTRUE(all.equal(y, y1, check.attributes = FALSE, tolerance = 0)))
      stop("the fits use different responses (or the same responses in other rows)",
           call. = FALSE)
    for (part in parts) {
      if (part == "coi" && !length(f$coefficients$coi)) next
      if (!same_link(f$link[[part]], first$link[[part]]))
        stop(sprintf("the fits use different %s links (%s, %s); they are not nested", part,
                     link_name(first$link[[part]]), link_name(f$link[[part]])), call. = FALSE)
    }
  }
  invisible(TRUE)
}

# Rows a fit was given (a fit over a table: those it read).
anova_rows <- function(f) if (is.null(f$n)) length(f$y) else as.numeric(f$n)

# The response of a fit whose rows are in memory; NULL for a fit whose rows
# stay in a database.
anova_response <- function(f) {
  if (inherits(f, c("simplex_inflated", "simplex_inflated_mixed"))) return(inflated_response(f))
  if (inherits(f, "simplex_mixed")) return(f$y)
  if (is.null(f$fitted.values)) return(NULL)
  tryCatch(simplex_response(f), error = function(e) NULL)
}

# The case weights of a fit; of a fit over a table, what it knows of them.
anova_weights <- function(f) {
  if (inherits(f, "simplex_reg_remote")) return(f$remote[c("weights", "sum_weights")])
  f$weights
}

formula_label <- function(f) paste(deparse(stats::formula(f$formula)), collapse = " ")
formula_labels <- function(fits) vapply(fits, formula_label, character(1))

count_of <- function(what) function(sizes)
  sprintf("%s (%s)", what, paste(sizes, collapse = ", "))

# The submodel ("mean" or "dispersion") of the smaller fit whose linear
# predictor is not a special case of the larger fit's, or NULL when both
# are: the smaller design's columns, and the difference of the offsets,
# must lie in the column space of the larger design.
not_nested_part <- function(small, large) {
  for (part in c("mean", "dispersion")) {
    if (is.null(small$fitted.values) || is.null(large$fitted.values)) {
      # rows not in memory: the smaller fit's terms must be among the larger's
      labels <- function(f) c(if (attr(f$terms[[part]], "intercept")) "(Intercept)",
                              attr(f$terms[[part]], "term.labels"))
      if (!all(labels(small) %in% labels(large))) return(part)
      next
    }
    A <- stats::model.matrix(small, model = part)
    B <- stats::model.matrix(large, model = part)
    off <- function(f) if (is.null(f$offset[[part]])) 0 else f$offset[[part]]
    shift <- off(small) - off(large)
    if (any(shift != 0)) A <- cbind(A, shift)
    rows <- if (is.null(large$weights)) seq_len(nrow(B)) else which(large$weights > 0)
    A <- A[rows, , drop = FALSE]
    B <- B[rows, , drop = FALSE]
    resid <- qr.resid(qr(B), A)
    size <- pmax(sqrt(colSums(A * A)), .Machine$double.xmin)
    if (any(sqrt(colSums(resid * resid)) > 1e-7 * size)) return(part)
  }
  NULL
}

# The likelihood-ratio table of plain (and plain inflated) fits.
lrt_table <- function(df, ll, forms, title, adjusted) {
  chisq <- c(NA, 2 * diff(ll))
  ddf <- c(NA, diff(df))
  pval <- c(NA, stats::pchisq(chisq[-1L], ddf[-1L], lower.tail = FALSE))
  tab <- data.frame(df, ll, ddf, chisq, pval)
  names(tab) <- c("#Df", "LogLik", "Df", "Chisq", "Pr(>Chisq)")
  rownames(tab) <- seq_along(df)
  structure(tab, class = c("anova", "data.frame"),
            heading = c(title,
                        paste0("Model ", seq_along(forms), ": ", forms, collapse = "\n"),
                        if (adjusted)
                          paste0("\nThe bias-corrected or bias-reduced fits are compared by ",
                                 "their maximum-likelihood fits:\nLogLik is the maximised ",
                                 "log-likelihood of each model.\n")))
}

# The 50:50 mixture of chi-squared laws with Df - 1 and Df degrees of
# freedom, the reference of a statistic that tests one variance at zero.
boundary_p_value <- function(chisq, ddf) {
  0.5 * stats::pchisq(chisq, ddf, lower.tail = FALSE) +
    0.5 * stats::pchisq(chisq, ddf - 1, lower.tail = FALSE)
}

# The table of mixed comparisons: statistics below zero (an optimiser short
# of the larger fit's maximum) count as zero, and `boundary(k)` says
# whether the k-th step adds one random effect and nothing else.
mixed_comparison_table <- function(df, ll, n_obs, forms, title, boundary) {
  chisq <- c(NA, pmax(2 * diff(ll), 0))
  ddf <- c(NA, diff(df))
  pval <- c(NA, stats::pchisq(chisq[-1L], ddf[-1L], lower.tail = FALSE))
  bound <- c(NA, vapply(seq_along(df)[-1L], function(k)
    if (boundary(k, ddf[k])) boundary_p_value(chisq[k], ddf[k]) else NA_real_, numeric(1)))
  mixed_lrt_table(df, ll, ddf, chisq, pval, bound, n_obs, forms, title)
}

warn_not_converged <- function(fits, forms) {
  for (k in seq_along(fits)) {
    if (!isTRUE(fits[[k]]$converged))
      warning(sprintf("model %d ('%s') did not converge: its likelihood-ratio tests are not reliable",
                      k, forms[k]), call. = FALSE)
  }
}

is_class <- function(fits, cl) vapply(fits, inherits, logical(1), cl)

anova_kinds <- list(
  plain = list(
    parts = c("mean", "dispersion"), sizes = count_of("coefficients"),
    admit = function(fits) {
      if (!all(is_class(fits, "simplex_reg")))
        stop("all fits must come from simplex_reg()", call. = FALSE)
      remote <- is_class(fits, "simplex_reg_remote")
      same <- function(what) all(vapply(fits, function(f)
        identical(f$remote[[what]], fits[[1L]]$remote[[what]]), logical(1)))
      if (any(remote) && (!all(remote) || !same("table") || !same("kind") || !same("rows")))
        stop("anova() compares fits to the same table (or the same shards)", call. = FALSE)
    },
    order = function(fits, df) order(df),
    labels = formula_labels,
    # fits over a table are nested by their terms, others by their designs
    not_nested = function(small, large, small_form, large_form) {
      part <- not_nested_part(small, large)
      if (!is.null(part))
        sprintf("the %s submodel of '%s' is not contained in that of '%s'", part, small_form,
                large_form)
    },
    table = function(fits, df, ll, forms, adjusted)
      lrt_table(df, ll, forms, "Likelihood ratio test\n", adjusted)),
  smooth = list(
    parts = c("mean", "dispersion"), sizes = count_of("coefficients"),
    # one fit: the approximate tests of its smooth terms
    single = function(object) {
      st <- smooth_term_table(object)
      out <- data.frame(edf = st$edf, Ref.df = st$ref.df, Chi.sq = st$statistic,
                        `Pr(>Chi)` = st$p.value, check.names = FALSE,
                        row.names = rownames(st))
      structure(out, heading = "Approximate significance of smooth terms\n",
                class = c("anova", "data.frame"))
    },
    admit = function(fits) {
      if (!all(is_class(fits, "simplex_reg")) || any(is_class(fits, "simplex_reg_remote")))
        stop("all fits must come from simplex_reg() with the data in memory", call. = FALSE)
    },
    order = function(fits, df) order(df),
    labels = formula_labels,
    # a penalised fit's coefficients are not a design's span: nesting is
    # the user's to judge
    not_nested = function(small, large, small_form, large_form) NULL,
    table = function(fits, df, ll, forms, adjusted) {
      stat <- c(NA, 2 * diff(ll))
      ddf <- c(NA, diff(df))
      p <- ifelse(!is.na(ddf) & ddf > 0, stats::pchisq(pmax(stat, 0), ddf, lower.tail = FALSE),
                  NA_real_)
      n <- as.numeric(stats::nobs(fits[[1L]]))
      out <- data.frame(`Resid. Df` = n - df, `Log-lik` = ll, Df = ddf, Chisq = stat,
                        `Pr(>Chi)` = p, check.names = FALSE,
                        row.names = paste("Model", seq_along(fits)))
      structure(out, heading = c("Approximate likelihood-ratio tests with effective degrees of freedom\n",
                                 paste0("Model ", seq_along(forms), ": ", forms, collapse = "\n")),
                class = c("anova", "data.frame"))
    }),
  mixed = list(
    parts = c("mean", "dispersion"), sizes = function(sizes) "parameters", ml_only = TRUE,
    admit = function(fits) {
      ok <- is_class(fits, "simplex_mixed") |
        (is_class(fits, "simplex_reg") & !is_class(fits, "simplex_reg_remote"))
      if (!all(ok))
        stop("anova() compares fits of simplex_mixed(), or a simplex_reg() fit with mixed fits; ",
             "not fits of class ", paste(unique(vapply(fits[!ok], function(f) class(f)[1L], "")),
                                         collapse = ", "), call. = FALSE)
    },
    # of two fits of one size, the one without random effects first
    order = function(fits, df) order(df, is_class(fits, "simplex_mixed")),
    labels = formula_labels,
    not_nested = function(small, large, small_form, large_form) {
      if (inherits(small, "simplex_mixed") && !inherits(large, "simplex_mixed"))
        return(sprintf("'%s' has random effects and '%s', a larger fit, has none",
                       small_form, large_form))
      part <- fixed_not_nested(small, large)
      if (!is.null(part))
        return(sprintf("the fixed effects of the %s submodel of '%s' are not contained in those of '%s'",
                       part, small_form, large_form))
      term <- random_not_nested(small, large)
      if (!is.null(term))
        sprintf("the random-effect term '%s' of '%s' is not contained in the random effects of '%s'",
                term, small_form, large_form)
    },
    warn = function(fits, forms) {
      for (k in seq_along(fits)) {
        f <- fits[[k]]
        if (!isTRUE(f$converged))
          warning(sprintf("model %d ('%s') did not converge: its likelihood-ratio tests are not reliable",
                          k, forms[k]), call. = FALSE)
        if (isTRUE(f$singular))
          warning(sprintf("model %d ('%s') is a boundary (singular) fit: variance parameters at the boundary make the chi-squared reference approximate",
                          k, forms[k]), call. = FALSE)
      }
    },
    table = function(fits, df, ll, forms, adjusted) {
      mixed_comparison_table(df, ll, as.numeric(stats::nobs(fits[[1L]])), forms,
                             "Likelihood ratio tests\n", function(k, ddf) {
        extra <- added_variance(fits[[k - 1L]], fits[[k]])
        !is.null(extra) && extra$n_theta == ddf
      })
    }),
  inflated = list(
    parts = inflated_parts, sizes = function(sizes) "parameters",
    admit = function(fits) {
      inflated <- is_class(fits, c("simplex_inflated", "simplex_inflated_mixed"))
      if (all(inflated)) return(invisible())
      if (any(is_class(fits[!inflated], "simplex_model")))
        stop(not_nested_with_inflated(), call. = FALSE)
      stop("all fits must be inflated fits (simplex_reg() or simplex_mixed() with 'inflation')",
           call. = FALSE)
    },
    order = function(fits, df) order(df),
    # "y ~ x | z | inflation ~ w" where random effects enter, as the mixed
    # table shows its models
    labels = function(fits) {
      between <- if (any(is_class(fits, "simplex_inflated_mixed"))) "| inflation" else "inflation:"
      vapply(fits, function(f) paste(formula_label(f), between,
                                     paste(deparse(stats::formula(f$inflation)), collapse = " ")),
             character(1))
    },
    not_nested = function(small, large, small_form, large_form) {
      part <- inflated_fixed_not_nested(small, large)
      if (!is.null(part))
        return(sprintf("the fixed effects of the %s part of '%s' are not contained in those of '%s'",
                       part, small_form, large_form))
      term <- inflated_random_not_nested(small, large)
      if (!is.null(term))
        sprintf("the random-effect term '%s' of the %s part of '%s' is not contained in the random effects of '%s'",
                term[[2L]], term[[1L]], small_form, large_form)
    },
    warn = warn_not_converged,
    table = function(fits, df, ll, forms, adjusted) {
      if (!any(is_class(fits, "simplex_inflated_mixed")))
        return(lrt_table(df, ll, forms, "Likelihood ratio test of inflated simplex regressions\n",
                         adjusted))
      # the mixture reference where the larger fit adds one random effect
      # (with its covariances in the same term) and nothing else
      mixed_comparison_table(df, ll, as.numeric(stats::nobs(fits[[1L]])), forms,
                             "Likelihood ratio tests of inflated simplex models\n",
                             function(k, ddf) {
        small <- fits[[k - 1L]]
        large <- fits[[k]]
        is.null(inflated_fixed_not_nested(large, small)) &&
          inflated_effects(large) - inflated_effects(small) == 1L &&
          length(inflated_varpar(large)) - length(inflated_varpar(small)) == ddf
      })
    }))
