# Bias and coverage of the maximum likelihood (ML), bias-corrected (BC) and
# bias-reduced (BR) estimators over simulated data sets.
#   Rscript validation/bias.R [replications] [sizes, comma-separated]
# The design (covariates) is drawn once per sample size and kept fixed;
# the responses are redrawn in every replication. Prints, for every
# coefficient, the mean error of each estimator and the share of 95% Wald
# intervals (estimate +- 1.96 standard errors from the fit's vcov) that
# contain the true value. The Monte Carlo standard error of a share near
# 0.95 is about 0.007 at 1000 replications; that of a bias is printed.
# The last column shows, for comparison, the coverage of intervals around
# the bias-reduced estimate with standard errors from the observed rather
# than the expected information.
library(vornakelto)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 1000L
sizes <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else c(20L, 40L, 100L)
cores <- 2L

beta <- c(`(Intercept)` = -0.5, x1 = 1, x2 = -0.7)
gamma <- c(`(Intercept)` = 0.5, z1 = -1)
truth <- c(beta, gamma)
labels <- c(paste0("mean: ", names(beta)), paste0("dispersion: ", names(gamma)))
types <- c("ML", "BC", "BR")
z95 <- stats::qnorm(0.975)

one_size <- function(n) {
  set.seed(1000 + n)
  design <- data.frame(x1 = runif(n), x2 = rnorm(n), z1 = runif(n))
  mu <- plogis(beta[1] + beta[2] * design$x1 + beta[3] * design$x2)
  sigma2 <- exp(gamma[1] + gamma[2] * design$z1)
  one_replication <- function(r) {
    set.seed(n * 100000 + r)
    d <- design
    d$y <- rsimplex(n, mu, sigma2)
    # For each estimator: errors, interval hits, converged.
    fits <- lapply(types, function(type)
      tryCatch(suppressWarnings(simplex_reg(y ~ x1 + x2 | z1, data = d, type = type)),
               error = function(e) NULL))
    summarise <- function(fit, vc = fit$vcov) {
      if (is.null(fit)) return(rep(NA_real_, 2 * length(truth) + 1))
      est <- unname(fit$theta)
      c(est - truth, abs(est - truth) <= z95 * suppressWarnings(sqrt(diag(vc))), fit$converged)
    }
    out <- sapply(fits, summarise)
    br <- fits[[3]]
    observed <- if (!is.null(br)) {
      X <- cbind(1, d$x1, d$x2)
      Z <- cbind(1, d$z1)
      deriv <- vornakelto:::simplex_derivatives(unname(br$theta), d$y, X, Z,
                                                vornakelto:::simplex_description_of(br))
      vc <- tryCatch(solve(vornakelto:::simplex_information(deriv, X, Z)),
                     error = function(e) matrix(NA_real_, length(truth), length(truth)))
      summarise(br, vc)
    } else summarise(NULL)
    cbind(out, observed)
  }
  res <- parallel::mclapply(seq_len(reps), one_replication, mc.cores = cores)
  simplify2array(res)  # (2m + 1) x 4 columns x reps
}

m <- length(truth)
started <- proc.time()
for (n in sizes) {
  res <- one_size(n)
  converged <- apply(res[2 * m + 1, , , drop = FALSE], 2, function(v) sum(v == 1, na.rm = TRUE))
  # Only the replications in which all three estimators converged.
  keep <- apply(res[2 * m + 1, , , drop = FALSE], 3, function(v) all(v == 1, na.rm = FALSE) && !anyNA(v))
  keep[is.na(keep)] <- FALSE
  err <- res[seq_len(m), , keep, drop = FALSE]
  hit <- res[m + seq_len(m), , keep, drop = FALSE]
  bias <- apply(err, c(1, 2), mean)
  bias_se <- apply(err, c(1, 2), function(v) sd(v) / sqrt(length(v)))
  coverage <- apply(hit, c(1, 2), mean, na.rm = TRUE)
  cat(sprintf("\nn = %d: %d replications, converged ML/BC/BR %s, %d used\n", n, reps,
              paste(converged[1:3], collapse = "/"), sum(keep)))
  tab <- data.frame(true = unname(truth),
                    bias_ML = bias[, 1], bias_BC = bias[, 2], bias_BR = bias[, 3],
                    mcse = apply(bias_se, 1, max),
                    cover_ML = coverage[, 1], cover_BC = coverage[, 2], cover_BR = coverage[, 3],
                    cover_BR_observed = coverage[, 4],
                    row.names = labels)
  print(round(tab, 4))
}
cat(sprintf("\n%.1f s elapsed on %d cores\n", (proc.time() - started)[["elapsed"]], cores))
