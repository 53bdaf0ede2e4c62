# family(), deviance() and sigma() of zero- and one-inflated fits. The model is
# a mixture of two binary laws and a simplex law, so none of the three has a
# single-family meaning; each stops and names what answers the question, rather
# than falling through to a default that returns NULL or numeric(0).

inflated_generic_refusal <- function(what, object, instead) {
  stop(sprintf("a zero- and one-inflated fit (class \"%s\") has no %s of its own: %s",
               class(object)[1L], what, instead), call. = FALSE)
}

#' Family, deviance and sigma of inflated fits
#'
#' A zero- and one-inflated fit mixes a binary model for the boundary, a
#' binary model for which boundary, and a simplex model for the interior, so
#' it has no single family, deviance or dispersion. These methods stop with
#' a message that names what to use instead: `family(fit$interior)`,
#' `deviance(fit$interior)` and `sigma(fit$interior)` for the simplex part,
#' `-2 * logLik(fit)` for the whole model, and
#' `predict(fit, type = "dispersion")` for each observation's dispersion.
#'
#' @param object A `"simplex_inflated"` or `"simplex_inflated_mixed"` fit.
#' @param ... Not used.
#' @return Nothing: each method signals an error.
#' @examples
#' set.seed(3)
#' d <- data.frame(x = runif(200))
#' d$y <- rsimplex_inflated(200, plogis(d$x), 1, zoi = 0.1, coi = 0.5)
#' fit <- simplex_reg(y ~ x, data = d, inflation = ~ 1)
#' family(fit$interior)
#' try(deviance(fit))
#' @name simplex_inflated-generics
NULL

#' @rdname simplex_inflated-generics
#' @export
family.simplex_inflated <- function(object, ...)
  inflated_generic_refusal("family", object,
                           "family(fit$interior) is the family of its simplex part")

#' @rdname simplex_inflated-generics
#' @export
deviance.simplex_inflated <- function(object, ...)
  inflated_generic_refusal("deviance", object,
                           paste("-2 * logLik(fit) is minus twice the log-likelihood of the",
                                 "whole model, deviance(fit$interior) the simplex part's deviance"))

#' @rdname simplex_inflated-generics
#' @export
sigma.simplex_inflated <- function(object, ...)
  inflated_generic_refusal("sigma", object,
                           paste("predict(fit, type = \"dispersion\") gives each observation's",
                                 "simplex dispersion, sigma(fit$interior) that of the simplex part"))

#' @rdname simplex_inflated-generics
#' @export
family.simplex_inflated_mixed <- family.simplex_inflated

#' @rdname simplex_inflated-generics
#' @export
deviance.simplex_inflated_mixed <- deviance.simplex_inflated

#' @rdname simplex_inflated-generics
#' @export
sigma.simplex_inflated_mixed <- sigma.simplex_inflated
