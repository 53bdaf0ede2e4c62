# Size and power of gof_test() by simulation.
#   Rscript validation/gof_simulation.R [boot_reps] [asym_reps] [nboot]
# Defaults: 400 bootstrap replicates with nboot = 199, and 1000 replicates of
# the asymptotic test, per setting. Runs on 3 cores. Besides the rejection
# rates the table counts the bootstrap refits that failed and those that
# needed the full fitting procedure (over all replicates of a setting).
#
# Correct model: mean plogis(0.3 + 0.7 x), dispersion exp(0.2 + 0.4 z),
# x and z standard normal, fitted as y ~ x | z, at n = 100, 300, 1000.
# Small correct model with many coefficients (13), n = 32: mean
# plogis(-0.5 + 0.1 k + 0.5 x) for a 10-level factor f (level k) and x
# standard normal, dispersion exp(0.5 + 0.5 b) for a binary b, fitted as
# y ~ f + x | b.
# Misspecified, at n = 300, fitted as y ~ x | z:
#   beta      responses from a beta distribution with the same means and
#             precision 5 (shape parameters 5 mu and 5 (1 - mu));
#   omitted   dispersion exp(0.2 + 0.4 z + 0.8 w), w standard normal and
#             left out of the fitted model;
#   cloglog   means 1 - exp(-exp(0.3 + 0.7 x)).
suppressMessages(library(vornakelto))
library(parallel)

args <- as.integer(commandArgs(TRUE))
boot_reps <- if (length(args) >= 1) args[1] else 400L
asym_reps <- if (length(args) >= 2) args[2] else 1000L
nboot <- if (length(args) >= 3) args[3] else 199L
cores <- 3L
RNGkind("L'Ecuyer-CMRG")
set.seed(20240611)

draw_data <- function(n, scenario) {
  if (scenario == "small13") {
    f <- rep(1:10, length.out = n)
    x <- rnorm(n)
    b <- rep(0:1, length.out = n)
    y <- rsimplex(n, plogis(-0.5 + 0.1 * f + 0.5 * x), exp(0.5 + 0.5 * b))
    return(data.frame(y = pmin(pmax(y, 1e-12), 1 - 1e-12), f = factor(f), x = x, b = b))
  }
  x <- rnorm(n)
  z <- rnorm(n)
  eta <- 0.3 + 0.7 * x
  sigma2 <- exp(0.2 + 0.4 * z)
  mu <- plogis(eta)
  y <- switch(scenario,
    correct = rsimplex(n, mu, sigma2),
    beta = rbeta(n, 5 * mu, 5 * (1 - mu)),
    omitted = rsimplex(n, mu, exp(0.2 + 0.4 * z + 0.8 * rnorm(n))),
    cloglog = rsimplex(n, 1 - exp(-exp(eta)), sigma2))
  # Keep draws off the floating-point boundary of (0, 1).
  y <- pmin(pmax(y, 1e-12), 1 - 1e-12)
  data.frame(y = y, x = x, z = z)
}

# One replicate: NULL when the model fit itself fails.
one_replicate <- function(n, scenario, nboot) {
  dat <- draw_data(n, scenario)
  form <- if (scenario == "small13") y ~ f + x | b else y ~ x | z
  fit_model <- function(...) tryCatch(suppressWarnings(simplex_reg(form, data = dat, ...)),
                                     error = function(e) NULL)
  fit <- fit_model()
  # Near the optimum a Newton step of about 1e-8 can fail to raise the
  # log-likelihood by rounding alone, which the default tolerance counts as
  # non-convergence; Newton steps with a step tolerance of 1e-6 settle it.
  if (!is.null(fit) && !fit$converged)
    fit <- fit_model(start = unname(fit$theta), maxit = 0, tol = 1e-6)
  if (is.null(fit) || !fit$converged) return(NULL)
  res <- suppressWarnings(gof_test(fit, nboot = nboot, progress = FALSE))
  c(p = res$p.value, p_asym = res$p.value.asymptotic, z = res$z,
    T = unname(res$statistic), failed = res$nboot.failed, retried = res$nboot.retried)
}

run_setting <- function(n, scenario, reps, nboot) {
  out <- mclapply(seq_len(reps), function(r) one_replicate(n, scenario, nboot),
                  mc.cores = cores, mc.set.seed = TRUE)
  ok <- Filter(is.numeric, out)  # drops failed fits and worker errors
  do.call(rbind, ok)
}

settings <- rbind(
  data.frame(scenario = "correct", n = c(100L, 300L, 1000L)),
  data.frame(scenario = "small13", n = 32L),
  data.frame(scenario = c("beta", "omitted", "cloglog"), n = 300L))

rows <- list()
for (k in seq_len(nrow(settings))) {
  sc <- settings$scenario[k]
  n <- settings$n[k]
  t0 <- proc.time()[["elapsed"]]
  boot <- run_setting(n, sc, boot_reps, nboot)
  asym <- run_setting(n, sc, asym_reps, 0L)
  rows[[k]] <- data.frame(
    scenario = sc, n = n,
    boot_reps = nrow(boot), boot_reject = mean(boot[, "p"] <= 0.05, na.rm = TRUE),
    failed_refits = sum(boot[, "failed"]), retried_refits = sum(boot[, "retried"]),
    all_refits = nrow(boot) * nboot,
    asym_reps = nrow(asym), asym_reject = mean(asym[, "p_asym"] <= 0.05),
    mean_T = mean(asym[, "T"]), mean_z = mean(asym[, "z"]), sd_z = sd(asym[, "z"]),
    seconds = round(proc.time()[["elapsed"]] - t0))
  print(rows[[k]], row.names = FALSE, digits = 3)
}
cat(sprintf("\nRejection rates at the 5%% level (nboot = %d, %d cores)\n", nboot, cores))
print(do.call(rbind, rows), row.names = FALSE, digits = 3)
