# Cost of a simplex regression fit.
#   Rscript bench/bench-fit.R
# 1. Against GAMLSS's simplex family (gamlss.dist::SIMPLEX, whose sigma is
#    the square root of our dispersion) on the same data at n = 2e4,
#    p = q = 3, in interleaved runs: the ratio of the best times, and the
#    two fits' log-likelihoods (the same optimum).
# 2. Growth with n at p = q = 5: the best time at n = 2e6 over that at
#    n = 2e5 (10 means linear growth).
library(vornakelto)

fit_data <- function(n, k, seed = 1) {
  set.seed(seed)
  d <- as.data.frame(matrix(rnorm(n * 2 * k), n, 2 * k,
                            dimnames = list(NULL, c(paste0("x", 1:k), paste0("z", 1:k)))))
  d$y <- rsimplex(n, plogis(-0.3 + 0.4 * d$x1 - 0.3 * d$x2),
                  exp(0.2 + 0.3 * d$z1 - 0.2 * d$z2))
  d
}
fit_formula <- function(k) {
  stats::as.formula(sprintf("y ~ %s | %s", paste0("x", 1:k, collapse = " + "),
                            paste0("z", 1:k, collapse = " + ")))
}
best_time <- function(expr_fun, reps) {
  min(vapply(seq_len(reps), function(i) system.time(expr_fun())[["elapsed"]], numeric(1)))
}

if (requireNamespace("gamlss", quietly = TRUE)) {
  d <- fit_data(2e4, 2)
  ours <- function() simplex_reg(y ~ x1 + x2 | z1 + z2, data = d)
  # gamlss prints its iterations even with trace = FALSE
  peer <- function() {
    out <- NULL
    utils::capture.output(out <- suppressWarnings(gamlss::gamlss(
      y ~ x1 + x2, sigma.formula = ~ z1 + z2, family = gamlss.dist::SIMPLEX(), data = d,
      trace = FALSE, control = gamlss::gamlss.control(c.crit = 1e-8, n.cyc = 200))))
    out
  }
  f_ours <- ours()
  f_peer <- peer()
  t_ours <- t_peer <- Inf
  for (round in 1:3) {
    t_ours <- min(t_ours, best_time(ours, 5))
    t_peer <- min(t_peer, best_time(peer, 1))
  }
  cat(sprintf(paste0("fit at n = 2e4, p = q = 3: simplex_reg %.3f s, gamlss SIMPLEX %.3f s, ",
                     "gamlss / simplex_reg = %.1f\n  log-likelihoods %.6f and %.6f\n"),
              t_ours, t_peer, t_peer / t_ours, f_ours$loglik, as.numeric(logLik(f_peer))))
} else {
  cat("gamlss is not installed: comparison skipped\n")
}

times <- c(small = Inf, large = Inf)
data_sets <- list(small = fit_data(2e5, 4), large = fit_data(2e6, 4))
f5 <- fit_formula(4)
for (round in 1:2) for (size in names(times)) {
  dd <- data_sets[[size]]
  times[[size]] <- min(times[[size]], system.time(simplex_reg(f5, data = dd))[["elapsed"]])
}
cat(sprintf("fit at p = q = 5: n = 2e5 %.2f s, n = 2e6 %.2f s, ratio %.1f (10 is linear)\n",
            times[["small"]], times[["large"]], times[["large"]] / times[["small"]]))
