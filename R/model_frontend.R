# The front end every fitting function shares, in the manner of lme4's
# lFormula(). simplex_frame() reads the formula (one response, at most two
# right-hand parts, smooth terms and random-effect bars where the model
# takes them), builds one model frame from the call (data, subset,
# na.action, weights, offset; predvars so that poly(), ns() and scale()
# reuse their fitted bases on new data), checks the response, and returns
# each part's terms, design matrix, offset and factor levels. stamp_fit()
# puts the call, formula, terms, levels and contrasts on a fitted object
# and gives it its class. Fits over a database or a cluster build their
# terms from the first rows and their levels from the whole table
# (R/remote_fit.R); they share the formula checks, the response's wording
# and the stamping.

# What the formula of each kind of model may hold. `boundary`: responses
# of exactly 0 and 1 are modelled (inflation).
model_kinds <- list(
  # simplex_reg() sends formulas with smooth terms to the smooth kind
  reg = list(parts = c("mean", "dispersion"), smooth = TRUE, random = FALSE,
             boundary = FALSE),
  smooth = list(parts = c("mean", "dispersion"), smooth = TRUE, random = FALSE,
                boundary = FALSE),
  mixed = list(parts = c("mean", "dispersion"), smooth = FALSE, random = TRUE,
               boundary = FALSE),
  inflated = list(parts = c("mean", "dispersion", "zoi", "coi"), smooth = TRUE,
                  random = FALSE, boundary = TRUE),
  inflated_mixed = list(parts = c("mean", "dispersion", "zoi", "coi"), smooth = FALSE,
                        random = TRUE, boundary = TRUE),
  remote = list(parts = c("mean", "dispersion"), smooth = FALSE, random = FALSE,
                boundary = FALSE)
)

# The formula as a Formula with exactly two right-hand parts (mean |
# dispersion), after the checks every front end makes: one response that
# is a single term, at most two parts, smooth terms and random-effect bars
# only where the kind of model takes them.
read_model_formula <- function(formula, kind, inflation = NULL) {
  if (!inherits(formula, "formula"))
    stop("'formula' must be a formula such as y ~ x | z", call. = FALSE)
  formula <- Formula::as.Formula(formula)
  if (length(formula)[1L] != 1L) stop("the formula needs exactly one response", call. = FALSE)
  check_single_response(formula)
  if (length(formula)[2L] > 2L)
    stop("the formula has more than two right-hand parts", call. = FALSE)
  if (length(formula)[2L] < 2L) formula <- Formula::as.Formula(stats::formula(formula), ~ 1)
  model_kind <- model_kinds[[kind]]
  rhs <- lapply(1:2, function(k) stats::formula(formula, lhs = 0L, rhs = k)[[2L]])
  if (!is.null(inflation))
    rhs <- c(rhs, lapply(1:2, function(k) stats::formula(inflation, lhs = 0L, rhs = k)[[2L]]))
  if (!model_kind$smooth) {
    smooths <- unique(unlist(lapply(rhs, smooth_calls_in)))
    if (length(smooths))
      refuse_smooths(smooths, if (kind == "remote") "a fit over a database or a cluster" else
        "simplex_mixed()")
  }
  if (!model_kind$random) {
    bars <- unique(unlist(lapply(rhs, function(e) vapply(find_bars(e), function(b)
      paste0("(", paste(deparse(b), collapse = " "), ")"), character(1)))))
    if (length(bars))
      stop(sprintf("random-effect terms such as %s are fitted by simplex_mixed()%s",
                   paste(bars, collapse = ", "),
                   if (kind == "remote") ", which needs the data in memory" else ""),
           call. = FALSE)
  }
  formula
}

