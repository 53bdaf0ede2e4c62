# What anova() (R/model_anova.R) needs of mixed fits: nesting of fixed
# effects and of random-effect terms, whether a step adds one random effect
# (the boundary reference of its variance), and the table that shows both
# p-values.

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
