# Support for emmeans: reference grids and estimated marginal means of the
# mean submodel. The two methods are registered for emmeans' generics when
# emmeans loads (delayed registration in NAMESPACE), so emmeans stays optional.

#' Estimated marginal means for simplex regression fits
#'
#' Methods that let \pkg{emmeans} build reference grids for the mean
#' submodel of a [simplex_reg()] fit. They are registered when \pkg{emmeans}
#' is loaded; users call [emmeans::emmeans()], [emmeans::ref_grid()] and
#' friends, not these methods.
#'
#' Estimates are on the scale of the mean link (the logit by default); the
#' link is passed on to \pkg{emmeans}, so `type = "response"` back-transforms
#' them to means in (0, 1), and `regrid = "response"` averages fitted means
#' rather than linear predictors. Standard errors come from the
#' mean block of [vcov()][simplex_reg-methods] with infinite degrees of
#' freedom (z tests and normal intervals); `vcov.` may give a different
#' covariance matrix of the mean coefficients, or of all coefficients, or a
#' function of the fit that returns one. The dispersion submodel enters only
#' through that covariance matrix.
#'
#' @param object A `"simplex_reg"` fit.
#' @param trms,xlev,grid As described in
#'   \code{help("extending-emmeans", package = "emmeans")}.
#' @param vcov. Optional covariance matrix (or a function of the fit giving
#'   one) to use instead of the fit's own.
#' @param ... Passed on by \pkg{emmeans}.
#' @return `recover_data()` the data needed for the reference grid;
#'   `emm_basis()` a list with the model matrix of the grid, coefficients,
#'   covariance matrix and link, as \pkg{emmeans} expects.
#' @examples
#' set.seed(2)
#' d <- data.frame(x = runif(150), g = gl(3, 50, labels = c("a", "b", "c")))
#' d$y <- rsimplex(150, plogis(-0.5 + d$x + 0.4 * (d$g == "c")), 1.5)
#' fit <- simplex_reg(y ~ x + g, data = d)
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   emm <- emmeans::emmeans(fit, "g")
#'   print(emm)                                # logit scale
#'   print(summary(emm, type = "response"))    # means in (0, 1)
#'   print(emmeans::contrast(emm, "pairwise"))
#' }
#' @usage
#' \method{recover_data}{simplex_reg}(object, ...)
#'
#' \method{emm_basis}{simplex_reg}(object, trms, xlev, grid, vcov. = NULL, ...)
#' @name recover_data.simplex_reg
#' @aliases emm_basis.simplex_reg
NULL

#' @rdname recover_data.simplex_reg
#' @usage NULL
#' @exportS3Method emmeans::recover_data
recover_data.simplex_reg <- function(object, ...) {
  trms <- stats::delete.response(object$terms$mean)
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
emm_basis.simplex_reg <- function(object, trms, xlev, grid, vcov. = NULL, ...) {
  mf <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, mf, contrasts.arg = object$contrasts$mean)
  bhat <- stats::coef(object, model = "mean")
  X <- X[, names(bhat), drop = FALSE]
  V <- mean_vcov(object, vcov.)
  misc <- list(tran = emmeans_link(mean_link_of(object)), inv.lbl = "response",
               estName = "emmean")
  list(X = X, bhat = unname(bhat), nbasis = matrix(NA_real_, 1L, 1L), V = V,
       dffun = function(k, dfargs) dfargs$df, dfargs = list(df = Inf),
       misc = misc)
}

# The covariance matrix of the mean coefficients: the fit's own, or one the
# user supplies (as a matrix or a function of the fit) for the mean block or
# for all coefficients.
mean_vcov <- function(object, vcov.) {
  if (is.null(vcov.)) return(stats::vcov(object, model = "mean"))
  if (is.function(vcov.)) vcov. <- vcov.(object)
  p <- length(stats::coef(object, model = "mean"))
  vcov. <- as.matrix(vcov.)
  if (nrow(vcov.) != ncol(vcov.) || !nrow(vcov.) %in% c(p, p + length(object$coefficients$dispersion)))
    stop(sprintf("'vcov.' must be %d x %d (mean coefficients) or cover all coefficients",
                 p, p), call. = FALSE)
  unname(vcov.[seq_len(p), seq_len(p), drop = FALSE])
}

# The fit's mean link object; fits without one use the logit.
mean_link_of <- function(object) {
  link <- object$link$mean
  if (is.null(link)) stats::make.link("logit") else link
}

# emmeans knows the make.link() names; other links go as a list of functions.
emmeans_link <- function(link) {
  if (link$name %in% c("logit", "probit", "cloglog", "cauchit", "log", "sqrt",
                       "identity"))
    return(link$name)
  list(linkfun = link$linkfun, linkinv = link$linkinv, mu.eta = link$mu.eta,
       valideta = function(eta) TRUE, name = link$name)
}
