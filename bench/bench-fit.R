# Cost of simplex_reg_fit() as n grows (p = q = 3). Prints the time per
# observation at each n relative to n = 10^4, measured in the same run: a
# ratio near 1 means linear growth. Iteration counts are shown, since they
# vary a little between data sets.
#   Rscript -e 'library(vornakelto); source("bench/bench-fit.R")'
library(vornakelto)

bench_fit_data <- function(n, seed = 1) {
  set.seed(seed)
  X <- cbind(1, rnorm(n), runif(n))
  Z <- cbind(1, runif(n), rnorm(n))
  mu <- plogis(drop(X %*% c(-0.5, 0.8, 0.4)))
  sigma2 <- exp(drop(Z %*% c(0.2, -0.5, 0.3)))
  list(X = X, Z = Z, y = rsimplex(n, mu, sigma2))
}

bench_fit_time <- function(d, reps) {
  fit <- simplex_reg_fit(d$X, d$y, d$Z)  # warm-up, also gives the iterations
  elapsed <- system.time(for (r in seq_len(reps)) simplex_reg_fit(d$X, d$y, d$Z))[["elapsed"]]
  list(seconds = elapsed / reps, iterations = fit$iterations, converged = fit$converged)
}

sizes <- c(1e4, 1e5, 1e6)
reps <- c(20, 4, 1)
rows <- lapply(seq_along(sizes), function(i) {
  d <- bench_fit_data(sizes[i])
  t <- bench_fit_time(d, reps[i])
  data.frame(n = sizes[i], seconds = t$seconds,
             us_per_obs = 1e6 * t$seconds / sizes[i],
             optim_it = t$iterations[["optim"]], newton_it = t$iterations[["newton"]],
             converged = t$converged)
})
res <- do.call(rbind, rows)
res$ratio_per_obs <- res$us_per_obs / res$us_per_obs[1]
cat("simplex_reg_fit, p = q = 3: time per observation relative to n = 1e4\n")
print(format(res, digits = 3), row.names = FALSE)
