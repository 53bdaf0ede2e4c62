# Bias and coverage of zero- and one-inflated simplex mixed-model estimates
# over simulated data.
#   Rscript validation/inflated_mixed.R [replications] [cores]
# Data: clusters of 10 observations, x, z, w uniform,
#   logit(mu)   = -0.5 + x + b1,   b1 ~ N(0, 0.5^2) per cluster,
#   log(sigma2) = 0.3 - 0.6 z,
#   logit(zoi)  = -1.5 + w + b2,   b2 ~ N(0, 0.7^2) per cluster,
#   logit(coi)  = 0.3 + b3,        b3 ~ N(0, 0.5^2) per cluster,
# (about 24% of the responses at 0 or 1), fitted by
#   simplex_mixed(y ~ x + (1 | id) | z, inflation = ~ w + (1 | id) | 1 + (1 | id))
# with the default quadrature of every part, at 50 and 200 clusters. For
# every fixed effect and standard deviation: the mean estimate minus the
# truth (bias) with its Monte Carlo standard error, and the share of 95%
# Wald intervals (estimate -/+ 1.96 standard errors from vcov(fit, theta =
# TRUE), the standard deviations' on their own scale) that contain the
# truth, with its Monte Carlo standard error. An interval without a
# standard error (a standard deviation estimated as 0) counts as missing
# the truth. Runs on at most 2 cores (parallel::mclapply).
library(vornakelto)
invisible(requireNamespace("lme4", quietly = TRUE))  # loaded once, before the workers fork
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 300L
cores <- if (length(args) >= 2) min(2L, as.integer(args[2])) else 2L
sizes <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else c(50L, 200L)
truth <- c(`(Intercept)` = -0.5, x = 1, `(dispersion)_(Intercept)` = 0.3,
           `(dispersion)_z` = -0.6, `(zoi)_(Intercept)` = -1.5, `(zoi)_w` = 1,
           `(coi)_(Intercept)` = 0.3, `id.(Intercept)` = 0.5,
           `(zoi)_id.(Intercept)` = 0.7, `(coi)_id.(Intercept)` = 0.5)
m <- 10L

one_replication <- function(r, n_groups) {
  set.seed(1e5 * n_groups + r)
  n <- n_groups * m
  d <- data.frame(id = gl(n_groups, m), x = runif(n), z = runif(n), w = runif(n))
  b <- matrix(rnorm(3 * n_groups), n_groups) %*% diag(truth[8:10])
  d$y <- rsimplex_inflated(n, plogis(truth[[1]] + truth[[2]] * d$x + b[d$id, 1]),
                           exp(truth[[3]] + truth[[4]] * d$z),
                           plogis(truth[[5]] + truth[[6]] * d$w + b[d$id, 2]),
                           plogis(truth[[7]] + b[d$id, 3]))
  started <- Sys.time()
  fit <- tryCatch(suppressMessages(suppressWarnings(
    simplex_mixed(y ~ x + (1 | id) | z, data = d,
                  inflation = ~ w + (1 | id) | 1 + (1 | id)))),
    error = function(e) conditionMessage(e))
  if (is.character(fit)) return(list(error = fit))
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  est <- c(fixef(fit), fit$varpar)[names(truth)]
  se <- sqrt(diag(vcov(fit, theta = TRUE)))[names(truth)]
  z <- stats::qnorm(0.975)
  cover <- est - z * se <= truth & truth <= est + z * se
  cover[is.na(cover)] <- FALSE
  list(est = unname(est), cover = unname(cover), converged = fit$converged,
       at_zero = unname(fit$varpar == 0), nodes = fit$nAGQ, seconds = seconds,
       boundary = mean(fit$boundary))
}

cat("| clusters | parameter | truth | bias (MC SE) | 95% Wald coverage (MC SE) |\n")
cat("|---:|:---|---:|---:|---:|\n")
notes <- character()
for (n_groups in sizes) {
  started <- Sys.time()
  res <- parallel::mclapply(seq_len(reps), one_replication, n_groups = n_groups,
                            mc.cores = cores)
  failed <- Filter(function(x) !is.list(x) || is.null(x$est), res)
  res <- Filter(function(x) is.list(x) && !is.null(x$est), res)
  est <- do.call(rbind, lapply(res, `[[`, "est"))
  cover <- do.call(rbind, lapply(res, `[[`, "cover"))
  ok <- length(res)
  bias <- colMeans(est) - truth
  bias_se <- apply(est, 2, stats::sd) / sqrt(ok)
  cov_rate <- colMeans(cover)
  cov_se <- sqrt(cov_rate * (1 - cov_rate) / ok)
  for (j in seq_along(truth))
    cat(sprintf("| %d | `%s` | %g | %.4f (%.4f) | %.3f (%.3f) |\n", n_groups, names(truth)[j],
                truth[[j]], bias[j], bias_se[j], cov_rate[j], cov_se[j]))
  at_zero <- colSums(do.call(rbind, lapply(res, `[[`, "at_zero")))
  nodes <- do.call(rbind, lapply(res, `[[`, "nodes"))
  notes <- c(notes, sprintf(paste0(
    "%d clusters: %d of %d fits (%d failed%s), %d converged; standard deviations ",
    "estimated as 0: mean %d, zoi %d, coi %d; nodes chosen: mean %s, zoi %s, coi %s; ",
    "boundary share %.3f; median fit %.2f s; %.0f s in all\n"),
    n_groups, ok, reps, length(failed),
    if (length(failed)) paste0(": ", paste(unique(vapply(failed, function(f)
      if (is.list(f)) f$error else as.character(f), "")), collapse = " / ")) else "",
    sum(vapply(res, `[[`, NA, "converged")), at_zero[1], at_zero[2], at_zero[3],
    paste(range(nodes[, 1]), collapse = "-"), paste(range(nodes[, 2]), collapse = "-"),
    paste(range(nodes[, 3]), collapse = "-"), mean(vapply(res, `[[`, 1, "boundary")),
    stats::median(vapply(res, `[[`, 1, "seconds")),
    as.numeric(difftime(Sys.time(), started, units = "secs"))))
}
cat("\n", notes, sep = "")
