# The table of a fit's parts: one row per block of coefficients (the mean
# and dispersion submodels; for inflated fits also the boundary probability
# zoi and the probability coi of 1 on the boundary). The methods written
# once for "simplex_model" (R/model_methods.R) read the blocks, their links,
# formulas and headings from it instead of from each class's own fields.
# Every front end stamps it on the fit (`fit$parts`, by stamp_fit()); a fit
# saved before it was stamped gets it derived from its fields.

model_parts_columns <- c("part", "first", "last", "link", "formula", "label")

# The parts a fit may have, in the order of its full coefficient vector.
model_part_names <- c("mean", "dispersion", "zoi", "coi")

#' The parts of a simplex model fit
#'
#' One row per block of coefficients of a fit of any of the package's
#' classes: the mean and dispersion submodels and, for zero- and
#' one-inflated fits, the boundary probability (`zoi`) and the probability
#' of 1 on the boundary (`coi`) submodels. `coef()`, `vcov()`, `confint()`
#' and `terms()` take these part names as `model =`. Every fit carries its
#' table as `fit$parts`; each part's terms are `terms(fit, model = part)`.
#'
#' @param fit A fit of class `"simplex_model"` (from [simplex_reg()] or
#'   [simplex_mixed()]).
#' @return A data frame with columns `part` (the name), `first` and `last`
#'   (the positions of the block in the vector of estimated coefficients,
#'   `coef(fit, complete = FALSE)`, which are those of the rows of
#'   `vcov(fit)`; a part without coefficients, such as the coi part of a
#'   zero-inflated fit, has `last = first - 1`), `link` (the name of the
#'   part's link), `formula` (the part's one-sided formula, deparsed) and
#'   `label` (the heading of the part in printed summaries).
#' @examples
#' set.seed(2)
#' d <- data.frame(x = runif(100), z = runif(100))
#' d$y <- rsimplex(100, plogis(d$x), exp(d$z))
#' model_parts(simplex_reg(y ~ x | z, data = d))
#' @export
model_parts <- function(fit) {
  if (!inherits(fit, "simplex_model"))
    stop("model_parts() needs a fit of class \"simplex_model\"", call. = FALSE)
  # the table stamped at fit time (a table of another layout is not this one)
  if (all(model_parts_columns %in% names(fit$parts))) return(fit$parts)
  parts <- intersect(model_part_names, names(fit$coefficients))
  sizes <- lengths(fit$coefficients[parts])
  last <- cumsum(sizes)
  data.frame(part = parts, first = as.integer(last - sizes + 1L), last = as.integer(last),
             link = vapply(parts, function(part) link_name(fit$link[[part]]), "",
                           USE.NAMES = FALSE),
             formula = part_formulas(fit, parts),
             label = unname(part_labels(fit_kind(fit), parts)), row.names = NULL, stringsAsFactors = FALSE)
}

# The one-sided formula of each part as the user wrote it: the mean and
# dispersion parts from the model formula (a missing dispersion part is
# ~1), the zoi and coi parts from `inflation` (one part serves both).
part_formulas <- function(fit, parts) {
  if (is.null(fit$formula)) {
    # a fit seen through some of its fields only: its terms
    return(vapply(parts, function(part) paste(deparse(stats::formula(
      stats::delete.response(fit$terms[[part]]))), collapse = " "), "", USE.NAMES = FALSE))
  }
  main <- two_part_formula(fit)
  inflation <- if (!is.null(fit$inflation)) Formula::as.Formula(fit$inflation)
  one_sided <- function(f, k) {
    if (is.null(f)) return("~1")
    k <- min(k, length(f)[2L])
    paste(deparse(stats::formula(f, lhs = 0L, rhs = k)), collapse = " ")
  }
  vapply(parts, function(part) switch(part,
    mean = one_sided(main, 1L),
    dispersion = if (length(main)[2L] < 2L) "~1" else one_sided(main, 2L),
    zoi = one_sided(inflation, 1L),
    coi = one_sided(inflation, 2L)), "", USE.NAMES = FALSE)
}

# Headings of the parts in printed summaries, by kind of fit ("plain",
# "mixed" or "inflated"), named by part.
part_labels <- function(kind, parts) {
  labels <- if (kind == "inflated") inflated_part_titles else
    c(mean = "Mean submodel", dispersion = "Dispersion submodel")
  if (kind == "mixed") labels[] <- paste("Fixed effects,", tolower(labels))
  labels[parts]
}

fit_kind <- function(fit) {
  if (inherits(fit, c("simplex_inflated", "simplex_inflated_mixed"))) "inflated" else
    if (inherits(fit, "simplex_mixed")) "mixed" else "plain"
}

# Positions of a part's coefficients (or of all, "full") in the vector of
# estimated coefficients and in the rows of the covariance matrix.
part_positions <- function(fit, model) {
  parts <- model_parts(fit)
  if (model == "full") return(seq_len(max(c(0L, parts$last))))
  row <- parts[parts$part == model, ]
  seq.int(row$first, length.out = row$last - row$first + 1L)
}

# The name a coefficient of a part has in the full vector: the mean
# coefficients keep their names, the others get the part as a prefix,
# "(dispersion)_x".
full_names <- function(part, names) {
  if (part == "mean" || !length(names)) names else paste0("(", part, ")_", names)
}

# The part names `model =` accepts, with "full" first.
model_choices <- function(fit, full = "full") c(full, model_parts(fit)$part)
