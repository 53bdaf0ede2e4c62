# Confidence intervals for the variance parameters of a simplex mixed fit,
# within their range: a standard deviation's interval never goes below 0.
#
# - The standard deviation of a scalar random-effect term (and any diagonal
#   entry of a Cholesky factor estimated at 0): the profile-likelihood
#   interval, {s : 2 (max log-lik - max log-lik at s) <= chi-squared(1)
#   quantile}, with lower limit 0 when the statistic at 0 is below the
#   quantile.
# - The other diagonal entries of a vector term's Cholesky factor (positive
#   by construction): a Wald interval on the log scale, exp(log(est) -/+ z
#   se / est).
# - Off-diagonal entries (which take either sign): the Wald interval.

mixed_theta_intervals <- function(object, level) {
  theta <- object$theta
  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  se <- sqrt(diag(object$vcov))[names(theta)]
  layout <- theta_layout(object$random, length(object$par) - length(theta))
  k_of <- vapply(object$random, function(r) ncol(r$design), 1L)[layout$term]
  ci <- matrix(NA_real_, length(theta), 2L, dimnames = list(names(theta), NULL))
  how <- character(length(theta))
  for (i in seq_along(theta)) {
    est <- unname(theta[i])
    diagonal <- layout$row[i] == layout$col[i]
    if (diagonal && (k_of[i] == 1L || est == 0)) {
      ci[i, ] <- profile_theta_interval(object, layout$index[i], level)
      how[i] <- "profile"
    } else if (diagonal) {
      ci[i, ] <- exp(log(est) + c(-1, 1) * z * se[i] / est)
      how[i] <- "Wald (log scale)"
    } else {
      ci[i, ] <- est + c(-1, 1) * z * se[i]
      how[i] <- "Wald"
    }
  }
  attr(ci, "method") <- stats::setNames(how, names(theta))
  ci
}

# The profile-likelihood interval of the variance parameter at position j of
# the parameter vector (a diagonal entry of a Cholesky factor).
profile_theta_interval <- function(object, j, level) {
  cutoff <- stats::qchisq(level, 1)
  objective <- mixed_objective_of(object)
  par_hat <- unname(object$par)
  est <- par_hat[j]
  lower <- c(rep(-Inf, length(par_hat) - length(object$theta)),
             unlist(lapply(object$random, theta_lower)))
  others <- setdiff(seq_along(par_hat), j)
  best_at <- function(value) {
    fn <- function(b) {
      v <- as.numeric(objective(replace(par_hat, others, b) |> replace(j, value),
                                gradient = FALSE))
      if (is.finite(v)) v else Inf
    }
    gr <- function(b) {
      g <- attr(objective(replace(par_hat, others, b) |> replace(j, value)), "gradient")
      g[others]
    }
    start <- pmax(par_hat[others], lower[others])
    opt <- stats::nlminb(start, fn, gr, lower = lower[others],
                         control = list(eval.max = 400L, iter.max = 300L, rel.tol = 1e-10))
    -0.5 * opt$objective
  }
  statistic <- function(value) 2 * (object$loglik - best_at(value)) - cutoff
  low <- if (est <= 0 || statistic(0) <= 0) 0 else
    stats::uniroot(statistic, c(0, est), tol = 1e-7 * max(1, est))$root
  hi <- max(est, 0.05) * 2
  for (i in 1:40) {
    if (statistic(hi) > 0) break
    hi <- hi * 2
  }
  up <- stats::uniroot(statistic, c(max(est, 0), hi), tol = 1e-7 * max(1, est))$root
  c(low, up)
}

# tidy(exponentiate = TRUE) of a mixed fit: the fixed effects' estimates and
# limits of each submodel whose link makes exp() a ratio (logit or log for
# the mean, log for the dispersion), as tidy() does for simplex_reg fits.
exponentiate_fixed_rows <- function(tab, links) {
  ratio_links <- list(mean = c("logit", "log"), dispersion = "log")
  not_ratios <- character()
  for (component in c("mean", "dispersion")) {
    rows <- tab$effect == "fixed" & tab$component == component
    if (!any(rows)) next
    link <- link_name(links[[component]])
    if (!link %in% ratio_links[[component]]) {
      not_ratios[[component]] <- link
      next
    }
    for (col in intersect(c("estimate", "conf.low", "conf.high"), names(tab)))
      tab[[col]][rows] <- exp(tab[[col]][rows])
  }
  warn_not_ratios(not_ratios)
  tab
}
