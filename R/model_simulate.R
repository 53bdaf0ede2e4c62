# simulate() for every class: the seed handling, the nsim checks and the
# layout of the result are the same for all fits; a class says only how to
# draw one response vector (response_sampler()).

#' Simulate responses from a fitted simplex model
#'
#' Draws `nsim` response vectors from the fitted model: from \eqn{S(\mu,
#' \sigma^2)}{S(mu, sigma2)} at the fitted means and dispersions for
#' [simplex_reg()] fits; from the zero- and one-inflated law for inflated
#' fits; for mixed fits ([simplex_mixed()]), by default (`re.form = NA`)
#' with new random effects drawn from their fitted normal distribution in
#' every simulation, or (`re.form = NULL`) given the conditional modes.
#' Rows that `na.action = na.exclude` left out of the fit are `NA`, as for
#' [stats::glm()]. Fits whose rows stay in a database or on a cluster
#' cannot be simulated from here.
#'
#' @param object A fit of any of the package's model classes.
#' @param nsim Number of response vectors to draw.
#' @param seed Optional seed, handled as in [stats::simulate()]: with a
#'   seed, the random number generator is restored afterwards.
#' @param ... For mixed fits, `re.form`: `NA` or `~0` (new random effects,
#'   the default) or `NULL` (conditional on the fitted ones). Any other
#'   argument is an error.
#' @return A data frame with `nsim` columns `sim_1`, `sim_2`, ..., one row
#'   per row of the data (named as the fitted values are), and the
#'   attribute `"seed"`.
#' @examples
#' set.seed(6)
#' d <- data.frame(x = runif(100))
#' d$y <- rsimplex(100, plogis(d$x), 2)
#' fit <- simplex_reg(y ~ x, data = d)
#' head(simulate(fit, nsim = 2, seed = 1))
#' @export
simulate.simplex_model <- function(object, nsim = 1, seed = NULL, ...) {
  sampler <- response_sampler(object, ...)
  nsim <- check_nsim(nsim, length(sampler$rows))
  seeding <- simulation_seed(seed)
  on.exit(restore_seed(seeding))
  sims <- lapply(seq_len(nsim), function(i) {
    draw <- sampler$draw()
    names(draw) <- sampler$rows
    stats::napredict(object$na.action, draw)
  })
  names(sims) <- paste0("sim_", seq_len(nsim))
  rows <- names(stats::napredict(object$na.action, stats::setNames(sampler$rows, sampler$rows)))
  out <- as.data.frame(sims, row.names = rows)
  attr(out, "seed") <- seeding$state
  out
}

# How to draw one response vector from a fit: list(rows = the row names of
# the fitted values, draw = a function of no arguments). Building it draws
# no random numbers, so the seed handling comes after the arguments are
# checked.
response_sampler <- function(object, ...) UseMethod("response_sampler")

response_sampler.simplex_reg <- function(object, ...) {
  refuse_dots("simulate()", ...)
  mu <- object$fitted.values
  sigma2 <- object$sigma2
  list(rows = names(mu), draw = function() rsimplex(length(mu), mu, sigma2))
}

response_sampler.simplex_reg_remote <- function(object, ...) needs_rows("simulate()")

response_sampler.simplex_inflated <- function(object, ...) {
  refuse_dots("simulate()", ...)
  list(rows = names(object$mu),
       draw = function() rsimplex_inflated(length(object$mu), object$mu, object$sigma2,
                                           object$zoi, object$coi))
}

response_sampler.simplex_mixed <- function(object, re.form = NA, ...) {
  refuse_dots("simulate()", ...)
  conditional <- include_random(re.form)
  n <- length(object$y)
  lp <- object$linear.predictors
  list(rows = names(object$fitted.values), draw = function() {
    eta <- if (conditional) lp$mean else
      lp$mean_fixed + draw_random_part(object$random, object$covariances, n)
    rsimplex(n, object$link$mean$linkinv(eta), object$sigma2)
  })
}

response_sampler.simplex_inflated_mixed <- function(object, re.form = NA, ...) {
  refuse_dots("simulate()", ...)
  conditional <- include_random(re.form)
  n <- length(object$y)
  lp <- object$linear.predictors
  links <- object$link
  # each part's linear predictor with new random effects
  redrawn <- function(part, covariances)
    links[[part]]$linkinv(lp[[paste0(part, "_fixed")]] +
                            draw_random_part(object$random[[part]], covariances, n))
  list(rows = names(object$mu), draw = function() {
    if (conditional) return(rsimplex_inflated(n, object$mu, object$sigma2, object$zoi,
                                              object$coi))
    mu <- redrawn("mean", object$interior$covariances)
    zoi <- redrawn("zoi", object$zoi_part$covariances)
    coi <- if (is.null(object$coi_part)) object$coi else
      redrawn("coi", object$coi_part$covariances)
    rsimplex_inflated(n, mu, object$sigma2, zoi, coi)
  })
}

# New random effects for every level of every random-effect term, mapped to
# the n rows: each level's vector is L z with S = L L' the term's
# covariance (which may be singular) and z standard normal.
draw_random_part <- function(random, covariances, n) {
  total <- numeric(n)
  for (k in seq_along(random)) {
    r <- random[[k]]
    S <- covariances[[k]]
    L <- t(chol_psd(S))
    G <- nlevels(r$factor)
    b <- matrix(stats::rnorm(G * ncol(S)), G) %*% t(L)
    total <- total + rowSums(r$design * b[as.integer(r$factor), , drop = FALSE])
  }
  total
}
