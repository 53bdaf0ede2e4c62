# Size and power of gof_test() by simulation. Each data set's statistic T
# and its refit pairs (T*, T**) are saved, so that every p-value, the
# default and the alternatives measured against it, is computed afterwards
# from the same refits.
#   Rscript validation/gof_simulation.R run REPS NBOOT SETTING[,SETTING...] [OUTDIR] [CORES]
#   Rscript validation/gof_simulation.R report [OUTDIR]
#   Rscript validation/gof_simulation.R candidates [OUTDIR]
# `run` simulates REPS data sets per setting and runs gof_test(fit, nboot =
# NBOOT) on each, saving OUTDIR/SETTING-bNBOOT.rds (default OUTDIR
# /tmp/gof-simulation, 2 cores); `report` prints the markdown tables of
# doc/gof-calibration.md from the saved settings, and `candidates` the
# sizes of the alternatives to the default weighed there.
#
# p-values per data set (see report()):
#   default    what gof_test() gives now (p.value);
#   fdb        the fast double bootstrap, equal-tailed: the T* quantile
#              matched to the T** quantile of T's first-level p-value, in
#              each tail;
#   single     the equal-tailed single-level bootstrap p-value of the T*;
#   normal     normal approximation with T's mean and variance from the
#              NBOOT pairs of refits (p.value.asymptotic);
#   normalK    the same from the first K pairs only, K = 149, 99, 49
#              (gof_test(fit, nboot = 0), which takes 99 pairs, uses the
#              same random streams);
#   abs_single the single-level p-value of |T|, (1 + #{|T*| >= |T|}) / (1 +
#              B), the default before the double bootstrap;
#   influence  T over its influence-function standard error, N(0, 1).
#
# Settings (the fitted model is correct unless said otherwise; the
# published designs draw their responses from the model's own maximum
# likelihood fit to the published data, with the data's covariates):
#   gasoline   yield ~ batch + temp | temp on betareg's GasolineYield (n =
#              32, 11 + 2 coefficients);
#   gasrich    yield ~ gravity + pressure + temp10 + temp | the same four, on
#              GasolineYield (n = 32, 5 + 5 coefficients);
#   food       I(food / income) ~ income + persons | persons on betareg's
#              FoodExpenditure (n = 38, 3 + 2);
#   reading    accuracy ~ dyslexia * iq | dyslexia + iq on betareg's
#              ReadingSkills (n = 44, 4 + 3);
#   jurors     confidence ~ verdict * conflict | verdict * conflict on
#              betareg's MockJurors (n = 104, 4 + 4);
#   cartask    probability ~ task * NFCCscale | task on betareg's CarTask
#              (n = 155, 4 + 2);
#   stress     anxiety ~ stress | stress on betareg's StressAnxiety (n =
#              166, 2 + 2);
#   imprecise  location ~ task * difference | task on betareg's
#              ImpreciseTask (n = 242, 4 + 2);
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

# Published designs: the data set, its formula and the simplex fit the
# responses are drawn from.
published <- list(
  gasoline = list(data = "GasolineYield", formula = yield ~ batch + temp | temp),
  gasrich = list(data = "GasolineYield",
                 formula = yield ~ gravity + pressure + temp10 + temp |
                   gravity + pressure + temp10 + temp),
  food = list(data = "FoodExpenditure", formula = prop ~ income + persons | persons,
              prepare = function(d) transform(d, prop = food / income)),
  reading = list(data = "ReadingSkills", formula = accuracy ~ dyslexia * iq | dyslexia + iq),
  jurors = list(data = "MockJurors",
                formula = confidence ~ verdict * conflict | verdict * conflict),
  cartask = list(data = "CarTask", formula = probability ~ task * NFCCscale | task),
  stress = list(data = "StressAnxiety", formula = anxiety ~ stress | stress),
  imprecise = list(data = "ImpreciseTask", formula = location ~ task * difference | task))

