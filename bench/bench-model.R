# Speed of loglik_simplex and score_simplex against plain vectorised R doing
# the same arithmetic, measured in the same run, at n = 1e6, p = 4, q = 3.
# Run through bench/run.R (which defines seconds_per_call):
#   Rscript bench/run.R model
library(vornakelto)

local({

  loglik_r <- function(theta, y, X, Z) {
    p <- ncol(X)
    mu <- 1 / (exp(-drop(X %*% theta[seq_len(p)])) + 1)
    sigma2 <- exp(drop(Z %*% theta[-seq_len(p)]))
    dev <- (y - mu)^2 / ((1 - y) * y * mu^2 * (1 - mu)^2)
    ll <- -0.5 * sum(log(2 * pi * sigma2) + 3 * log((1 - y) * y) + dev / sigma2)
    if (is.finite(ll)) ll else -1e15
  }

  score_r <- function(theta, y, X, Z) {
    p <- ncol(X)
    e <- exp(drop(X %*% theta[seq_len(p)]))
    mu <- e / (e + 1)
    dmu_deta <- e / (e + 1)^2
    sigma2 <- exp(drop(Z %*% theta[-seq_len(p)]))
    dev <- (y - mu)^2 / ((1 - y) * y * mu^2 * (1 - mu)^2)
    u1 <- (dev + 1 / (mu^2 * (1 - mu)^2)) / (mu * (1 - mu))
    w_mean <- dmu_deta * u1 * (y - mu) / sigma2
    w_dispersion <- (dev / sigma2 - 1) / 2
    c(crossprod(X, w_mean), crossprod(Z, w_dispersion))
  }

  set.seed(1)
  n <- 1e6
  X <- cbind(1, matrix(rnorm(n * 3), n, 3))
  Z <- cbind(1, matrix(rnorm(n * 2), n, 2))
  theta <- c(0.3, -0.5, 0.2, 0.1, 0.5, 0.2, -0.1)
  y <- plogis(drop(X %*% theta[1:4]) + rnorm(n, sd = 0.5))

  # The two sides must compute the same thing before their times mean anything.
  ll_diff <- abs(loglik_simplex(theta, y, X, Z) - loglik_r(theta, y, X, Z)) /
    abs(loglik_r(theta, y, X, Z))
  score_diff <- max(abs(drop(score_simplex(theta, y, X, Z)) - score_r(theta, y, X, Z))) /
    max(abs(score_r(theta, y, X, Z)))
  stopifnot(ll_diff < 1e-10, score_diff < 1e-10)

  reps <- 10
  timings <- rbind(
    loglik = c(compiled = seconds_per_call(function() loglik_simplex(theta, y, X, Z), reps),
               r = seconds_per_call(function() loglik_r(theta, y, X, Z), reps)),
    score = c(compiled = seconds_per_call(function() score_simplex(theta, y, X, Z), reps),
              r = seconds_per_call(function() score_r(theta, y, X, Z), reps))
  )
  cat(sprintf("n = %d, p = 4, q = 3; best of %d calls\n", n, reps))
  for (what in rownames(timings)) {
    cat(sprintf("%-7s compiled %7.4f s   plain R %7.4f s   R / compiled %5.2fx\n", what,
                timings[what, "compiled"], timings[what, "r"],
                timings[what, "r"] / timings[what, "compiled"]))
  }
})
