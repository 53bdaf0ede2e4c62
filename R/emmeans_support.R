# Support for emmeans: reference grids and estimated marginal means of the
# mean or the dispersion submodel. The two methods are registered for emmeans' generics when
# emmeans loads (delayed registration in NAMESPACE), so emmeans stays optional.

#' Estimated marginal means for simplex regression fits
#'
#' Methods that let \pkg{emmeans} build reference grids for either
#' submodel of a [simplex_reg()] fit. They are registered when \pkg{emmeans}
#' is loaded; users call [emmeans::emmeans()], [emmeans::ref_grid()] and
#' friends, not these methods.
#'
#' Two modes choose the submodel:
#' * `mode = "mean"` (the default): the mean submodel. Estimates are on the
#'   scale of the mean link (the logit by default); `type = "response"`
#'   back-transforms them to means in (0, 1), and `regrid = "response"`
#'   averages fitted means rather than linear predictors.
#' * `mode = "dispersion"`: the dispersion submodel, on the scale of the
#'   dispersion link (the log by default); `type = "response"` gives
#'   dispersions sigma2.
#'
#' Any other `mode` is an error. Standard errors come from the submodel's
#' block of [vcov()][simplex_reg-methods] with infinite degrees of freedom
#' (z tests and normal intervals); `vcov.` may give a different covariance
#' matrix of the submodel's coefficients, or of all coefficients, or a
#' function of the fit that returns one.
#'
#' @param object A `"simplex_reg"` fit.
#' @param trms,xlev,grid As described in
#'   \code{help("extending-emmeans", package = "emmeans")}.
#' @param mode `"mean"` or `"dispersion"`: the submodel.
#' @param vcov. Optional covariance matrix (or a function of the fit giving
#'   one) to use instead of the fit's own.
#' @param ... \pkg{emmeans} passes its own arguments through here; these
#'   methods take what they use and leave the rest to it.
#' @return `recover_data()` the data needed for the reference grid;
#'   `emm_basis()` a list with the model matrix of the grid, coefficients,
#'   covariance matrix and link, as \pkg{emmeans} expects.
#' @examples
#' set.seed(2)
#' d <- data.frame(x = runif(150), g = gl(3, 50, labels = c("a", "b", "c")))
#' d$y <- rsimplex(150, plogis(-0.5 + d$x + 0.4 * (d$g == "c")),
#'                 exp(0.2 + 0.5 * (d$g == "b")))
#' fit <- simplex_reg(y ~ x + g | g, data = d)
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   emm <- emmeans::emmeans(fit, "g")
#'   print(emm)                                # logit scale
#'   print(summary(emm, type = "response"))    # means in (0, 1)
#'   print(emmeans::contrast(emm, "pairwise"))
#'   # the dispersion submodel: log scale, and sigma2
#'   print(summary(emmeans::emmeans(fit, "g", mode = "dispersion"), type = "response"))
#' }
#' @usage
#' \method{recover_data}{simplex_reg}(object, mode = c("mean", "dispersion"), ...)
#'
#' \method{emm_basis}{simplex_reg}(object, trms, xlev, grid, vcov. = NULL,
#'   mode = c("mean", "dispersion"), ...)
#' @name recover_data.simplex_reg
#' @aliases emm_basis.simplex_reg
NULL

#' @rdname recover_data.simplex_reg
#' @usage NULL
#' @exportS3Method emmeans::recover_data
recover_data.simplex_reg <- function(object, mode = c("mean", "dispersion"), ...) {
  # emmeans replaces an error here by one of its own, so an unknown mode
  # is reported by emm_basis()
  part <- tryCatch(emmeans_mode(mode), error = function(e) "mean")
  trms <- stats::delete.response(object$terms[[part]])
  # The model frame serves when the data cannot be found from the call.
  if (is.null(object$model))
    emmeans::recover_data(object$call, trms, object$na.action, ...)
  else
    emmeans::recover_data(object$call, trms, object$na.action,
                          frame = object$model, ...)
}

