# Coverage of 95% Wald intervals from simplex_reg over simulated data sets.
#   Rscript validation/coverage.R [replications] [n]
# Prints, for every coefficient and scenario, the share of intervals that
# contain the true value (target 0.93 to 0.97 at 500 replications: the Monte
# Carlo standard error of a share near 0.95 is about 0.01).
# Scenarios:
#   logit        logit mean, log dispersion, intervals from the observed
#                information;
#   probit       probit mean, log dispersion, same intervals;
#   weighted     logit mean with case weights 0, 1, 2, 3 (probabilities 0.1,
#                0.3, 0.3, 0.3) drawn independently of the data. Such weights
#                are not frequency weights (a continuous response has no
#                exact replicates), so the inverse weighted information
#                understates the variance by the factor E w / E w^2 (about
#                0.43 here: model-based coverage near 0.80, shown for
#                comparison only); the sandwich covariance V (sum w^2 s s') V
#                is the right one and gives the targeted intervals, with and
#                without the small-sample factor n / (n - k).
library(vornakelto)
args <- commandArgs(TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 500L
n <- if (length(args) >= 2) as.integer(args[2]) else 200L

beta <- c(`(Intercept)` = -0.5, x1 = 1, x2 = -0.7)
gamma <- c(`(Intercept)` = 0.5, z1 = -1, z2 = 0.5)
truth <- c(beta, gamma)
inverse_links <- list(logit = stats::plogis, probit = stats::pnorm)

# TRUE where the interval est -/+ z se contains the truth.
inside <- function(est, se) {
  z <- stats::qnorm(0.975)
  unname(est - z * se <= truth & truth <= est + z * se)
}

one_replication <- function(r) {
  set.seed(20240 + r)
  d <- data.frame(x1 = runif(n), x2 = rnorm(n), z1 = runif(n), z2 = rbinom(n, 1, 0.5),
                  w = sample(0:3, n, replace = TRUE, prob = c(0.1, 0.3, 0.3, 0.3)))
  eta <- beta[1] + beta[2] * d$x1 + beta[3] * d$x2
  sigma2 <- exp(gamma[1] + gamma[2] * d$z1 + gamma[3] * d$z2)
  out <- list()
  for (link in names(inverse_links)) {
    d$y <- rsimplex(n, inverse_links[[link]](eta), sigma2)
    fit <- suppressWarnings(simplex_reg(y ~ x1 + x2 | z1 + z2, data = d, link = link))
    out[[link]] <- c(inside(coef(fit), sqrt(diag(vcov(fit)))), fit$converged)
  }
  d$y <- rsimplex(n, plogis(eta), sigma2)
  fit <- suppressWarnings(simplex_reg(y ~ x1 + x2 | z1 + z2, data = d, weights = w))
  out[["weighted, model-based"]] <- c(inside(coef(fit), sqrt(diag(vcov(fit)))), fit$converged)
  out[["weighted, sandwich"]] <- c(inside(coef(fit), sqrt(diag(sandwich::sandwich(fit)))),
                                   fit$converged)
  out[["weighted, sandwich n/(n-k)"]] <-
    c(inside(coef(fit), sqrt(diag(sandwich::sandwich(fit, adjust = TRUE)))), fit$converged)
  out
}

started <- proc.time()
results <- parallel::mclapply(seq_len(reps), one_replication, mc.cores = 3L)
m <- length(truth)
scenarios <- names(results[[1]])
table <- sapply(scenarios, function(s) {
  res <- do.call(rbind, lapply(results, `[[`, s))
  ok <- res[, m + 1] == 1
  c(colMeans(res[ok, seq_len(m), drop = FALSE]), converged = sum(ok))
})
rownames(table) <- c(paste0("mean: ", names(beta)), paste0("dispersion: ", names(gamma)),
                     "converged fits")
cat(sprintf("%d replications at n = %d, %.1f s\n", reps, n,
            (proc.time() - started)[["elapsed"]]))
print(round(table, 3))
cover <- table[seq_len(m), setdiff(scenarios, "weighted, model-based"), drop = FALSE]
cat(sprintf("all targeted shares within [0.93, 0.97]: %s\n",
            all(cover >= 0.93 & cover <= 0.97)))
