#' Simplex mixed-effects regression
#'
#' Fits a simplex regression model with Gaussian random effects in the mean
#' submodel: given the random effects \eqn{b}{b}, the responses are
#' independent \eqn{S(\mu_{ij}, \sigma^2_{ij})}{S(mu_ij, sigma2_ij)} with
#' \deqn{g(\mu_{ij}) = x_{ij}^\top\beta + z_{ij}^\top b_i, \qquad
#'   h(\sigma^2_{ij}) = w_{ij}^\top\gamma,}{g(mu_ij) = x_ij' beta + z_ij' b_i,
#'   h(sigma2_ij) = w_ij' gamma,}
#' and \eqn{b_i \sim N(0, \Sigma)}{b_i ~ N(0, Sigma)} independently over the
#' levels of each grouping factor. The parameters are estimated by maximum
#' likelihood of the marginal likelihood, in which the random effects are
#' integrated out.
#'
#' Random-effect terms use lme4's syntax inside the mean part of the
#' formula: `(1 | id)` a random intercept, `(1 + x | id)` a correlated
#' random intercept and slope, `(1 | site/plot)` (the same as `(1 | site) +
#' (1 | site:plot)`) nested factors, `(1 | a) + (1 | b)` crossed ones. A
#' second right-hand part after a top-level bar is the dispersion submodel:
#' `y ~ x + (1 | id) | z`.
#'
#' With a single scalar random effect (one grouping factor, one column) the
#' integral over each cluster's effect is computed by adaptive Gauss-Hermite
#' quadrature with `nAGQ` nodes centred at the cluster's conditional mode
#' and scaled by the curvature there; `nAGQ = 1` is the Laplace
#' approximation. By default the number of nodes is chosen at the Laplace
#' estimate: the first of 5, 7, 9, 11, 15, 21, 31, 41 and 50 nodes whose
#' log-likelihood agrees with the next rule's to 1e-6 (the error of a
#' Gauss-Hermite rule falls quickly with the nodes, so that rule's
#' quadrature error of the whole log-likelihood is about that size, far
#' below what any comparison of fits can resolve).
#' Vector-valued random effects and several grouping factors use the
#' Laplace approximation over the joint conditional mode of all effects,
#' found by Newton steps with a sparse Cholesky factorisation
#' (\pkg{Matrix}).
#'
#' The deviance (minus twice the log-likelihood) is minimised with its
#' exact gradient (differentiating the quadrature rule or the Laplace
#' approximation as well, through the modes and the curvature), starting
#' from a Laplace fit; Newton steps then take the estimate to full
#' precision. With a single scalar random effect the Laplace fit itself is
#' found by Newton steps with an analytic Hessian (falling back on
#' [stats::nlminb()] where they stall), and the Hessian of the quadrature
#' rule is analytic: the posterior mean of the conditional Hessian plus
#' the posterior covariance of the conditional score over the nodes
#' (Louis' identity), taken for the covariance from the rule two steps
#' further along the sequence of rules above than the one fitted, which
#' brings it to within about 1e-5 of the Hessian of the exact
#' log-likelihood. Otherwise [stats::nlminb()] minimises the deviance and
#' the Hessian comes from differences of the exact gradient. Standard
#' deviations are bounded below by zero; one that ends at zero is reported
#' as exactly zero. The covariance matrix of the estimates inverts the
#' Hessian of the deviance / 2.
#'
#' @param formula A formula `y ~ fixed + (terms | group) | dispersion`.
#' @param data,subset,na.action As in [stats::lm()].
#' @param weights Optional non-negative case weights multiplying each
#'   observation's conditional log-likelihood.
#' @param offset Optional offset of the mean linear predictor; `offset()`
#'   terms may appear in either part of the formula.
#' @param link,dispersion_link Links of the mean and the dispersion, as in
#'   [simplex_reg()].
#' @param nAGQ Number of quadrature nodes for a single scalar random effect
#'   (chosen from the data by default, see Details); must be 1 for other
#'   random-effect structures.
#'   With `inflation`, one number for every part with random effects, or a
#'   vector named by part (`c(mean = 9, zoi = 15)`); a part that is not
#'   named chooses its own by the same rule.
#' @param start Optional starting values: a list with any of `mean`,
#'   `dispersion` and `theta` (the variance parameters, see Value).
#' @param control Settings from [simplex_mixed_control()] (or a list of
#'   them).
#' @param model Logical: keep the model frame.
#' @param inflation Optional one-sided formula for responses with exact 0s
#'   and 1s: `~ w + (1 | g) | v`, the probability `zoi` of the boundary on
#'   the terms before the top-level bar and the probability `coi` of 1 on
#'   the boundary on those after it (`~ w` alone uses the same terms for
#'   both); either may have random-effect terms of its own. The fit is then
#'   a zero- and one-inflated simplex mixed model, see
#'   [simplex_inflated_mixed-methods].
#' @param zoi_link,coi_link Links of `zoi` and `coi` with `inflation`, as
#'   in [simplex_reg()].
#' @param contrasts Optional list of contrasts for factors of the fixed
#'   effects, as in [stats::glm()] (`list(g = "contr.sum")`).
#' @param ... Not used: an unknown argument is an error.
#' @return An object of class `"simplex_mixed"` (with `inflation`, of class
#'   `"simplex_inflated_mixed"`, see [simplex_inflated_mixed-methods]). Its `theta` holds the
#'   variance parameters: for each random-effect term the lower triangle
#'   (column by column) of the Cholesky factor of its covariance matrix; for
#'   a scalar effect that is its standard deviation. Methods include
#'   [fixef()][simplex_mixed-methods], `ranef()`, `VarCorr()`, `summary()`,
#'   `logLik()`, `vcov()`, `confint()`, `predict()`, `simulate()` and
#'   `anova()`.
#' @seealso [simplex_mixed-methods], [simplex_reg()].
#' @examples
#' set.seed(1)
#' d <- data.frame(id = gl(40, 5), x = runif(200))
#' b <- rnorm(40, sd = 0.6)
#' d$y <- rsimplex(200, plogis(-0.5 + d$x + b[d$id]), 2)
#' fit <- simplex_mixed(y ~ x + (1 | id), data = d)
#' fit
#' fixef(fit)
#' VarCorr(fit)
#' head(ranef(fit)$id)
#' @name simplex_mixed
#' @order 1
#' @export
simplex_mixed <- function(formula, data, subset, na.action, weights, offset,
                          link = "logit", dispersion_link = "log", nAGQ = NULL,
                          start = NULL, control = simplex_mixed_control(), model = TRUE,
                          inflation = NULL, zoi_link = "logit", coi_link = "logit",
                          contrasts = NULL, ...) {
  cl <- match.call()
  extras <- list(...)
  if (!missing(data) && (is_remote_data(data) || !is.null(extras$table)))
    stop("simplex_mixed() needs the data in memory as a data frame",
         if (is_remote_data(data)) sprintf(" (not a %s)", class(data)[1L]),
         "; a database table or the shards of a cluster can be fitted by simplex_reg() ",
         "without random effects, or read into a data frame first", call. = FALSE)
  if (length(extras))
    stop(sprintf("unknown argument%s to simplex_mixed(): %s", if (length(extras) > 1L) "s" else "",
                 paste(if (is.null(names(extras))) "<unnamed>" else
                   ifelse(nzchar(names(extras)), names(extras), "<unnamed>"), collapse = ", ")),
         call. = FALSE)
  control <- as_mixed_control(control)
  if (!is.null(inflation) && !is.null(contrasts))
    stop("'contrasts' applies to fits without inflation; give a factor its contrasts with ",
         "C(factor, contr.sum) in the formula", call. = FALSE)
  if (!is.null(inflation))
    return(simplex_inflated_mixed(cl, parent.frame(), formula, inflation, link,
                                  dispersion_link, zoi_link, coi_link, nAGQ, start, control,
                                  model))
  mean_link <- simplex_link(link, "mean")
  disp_link <- simplex_link(dispersion_link, "dispersion")
  if (missing(data)) data <- environment(formula)
  if (!is.data.frame(data) && !is.list(data) && !is.environment(data))
    stop("'data' must be a data frame (or a list or environment of the variables), not ",
         class(data)[1L], call. = FALSE)
  frame <- simplex_frame(cl, parent.frame(), formula, "mixed", contrasts = contrasts)
  X <- frame$x$mean
  Z <- frame$x$dispersion
  Y <- frame$y
  random <- frame$random$mean
  weights_vec <- frame$weights
  offsets <- frame$offsets

  fit <- simplex_mixed_fit(X, Y, Z, random, weights = weights_vec, offset = offsets,
                           link = mean_link, dispersion_link = disp_link, nAGQ = nAGQ,
                           start = start, control = control)
  if (!fit$converged)
    warning("the fit did not converge: ", fit$convergence_message, call. = FALSE)
  if (fit$singular)
    warning("boundary (singular) fit: the random-effect covariance of ",
            paste0("'", fit$singular_terms, "'", collapse = ", "),
            " is singular; see help('is_singular')", call. = FALSE)
  if (length(fit$degenerate))
    warning("degenerate fit: ", paste(fit$degenerate, collapse = "; "), call. = FALSE)
  if (!is.null(fit$quadrature$warning))
    warning(fit$quadrature$warning, call. = FALSE)
  stamp_fit(fit, frame, cl, "simplex_mixed", model = model, x = TRUE, y = TRUE)
}
