# Cost of a simplex mixed model with a random intercept.
#   Rscript bench/bench-mixed.R
# 1. Against glmmTMB's beta mixed model, glmmTMB(y ~ x + (1 | id),
#    family = beta_family()), on the same data at n = 1e4 rows in 200
#    clusters, in interleaved runs: the ratio of the best times. Both fit
#    the mean on the logit scale with a constant dispersion; the simplex fit
#    uses adaptive quadrature with its default number of nodes, glmmTMB the
#    Laplace approximation.
# 2. Growth with n: the best time at n = 1e6 rows (200 clusters) over that
#    at n = 1e5 and at n = 1e4 (10 per tenfold means linear growth).
library(vornakelto)

mixed_data <- function(n, n_groups = 200, seed = 1) {
  set.seed(seed)
  d <- data.frame(id = factor(rep_len(seq_len(n_groups), n)), x = runif(n))
  b <- stats::rnorm(n_groups, sd = 0.6)
  d$y <- rsimplex(n, plogis(-0.5 + d$x + b[d$id]), exp(0.5))
  d
}
best_time <- function(expr_fun, reps) {
  min(vapply(seq_len(reps), function(i) system.time(expr_fun())[["elapsed"]], numeric(1)))
}

d <- mixed_data(1e4)
ours <- function() simplex_mixed(y ~ x + (1 | id), data = d)
fit <- ours()
cat(sprintf("simplex_mixed at n = 1e4, 200 clusters: %d quadrature nodes, sd %.4f\n",
            fit$nAGQ, fit$theta))
if (requireNamespace("glmmTMB", quietly = TRUE)) {
  peer <- function() glmmTMB::glmmTMB(y ~ x + (1 | id), data = d,
                                      family = glmmTMB::beta_family())
  invisible(peer())
  t_ours <- t_peer <- Inf
  for (round in 1:3) {
    t_ours <- min(t_ours, best_time(ours, 3))
    t_peer <- min(t_peer, best_time(peer, 1))
  }
  cat(sprintf("n = 1e4: simplex_mixed %.3f s, glmmTMB beta %.3f s, glmmTMB / simplex_mixed = %.1f\n",
              t_ours, t_peer, t_peer / t_ours))
} else {
  cat("glmmTMB is not installed: comparison skipped\n")
}

sizes <- c(1e4, 1e5, 1e6)
labels <- format(sizes, scientific = TRUE)
elapsed <- cpu <- setNames(rep(Inf, 3), labels)
data_sets <- lapply(sizes, mixed_data)
nodes <- integer(3)
# CPU time (user + system) alongside the elapsed time: on a shared machine
# the elapsed time of the long fit takes in other processes' load.
for (round in 1:2) for (k in seq_along(sizes)) {
  dd <- data_sets[[k]]
  tm <- system.time(f <- simplex_mixed(y ~ x + (1 | id), data = dd))
  elapsed[k] <- min(elapsed[k], tm[["elapsed"]])
  cpu[k] <- min(cpu[k], tm[["user.self"]] + tm[["sys.self"]])
  nodes[k] <- f$nAGQ
}
cat(sprintf("n = %s: %.3f s elapsed, %.3f s CPU (%d nodes)\n", labels, elapsed, cpu, nodes),
    sep = "")
for (what in c("elapsed", "CPU")) {
  tt <- if (what == "elapsed") elapsed else cpu
  cat(sprintf("growth (%s): 1e5 / 1e4 = %.1f, 1e6 / 1e5 = %.1f, 1e6 / 1e4 = %.1f (10, 10, 100 are linear)\n",
              what, tt[2] / tt[1], tt[3] / tt[2], tt[3] / tt[1]))
}
