# Bias and coverage of simplex mixed-model estimates over simulated data.
#   Rscript validation/mixed.R [replications] [cores]
# Data: clusters of 5 observations, x uniform within clusters, z uniform,
#   logit(mu) = -0.5 + x + b,  b ~ N(0, 0.5^2) per cluster,
#   log(sigma2) = 0.3 - 0.6 z,
# fitted by simplex_mixed(y ~ x + (1 | id) | z) with its default quadrature,
# at 30, 100 and 300 clusters. For every parameter: the mean estimate minus
# the truth (bias) with its Monte Carlo standard error, and the share of 95%
# Wald intervals (estimate -/+ 1.96 standard errors from vcov(fit, theta =
# TRUE)) that contain the truth, with its Monte Carlo standard error; for
# the standard deviation also the profile-likelihood interval's coverage.
# Runs on at most 2 cores (parallel::mclapply).
#   Rscript validation/mixed.R [replications] [cores] [parts]
# parts: any of "intercept" (the design above), "slopes", "singular" and
# "small" (below), comma-separated; all by default.
library(vornakelto)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 500L
cores <- if (length(args) >= 2) min(2L, as.integer(args[2])) else 2L
parts <- if (length(args) >= 3) strsplit(args[3], ",")[[1]] else
  c("intercept", "slopes", "singular", "small")
truth <- c(`(Intercept)` = -0.5, x = 1, `(dispersion)_(Intercept)` = 0.3,
           `(dispersion)_z` = -0.6, `id.(Intercept)` = 0.5)
m <- 5L

