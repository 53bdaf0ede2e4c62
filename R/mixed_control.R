#' Control settings for simplex mixed-effects fits
#'
#' A checked list of the settings [simplex_mixed()] uses: those of the
#' optimiser [stats::nlminb()] (`eval.max`, `iter.max`, `rel.tol`, and any
#' other of its control names through `...`), the number of final Newton
#' steps, the tolerance below which a random-effect covariance matrix is
#' called singular, and whether a variance parameter that ends at its
#' boundary is checked (and left) when the log-likelihood rises off it.
#'
#' A random-effect covariance is called singular when, for some term, the
#' smallest singular value of its Cholesky factor (the square root of the
#' smallest eigenvalue of the covariance) is below `singular_tol` times the
#' largest of its standard deviations, or below `singular_tol` in absolute
#' terms; a standard deviation at exactly 0 and a correlation of +-1 are
#' special cases. This is lme4's `isSingular()` criterion applied to the
#' covariance of each term.
#'
#' @param iter.max,eval.max Iteration and evaluation limits of
#'   [stats::nlminb()].
#' @param rel.tol Relative tolerance of [stats::nlminb()].
#' @param newton_steps Number of final Newton steps at most.
#' @param singular_tol Tolerance of the singular-fit check (see Details).
#' @param check_boundary Logical: when a variance parameter ends at 0,
#'   try the directions into the parameter space and continue from there
#'   if the log-likelihood rises.
#' @param trace Non-negative number: [stats::nlminb()]'s tracing.
#' @param ... Other control settings of [stats::nlminb()] (`abs.tol`,
#'   `x.tol`, `xf.tol`, `step.min`, `step.max`, `sing.tol`, `scale.init`,
#'   `diff.g`); anything else is an error.
#' @return A list of class `"simplex_mixed_control"`.
#' @examples
#' simplex_mixed_control(iter.max = 100)
#' simplex_mixed_control(singular_tol = 1e-5)
#' @export
simplex_mixed_control <- function(iter.max = 300, eval.max = 400, rel.tol = 1e-10,
                                  newton_steps = 12, singular_tol = 1e-4,
                                  check_boundary = TRUE, trace = 0, ...) {
  is_count <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v >= 1 &&
    v == round(v)
  is_positive <- function(v) is.numeric(v) && length(v) == 1L && !is.na(v) && v > 0 &&
    is.finite(v)
  for (nm in c("iter.max", "eval.max", "newton_steps")) {
    if (!is_count(get(nm))) stop(sprintf("'%s' must be a single whole number of at least 1", nm),
                                 call. = FALSE)
  }
  if (!is_positive(rel.tol)) stop("'rel.tol' must be a single positive number", call. = FALSE)
  if (!is_positive(singular_tol) || singular_tol >= 1)
    stop("'singular_tol' must be a single number between 0 and 1", call. = FALSE)
  if (!is.logical(check_boundary) || length(check_boundary) != 1L || is.na(check_boundary))
    stop("'check_boundary' must be TRUE or FALSE", call. = FALSE)
  if (!is.numeric(trace) || length(trace) != 1L || is.na(trace) || trace < 0)
    stop("'trace' must be a single non-negative number", call. = FALSE)
  extra <- list(...)
  known <- c("abs.tol", "x.tol", "xf.tol", "step.min", "step.max", "sing.tol", "scale.init",
             "diff.g")
  if (length(extra)) {
    nms <- names(extra)
    if (is.null(nms) || any(!nzchar(nms)))
      stop("control settings must be named", call. = FALSE)
    unknown <- setdiff(nms, known)
    if (length(unknown))
      stop(sprintf("unknown control setting%s: %s (see ?simplex_mixed_control)",
                   if (length(unknown) > 1L) "s" else "",
                   paste0("'", unknown, "'", collapse = ", ")), call. = FALSE)
    bad <- !vapply(extra, function(v) is.numeric(v) && length(v) == 1L && !is.na(v), NA)
    if (any(bad))
      stop(sprintf("control setting '%s' must be a single number", nms[bad][1L]), call. = FALSE)
  }
  structure(list(iter.max = as.integer(iter.max), eval.max = as.integer(eval.max),
                 rel.tol = rel.tol, newton_steps = as.integer(newton_steps),
                 singular_tol = singular_tol, check_boundary = check_boundary,
                 trace = trace, nlminb = extra),
            class = "simplex_mixed_control")
}

# A control argument as given to simplex_mixed(): the constructor's result,
# or a plain list of its settings.
as_mixed_control <- function(control) {
  if (inherits(control, "simplex_mixed_control")) return(control)
  if (is.null(control)) return(simplex_mixed_control())
  if (!is.list(control) || is.data.frame(control))
    stop("'control' must be a list of settings or come from simplex_mixed_control(), not ",
         if (is.character(control)) "a character string" else paste("an object of class", class(control)[1L]),
         call. = FALSE)
  if (length(control) && (is.null(names(control)) || any(!nzchar(names(control)))))
    stop("control settings must be named", call. = FALSE)
  do.call(simplex_mixed_control, control)
}

# The settings passed to nlminb().
nlminb_control <- function(control) {
  c(list(eval.max = control$eval.max, iter.max = control$iter.max, rel.tol = control$rel.tol,
         trace = control$trace), control$nlminb)
}

#' @export
print.simplex_mixed_control <- function(x, ...) {
  cat("Control settings for simplex_mixed():\n")
  utils::str(unclass(x), give.head = FALSE, no.list = TRUE)
  invisible(x)
}