# The response's range: (0, 1), or [0, 1] for inflated models. The same
# words for every kind of model, in memory or over a database (where the
# rows are not known, only the values).
response_range_error <- function(count, values, rows = NULL, boundary = FALSE, hint = FALSE) {
  shown <- value_label(values)
  if (!is.null(rows)) shown <- sprintf("%s (row %s)", shown, rows)
  stop(sprintf("%s response value%s outside the %s: %s%s",
               format(count, big.mark = ","), if (count > 1) "s are" else " is",
               if (boundary) "closed interval [0, 1]" else "open interval (0, 1)",
               paste(shown, collapse = ", "), if (count > length(values)) ", ..." else ""),
       if (hint) "; exact 0s and 1s are modelled with inflation = ~ 1 (or ~ w | v)",
       call. = FALSE)
}

# The model frame's first column as a plain numeric vector, inside the
# response's range.
frame_response <- function(mf, boundary) {
  Y <- mf[[1L]]
  if (!is.numeric(Y) || !is.null(dim(Y)) && NCOL(Y) != 1L)
    stop("the response must be a numeric vector, not ", class(Y)[1L], call. = FALSE)
  Y <- as.vector(Y)
  outside <- which(is.na(Y) | if (boundary) Y < 0 | Y > 1 else Y <= 0 | Y >= 1)
  if (length(outside)) {
    shown <- utils::head(outside, 5L)
    response_range_error(length(outside), Y[shown], rownames(mf)[shown], boundary,
                         hint = !boundary && all(Y[outside] %in% c(0, 1)))
  }
  Y
}

# The frame formula of each kind (one Formula whose right-hand parts hold
# every variable the model frame needs) and how to read each part from it.
# `mean_response`: the mean part's terms carry the response.
frame_layout <- function(formula, given, kind, inflation) {
  env <- environment(stats::formula(formula))
  part_rhs <- function(f, k) stats::formula(f, lhs = 0L, rhs = k)
  switch(kind,
    reg = list(frame_formula = formula, formula = formula),
    smooth = {
      read <- lapply(1:2, function(k) {
        rhs <- part_rhs(formula, k)
        environment(rhs) <- env
        mgcv::interpret.gam(rhs)
      })
      names(read) <- c("mean", "dispersion")
      list(formula = formula, read = read, frame_formula = smooth_frame_formula(formula))
    },
    mixed = {
      parsed <- parse_mixed_formula(given)
      list(formula = parsed$formula, frame_formula = parsed$frame_formula,
           bars = list(mean = parsed$bars))
    },
    inflated = {
      smooth_parts <- inflated_smooth_parts(formula, inflation)
      interior_smooth <- any(c("mean", "dispersion") %in% smooth_parts)
      simplex_part <- if (interior_smooth) smooth_frame_formula(formula) else formula
      variables_of <- function(part, k) {
        f <- part_rhs(inflation, k)
        if (part %in% smooth_parts) binary_frame_formula(f) else f
      }
      full <- Formula::as.Formula(stats::formula(simplex_part, rhs = 1L),
                                  part_rhs(simplex_part, 2L),
                                  variables_of("zoi", 1L), variables_of("coi", 2L))
      list(formula = formula, frame_formula = full, smooth_parts = smooth_parts,
           interior_smooth = interior_smooth,
           built = setdiff(inflated_parts,
                           c(smooth_parts, if (interior_smooth) c("mean", "dispersion"))))
    },
    inflated_mixed = {
      mean_rhs <- stats::formula(formula, rhs = 1L)
      if (!length(find_bars(mean_rhs[[length(mean_rhs)]])))
        stop("the mean part has no random-effect term such as (1 | group); the inflated mixed ",
             "model needs one there (random effects in the zoi and coi parts alone are not ",
             "supported): without any, use simplex_reg(..., inflation = )", call. = FALSE)
      parsed <- parse_mixed_formula(given)
      binary_rhs <- lapply(c(zoi = 1L, coi = 2L), function(k) {
        rhs <- part_rhs(inflation, k)[[2L]]
        fixed <- drop_bars(rhs)
        list(fixed = if (is.null(fixed)) 1 else fixed, bars = expand_nested_bars(find_bars(rhs)))
      })
      # y ~ mean | dispersion | zoi | coi | the variables of every
      # random-effect term
      env_f <- environment(stats::formula(parsed$formula))
      mean_part <- stats::formula(parsed$frame_formula, rhs = 1L)
      disp_rhs <- part_rhs(parsed$frame_formula, 2L)[[2L]]
      all_bars <- c(parsed$bars, binary_rhs$zoi$bars, binary_rhs$coi$bars)
      random_rhs <- Reduce(function(a, b) call("+", a, b),
                           lapply(all_bars, function(b) call("+", b[[2L]], b[[3L]])))
      rhs <- Reduce(function(a, b) call("|", a, b),
                    list(mean_part[[3L]], disp_rhs, binary_rhs$zoi$fixed, binary_rhs$coi$fixed,
                         random_rhs))
      list(formula = parsed$formula,
           frame_formula = Formula::as.Formula(stats::as.formula(call("~", mean_part[[2L]], rhs),
                                                                 env = env_f)),
           bars = list(mean = parsed$bars, zoi = binary_rhs$zoi$bars,
                       coi = binary_rhs$coi$bars))
    })
}

