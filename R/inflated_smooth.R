# Smooth terms in inflated models. The likelihood of an inflated model
# factorises into the two binary parts and the simplex law of the interior
# rows, so smooth terms in the mean and dispersion submodels make the
# interior part a smooth fit of the interior rows (R/smooth_terms.R,
# R/smooth_fit.R) and change nothing else: the smooths are built on those
# rows and their smoothing parameters chosen from them alone, exactly as a
# separate simplex_reg() of the interior rows would. The binary parts stay
# glm.fit() regressions, so smooth terms in `inflation =` are refused.

# `lhs ~ variables of the mean part | variables of the dispersion part`:
# mgcv's reading of each part of a smooth formula with its smooth calls
# replaced by their variables, for the model frame.
smooth_frame_formula <- function(formula) {
  env <- environment(stats::formula(formula))
  read <- lapply(1:2, function(k) {
    rhs <- stats::formula(formula, lhs = 0L, rhs = k)
    environment(rhs) <- env
    mgcv::interpret.gam(rhs)$fake.formula
  })
  lhs <- stats::formula(formula, lhs = 1L, rhs = 0L)
  Formula::as.Formula(stats::as.formula(call("~", lhs[[2L]], read[[1L]][[2L]]), env = env),
                      read[[2L]])
}

# Smooth terms in the inflation formula: stops naming them and the part
# (zoi, coi) they are in. `where` is the function called.
check_inflation_smooths <- function(inflation, where) {
  if (!inherits(inflation, "formula")) return(invisible())
  inflation <- Formula::as.Formula(inflation)
  k <- length(inflation)[2L]
  found <- lapply(seq_len(min(k, 2L)), function(j)
    smooth_calls_in(stats::formula(inflation, lhs = 0L, rhs = j)))
  parts <- if (k == 1L) "zoi and coi parts" else c("zoi part", "coi part")
  bad <- lengths(found) > 0L
  if (any(bad))
    stop(sprintf("%s: smooth terms are available in the mean and dispersion submodels of the simplex part, not in the inflation formula; %s",
                 where, paste(sprintf("%s in the %s", vapply(found[bad], paste, "",
                                                             collapse = ", "),
                                      parts[bad]), collapse = "; ")),
         call. = FALSE)
  invisible()
}

# The interior part of an inflated model with smooth terms: the smooth fit
# of the interior rows of the inflated model frame `mf`. Its call is the
# user's call without the inflation and with the subset narrowed to
# responses inside (0, 1), so that update() refits it on its own.
inflated_smooth_interior <- function(cl, env, formula, mf, y, weights, links, start,
                                     control, x, fit_args, smooth) {
  rows <- inflated_rows(y, weights)
  inside <- which(rows$boundary == 0L)
  frame <- mf[inside, , drop = FALSE]
  attr(frame, "terms") <- attr(mf, "terms")
  information <- if (is.null(fit_args$information)) "observed" else fit_args$information
  inner <- simplex_smooth_reg(interior_call(cl, formula), env, formula, links$mean,
                              links$dispersion, information, start, control, model = TRUE,
                              x = x, y = TRUE, smoothing = smooth$smoothing, sp = smooth$sp,
                              knots = smooth$knots, covariance = smooth$covariance,
                              frame = frame)
  inner$na.action <- NULL
  inner
}

# The labels of the smooth terms of an inflated fit's simplex part (none
# for a plain one).
inflated_smooth_labels <- function(object) {
  if (inherits(object$interior, "simplex_smooth")) smooth_labels(object$interior) else
    character()
}

# Methods that do not hold for a penalised simplex part stop, naming its
# smooths.
refuse_inflated_smooths <- function(object, what) {
  labels <- inflated_smooth_labels(object)
  if (length(labels)) refuse_smooths(labels, what)
  invisible()
}

# The smooth-term table of a summary (see smooth_term_table()).
print_smooth_table <- function(st, digits, signif.stars) {
  tab <- as.matrix(st[, c("edf", "ref.df", "statistic", "p.value")])
  colnames(tab) <- c("edf", "Ref.df", "Chi.sq", "p-value")
  stats::printCoefmat(tab, digits = digits, signif.stars = signif.stars,
                      has.Pvalue = TRUE, P.values = TRUE, cs.ind = NULL, tst.ind = 3L,
                      na.print = "NA")
}
