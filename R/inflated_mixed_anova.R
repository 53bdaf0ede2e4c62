# Nesting of zero- and one-inflated fits (plain or mixed), for anova()
# (R/model_anova.R): each part is checked as the two parts of mixed fits
# are, fixed effects (with offsets) in the column space of the larger
# fit's, random-effect terms contained in the larger fit's terms on the
# same groups.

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