#' Model frame and designs of a simplex model (internal)
#'
#' The one front end of every fitting function. `call` is the user's call
#' (its data, subset, na.action, weights and offset make the model frame),
#' `env` the frame it was made in, `kind` one of `names(model_kinds)`.
#' `inflation` is the inflation formula of the inflated kinds, `contrasts`
#' glm()'s argument, and `frame` a model frame already built (the interior
#' rows of an inflated model, whose smooth part is fitted on them alone).
#'
#' @return A list: `model` (the frame), `y`, `x` (design matrices by part,
#'   for the parts without smooth terms), `weights`, `offsets` (by part),
#'   `terms` (by part, and `full`), `levels`, `contrasts`, `na.action`,
#'   `formula` (what the fit stores), `frame_formula`, `parts` (a table of
#'   the parts: `part`, `formula`, `smooth`, `random`), and, for the kinds
#'   that have them, `random` (random-effect terms by part), `smooths`
#'   (mgcv's smooth specifications by part), `frame_terms`,
#'   `smooth_parts` and `inflation`.
#' @noRd
simplex_frame <- function(call, env, formula, kind, inflation = NULL, contrasts = NULL,
                          frame = NULL) {
  model_kind <- model_kinds[[kind]]
  given <- formula
  if (model_kind$boundary) inflation <- inflation_formula(inflation)
  formula <- read_model_formula(formula, kind, inflation)
  layout <- frame_layout(formula, given, kind, inflation)
  parts <- model_kind$parts

  mf <- if (is.null(frame)) frame_from_call(call, layout$frame_formula, env) else frame
  if (nrow(mf) == 0L)
    stop("no observations to fit (empty data after subsetting and NA handling)", call. = FALSE)
  check_no_missing(mf)
  data <- if (is.null(call$data)) environment(stats::formula(formula)) else
    eval(call$data, env)
  mt <- attr(mf, "terms")
  Y <- frame_response(mf, model_kind$boundary)

  # Terms of each part read from the frame formula, with the frame's predvars.
  part_terms <- function(k, response = FALSE) {
    tt <- stats::terms(layout$frame_formula, data = data, rhs = k)
    if (!response) tt <- stats::delete.response(tt)
    with_predvars(tt, mt)
  }
  terms <- lapply(seq_along(parts), function(k) part_terms(k, k == 1L))
  names(terms) <- parts
  frame_terms <- NULL
  if (kind == "smooth") {
    # the parametric terms of each part; the frame terms hold every
    # variable, smooths' included, for the levels and for new data
    read <- layout$read
    lhs <- stats::formula(formula, lhs = 1L, rhs = 0L)
    frame_terms <- lapply(stats::setNames(1:2, parts), part_terms)
    terms <- list(
      mean = with_predvars(stats::terms(stats::as.formula(
        call("~", lhs[[2L]], read$mean$pf[[2L]]), env = environment(read$mean$pf))), mt),
      dispersion = with_predvars(stats::delete.response(stats::terms(read$dispersion$pf)), mt))
  }
  built <- if (kind == "inflated") layout$built else parts
  smooths <- if (kind == "smooth") lapply(layout$read, `[[`, "smooth.spec")

  check_contrasts(contrasts, mf)
  x <- lapply(stats::setNames(built, built), function(part) {
    M <- design_matrix(terms[[part]], mf, part, contrasts)
    # row names on a design matrix would be n strings
    dimnames(M) <- list(NULL, colnames(M))
    M
  })
  for (part in built) {
    if (ncol(x[[part]]) == 0L && !length(smooths[[part]]))
      stop(sprintf("the %s submodel has no coefficients; it needs at least an intercept", part),
           call. = FALSE)
  }
  weights <- stats::model.weights(mf)
  if (!is.null(weights) && (!is.numeric(weights) || anyNA(weights) ||
                            any(!is.finite(weights)) || any(weights < 0)))
    stop("'weights' must be finite and non-negative", call. = FALSE)
  offsets <- lapply(stats::setNames(parts, parts), function(part)
    formula_offset(terms[[part]], mf, if (part == "mean") mf[["(offset)"]]))
  random <- NULL
  if (model_kind$random) {
    env_f <- environment(stats::formula(layout$formula))
    random <- lapply(layout$bars, random_effect_terms, mf = mf, env = env_f)
  }
  terms$full <- mt

  out <- list(model = mf, y = Y, x = x, weights = weights, offsets = offsets, terms = terms,
              levels = frame_levels(if (is.null(frame_terms)) terms else
                c(frame_terms, list(full = mt)), mf),
              contrasts = lapply(x, attr, "contrasts"), na.action = attr(mf, "na.action"),
              formula = layout$formula, frame_formula = layout$frame_formula,
              parts = part_table(formula, inflation, parts, layout$bars),
              random = random, smooths = smooths, frame_terms = frame_terms)
  if (model_kind$boundary) {
    out$inflation <- inflation
    out$smooth_parts <- layout$smooth_parts
    out$interior_smooth <- isTRUE(layout$interior_smooth)
  }
  out
}