#' @rdname recover_data.simplex_reg
#' @usage NULL
#' @exportS3Method emmeans::emm_basis
emm_basis.simplex_reg <- function(object, trms, xlev, grid, vcov. = NULL,
                                  mode = c("mean", "dispersion"), ...) {
  part <- emmeans_mode(mode)
  check_simplex_fit(object)
  mf <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, mf, contrasts.arg = object$contrasts[[part]])
  bhat <- stats::coef(object, model = part, complete = FALSE)
  nbasis <- matrix(NA_real_, 1L, 1L)
  aliased <- object$aliased[[part]]
  if (length(aliased)) {
    # columns that singular.ok = TRUE dropped: their coefficients are NA and
    # the grid points that need them are not estimable
    full <- stats::model.matrix(object$terms[[part]], stats::model.frame(object),
                                contrasts.arg = object$contrasts[[part]])
    bhat <- stats::coef(object, model = part)
    X <- X[, names(bhat), drop = FALSE]
    w <- object$weights
    # estimability comes with emmeans, which calls this method
    nbasis <- estimability::nonest.basis(full[if (is.null(w)) TRUE else w > 0, , drop = FALSE])
  } else {
    X <- X[, names(bhat), drop = FALSE]
  }
  V <- part_vcov(object, vcov., part)
  scaled <- if (is.null(vcov.) && !length(aliased)) scaled_part_vcov(object, part)
  if (!is.null(scaled)) {
    # on the fit's rescaled columns, where no variance over- or underflows;
    # X bhat and X V X' are unchanged
    X <- sweep(X, 2L, scaled$scales, "/")
    bhat <- bhat * scaled$scales
    V <- scaled$vcov
  }
  misc <- list(tran = emmeans_link(object$link[[part]]),
               inv.lbl = if (part == "mean") "response" else "sigma2",
               estName = "emmean")
  list(X = X, bhat = unname(bhat), nbasis = nbasis, V = V,
       dffun = function(k, dfargs) dfargs$df, dfargs = list(df = Inf),
       misc = misc)
}

# The submodel an emmeans mode names.
emmeans_mode <- function(mode) {
  modes <- c("mean", "dispersion")
  if (identical(mode, modes)) return("mean")
  if (!is.character(mode) || length(mode) != 1L || !mode %in% modes)
    stop(sprintf("unknown mode %s for a simplex_reg fit; the modes are \"mean\" (the default) and \"dispersion\"",
                 paste(deparse(mode), collapse = "")), call. = FALSE)
  mode
}

# The covariance matrix of one submodel's coefficients: the fit's own, or
# one the user supplies (as a matrix or a function of the fit) for that
# submodel or for all coefficients.
part_vcov <- function(object, vcov., part) {
  if (is.null(vcov.)) return(stats::vcov(object, model = part))
  if (is.function(vcov.)) vcov. <- vcov.(object)
  p <- length(object$coefficients$mean)
  q <- length(object$coefficients$dispersion)
  k <- if (part == "mean") p else q
  vcov. <- as.matrix(vcov.)
  if (nrow(vcov.) != ncol(vcov.) || !nrow(vcov.) %in% c(k, p + q))
    stop(sprintf("'vcov.' must be %d x %d (%s coefficients) or %d x %d (all coefficients)",
                 k, k, part, p + q, p + q), call. = FALSE)
  idx <- if (nrow(vcov.) == k) seq_len(k) else if (part == "mean") seq_len(p) else p + seq_len(q)
  unname(vcov.[idx, idx, drop = FALSE])
}

# emmeans knows the make.link() names; other links go as a list of functions.
emmeans_link <- function(link) {
  if (link$name %in% c("logit", "probit", "cloglog", "cauchit", "log", "sqrt",
                       "identity"))
    return(link$name)
  list(linkfun = link$linkfun, linkinv = link$linkinv, mu.eta = link$mu.eta,
       valideta = function(eta) TRUE, name = link$name)
}
