# Methods for the generics of insight, which performance, parameters,
# ggeffects and modelsummary build on. insight recognises model classes it
# knows; for others its generics dispatch to these methods, registered
# when insight is loaded (it is not a dependency).

#' Support for the insight package
#'
#' Methods for \pkg{insight}'s generics, registered when \pkg{insight} is
#' loaded, so that the packages built on it (\pkg{performance},
#' \pkg{parameters}, \pkg{ggeffects}, \pkg{modelsummary}) read simplex fits:
#' the parameters in components `"conditional"` (the mean submodel) and
#' `"dispersion"` (and, for mixed fits, the random-effect formula as
#' `"random"`), z statistics with infinite degrees of freedom, as
#' [summary()][summary.simplex_reg] reports them, and the log-likelihood.
#'
#' @param x A `"simplex_reg"` or `"simplex_mixed"` fit.
#' @param component,effects Which parameters: `"all"`, `"conditional"` or
#'   `"dispersion"`; `effects` is accepted for insight's interface.
#' @param flatten Logical: one vector rather than a list by component.
#' @param type,verbose,estimator As in \pkg{insight}; ignored.
#' @param ... Ignored: \pkg{insight} and the packages built on it pass
#'   arguments of their own to every method.
#' @return As the \pkg{insight} generics describe.
#' @examples
#' if (requireNamespace("insight", quietly = TRUE)) {
#'   set.seed(18)
#'   d <- data.frame(x = runif(100), z = runif(100))
#'   d$y <- rsimplex(100, plogis(d$x), exp(d$z))
#'   fit <- simplex_reg(y ~ x | z, data = d)
#'   insight::find_parameters(fit)
#'   insight::get_statistic(fit)
#' }
#' @name insight-support
NULL

# The mean and dispersion coefficients with their components, named as
# coef() names them.
insight_parameter_table <- function(x) {
  mean <- x$coefficients$mean
  disp <- x$coefficients$dispersion
  data.frame(Parameter = c(names(mean), paste0("(dispersion)_", names(disp))),
             Estimate = unname(c(mean, disp)),
             Component = rep(c("conditional", "dispersion"), c(length(mean), length(disp))),
             stringsAsFactors = FALSE)
}

insight_component <- function(component) {
  match.arg(component, c("all", "conditional", "dispersion"))
}

#' @rdname insight-support
#' @exportS3Method insight::find_parameters
find_parameters.simplex_reg <- function(x, component = "all", flatten = FALSE, ...) {
  component <- insight_component(component)
  tab <- insight_parameter_table(x)
  out <- split(tab$Parameter, factor(tab$Component, c("conditional", "dispersion")))
  if (component != "all") out <- out[component]
  if (flatten) unique(unlist(out, use.names = FALSE)) else out
}

#' @rdname insight-support
#' @exportS3Method insight::find_parameters
find_parameters.simplex_mixed <- function(x, effects = "fixed", component = "all",
                                          flatten = FALSE, ...) {
  find_parameters.simplex_reg(x, component = component, flatten = flatten)
}

#' @rdname insight-support
#' @exportS3Method insight::get_parameters
get_parameters.simplex_reg <- function(x, component = "all", ...) {
  component <- insight_component(component)
  tab <- insight_parameter_table(x)
  if (component != "all") tab <- tab[tab$Component == component, , drop = FALSE]
  rownames(tab) <- NULL
  tab
}

#' @rdname insight-support
#' @exportS3Method insight::get_parameters
get_parameters.simplex_mixed <- function(x, effects = "fixed", component = "all", ...) {
  get_parameters.simplex_reg(x, component = component)
}

#' @rdname insight-support
#' @exportS3Method insight::get_statistic
get_statistic.simplex_reg <- function(x, component = "all", ...) {
  component <- insight_component(component)
  tab <- insight_parameter_table(x)
  se <- sqrt(diag(stats::vcov(x)))
  out <- data.frame(Parameter = tab$Parameter, Statistic = tab$Estimate / unname(se),
                    Component = tab$Component, stringsAsFactors = FALSE)
  if (component != "all") out <- out[out$Component == component, , drop = FALSE]
  rownames(out) <- NULL
  attr(out, "statistic") <- "z-statistic"
  out
}

#' @rdname insight-support
#' @exportS3Method insight::get_statistic
get_statistic.simplex_mixed <- function(x, component = "all", ...) {
  get_statistic.simplex_reg(x, component = component)
}

#' @rdname insight-support
#' @exportS3Method insight::get_df
get_df.simplex_reg <- function(x, type = "residual", verbose = TRUE, ...) {
  if (identical(type, "residual")) return(as.numeric(stats::nobs(x) - attr(stats::logLik(x), "df")))
  Inf
}

#' @rdname insight-support
#' @exportS3Method insight::get_df
get_df.simplex_mixed <- get_df.simplex_reg

#' @rdname insight-support
#' @exportS3Method insight::get_loglikelihood
get_loglikelihood.simplex_reg <- function(x, estimator = "ML", ...) stats::logLik(x)

#' @rdname insight-support
#' @exportS3Method insight::get_loglikelihood
get_loglikelihood.simplex_mixed <- function(x, estimator = "ML", ...) stats::logLik(x)

#' @rdname insight-support
#' @exportS3Method insight::find_formula
find_formula.simplex_mixed <- function(x, verbose = TRUE, ...) {
  f <- Formula::as.Formula(x$formula)
  response <- stats::formula(f, rhs = 0L)[[2L]]
  fixed <- stats::formula(stats::delete.response(x$terms$mean))
  fixed <- stats::as.formula(call("~", response, fixed[[2L]]), env = environment(f))
  random <- lapply(x$random, function(r) stats::as.formula(call("~", r$term), env = environment(f)))
  out <- list(conditional = fixed,
              random = if (length(random) == 1L) random[[1L]] else random,
              dispersion = stats::formula(stats::delete.response(x$terms$dispersion)))
  class(out) <- c("insight_formula", "list")
  out
}
