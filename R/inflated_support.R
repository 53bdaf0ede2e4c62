# The generics of suggested packages (sandwich, broom/generics, emmeans)
# for "simplex_inflated" fits, registered lazily like those of
# "simplex_reg" fits.

#' Sandwich, broom and emmeans support for inflated simplex regression fits
#'
#' Methods that let \pkg{sandwich}, \pkg{lmtest}, \pkg{broom}
#' (\pkg{generics}) and \pkg{emmeans} work with zero- and one-inflated [simplex_reg()] fits.
#'
#' * `estfun()` is the n x m matrix of each row's weighted score
#'   contributions, columns named as `coef(x)`: the simplex part's scores
#'   on the interior rows (zero on the boundary rows), the zoi part's on
#'   every row, the coi part's on the boundary rows (zero inside). `bread()`
#'   is n times `vcov(x)`, so `sandwich::sandwich(x)` is the robust
#'   covariance of all coefficients.
#' * `tidy()` ([tidy.simplex_model()]) gives one row per coefficient with
#'   `component` `"mean"`,
#'   `"dispersion"`, `"zoi"` or `"coi"`; `glance()` one row with `logLik`,
#'   `AIC`, `BIC`, `nobs`, `df.residual` and `converged`; `augment()` the
#'   data with `.fitted` (the overall mean), `.resid` (randomised quantile
#'   residuals by default), and the parts' fitted `.mean`, `.dispersion`,
#'   `.zoi` and `.coi`. With smooth terms, `tidy()` gives the parametric
#'   coefficients of every part (`summary(fit)$smooth_table` the smooth
#'   terms); `estfun()`, `bread()` and \pkg{emmeans} stop, naming the
#'   smooths.
#' * \pkg{emmeans} reference grids take `mode`: `"response"` (default) for
#'   the overall mean `zoi * coi + (1 - zoi) * mu`, estimated on the grid
#'   with delta-method covariances (so averages over the grid are averages
#'   of overall means); `"mean"`, `"dispersion"`, `"zoi"` or `"coi"` for one
#'   part on its link scale, with the link passed on so that
#'   `type = "response"` back-transforms. Offsets are left out of the grid.
#'
#' @param x,object A `"simplex_inflated"` fit.
#' @param data,newdata,type.residuals As for the `"simplex_reg"` methods
#'   ([tidy.simplex_reg()]).
#' @param trms,xlev,grid As described in
#'   \code{help("extending-emmeans", package = "emmeans")}.
#' @param mode For \pkg{emmeans}: `"response"`, `"mean"`, `"dispersion"`,
#'   `"zoi"` or `"coi"`.
#' @param vcov. Optional covariance matrix of all coefficients (or a
#'   function of the fit giving one).
#' @param ... Not used by `augment()` (an error); ignored by `estfun()` and
#'   `bread()` (\pkg{sandwich} passes its own arguments), or passed on by
#'   \pkg{emmeans}.
#' @return As for the methods of `"simplex_reg"` fits.
#' @examples
#' set.seed(13)
#' n <- 300
#' d <- data.frame(x = runif(n), g = gl(2, 150, labels = c("a", "b")))
#' d$y <- rsimplex_inflated(n, plogis(-0.5 + d$x), 2,
#'                          plogis(-1.5 + (d$g == "b")), 0.4)
#' fit <- simplex_reg(y ~ x + g, data = d, inflation = ~ g | 1)
#' if (requireNamespace("sandwich", quietly = TRUE))
#'   print(sqrt(diag(sandwich::sandwich(fit))))
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   print(generics::tidy(fit))
#'   print(generics::glance(fit))
#' }
#' if (requireNamespace("emmeans", quietly = TRUE)) {
#'   print(emmeans::emmeans(fit, "g"))                 # overall means
#'   print(emmeans::emmeans(fit, "g", mode = "zoi", type = "response"))
#' }
#' @usage
#' \method{estfun}{simplex_inflated}(x, ...)
#'
#' \method{bread}{simplex_inflated}(x, ...)
#'
#' \method{glance}{simplex_inflated}(x, ...)
#'
#' \method{augment}{simplex_inflated}(x, data = stats::model.frame(x), newdata = NULL,
#'   type.residuals = c("quantile", "pearson", "response"), ...)
#'
#' \method{recover_data}{simplex_inflated}(object, mode = c("response", "mean",
#'   "dispersion", "zoi", "coi"), ...)
#'
#' \method{emm_basis}{simplex_inflated}(object, trms, xlev, grid,
#'   mode = c("response", "mean", "dispersion", "zoi", "coi"), vcov. = NULL, ...)
#'
#' \method{coeftest}{simplex_inflated}(x, vcov. = NULL, df = Inf, ...)
#' @name simplex_inflated-support
#' @aliases estfun.simplex_inflated bread.simplex_inflated
#'   glance.simplex_inflated augment.simplex_inflated
#'   recover_data.simplex_inflated emm_basis.simplex_inflated
#'   coeftest.simplex_inflated
NULL

