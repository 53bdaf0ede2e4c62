# Size and power of gof_test() by simulation, for the p-values it gives
# now and those it gave before (computed from the same refits).
#   Rscript validation/gof_simulation.R run REPS NBOOT SETTING[,SETTING...] [OUTDIR] [CORES]
#   Rscript validation/gof_simulation.R report [OUTDIR]
# `run` simulates REPS data sets per setting and runs gof_test(fit, nboot =
# NBOOT) on each, saving OUTDIR/SETTING.rds (default OUTDIR
# /tmp/gof-simulation, 2 cores); `report` prints the markdown tables of
# doc/gof-calibration.md from the saved settings.
#
# p-values per data set:
#   fdb        the default: fast double bootstrap, equal-tailed (p.value);
#   normal     normal approximation with T's mean and variance from the
#              NBOOT pairs of refits (p.value.asymptotic);
#   normal99   the same from the first 99 pairs only, which is what
#              gof_test(fit, nboot = 0) computes (the same random streams);
#   normal49   the same from the first 49 pairs (settings run before
#              nboot = 0 took 99 pairs show this one only);
#   old_boot   the former single-level bootstrap p-value,
#              (1 + #{|T*| >= |T|}) / (1 + B), from the same first-level T*;
#   old_asym   the former asymptotic p-value, T over its influence-function
#              standard error referred to N(0, 1).
#
# Settings (the fitted model is correct unless said otherwise):
#   gasoline   yield ~ batch + temp | temp on betareg's GasolineYield (n =
#              32, 11 + 2 coefficients), responses drawn from that model's
#              own maximum likelihood fit;
#   small13    n = 32, mean plogis(-0.5 + 0.1 k + 0.5 x) for a 10-level
#              factor f (level k) and x ~ N(0, 1), dispersion exp(0.5 + 0.5
#              b) for a binary b, fitted as y ~ f + x | b;
#   correctN   n = N, mean plogis(0.3 + 0.7 x), dispersion exp(0.2 + 0.4 z)
#              (about 0.6 to 2.7), x, z ~ N(0, 1), fitted as y ~ x | z;
#   richN      n = N, five covariates in each part, mean plogis(0.3 + 0.3
#              sum x_j), dispersion exp(3.5 + 0.15 sum z_j) (about 15 to 70);
#   one50      n = 50, one covariate per part, dispersion exp(1.5 + 0.5 z)
#              (about 1.6 to 12);
# and misspecified, fitted as y ~ x | z with x, z as in correctN:
#   betaN      beta responses with the means and variances of the simplex
#              model of correctN (precision from the simplex variance);
#   omittedN   dispersion exp(0.2 + 0.4 z + 0.8 w), w ~ N(0, 1) left out;
#   cloglogN   means 1 - exp(-exp(0.3 + 0.7 x)) fitted with the logit link;
#   probitN    means pnorm(0.3 + 0.7 x) fitted with the logit link.
suppressMessages(library(vornakelto))
library(parallel)

draw_data <- function(setting) {
  kind <- sub("[0-9]+$", "", setting)
  n <- suppressWarnings(as.integer(sub("^[a-z]+", "", setting)))
  switch(kind,
    gasoline = {
      d <- gasoline_data
      d$yield <- rsimplex(nrow(d), gasoline_fit$fitted.values, gasoline_fit$sigma2)
      list(data = d, formula = yield ~ batch + temp | temp)
    },
    small = {
      n <- 32
      f <- rep(1:10, length.out = n)
      x <- rnorm(n)
      b <- rep(0:1, length.out = n)
      y <- rsimplex(n, plogis(-0.5 + 0.1 * f + 0.5 * x), exp(0.5 + 0.5 * b))
      list(data = data.frame(y = y, f = factor(f), x = x, b = b), formula = y ~ f + x | b)
    },
    rich = {
      X <- matrix(rnorm(n * 5), n)
      Z <- matrix(rnorm(n * 5), n)
      y <- rsimplex(n, plogis(0.3 + 0.3 * rowSums(X)), exp(3.5 + 0.15 * rowSums(Z)))
      d <- data.frame(y = y, X = X, Z = Z)
      list(data = d, formula = y ~ X.1 + X.2 + X.3 + X.4 + X.5 | Z.1 + Z.2 + Z.3 + Z.4 + Z.5)
    },
    one = {
      x <- rnorm(n)
      z <- rnorm(n)
      list(data = data.frame(y = rsimplex(n, plogis(0.3 + 0.7 * x), exp(1.5 + 0.5 * z)),
                             x = x, z = z), formula = y ~ x | z)
    },
    {
      x <- rnorm(n)
      z <- rnorm(n)
      mu <- plogis(0.3 + 0.7 * x)
      sigma2 <- exp(0.2 + 0.4 * z)
      y <- switch(kind,
        correct = rsimplex(n, mu, sigma2),
        beta = {
          v <- vornakelto:::simplex_variance(mu, sigma2)
          phi <- mu * (1 - mu) / v - 1
          rbeta(n, mu * phi, (1 - mu) * phi)
        },
        omitted = rsimplex(n, mu, exp(0.2 + 0.4 * z + 0.8 * rnorm(n))),
        cloglog = rsimplex(n, 1 - exp(-exp(0.3 + 0.7 * x)), sigma2),
        probit = rsimplex(n, pnorm(0.3 + 0.7 * x), sigma2),
        stop("unknown setting ", setting))
      list(data = data.frame(y = y, x = x, z = z), formula = y ~ x | z)
    })
}

