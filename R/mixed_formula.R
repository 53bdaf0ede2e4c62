# Reading a mixed-model formula: random-effect terms (terms | group) in
# lme4's syntax, the fixed part, and the random-effects designs they give.

# Splits y ~ fixed + (terms | group) | dispersion into its parts. The bar
# inside parentheses belongs to a random-effect term; a top-level bar
# separates the dispersion submodel (Formula splits only there).
parse_mixed_formula <- function(formula) {
  formula <- Formula::as.Formula(formula)
  if (length(formula)[1L] != 1L) stop("the formula needs exactly one response", call. = FALSE)
  if (length(formula)[2L] > 2L) stop("the formula has more than two right-hand parts", call. = FALSE)
  mean_part <- stats::formula(formula, rhs = 1L)
  disp_rhs <- if (length(formula)[2L] == 2L)
    stats::formula(formula, lhs = 0L, rhs = 2L)[[2L]] else 1
  if (length(find_bars(disp_rhs)) || length(find_bars(call("(", disp_rhs))))
    stop("random effects in the dispersion submodel (after the second '|') are not supported: ",
         "put terms such as (1 | group) in the mean part", call. = FALSE)
  bars <- expand_nested_bars(find_bars(mean_part[[3L]]))
  if (!length(bars))
    stop("the mean part has no random-effect term such as (1 | group); ",
         "use simplex_reg() for a model without random effects", call. = FALSE)
  fixed_rhs <- drop_bars(mean_part[[3L]])
  if (is.null(fixed_rhs)) fixed_rhs <- 1
  random_rhs <- Reduce(function(a, b) call("+", a, b),
                       lapply(bars, function(b) call("+", b[[2L]], b[[3L]])))
  env <- environment(mean_part)
  frame_formula <- Formula::as.Formula(
    stats::as.formula(call("~", mean_part[[2L]],
                           call("|", call("|", fixed_rhs, disp_rhs), random_rhs)), env = env))
  list(formula = formula, frame_formula = frame_formula, bars = bars)
}

is_bar <- function(term) {
  is.call(term) && (identical(term[[1L]], as.name("|")) || identical(term[[1L]], as.name("||")))
}

# The bar terms of a sum of terms, each with its parentheses removed.
find_bars <- function(term) {
  if (!is.call(term)) return(list())
  if (identical(term[[1L]], as.name("("))) {
    inner <- term[[2L]]
    if (is_bar(inner)) {
      if (identical(inner[[1L]], as.name("||")))
        stop("double-bar terms are not supported; write (1 | g) + (0 + x | g) instead",
             call. = FALSE)
      return(list(inner))
    }
    return(find_bars(inner))
  }
  if (is_bar(term)) return(list(term))
  if (identical(term[[1L]], as.name("+")))
    return(c(find_bars(term[[2L]]), if (length(term) == 3L) find_bars(term[[3L]])))
  list()
}

# The fixed-effect terms: the sum without its bar terms (NULL if none left).
drop_bars <- function(term) {
  if (is.call(term) && identical(term[[1L]], as.name("(")) && is_bar(term[[2L]])) return(NULL)
  if (is_bar(term)) return(NULL)
  if (is.call(term) && identical(term[[1L]], as.name("+"))) {
    if (length(term) == 2L) return(drop_bars(term[[2L]]))
    left <- drop_bars(term[[2L]])
    right <- drop_bars(term[[3L]])
    if (is.null(left)) return(right)
    if (is.null(right)) return(left)
    return(call("+", left, right))
  }
  term
}

# (x | a/b) is (x | a) + (x | a:b).
expand_nested_bars <- function(bars) {
  out <- list()
  for (b in bars) {
    grp <- b[[3L]]
    if (is.call(grp) && identical(grp[[1L]], as.name("/"))) {
      outer <- grp[[2L]]
      out <- c(out, expand_nested_bars(list(call("|", b[[2L]], outer))),
               list(call("|", b[[2L]], call(":", outer, grp[[3L]]))))
    } else {
      out <- c(out, list(b))
    }
  }
  out
}

# One entry per bar term: the grouping factor, its name, and the
# random-effect design (one column per effect).
random_effect_terms <- function(bars, mf, env) {
  lapply(bars, function(b) {
    grp <- b[[3L]]
    vars <- all.vars(grp)
    local <- lapply(vars, function(v) {
      col <- mf[[v]]
      if (is.null(col)) stop(sprintf("grouping variable '%s' not found", v), call. = FALSE)
      if (is.factor(col)) col else factor(col)
    })
    names(local) <- vars
    f <- eval(grp, local, env)
    f <- droplevels(as.factor(f))
    lhs_formula <- stats::as.formula(call("~", b[[2L]]), env = env)
    design <- stats::model.matrix(stats::terms(lhs_formula), mf)
    dimnames(design) <- list(NULL, colnames(design))
    if (ncol(design) == 0L)
      stop(sprintf("the random-effect term for '%s' has no columns", deparse(grp)), call. = FALSE)
    if (nlevels(f) >= nrow(mf))
      stop(sprintf("the grouping factor '%s' has as many levels as observations (%d)",
                   paste(deparse(grp), collapse = ""), nrow(mf)), call. = FALSE)
    list(group = paste(deparse(grp), collapse = ""), factor = f, design = design,
         term = b)
  })
}