# Factor levels of each part's terms in the model frame.
frame_levels <- function(terms, mf) lapply(terms, stats::.getXlevels, m = mf)

# One row per part of the model: its name (as coef(model = ) takes it),
# its one-sided formula, whether it has smooth terms or random effects.
part_table <- function(formula, inflation, parts, bars = NULL) {
  rhs <- lapply(1:2, function(k) stats::formula(formula, lhs = 0L, rhs = k))
  if (length(parts) > 2L) rhs <- c(rhs, lapply(1:2, function(k)
    stats::formula(inflation, lhs = 0L, rhs = k)))
  data.frame(part = parts,
             formula = vapply(rhs, function(f) paste(deparse(f, width.cutoff = 500L),
                                                     collapse = " "), character(1)),
             smooth = vapply(rhs, function(f) length(smooth_calls_in(f)) > 0L, logical(1)),
             random = parts %in% names(bars)[lengths(bars) > 0L],
             stringsAsFactors = FALSE)
}

# The user's call, formula, terms, levels and contrasts on a fitted object,
# with the model frame, designs and response as asked, and its class (every
# class ends in "simplex_model"). `frame` is what simplex_frame() returned
# (or a list with the same entries).
stamp_fit <- function(fit, frame, call, class, model = FALSE, x = FALSE, y = FALSE) {
  fit$call <- call
  fit$formula <- frame$formula
  fit$terms <- frame$terms
  fit$levels <- frame$levels
  fit$contrasts <- frame$contrasts
  fit$na.action <- frame$na.action
  if (model) fit$model <- frame$model
  if (y) fit$y <- frame$y
  if (x) fit$x <- frame$x
  if (!is.null(frame$inflation)) fit$inflation <- frame$inflation
  # fitted values are a plain vector named by row in every class (the
  # mixed engine's carry the names and attributes of its design pieces)
  if (length(fit$fitted.values) && !is.null(frame$model))
    fit$fitted.values <- stats::setNames(as.vector(fit$fitted.values), rownames(frame$model))
  class(fit) <- c(class, "simplex_model")
  # last, as it reads the formulas, links and coefficients set above
  fit$parts <- model_parts(fit)
  fit
}
