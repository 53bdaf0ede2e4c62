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
library(vornakelto)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 500L
cores <- if (length(args) >= 2) min(2L, as.integer(args[2])) else 2L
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