#' @rdname simplex_inflated-support
#' @usage NULL
#' @exportS3Method sandwich::estfun
estfun.simplex_inflated <- function(x, ...) {
  refuse_inflated_smooths(x, "sandwich's estfun()")
  n <- length(x$mu)
  w <- if (is.null(x$weights)) rep(1, n) else x$weights
  inside <- which(x$boundary == 0L)
  simplex_scores <- matrix(0, n, length(fit_par(x$interior)))
  simplex_scores[inside, ] <- estfun.simplex_reg(x$interior)
  # binary parts: w (b - p) / (p (1 - p)) dp/deta times the design
  binary_scores <- function(part, b, rows) {
    M <- stats::model.matrix(x, model = part)
    eta <- x$linear.predictors[[part]]
    p <- x$link[[part]]$linkinv(eta)
    s <- numeric(n)
    s[rows] <- (w * (b - p) * x$link[[part]]$mu.eta(eta) / (p * (1 - p)))[rows]
    M * s
  }
  y <- inflated_response(x)
  out <- cbind(simplex_scores, binary_scores("zoi", x$boundary, seq_len(n)))
  if (length(x$coefficients$coi))
    out <- cbind(out, binary_scores("coi", as.numeric(y == 1), which(x$boundary == 1L)))
  dimnames(out) <- list(names(x$mu), names(fit_par(x)))
  out
}

#' @rdname simplex_inflated-support
#' @usage NULL
#' @exportS3Method sandwich::bread
bread.simplex_inflated <- function(x, ...) {
  refuse_inflated_smooths(x, "sandwich's bread()")
  x$n * x$vcov
}

#' @rdname simplex_inflated-support
#' @usage NULL
#' @exportS3Method generics::glance
glance.simplex_inflated <- function(x, ...) {
  refuse_dots("glance()", ...)
  as_tidy_frame(data.frame(logLik = as.numeric(stats::logLik(x)), AIC = stats::AIC(x),
                           BIC = stats::BIC(x), nobs = as.integer(x$nobs),
                           df.residual = as.integer(x$df.residual),
                           converged = isTRUE(x$converged)))
}

#' @rdname simplex_inflated-support
#' @usage NULL
#' @exportS3Method generics::augment
augment.simplex_inflated <- function(x, data = stats::model.frame(x), newdata = NULL,
                                     type.residuals = c("quantile", "pearson", "response"),
                                     ...) {
  refuse_dots("augment()", ...)
  type.residuals <- match.arg(type.residuals)
  parts <- c(.mean = "mean", .dispersion = "dispersion", .zoi = "zoi", .coi = "coi")
  if (!is.null(newdata)) {
    out <- as.data.frame(newdata)
    out$.fitted <- unname(stats::predict(x, newdata = out, type = "response"))
    y <- response_in(x, out)
    for (col in names(parts))
      out[[col]] <- unname(stats::predict(x, newdata = out, type = parts[[col]]))
    if (!is.null(y)) {
      out$.resid <- switch(type.residuals,
        quantile = {
          # the distribution function at y, drawn uniformly over the jumps
          # at 0 and 1
          below <- psimplex_inflated(y, out$.mean, out$.dispersion, out$.zoi, out$.coi)
          above <- psimplex_inflated(y, out$.mean, out$.dispersion, out$.zoi, out$.coi,
                                     lower.tail = FALSE)
          jump <- dsimplex_inflated(y, out$.mean, out$.dispersion, out$.zoi, out$.coi)
          on_boundary <- !is.na(y) & (y == 0 | y == 1)
          drawn <- stats::runif(sum(on_boundary)) * jump[on_boundary]
          below[on_boundary] <- below[on_boundary] - drawn
          above[on_boundary] <- above[on_boundary] + drawn
          quantile_residual(below, above)
        },
        pearson = (y - out$.fitted) /
          sqrt(var_simplex_inflated(out$.mean, out$.dispersion, out$.zoi, out$.coi)),
        response = y - out$.fitted)
    }
    return(as_tidy_frame(out))
  }
  out <- as.data.frame(data)
  pad <- rows_of_data(x, nrow(out))
  out$.fitted <- pad(unname(x$fitted.values))
  out$.resid <- pad(unname(inflated_residuals(x, type.residuals)))
  out$.mean <- pad(unname(x$mu))
  out$.dispersion <- pad(unname(x$sigma2))
  out$.zoi <- pad(unname(x$zoi))
  out$.coi <- pad(unname(x$coi))
  as_tidy_frame(out)
}

