# broom.mixed-style tidiers and emmeans support for zero- and one-inflated
# simplex mixed models, registered lazily like those of the other fits.

#' Tidiers and emmeans support for zero- and one-inflated simplex mixed models
#'
#' * `tidy()` follows broom.mixed: one row per parameter with `effect`
#'   (`"fixed"` or `"ran_pars"`), `component` (`"mean"`, `"dispersion"`,
#'   `"zoi"` or `"coi"`), `group`, `term` (`"sd__(Intercept)"`,
#'   `"cor__(Intercept).x"` for random-effect parameters), `estimate`,
#'   `std.error`, `statistic` and `p.value`; the standard error of a scalar
#'   random effect's standard deviation is the Wald one. `glance()` ([glance.simplex_model()]) gives
#'   one row with `nobs`, `logLik`, `AIC`, `BIC` and `converged`.
#' * \pkg{emmeans} reference grids take `mode` as for inflated
#'   [simplex_reg()] fits (see [simplex_inflated-support]): `"response"`
#'   (default) for the overall mean `zoi * coi + (1 - zoi) * mu` with every
#'   random effect at zero (a typical cluster), with delta-method
#'   covariances from the fixed effects of all parts; `"mean"`,
#'   `"dispersion"`, `"zoi"` or `"coi"` for one part on its link scale.
#'
#' @param x,object A `"simplex_inflated_mixed"` fit.
#' @param effects Which rows: any of `"fixed"` and `"ran_pars"`.
#' @param conf.int,conf.level Wald intervals of the fixed effects.
#' @param trms,xlev,grid As described in
#'   \code{help("extending-emmeans", package = "emmeans")}.
#' @param mode For \pkg{emmeans}: `"response"`, `"mean"`, `"dispersion"`,
#'   `"zoi"` or `"coi"`.
#' @param vcov. Optional covariance matrix of all fixed effects.
#' @param ... Not used by `tidy()` (an error); passed on by \pkg{emmeans}.
#' @return A data frame (a tibble when \pkg{tibble} is installed), or what
#'   \pkg{emmeans} expects.
#' @examples
#' set.seed(23)
#' G <- 30
#' d <- data.frame(id = gl(G, 8), g = gl(2, 4, 8 * G, labels = c("a", "b")))
#' d$y <- rsimplex_inflated(8 * G, plogis(-0.3 + (d$g == "b") + rnorm(G, sd = 0.5)[d$id]),
#'                          1.5, plogis(-1.2 + rnorm(G, sd = 0.8)[d$id]), 0.4)
#' fit <- simplex_mixed(y ~ g + (1 | id), data = d, inflation = ~ 1 + (1 | id) | 1)
#' if (requireNamespace("generics", quietly = TRUE)) print(generics::tidy(fit))
#' if (requireNamespace("emmeans", quietly = TRUE)) print(emmeans::emmeans(fit, "g"))
#' @usage
#' \method{tidy}{simplex_inflated_mixed}(x, effects = c("ran_pars", "fixed"),
#'   conf.int = FALSE, conf.level = 0.95, ...)
#'
#' \method{recover_data}{simplex_inflated_mixed}(object, mode = c("response", "mean",
#'   "dispersion", "zoi", "coi"), ...)
#'
#' \method{emm_basis}{simplex_inflated_mixed}(object, trms, xlev, grid,
#'   mode = c("response", "mean", "dispersion", "zoi", "coi"), vcov. = NULL, ...)
#' @name simplex_inflated_mixed-support
#' @aliases tidy.simplex_inflated_mixed
#'   recover_data.simplex_inflated_mixed emm_basis.simplex_inflated_mixed
NULL

#' @rdname simplex_inflated_mixed-support
#' @usage NULL
#' @exportS3Method generics::tidy
tidy.simplex_inflated_mixed <- function(x, effects = c("ran_pars", "fixed"), conf.int = FALSE,
                                        conf.level = 0.95, ...) {
  refuse_dots("tidy()", ...)
  effects <- match.arg(effects, c("ran_pars", "fixed"), several.ok = TRUE)
  out <- list()
  if ("fixed" %in% effects) out <- tidy_fixed_blocks(x, conf.int, conf.level)
  if ("ran_pars" %in% effects) {
    for (component in inflated_mixed_random_parts) {
      part <- inflated_mixed_part(x, component)
      if (is.null(part) || !length(part$random)) next
      se_theta <- sqrt(diag(vcov(x, model = component, theta = TRUE)))[names(part$theta)]
      out[[length(out) + 1L]] <- ran_pars_rows(as.data.frame(VarCorr(x, component = component)),
                                               part$random, se_theta, component, conf.int)
    }
  }
  as_tidy_frame(do.call(rbind, out))
}

# The fit seen as an inflated fit of its fixed effects (random effects at
# zero), whose emmeans methods then apply unchanged.
inflated_fixed_view <- function(object) {
  p <- length(object$fixed)
  view <- object[c("coefficients", "terms", "levels", "contrasts", "link", "kind", "call",
                   "na.action", "model", "formula", "inflation")]
  view$par <- object$fixed
  view$vcov <- object$vcov[seq_len(p), seq_len(p), drop = FALSE]
  class(view) <- c("simplex_inflated", "simplex_model")
  view
}

#' @rdname simplex_inflated_mixed-support
#' @usage NULL
#' @exportS3Method emmeans::recover_data
recover_data.simplex_inflated_mixed <- function(object, mode = c("response", "mean",
                                                                 "dispersion", "zoi", "coi"),
                                                ...) {
  recover_data.simplex_inflated(inflated_fixed_view(object), mode = mode, ...)
}

#' @rdname simplex_inflated_mixed-support
#' @usage NULL
#' @exportS3Method emmeans::emm_basis
emm_basis.simplex_inflated_mixed <- function(object, trms, xlev, grid,
                                             mode = c("response", "mean", "dispersion", "zoi",
                                                      "coi"), vcov. = NULL, ...) {
  if (is.function(vcov.)) vcov. <- vcov.(object)
  emm_basis.simplex_inflated(inflated_fixed_view(object), trms, xlev, grid, mode = mode,
                             vcov. = vcov., ...)
}
