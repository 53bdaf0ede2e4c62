# Time of gof_test() with nboot = 199 at n = 1000, p = q = 3, against the
# fit of the same model measured in the same run, and against the same
# bootstrap whose refits run the full quasi-Newton + Newton fit.
# Run through bench/run.R (which defines seconds_per_call):
#   Rscript bench/run.R gof
library(vornakelto)

local({

  set.seed(1)
  n <- 1000
  dat <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = rnorm(n), z2 = rnorm(n))
  mu <- plogis(0.3 + 0.7 * dat$x1 - 0.4 * dat$x2)
  sigma2 <- exp(0.2 + 0.4 * dat$z1 - 0.3 * dat$z2)
  dat$y <- rsimplex(n, mu, sigma2)
  fit <- simplex_reg(y ~ x1 + x2 | z1 + z2, data = dat)

  fit_time <- seconds_per_call(function() simplex_reg(y ~ x1 + x2 | z1 + z2, data = dat), 5)
  asym_time <- seconds_per_call(function() gof_test(fit, nboot = 0), 5)
  boot_time <- seconds_per_call(function() gof_test(fit, nboot = 199, progress = FALSE), 3)
  full_refit_time <- seconds_per_call(
    function() gof_test(fit, nboot = 199, maxit = 5000, tol = 1e-8, progress = FALSE), 1)

  cat("gof_test at n = 1000, p = q = 3 (best elapsed seconds)\n")
  cat(sprintf("  model fit (baseline)            %8.3f s\n", fit_time))
  cat(sprintf("  asymptotic test (nboot = 0)     %8.3f s  %6.1f fits\n",
              asym_time, asym_time / fit_time))
  cat(sprintf("  bootstrap, nboot = 199          %8.3f s  %6.1f fits\n",
              boot_time, boot_time / fit_time))
  cat(sprintf("  bootstrap with full refits      %8.3f s  %6.1f fits (%.1fx the default)\n",
              full_refit_time, full_refit_time / fit_time, full_refit_time / boot_time))
})
