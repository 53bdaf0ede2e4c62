# The pieces every print() of a fit shares: the call, and one block per
# part with coefficients (model_parts()), under a heading each class words
# its own way, with the part's parametric coefficients (those before any
# smooth term's basis coefficients). The classes add their own lines (the
# random effects, smooth terms' edf, the estimator) around them.

print_call <- function(x) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n", sep = "")
}

# `heading(part)` gives a part's heading line; `after(part)` prints what
# follows a part's block; `none` stands for a part whose coefficients are
# all those of smooth terms.
print_coefficient_blocks <- function(x, digits, heading, after = function(part) NULL,
                                     none = "(no parametric coefficients)\n") {
  for (part in model_parts(x)$part) {
    b <- x$coefficients[[part]]
    if (!length(b)) next
    cat(heading(part))
    k <- parametric_size(x, part)
    if (k) print.default(format(b[seq_len(k)], digits = digits), print.gap = 2L, quote = FALSE)
    else cat(none)
    after(part)
  }
}

# The quantiles of a summary's quantile residuals (none for a fit whose
# rows are not in memory).
print_residual_quantiles <- function(residuals, digits) {
  if (!length(residuals)) return(invisible())
  cat("\nQuantile residuals:\n")
  q <- stats::quantile(residuals, na.rm = TRUE)
  names(q) <- c("Min", "1Q", "Median", "3Q", "Max")
  print(q, digits = digits)
}