design_fit <- function(setting) {
  design <- published[[setting]]
  d <- get(utils::data(list = design$data, package = "betareg", envir = environment()))
  if (!is.null(design$prepare)) d <- design$prepare(d)
  fit <- simplex_reg(design$formula, data = d)
  list(data = d, formula = design$formula, fit = fit,
       response = all.vars(design$formula)[1])
}

draw_data <- function(setting) {
  kind <- sub("[0-9]+$", "", setting)
  n <- suppressWarnings(as.integer(sub("^[a-z]+", "", setting)))
  if (kind %in% names(published)) {
    design <- designs[[kind]]
    d <- design$data
    d[[design$response]] <- rsimplex(nrow(d), design$fit$fitted.values, design$fit$sigma2)
    return(list(data = d, formula = design$formula))
  }
  switch(kind,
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
  response <- all.vars(sim$formula)[1]
  # Keep draws off the floating-point boundary of (0, 1).
  dat[[response]] <- pmin(pmax(dat[[response]], 1e-12), 1 - 1e-12)
  fit_model <- function(...) tryCatch(suppressWarnings(simplex_reg(sim$formula, data = dat, ...)),
                                     error = function(e) NULL)
  fit <- fit_model()
  if (!is.null(fit) && !fit$converged)
    fit <- fit_model(start = unname(fit$par), maxit = 0, tol = 1e-6)
  if (is.null(fit) || !fit$converged) return(NULL)
  # An error of the test on a fitted data set (for example a singular
  # information matrix) is kept as its message and counted by the report.
  res <- tryCatch(suppressWarnings(gof_test(fit, nboot = nboot, progress = FALSE)),
                  error = function(e) conditionMessage(e))
  if (is.character(res)) return(res)
  list(T = unname(res$statistic), p.value = res$p.value, boot = res$boot.statistic,
       boot2 = res$boot.statistic2, se_influence = res$se.influence,
       failed = res$nboot.failed, failed2 = res$nboot.failed2, retried = res$nboot.retried)
}

run_settings <- function(reps, nboot, settings, outdir, cores) {
  dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
  for (setting in settings) {
    RNGkind("L'Ecuyer-CMRG")
    set.seed(20240611 + sum(utf8ToInt(setting)) + nboot)
    t0 <- proc.time()[["elapsed"]]
    out <- mclapply(seq_len(reps), function(r) one_replicate(setting, nboot),
                    mc.cores = cores, mc.set.seed = TRUE)
    # NULL for a data set whose model fit failed; a message for an error of
    # the test (or of a worker)
    errors <- unlist(Filter(is.character, out))
    res <- list(setting = setting, nboot = nboot, replicates = Filter(is.list, out),
                asked = reps, errors = errors, seconds = proc.time()[["elapsed"]] - t0)
    saveRDS(res, file.path(outdir, sprintf("%s-b%d.rds", setting, nboot)))
    cat(sprintf("%s, nboot = %d: %d data sets, %.0f s\n", setting, nboot, length(res$replicates),
                res$seconds))
  }
}

# ---- p-values from the saved refits ----

equal_tailed <- function(T, boot) {
  B <- length(boot)
  min(1, 2 * min(1 + sum(boot >= T), 1 + sum(boot <= T)) / (1 + B))
}

pvalues <- function(r, nboot) {
  ns <- asNamespace("vornakelto")
  T <- r$T
  a <- r$boot
  b <- r$boot2
  normal_k <- function(k) {
    k <- min(k, length(a))
    2 * pnorm(-abs(ns$gof_normal_reference(T, a[seq_len(k)], b[seq_len(k)])$z))
  }
  out <- c(
    default = ns$gof_bootstrap_pvalue(T, a, b),
    fdb = ns$gof_fdb_pvalue(T, a, b[is.finite(b)]),
    single = equal_tailed(T, a),
    normal = 2 * pnorm(-abs(ns$gof_normal_reference(T, a, b)$z)),
    normal149 = normal_k(149), normal99 = normal_k(99), normal49 = normal_k(49),
    abs_single = (1 + sum(abs(a) >= abs(T))) / (1 + length(a)),
    influence = 2 * pnorm(-abs(T / r$se_influence)))
  if (exists("candidates")) out <- c(out, candidates(T, a, b))
  out
}

# Alternatives to the default measured on the same refits (`candidates`
# mode). With m1, s1, m2, s2 the means and standard deviations of the T*
# and T** over the pairs, each moves T and refers it to the T* with equal
# tails:
#   shift      m2 + (T - m1): the shift alone;
#   qq         a + b T, from the least-squares line of the sorted T** on
#              the sorted T*;
#   mad, iqr   the default with the spread ratio from mean absolute
#              deviations, or from the 10%-90% interquantile ranges;
#   shrunkC    the default with the shift d = m2 - m1 and the log spread
#              ratio r = log(s2 / s1) each shrunk towards 0 by its Monte
#              Carlo variance v, x -> x^3 / (x^2 + C v), C = 1, 2, 4: a
#              correction whose strength follows how clearly the two levels
#              differ (v of d: var(T** - T*) / k over the k pairs; of r:
#              var(((T** - m2) / s2)^2 - ((T* - m1) / s1)^2) / (4 k)).
alternatives <- function(T, a, b) {
  ok <- is.finite(b)
  a2 <- a[ok]
  b2 <- b[ok]
  k <- length(a2)
  m1 <- mean(a2)
  m2 <- mean(b2)
  s1 <- sd(a2)
  s2 <- sd(b2)
  moved <- function(d, ratio) equal_tailed(m1 + d + ratio * (T - m1), a)
  d <- m2 - m1
  r <- log(s2 / s1)
  vd <- var(b2 - a2) / k
  vr <- var(((b2 - m2) / s2)^2 - ((a2 - m1) / s1)^2) / (4 * k)
  shrink <- function(x, v, C) x^3 / (x^2 + C * v)
  mad <- function(x) mean(abs(x - mean(x)))
  iqr <- function(x) diff(quantile(x, c(0.1, 0.9), names = FALSE))
  line <- coef(lm(sort(b2) ~ sort(a2)))
  c(shift = moved(d, 1), qq = equal_tailed(line[[1]] + line[[2]] * T, a),
    mad = moved(d, mad(b2) / mad(a2)), iqr = moved(d, iqr(b2) / iqr(a2)),
    shrunk1 = moved(shrink(d, vd, 1), exp(shrink(r, vr, 1))),
    shrunk2 = moved(shrink(d, vd, 2), exp(shrink(r, vr, 2))),
    shrunk4 = moved(shrink(d, vd, 4), exp(shrink(r, vr, 4))))
}

candidates_report <- function(outdir) {
  results <- load_results(outdir)
  cols <- c("default", "fdb", "single", "shift", "qq", "mad", "iqr", "shrunk1", "shrunk2",
            "shrunk4")
  cat("| setting | nboot | data sets |", paste(cols, collapse = " | "), "|\n")
  cat("|---|---|---|", paste(rep("---", length(cols)), collapse = "|"), "|\n")
  for (res in results) {
    alt <- do.call(rbind, lapply(res$replicates, function(r) alternatives(r$T, r$boot, r$boot2)))
    p <- cbind(res$p, alt)
    cat(sprintf("| %s | %d | %d | %s |\n", res$setting, res$nboot, nrow(p),
                paste(vapply(cols, function(k) sprintf("%.1f / %.1f", 100 * mean(p[, k] <= 0.05),
                                                       100 * mean(p[, k] <= 0.10)), ""),
                      collapse = " | ")))
  }
}

rate <- function(p, level) {
  r <- mean(p <= level)
  sprintf("%.3f (%.3f)", r, sqrt(r * (1 - r) / length(p)))
}

load_results <- function(outdir) {
  files <- list.files(outdir, "-b[0-9]+\\.rds$", full.names = TRUE)
  lapply(files, function(f) {
    res <- readRDS(f)
    res$p <- do.call(rbind, lapply(res$replicates, pvalues, nboot = res$nboot))
    res
  })
}

report <- function(outdir) {
  results <- load_results(outdir)
  cols <- colnames(results[[1]]$p)
  cat("| setting | data sets | nboot | level |", paste(cols, collapse = " | "), "|\n")
  cat("|---|---|---|---|", paste(rep("---", length(cols)), collapse = "|"), "|\n")
  for (res in results)
    for (level in c(0.05, 0.10))
      cat(sprintf("| %s | %d | %d | %.2f | %s |\n", res$setting, nrow(res$p), res$nboot, level,
                  paste(vapply(cols, function(k) rate(res$p[, k], level), ""),
                        collapse = " | ")))
  cat("\nUniformity of the p-values of correct models: KS p-value; chi-square p-value of",
      "the counts per tenth\n\n")
  cat("| setting | nboot | default KS | default tenths | default chi2 |",
      "single KS | single tenths | single chi2 |\n|---|---|---|---|---|---|---|---|\n")
  for (res in results) {
    if (grepl("^(beta|omitted|cloglog|probit)", res$setting)) next
    cells <- unlist(lapply(c("default", "single"), function(k) {
      p <- res$p[, k]
      counts <- tabulate(pmin(10L, floor(p * 10) + 1L), 10L)
      c(sprintf("%.3f", suppressWarnings(stats::ks.test(p, "punif")$p.value)),
        paste(counts, collapse = " "), sprintf("%.3f", stats::chisq.test(counts)$p.value))
    }))
    cat(sprintf("| %s | %d | %s |\n", res$setting, res$nboot, paste(cells, collapse = " | ")))
  }
  cat("\nPaired differences in rejection rate on the same data sets and refits",
      "(paired standard error):\n\n")
  for (res in results) {
    for (level in c(0.05, 0.10)) {
      for (other in c("fdb", "single", "abs_single")) {
        diff <- (res$p[, "default"] <= level) - (res$p[, other] <= level)
        cat(sprintf("- %s, nboot = %d, level %.2f: default - %s = %+.3f (%.3f)\n", res$setting,
                    res$nboot, level, other, mean(diff), sd(diff) / sqrt(length(diff))))
      }
    }
  }
  cat("\nRefits: failed first-level / failed second-level / full-fit retries, over all data sets\n\n")
  for (res in results) {
    reps <- res$replicates
    total <- function(k) sum(vapply(reps, function(r) as.numeric(r[[k]]), 0))
    cat(sprintf("- %s, nboot = %d: %d of %d data sets tested (%d test errors); %.0f / %.0f / %.0f of %d pairs; mean T %.3f, mean T* %.3f, mean T** %.3f; %.0f s\n",
                res$setting, res$nboot, length(reps), res$asked, length(res$errors),
                total("failed"),
                total("failed2"), total("retried"), length(reps) * res$nboot,
                mean(vapply(reps, `[[`, 0, "T")),
                mean(vapply(reps, function(r) mean(r$boot), 0)),
                mean(vapply(reps, function(r) mean(r$boot2, na.rm = TRUE), 0)), res$seconds))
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
  kinds <- unique(intersect(sub("[0-9]+$", "", settings), names(published)))
  designs <- stats::setNames(lapply(kinds, design_fit), kinds)
  run_settings(reps, nboot, settings, outdir, cores)
} else if (mode == "report") {
  report(if (length(args) >= 2) args[2] else "/tmp/gof-simulation")
} else if (mode == "candidates") {
  candidates_report(if (length(args) >= 2) args[2] else "/tmp/gof-simulation")
}