one_replicate <- function(setting, nboot) {
  sim <- draw_data(setting)
  dat <- sim$data
  # Keep draws off the floating-point boundary of (0, 1).
  dat[[1]] <- pmin(pmax(dat[[1]], 1e-12), 1 - 1e-12)
  fit_model <- function(...) tryCatch(suppressWarnings(simplex_reg(sim$formula, data = dat, ...)),
                                     error = function(e) NULL)
  fit <- fit_model()
  if (!is.null(fit) && !fit$converged)
    fit <- fit_model(start = unname(fit$theta), maxit = 0, tol = 1e-6)
  if (is.null(fit) || !fit$converged) return(NULL)
  res <- suppressWarnings(gof_test(fit, nboot = nboot, progress = FALSE))
  T <- unname(res$statistic)
  # The first k pairs come from the streams gof_test(fit, nboot = 0) uses
  # with gof_normal_pairs = k.
  first <- function(k) {
    k <- min(k, length(res$boot.statistic))
    ref <- vornakelto:::gof_normal_reference(T, res$boot.statistic[seq_len(k)],
                                             res$boot.statistic2[seq_len(k)])
    2 * pnorm(-abs(ref$z))
  }
  c(T = T, fdb = res$p.value, normal = res$p.value.asymptotic,
    normal49 = first(49L), normal99 = first(99L),
    old_boot = (1 + sum(abs(res$boot.statistic) >= abs(T))) / (1 + length(res$boot.statistic)),
    old_asym = 2 * pnorm(-abs(T / res$se.influence)),
    mean_Tstar = mean(res$boot.statistic), failed = res$nboot.failed,
    failed2 = sum(!is.finite(res$boot.statistic2)), retried = res$nboot.retried)
}

run_settings <- function(reps, nboot, settings, outdir, cores) {
  dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
  for (setting in settings) {
    RNGkind("L'Ecuyer-CMRG")
    set.seed(20240611 + sum(utf8ToInt(setting)))
    t0 <- proc.time()[["elapsed"]]
    out <- mclapply(seq_len(reps), function(r) one_replicate(setting, nboot),
                    mc.cores = cores, mc.set.seed = TRUE)
    res <- do.call(rbind, Filter(is.numeric, out))  # drops failed fits and worker errors
    attr(res, "nboot") <- nboot
    attr(res, "seconds") <- proc.time()[["elapsed"]] - t0
    saveRDS(res, file.path(outdir, paste0(setting, ".rds")))
    cat(sprintf("%s: %d data sets, %.0f s\n", setting, nrow(res), attr(res, "seconds")))
  }
}

rate <- function(p, level) {
  r <- mean(p <= level)
  sprintf("%.3f (%.3f)", r, sqrt(r * (1 - r) / length(p)))
}

report <- function(outdir) {
  files <- list.files(outdir, "\\.rds$", full.names = TRUE)
  cols <- c("fdb", "normal", "normal99", "normal49", "old_boot", "old_asym")
  cat("| setting | data sets | nboot | level |", paste(cols, collapse = " | "), "|\n")
  cat("|---|---|---|---|", paste(rep("---", length(cols)), collapse = "|"), "|\n")
  for (f in files) {
    res <- readRDS(f)
    for (level in c(0.05, 0.10))
      cat(sprintf("| %s | %d | %d | %.2f | %s |\n", sub("\\.rds$", "", basename(f)), nrow(res),
                  attr(res, "nboot"), level,
                  paste(vapply(cols, function(k) if (k %in% colnames(res))
                    rate(res[, k], level) else "", ""), collapse = " | ")))
  }
  cat("\nRefits: failed first-level / failed second-level / full-fit retries, over all data sets\n\n")
  for (f in files) {
    res <- readRDS(f)
    cat(sprintf("- %s: %d / %d / %d of %d pairs; mean T %.3f, mean T* %.3f; %.0f s\n",
                sub("\\.rds$", "", basename(f)), sum(res[, "failed"]), sum(res[, "failed2"]),
                sum(res[, "retried"]), nrow(res) * attr(res, "nboot"), mean(res[, "T"]),
                mean(res[, "mean_Tstar"]), attr(res, "seconds")))
  }
  uniform <- files[grepl("correct200", files)]
  for (f in uniform) {
    res <- readRDS(f)
    cat(sprintf("\nUniformity at n = 200 (%d data sets): KS p-value and counts per tenth\n\n",
                nrow(res)))
    cat("| p-value | KS p | tenths (0-0.1, ..., 0.9-1) | chi-square p |\n|---|---|---|---|\n")
    for (k in intersect(cols, colnames(res))) {
      counts <- tabulate(pmin(10L, floor(res[, k] * 10) + 1L), 10L)
      cat(sprintf("| %s | %.3f | %s | %.3f |\n", k,
                  suppressWarnings(stats::ks.test(res[, k], "punif")$p.value),
                  paste(counts, collapse = " "), stats::chisq.test(counts)$p.value))
    }
  }
}

args <- commandArgs(TRUE)
mode <- if (length(args)) args[1] else "report"
if (mode == "run") {
  reps <- as.integer(args[2])
  nboot <- as.integer(args[3])
  settings <- strsplit(args[4], ",")[[1]]
  outdir <- if (length(args) >= 5) args[5] else "/tmp/gof-simulation"
  cores <- if (length(args) >= 6) as.integer(args[6]) else 2L
  if (any(grepl("^gasoline", settings))) {
    gasoline_data <- get(utils::data("GasolineYield", package = "betareg",
                                     envir = environment()))
    gasoline_fit <- simplex_reg(yield ~ batch + temp | temp, data = gasoline_data)
  }
  run_settings(reps, nboot, settings, outdir, cores)
} else {
  report(if (length(args) >= 2) args[2] else "/tmp/gof-simulation")
}
