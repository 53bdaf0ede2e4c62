# The Laplace approximation for vector-valued random effects and several
# grouping factors.

laplace_problem <- function(y, X, Z, random, weights, offset, link, dispersion_link) {
  stop("random slopes and several grouping factors are not available yet; ",
       "use a single scalar term such as (1 | group)", call. = FALSE)
}
