# Coverage of 95% Wald intervals from simplex_reg over simulated data sets.
#   Rscript validation/coverage.R [replications] [n]
# Prints, for every coefficient, the share of intervals that contain the
# true value (target 0.93 to 0.97 at 500 replications: the Monte Carlo
# standard error of a share near 0.95 is about 0.01).
library(vornakelto)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 500L
n <- if (length(args) >= 2) as.integer(args[2]) else 200L

beta <- c(`(Intercept)` = -0.5, x1 = 1, x2 = -0.7)
gamma <- c(`(Intercept)` = 0.5, z1 = -1, z2 = 0.5)
truth <- c(beta, gamma)

one_replication <- function(r) {
  set.seed(20240 + r)
  d <- data.frame(x1 = runif(n), x2 = rnorm(n), z1 = runif(n), z2 = rbinom(n, 1, 0.5))
  mu <- plogis(beta[1] + beta[2] * d$x1 + beta[3] * d$x2)
  sigma2 <- exp(gamma[1] + gamma[2] * d$z1 + gamma[3] * d$z2)
  d$y <- rsimplex(n, mu, sigma2)
  fit <- suppressWarnings(simplex_reg(y ~ x1 + x2 | z1 + z2, data = d))
  ci <- confint(fit)
  c(inside = ci[, 1] <= truth & truth <= ci[, 2], converged = fit$converged)
}

started <- proc.time()
results <- parallel::mclapply(seq_len(reps), one_replication, mc.cores = 3L)
results <- do.call(rbind, results)
m <- length(truth)
coverage <- colMeans(results[results[, m + 1] == 1, seq_len(m), drop = FALSE])
names(coverage) <- c(paste0("mean: ", names(beta)), paste0("dispersion: ", names(gamma)))
cat(sprintf("%d replications at n = %d, %d converged, %.1f s\n", reps, n,
            sum(results[, m + 1]), (proc.time() - started)[["elapsed"]]))
print(data.frame(true = unname(truth), coverage = round(coverage, 3),
                 in_target = coverage >= 0.93 & coverage <= 0.97))
