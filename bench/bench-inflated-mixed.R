# Speed of a zero- and one-inflated simplex mixed model against glmmTMB's
# zero-inflated beta mixed model of the same data.
#   Rscript bench/bench-inflated-mixed.R
# 200 clusters of 10 rows with random intercepts in the mean and in the
# boundary probability:
#   logit(mu) = -0.5 + x + b1, b1 ~ N(0, 0.5^2); sigma2 = 1.5;
#   logit(zoi) = -1.5 + w + b2, b2 ~ N(0, 0.7^2); coi = 0.4.
# simplex_mixed(y ~ x + (1 | id), inflation = ~ w + (1 | id) | 1), default
# quadrature in every part, against
# glmmTMB(y ~ x + (1 | id), ziformula = ~ w + (1 | id), family = beta_family())
# of the same data with the 1s moved inside (0, 1) (to 1 - 1e-4; glmmTMB's
# beta family has zero-inflation but no one-inflation). Best elapsed times
# of interleaved runs after a warm-up; the ratio glmmTMB / simplex_mixed
# (the target is at least 3).
library(vornakelto)
if (!requireNamespace("glmmTMB", quietly = TRUE) || !requireNamespace("lme4", quietly = TRUE)) {
  cat("glmmTMB and lme4 are needed for this benchmark\n")
} else {
  set.seed(2024)
  G <- 200
  m <- 10
  n <- G * m
  d <- data.frame(id = gl(G, m), x = runif(n), w = runif(n))
  d$y <- rsimplex_inflated(n, plogis(-0.5 + d$x + rnorm(G, sd = 0.5)[d$id]), 1.5,
                           plogis(-1.5 + d$w + rnorm(G, sd = 0.7)[d$id]), 0.4)
  d$y_tmb <- ifelse(d$y == 1, 1 - 1e-4, d$y)
  ours <- function() simplex_mixed(y ~ x + (1 | id), data = d,
                                   inflation = ~ w + (1 | id) | 1)
  theirs <- function() glmmTMB::glmmTMB(y_tmb ~ x + (1 | id), ziformula = ~ w + (1 | id),
                                        family = glmmTMB::beta_family(), data = d)
  fit_ours <- ours()
  fit_theirs <- theirs()
  best <- function(f, reps) {
    min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))
  }
  t_ours <- t_theirs <- Inf
  for (round in 1:3) {
    t_ours <- min(t_ours, best(ours, 3))
    t_theirs <- min(t_theirs, best(theirs, 2))
  }
  cat(sprintf("%d rows in %d clusters; %d at 0, %d at 1\n", n, G, sum(d$y == 0), sum(d$y == 1)))
  cat(sprintf("simplex_mixed with inflation: %.3f s (nodes: mean %d, zoi %d; converged %s)\n",
              t_ours, fit_ours$nAGQ[["mean"]], fit_ours$nAGQ[["zoi"]], fit_ours$converged))
  cat(sprintf("glmmTMB zero-inflated beta:   %.3f s (converged %s)\n", t_theirs,
              isTRUE(fit_theirs$sdr$pdHess)))
  cat(sprintf("ratio glmmTMB / simplex_mixed: %.2f (target >= 3)\n", t_theirs / t_ours))
}