one_replication <- function(r, n_groups, profile = FALSE) {
  set.seed(1e5 * n_groups + r)
  n <- n_groups * m
  d <- data.frame(id = gl(n_groups, m), x = runif(n), z = runif(n))
  b <- rnorm(n_groups, sd = truth[[5]])
  d$y <- rsimplex(n, plogis(truth[[1]] + truth[[2]] * d$x + b[d$id]),
                  exp(truth[[3]] + truth[[4]] * d$z))
  fit <- tryCatch(suppressWarnings(simplex_mixed(y ~ x + (1 | id) | z, data = d)),
                  error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  est <- fit$par
  se <- sqrt(pmax(diag(vcov(fit, theta = TRUE)), 0))
  z <- stats::qnorm(0.975)
  limits <- if (profile) tryCatch(confint(fit, method = "profile"), error = function(e) c(NA, NA))
    else c(NA, NA)
  list(est = unname(est), cover = unname(est - z * se <= truth & truth <= est + z * se),
       profile_cover = limits[1] <= truth[[5]] && truth[[5]] <= limits[2],
       converged = fit$converged, nodes = fit$nAGQ, at_zero = fit$theta[[1]] == 0)
}

if ("intercept" %in% parts) {
cat("| clusters | parameter | truth | bias (MC SE) | Wald coverage (MC SE) | profile coverage (MC SE) |\n")
cat("|---|---|---|---|---|---|\n")
notes <- character()
for (n_groups in c(30L, 100L, 300L)) {
  started <- Sys.time()
  res <- parallel::mclapply(seq_len(reps), one_replication, n_groups = n_groups,
                            profile = n_groups == 30L, mc.cores = cores)
  res <- Filter(function(x) is.list(x) && !is.null(x$est), res)
  est <- do.call(rbind, lapply(res, `[[`, "est"))
  cover <- do.call(rbind, lapply(res, `[[`, "cover"))
  ok <- length(res)
  bias <- colMeans(est) - truth
  bias_se <- apply(est, 2, stats::sd) / sqrt(ok)
  cov_rate <- colMeans(cover, na.rm = TRUE)
  cov_se <- sqrt(cov_rate * (1 - cov_rate) / ok)
  prof_cover <- vapply(res, `[[`, NA, "profile_cover")
  prof <- mean(prof_cover, na.rm = TRUE)
  for (j in seq_along(truth)) {
    cat(sprintf("| %d | %s | %g | %.4f (%.4f) | %.3f (%.3f) | %s |\n", n_groups, names(truth)[j],
                truth[[j]], bias[j], bias_se[j], cov_rate[j], cov_se[j],
                if (j == 5L && !all(is.na(prof_cover)))
                  sprintf("%.3f (%.3f)", prof, sqrt(prof * (1 - prof) / sum(!is.na(prof_cover))))
                else ""))
  }
  notes <- c(notes, sprintf("%d clusters: %d of %d fits, %d converged, sd estimated as 0 in %d, nodes %s, %.0f s\n",
              n_groups, ok, reps, sum(vapply(res, `[[`, NA, "converged")),
              sum(vapply(res, `[[`, NA, "at_zero")),
              paste(sort(unique(vapply(res, `[[`, 1L, "nodes"))), collapse = "/"),
              as.numeric(difftime(Sys.time(), started, units = "secs"))))
}
cat("\n", notes, sep = "")
}

# Random slopes: groups of 10 observations, x and z uniform,
#   logit(mu) = -0.3 + x + b0 + b1 x,  (b0, b1) normal with sds 0.5 and 0.4
#   and correlation 0.3,  log(sigma2) = 0.2 - 0.4 z,
# fitted by simplex_mixed(y ~ x + (1 + x | id) | z) (Laplace), at 50 and
# 200 groups. For the fixed effects: bias and coverage of 95% Wald
# intervals. For the two standard deviations: bias and coverage of 95%
# Wald intervals on the log scale (delta method from vcov(fit, theta =
# TRUE); for the intercept's sd this is confint()'s interval), and the
# share of fits flagged singular.
slope_truth <- c(`(Intercept)` = -0.3, x = 1, `(dispersion)_(Intercept)` = 0.2,
                 `(dispersion)_z` = -0.4, `sd (Intercept)` = 0.5, `sd x` = 0.4)
slope_replication <- function(r, n_groups, m = 10L) {
  set.seed(2e5 * n_groups + r)
  n <- n_groups * m
  d <- data.frame(id = gl(n_groups, m), x = runif(n), z = runif(n))
  S <- matrix(c(0.25, 0.3 * 0.5 * 0.4, 0.3 * 0.5 * 0.4, 0.16), 2)
  b <- matrix(rnorm(2 * n_groups), n_groups) %*% chol(S)
  d$y <- rsimplex(n, plogis(-0.3 + d$x + b[d$id, 1] + b[d$id, 2] * d$x),
                  exp(0.2 - 0.4 * d$z))
  fit <- tryCatch(suppressWarnings(simplex_mixed(y ~ x + (1 + x | id) | z, data = d)),
                  error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  z <- stats::qnorm(0.975)
  fixed <- fixef(fit)
  se_fixed <- sqrt(diag(vcov(fit)))
  cover_fixed <- fixed - z * se_fixed <= slope_truth[1:4] & slope_truth[1:4] <= fixed + z * se_fixed
  L <- matrix(0, 2, 2)
  L[lower.tri(L, diag = TRUE)] <- fit$theta
  V <- vcov(fit, theta = TRUE)[names(fit$theta), names(fit$theta)]
  sds <- sqrt(rowSums(L * L))
  # d sd_j / d theta: sd_1 = L11, sd_2 = sqrt(L21^2 + L22^2)
  J <- rbind(c(1, 0, 0), c(0, L[2, 1], L[2, 2]) / sds[2])
  se_log <- sqrt(pmax(diag(J %*% V %*% t(J)), 0)) / sds
  cover_sd <- sds * exp(-z * se_log) <= slope_truth[5:6] &
    slope_truth[5:6] <= sds * exp(z * se_log)
  list(est = unname(c(fixed, sds)), cover = unname(c(cover_fixed, cover_sd)),
       converged = fit$converged, singular = fit$singular)
}

if ("slopes" %in% parts) {
  cat("\nRandom slopes, groups of 10:\n\n")
  cat("| groups | parameter | truth | bias (MC SE) | coverage (MC SE) |\n|---|---|---|---|---|\n")
  notes <- character()
  for (n_groups in c(50L, 200L)) {
    started <- Sys.time()
    res <- parallel::mclapply(seq_len(reps), slope_replication, n_groups = n_groups,
                              mc.cores = cores)
    res <- Filter(function(x) is.list(x) && !is.null(x$est), res)
    ok <- length(res)
    est <- do.call(rbind, lapply(res, `[[`, "est"))
    cover <- do.call(rbind, lapply(res, `[[`, "cover"))
    bias <- colMeans(est) - slope_truth
    bias_se <- apply(est, 2, stats::sd) / sqrt(ok)
    rate <- colMeans(cover, na.rm = TRUE)
    rate_n <- colSums(!is.na(cover))
    for (j in seq_along(slope_truth))
      cat(sprintf("| %d | %s | %g | %.4f (%.4f) | %.3f (%.3f) |\n", n_groups, names(slope_truth)[j],
                  slope_truth[[j]], bias[j], bias_se[j], rate[j],
                  sqrt(rate[j] * (1 - rate[j]) / rate_n[j])))
    notes <- c(notes, sprintf("%d groups: %d of %d fits, %d converged, %d flagged singular, %.0f s\n",
                              n_groups, ok, reps, sum(vapply(res, `[[`, NA, "converged")),
                              sum(vapply(res, `[[`, NA, "singular")),
                              as.numeric(difftime(Sys.time(), started, units = "secs"))))
  }
  cat("\n", notes, sep = "")
}

# True standard deviation 0: how often is the fit flagged singular? A random
# intercept with clusters of 5 (the first design with b = 0) at 30 and 100
# clusters, and a random slope whose sd is 0 (the slope design with sd 0.5
# for the intercept and 0 for the slope) at 50 groups of 10.
singular_replication <- function(r, design, n_groups) {
  set.seed(3e5 * n_groups + r + if (design == "slope") 7e7 else 0)
  if (design == "intercept") {
    n <- n_groups * 5L
    d <- data.frame(id = gl(n_groups, 5), x = runif(n), z = runif(n))
    d$y <- rsimplex(n, plogis(-0.5 + d$x), exp(0.3 - 0.6 * d$z))
    form <- y ~ x + (1 | id) | z
  } else {
    n <- n_groups * 10L
    d <- data.frame(id = gl(n_groups, 10), x = runif(n), z = runif(n))
    d$y <- rsimplex(n, plogis(-0.3 + d$x + rnorm(n_groups, sd = 0.5)[d$id]),
                    exp(0.2 - 0.4 * d$z))
    form <- y ~ x + (1 + x | id) | z
  }
  fit <- tryCatch(suppressWarnings(simplex_mixed(form, data = d)), error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  c(singular = fit$singular, converged = fit$converged)
}

if ("singular" %in% parts) {
  cat("\nShare of fits flagged singular when a true sd is 0:\n\n")
  cat("| design | groups | fits | flagged singular (MC SE) | converged |\n|---|---|---|---|---|\n")
  for (case in list(list("intercept", 30L), list("intercept", 100L), list("slope", 50L))) {
    res <- parallel::mclapply(seq_len(reps), singular_replication, design = case[[1]],
                              n_groups = case[[2]], mc.cores = cores)
    res <- do.call(rbind, Filter(Negate(is.null), res))
    share <- mean(res[, "singular"])
    cat(sprintf("| %s | %d | %d | %.3f (%.3f) | %d |\n", case[[1]], case[[2]], nrow(res), share,
                sqrt(share * (1 - share) / nrow(res)), sum(res[, "converged"])))
  }
}

# A small standard deviation with few small clusters: 30 clusters of 3,
# true sd 0.3 (the intercept design otherwise). The sd's bias, and its 95%
# intervals: confint(fit, theta = TRUE) (the profile interval) against the
# Wald interval on the sd scale (estimate -/+ 1.96 se), with the number of
# Wald intervals reaching below 0 and of fits with the sd at 0.
small_replication <- function(r) {
  set.seed(4e6 + r)
  n_groups <- 30L
  n <- n_groups * 3L
  d <- data.frame(id = gl(n_groups, 3), x = runif(n), z = runif(n))
  d$y <- rsimplex(n, plogis(-0.5 + d$x + rnorm(n_groups, sd = 0.3)[d$id]),
                  exp(0.3 - 0.6 * d$z))
  fit <- tryCatch(suppressWarnings(simplex_mixed(y ~ x + (1 | id) | z, data = d)),
                  error = function(e) NULL)
  if (is.null(fit)) return(NULL)
  sd_hat <- fit$theta[[1L]]
  se <- unname(sqrt(vcov(fit, theta = TRUE)[5L, 5L]))
  prof <- unname(tryCatch(confint(fit, theta = TRUE)[5L, ], error = function(e) c(NA, NA)))
  wald <- sd_hat + c(-1, 1) * stats::qnorm(0.975) * se
  c(sd = sd_hat, zero = sd_hat == 0, wald_cover = wald[1] <= 0.3 && 0.3 <= wald[2],
    wald_negative = wald[1] < 0, prof_cover = prof[1] <= 0.3 && 0.3 <= prof[2],
    prof_negative = prof[1] < 0)
}

if ("small" %in% parts) {
  res <- do.call(rbind, Filter(Negate(is.null), parallel::mclapply(seq_len(reps),
                                                                    small_replication,
                                                                    mc.cores = cores)))
  k <- nrow(res)
  share <- function(v) {
    v <- v[!is.na(v)]
    sprintf("%.3f (%.3f), %d fits", mean(v), sqrt(mean(v) * (1 - mean(v)) / length(v)),
            length(v))
  }
  cat("\n30 clusters of 3, true sd 0.3:\n\n")
  cat(sprintf("- sd bias %.4f (MC SE %.4f), relative %.1f%%; sd estimated as 0 in %d of %d fits\n",
              mean(res[, "sd"]) - 0.3, stats::sd(res[, "sd"]) / sqrt(k),
              100 * (mean(res[, "sd"]) / 0.3 - 1), sum(res[, "zero"]), k))
  cat(sprintf("- coverage, confint(theta = TRUE) (profile): %s; lower limit below 0: %d\n",
              share(res[, "prof_cover"]), sum(res[, "prof_negative"], na.rm = TRUE)))
  cat(sprintf("- coverage, Wald on the sd scale: %s (no se where the sd is 0); lower limit below 0: %d\n",
              share(res[, "wald_cover"]), sum(res[, "wald_negative"], na.rm = TRUE)))
}
