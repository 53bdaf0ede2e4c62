# Bias and coverage of 95% Wald intervals of zero- and one-inflated simplex
# regression fits over simulated data sets.
#   Rscript validation/inflated.R [replications] [cores]
# Model (all links the defaults, logit and log):
#   mean       logit(mu)     = -0.5 + 1.0 x
#   dispersion log(sigma2)   =  0.4 - 0.8 z
#   zoi        logit(zoi)    = -1.5 + 1.0 w
#   coi        logit(coi)    =  0.3
# with x, z, w uniform on (0, 1), so about 23% of the responses are 0 or 1,
# at n = 100, 500 and 5,000. For each coefficient: the mean estimate minus
# the true value (bias) with its Monte Carlo standard error, and the share
# of intervals est -/+ 1.96 se that contain the true value with its Monte
# Carlo standard error sqrt(c (1 - c) / R). Fits that fail (an error, or no
# convergence) are counted and left out. At most 2 processes.
library(vornakelto)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 1000L
cores <- if (length(args) >= 2) min(2L, as.integer(args[2])) else 2L
sizes <- c(100L, 500L, 5000L)

truth <- c(`(Intercept)` = -0.5, x = 1, `(dispersion)_(Intercept)` = 0.4,
           `(dispersion)_z` = -0.8, `(zoi)_(Intercept)` = -1.5, `(zoi)_w` = 1,
           `(coi)_(Intercept)` = 0.3)

one_replication <- function(r, n) {
  set.seed(71000 + 10 * r + match(n, sizes))
  d <- data.frame(x = runif(n), z = runif(n), w = runif(n))
  d$y <- rsimplex_inflated(n, plogis(truth[[1]] + truth[[2]] * d$x),
                           exp(truth[[3]] + truth[[4]] * d$z),
                           plogis(truth[[5]] + truth[[6]] * d$w), plogis(truth[[7]]))
  fit <- tryCatch(suppressWarnings(simplex_reg(y ~ x | z, data = d, inflation = ~ w | 1)),
                  error = function(e) NULL)
  if (is.null(fit) || !fit$converged || length(coef(fit)) != length(truth))
    return(rep(NA_real_, 2 * length(truth)))
  c(coef(fit), sqrt(diag(vcov(fit))))
}

rows <- list()
for (n in sizes) {
  res <- parallel::mclapply(seq_len(reps), one_replication, n = n, mc.cores = cores)
  res <- do.call(rbind, res)
  ok <- stats::complete.cases(res)
  est <- res[ok, seq_along(truth), drop = FALSE]
  se <- res[ok, length(truth) + seq_along(truth), drop = FALSE]
  R <- sum(ok)
  err <- sweep(est, 2L, truth)
  covered <- abs(err) <= stats::qnorm(0.975) * se
  cover <- colMeans(covered)
  rows[[length(rows) + 1L]] <- data.frame(
    n = n, coefficient = names(truth), true = unname(truth),
    bias = colMeans(err), bias_mcse = apply(err, 2L, stats::sd) / sqrt(R),
    coverage = cover, coverage_mcse = sqrt(cover * (1 - cover) / R),
    fits = R, failed = reps - R, row.names = NULL)
}
tab <- do.call(rbind, rows)

cat(sprintf("Inflated simplex regression, %d replications per size\n\n", reps))
cat("| n | coefficient | true | bias (MC SE) | 95% Wald coverage (MC SE) | failed fits |\n")
cat("|---:|:---|---:|---:|---:|---:|\n")
for (i in seq_len(nrow(tab))) {
  with(tab[i, ], cat(sprintf("| %d | `%s` | %.1f | %.4f (%.4f) | %.3f (%.3f) | %d |\n",
                             n, coefficient, true, bias, bias_mcse, coverage,
                             coverage_mcse, failed)))
}