#' @rdname simplex_inflated-support
#' @usage NULL
#' @exportS3Method emmeans::recover_data
recover_data.simplex_inflated <- function(object, mode = c("response", "mean", "dispersion",
                                                           "zoi", "coi"), ...) {
  refuse_inflated_smooths(object, "emmeans")
  mode <- match.arg(mode)
  trms <- if (mode == "response") {
    # the variables of every part that the overall mean depends on
    stats::delete.response(stats::terms(stats::reformulate(
      unique(c(all.vars(stats::delete.response(object$terms$mean)),
               all.vars(object$terms$zoi), all.vars(object$terms$coi), "1"))),
      data = NULL))
  } else stats::delete.response(object$terms[[mode]])
  if (is.null(object$model))
    emmeans::recover_data(object$call, trms, object$na.action, ...)
  else
    emmeans::recover_data(object$call, trms, object$na.action, frame = object$model, ...)
}

#' @rdname simplex_inflated-support
#' @usage NULL
#' @exportS3Method emmeans::emm_basis
emm_basis.simplex_inflated <- function(object, trms, xlev, grid,
                                       mode = c("response", "mean", "dispersion", "zoi",
                                                "coi"), vcov. = NULL, ...) {
  refuse_inflated_smooths(object, "emmeans")
  mode <- match.arg(mode)
  V <- if (is.null(vcov.)) object$vcov else if (is.function(vcov.)) vcov.(object) else vcov.
  V <- as.matrix(V)
  if (!identical(dim(V), dim(object$vcov)))
    stop(sprintf("'vcov.' must be %d x %d (all coefficients)", nrow(object$vcov),
                 nrow(object$vcov)), call. = FALSE)
  sizes <- lengths(object$coefficients[inflated_parts])
  block <- function(part) seq_len(sizes[[part]]) + sum(sizes[seq_len(match(part, inflated_parts) - 1L)])
  grid_matrix <- function(part) {
    tt <- stats::delete.response(object$terms[[part]])
    mf <- stats::model.frame(tt, grid, na.action = stats::na.pass, xlev = object$levels[[part]])
    M <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts[[part]])
    M[, names(object$coefficients[[part]]), drop = FALSE]
  }
  if (mode != "response") {
    if (mode == "coi" && !sizes[["coi"]])
      stop("the model has no coi part", call. = FALSE)
    idx <- block(mode)
    misc <- list(tran = emmeans_link(object$link[[mode]]), inv.lbl = "response",
                 estName = "emmean")
    return(list(X = grid_matrix(mode), bhat = unname(object$coefficients[[mode]]),
                nbasis = matrix(NA_real_, 1L, 1L), V = unname(V[idx, idx, drop = FALSE]),
                dffun = function(k, dfargs) dfargs$df, dfargs = list(df = Inf), misc = misc))
  }
  # The overall mean at each grid point, with the delta method's Jacobian
  # over all coefficients.
  links <- object$link
  Xm <- grid_matrix("mean")
  eta <- drop(Xm %*% object$coefficients$mean)
  mu <- links$mean$linkinv(eta)
  Xw <- grid_matrix("zoi")
  eta_zoi <- drop(Xw %*% object$coefficients$zoi)
  zoi <- links$zoi$linkinv(eta_zoi)
  J <- matrix(0, nrow(grid), length(fit_par(object)))
  if (sizes[["coi"]]) {
    Xv <- grid_matrix("coi")
    eta_coi <- drop(Xv %*% object$coefficients$coi)
    coi <- links$coi$linkinv(eta_coi)
    J[, block("coi")] <- Xv * (zoi * links$coi$mu.eta(eta_coi))
  } else {
    coi <- rep(if (object$kind == "one") 1 else 0, nrow(grid))
  }
  J[, block("mean")] <- Xm * ((1 - zoi) * links$mean$mu.eta(eta))
  J[, block("zoi")] <- Xw * ((coi - mu) * links$zoi$mu.eta(eta_zoi))
  list(X = diag(1, nrow(grid)), bhat = zoi * coi + (1 - zoi) * mu,
       nbasis = matrix(NA_real_, 1L, 1L), V = J %*% V %*% t(J),
       dffun = function(k, dfargs) dfargs$df, dfargs = list(df = Inf),
       misc = list(estName = "response"))
}

#' @rdname simplex_inflated-support
#' @param df Degrees of freedom of `lmtest::coeftest()`'s t tests; `Inf`
#'   (the default) gives the z tests of `summary()`.
#' @usage NULL
#' @exportS3Method lmtest::coeftest
coeftest.simplex_inflated <- function(x, vcov. = NULL, df = Inf, ...) {
  lmtest::coeftest.default(x, vcov. = vcov., df = df, ...)
}

