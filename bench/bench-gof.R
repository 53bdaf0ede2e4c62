# Cost of gof_test() with nboot = 199 at n = 1e4, p = q = 3, in units of one
# compiled log-likelihood evaluation at the same n (measured in the same
# run), against the single-level bootstrap of as many refits, and the wall time with 2 and 4 processes over 1 (the refits run in
# forked processes; no ratio can fall below 1 / the number of cores).
# Run through bench/run.R (which defines seconds_per_call):
#   Rscript bench/run.R gof
library(vornakelto)

local({
  set.seed(1)
  n <- 1e4
  dat <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = rnorm(n), z2 = rnorm(n))
  mu <- plogis(0.3 + 0.7 * dat$x1 - 0.4 * dat$x2)
  sigma2 <- exp(0.2 + 0.4 * dat$z1 - 0.3 * dat$z2)
  dat$y <- rsimplex(n, mu, sigma2)
  fit <- simplex_reg(y ~ x1 + x2 | z1 + z2, data = dat)
  X <- model.matrix(fit, model = "mean")
  Z <- model.matrix(fit, model = "dispersion")
  theta <- unname(fit$par)

  # Best of 10 batches of 500 calls: one evaluation is a fraction of a
  # millisecond, and system.time() counts whole milliseconds.
  loglik_time <- seconds_per_call(function() for (k in 1:500) loglik_simplex(theta, dat$y, X, Z),
                                  10) / 500
  asym_time <- seconds_per_call(function() gof_test(fit, nboot = 0), 3)
  boot_time <- seconds_per_call(function() gof_test(fit, nboot = 199, progress = FALSE), 3)
  # The single-level bootstrap of the same 199 refits (the former default),
  # through the internal functions gof_test() calls.
  single_time <- seconds_per_call(function() {
    ns <- asNamespace("vornakelto")
    refit <- ns$gof_refitter(theta, dat$y, X, Z, ns$simplex_model_description(),
                             simplex_control(maxit = 0, tol = 1e-5), simplex_control())
    ns$gof_test_matrices(theta, dat$y, X, Z, 199L, refit, fit$fitted.values, fit$sigma2)
  }, 3)
  boot2_time <- seconds_per_call(function() gof_test(fit, nboot = 199, cores = 2,
                                                     progress = FALSE), 3)
  boot4_time <- seconds_per_call(function() gof_test(fit, nboot = 199, cores = 4,
                                                     progress = FALSE), 3)

  cat("gof_test at n = 1e4, p = q = 3 (best elapsed seconds)\n")
  cat(sprintf("  one compiled log-likelihood        %8.6f s\n", loglik_time))
  cat(sprintf("  normal approx. (nboot = 0, 99 pairs) %6.3f s  %7.0f log-likelihoods\n",
              asym_time, asym_time / loglik_time))
  cat(sprintf("  bootstrap, nboot = 199             %8.3f s  %7.0f log-likelihoods\n",
              boot_time, boot_time / loglik_time))
  cat(sprintf("    per refit                                   %7.1f log-likelihoods\n",
              (boot_time - asym_time) / (2 * (199 - 99)) / loglik_time))
  cat(sprintf("  single-level bootstrap, 199 refits %8.3f s  %7.0f log-likelihoods\n",
              single_time, single_time / loglik_time))
  cat(sprintf("  default (double) over single-level            %7.2f\n",
              boot_time / single_time))
  cat(sprintf("  bootstrap, nboot = 199, cores = 2  %8.3f s  %7.2f of the time with cores = 1\n",
              boot2_time, boot2_time / boot_time))
  cat(sprintf("  bootstrap, nboot = 199, cores = 4  %8.3f s  %7.2f of the time with cores = 1\n",
              boot4_time, boot4_time / boot_time))
  # Each forked process first pays for copying the pages it writes, which
  # longer runs amortise.
  long1_time <- seconds_per_call(function() gof_test(fit, nboot = 999, progress = FALSE), 1)
  long2_time <- seconds_per_call(function() gof_test(fit, nboot = 999, cores = 2,
                                                     progress = FALSE), 1)
  cat(sprintf("  bootstrap, nboot = 999, cores = 2  %8.3f s  %7.2f of the time with cores = 1\n",
              long2_time, long2_time / long1_time))
  cat(sprintf("  (this machine: %s logical cores)\n", parallel::detectCores()))
})
