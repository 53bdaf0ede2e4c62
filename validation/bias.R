# Bias and Wald-interval coverage of the maximum likelihood (ML),
# bias-corrected (BC) and bias-reduced (BR) estimators, with standard errors
# from the inverse observed information (the default) and from the inverse
# expected information, over simulated data sets.
#   Rscript validation/bias.R [replications] [sizes, comma-separated] [cores]
# Defaults: 10000 replications at n = 20, 40 and 100, on 2 cores. The design
# (covariates) is drawn once per sample size and kept fixed; the responses
# are redrawn in every replication. Every estimator is fitted once, with the
# default information; the expected information at the same estimate gives
# the second set of intervals. Prints markdown tables: for every coefficient
# the bias of each estimator with its Monte Carlo standard error, and the
# share of 95% Wald intervals (estimate +- 1.96 standard errors) containing
# the true value, for each estimator and information, with the Monte Carlo
# standard error sqrt(p (1 - p) / R) of a share. Only the replications in
# which all three estimators converged are used. Progress goes to stderr.
library(vornakelto)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 10000L
sizes <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(20L, 40L, 100L)
cores <- if (length(args) >= 3) as.integer(args[3]) else 2L

beta <- c(`(Intercept)` = -0.5, x1 = 1, x2 = -0.7)
gamma <- c(`(Intercept)` = 0.5, z1 = -1)
truth <- c(beta, gamma)
m <- length(truth)
labels <- c(paste0("mean ", names(beta)), paste0("dispersion ", names(gamma)))
types <- c("ML", "BC", "BR")
z95 <- stats::qnorm(0.975)

# One replication: an m x 3 matrix of errors, two m x 3 matrices of interval
# hits (observed, expected), and per estimator whether it converged and
# whether the observed information had to give way to the expected one.
one_replication <- function(r, n, design, mu, sigma2) {
  set.seed(n * 100000 + r)
  d <- design
  d$y <- rsimplex(n, mu, sigma2)
  X <- cbind(1, d$x1, d$x2)
  Z <- cbind(1, d$z1)
  out <- array(NA_real_, c(m, 3L, 5L))
  for (k in seq_along(types)) {
    fit <- tryCatch(suppressWarnings(simplex_reg(y ~ x1 + x2 | z1, data = d, type = types[k])),
                    error = function(e) NULL)
    if (is.null(fit)) next
    est <- unname(fit$par)
    se_observed <- sqrt(diag(fit$vcov))
    expected <- vornakelto:::simplex_expected_information(est, X, Z,
                                                          vornakelto:::simplex_description_of(fit))
    se_expected <- sqrt(diag(solve(expected)))
    out[, k, 1] <- est - truth
    out[, k, 2] <- abs(est - truth) <= z95 * se_observed
    out[, k, 3] <- abs(est - truth) <= z95 * se_expected
    out[, k, 4] <- fit$converged
    out[, k, 5] <- fit$information_type == "expected"
  }
  out
}

run_size <- function(n) {
  set.seed(1000 + n)
  design <- data.frame(x1 = runif(n), x2 = rnorm(n), z1 = runif(n))
  mu <- plogis(beta[1] + beta[2] * design$x1 + beta[3] * design$x2)
  sigma2 <- exp(gamma[1] + gamma[2] * design$z1)
  chunks <- split(seq_len(reps), ceiling(seq_len(reps) / 1000))
  res <- list()
  for (chunk in chunks) {
    res <- c(res, parallel::mclapply(chunk, one_replication, n = n, design = design,
                                     mu = mu, sigma2 = sigma2, mc.cores = cores))
    message(sprintf("[%s] n = %d: %d of %d replications", format(Sys.time(), "%H:%M:%S"),
                    n, max(chunk), reps))
  }
  simplify2array(res)  # m x 3 x 5 x reps
}

fmt <- function(x, digits = 3) formatC(x, format = "f", digits = digits)

report_size <- function(n, res) {
  converged <- res[1, , 4, ] == 1
  converged[is.na(converged)] <- FALSE
  keep <- apply(converged, 2, all)
  fallback <- apply(res[1, , 5, keep, drop = FALSE] == 1, 2, sum)
  used <- sum(keep)
  err <- res[, , 1, keep, drop = FALSE]
  bias <- apply(err, c(1, 2), mean)
  bias_se <- apply(err, c(1, 2), function(v) stats::sd(v) / sqrt(length(v)))
  cover_obs <- apply(res[, , 2, keep, drop = FALSE], c(1, 2), mean)
  cover_exp <- apply(res[, , 3, keep, drop = FALSE], c(1, 2), mean)
  cover_se <- function(p) sqrt(p * (1 - p) / used)
  cat(sprintf("\n### n = %d\n\n%d data sets; converged ML/BC/BR: %s; all three (used): %d; observed information not positive definite (expected used instead) ML/BC/BR: %s.\n\n",
              n, reps, paste(rowSums(converged), collapse = "/"), used,
              paste(fallback, collapse = "/")))
  cat("| coefficient | true | bias ML | bias BC | bias BR | cover ML obs | cover BC obs | cover BR obs | cover ML exp | cover BC exp | cover BR exp |\n")
  cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
  for (j in seq_len(m)) {
    b <- sprintf("%s (%s)", fmt(bias[j, ], 4), fmt(bias_se[j, ], 4))
    co <- fmt(cover_obs[j, ])
    ce <- fmt(cover_exp[j, ])
    cat(sprintf("| %s | %s | %s | %s |\n", labels[j], fmt(truth[j], 1),
                paste(b, collapse = " | "), paste(c(co, ce), collapse = " | ")))
  }
  all_cover <- c(cover_obs, cover_exp)
  cat(sprintf("\nMonte Carlo standard error of a coverage: %s to %s.\n",
              fmt(min(cover_se(all_cover)), 4), fmt(max(cover_se(all_cover)), 4)))
  invisible(list(bias = bias, cover_observed = cover_obs, cover_expected = cover_exp))
}

started <- proc.time()
for (n in sizes) {
  t0 <- proc.time()[["elapsed"]]
  res <- run_size(n)
  report_size(n, res)
  cat(sprintf("(%.0f s on %d cores)\n", proc.time()[["elapsed"]] - t0, cores))
}
cat(sprintf("\n%.0f s elapsed in all\n", (proc.time() - started)[["elapsed"]]))
