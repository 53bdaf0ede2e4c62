# Cost of simplex mixed models, against glmmTMB's beta mixed model and as
# the number of groups grows.
#   Rscript bench/bench-mixed.R
# 1. Random intercept, n = 1e4 rows in 200 clusters, a dispersion covariate:
#    simplex_mixed(y ~ x + (1 | id) | z) (adaptive quadrature with its
#    default number of nodes) against glmmTMB(y ~ x + (1 | id), dispformula
#    = ~ z, family = beta_family()) (Laplace) on the same data, in
#    interleaved runs: the ratio of the best times.
# 2, 3. Random slopes against glmmTMB and as the groups grow, and (6)
#    crossed and nested factors: bench/bench-mixed-laplace.R.
# 4. A random slope on a covariate of scale 1e8 (40 rows, 3 groups) and the
#    same model at scale 1: seconds, and the log-likelihoods (equal).
# 5. Growth with the number of rows of a random intercept (1e4 to 1e6).
# Cases 1 and 4 are timed in the same R process after a warm-up fit.
library(vornakelto)

best_time <- function(f, reps) {
  min(vapply(seq_len(reps), function(i) system.time(f())[["elapsed"]], numeric(1)))
}
interleaved <- function(ours, peer, rounds = 3, reps_ours = 3) {
  invisible(ours())
  invisible(peer())
  t_ours <- t_peer <- Inf
  for (round in seq_len(rounds)) {
    t_ours <- min(t_ours, best_time(ours, reps_ours))
    t_peer <- min(t_peer, best_time(peer, 1))
  }
  c(ours = t_ours, peer = t_peer)
}
has_peer <- requireNamespace("glmmTMB", quietly = TRUE)

intercept_data <- function(n, n_groups, seed = 1) {
  set.seed(seed)
  d <- data.frame(id = factor(rep_len(seq_len(n_groups), n)), x = runif(n), z = runif(n))
  b <- stats::rnorm(n_groups, sd = 0.6)
  d$y <- rsimplex(n, plogis(-0.5 + d$x + b[d$id]), exp(0.5 - 0.5 * d$z))
  d
}

cat("1. random intercept, n = 1e4, 200 clusters\n")
d1 <- intercept_data(1e4, 200)
ours1 <- function() simplex_mixed(y ~ x + (1 | id) | z, data = d1)
fit1 <- ours1()
cat(sprintf("   simplex_mixed: %d quadrature nodes, sd %.4f, converged %s\n", fit1$nAGQ,
            fit1$theta, fit1$converged))
if (has_peer) {
  peer1 <- function() glmmTMB::glmmTMB(y ~ x + (1 | id), dispformula = ~ z, data = d1,
                                       family = glmmTMB::beta_family())
  t1 <- interleaved(ours1, peer1)
  cat(sprintf("   simplex_mixed %.3f s, glmmTMB beta %.3f s, glmmTMB / simplex_mixed = %.1f (target >= 20)\n",
              t1[["ours"]], t1[["peer"]], t1[["peer"]] / t1[["ours"]]))
}

cat("4. a random slope on a covariate of scale 1e8, 40 rows in 3 groups\n")
set.seed(4)
d4 <- data.frame(id = factor(rep_len(1:3, 40)), x = runif(40))
d4$y <- rsimplex(40, plogis(-0.2 + d4$x + c(-0.5, 0.1, 0.6)[d4$id] * (1 + d4$x)), 0.5)
d4$x_big <- d4$x * 1e8
fit_big <- NULL
t_big <- system.time(fit_big <- suppressWarnings(
  simplex_mixed(y ~ x_big + (1 + x_big | id), data = d4)))[["elapsed"]]
t_unit <- system.time(fit_unit <- suppressWarnings(
  simplex_mixed(y ~ x + (1 + x | id), data = d4)))[["elapsed"]]
cat(sprintf("   scale 1e8: %.3f s (target < 5), log-likelihood %.8f, converged %s\n", t_big,
            fit_big$loglik, fit_big$converged))
cat(sprintf("   scale 1:   %.3f s, log-likelihood %.8f, converged %s\n", t_unit,
            fit_unit$loglik, fit_unit$converged))

cat("5. growth with the number of rows of a random intercept (200 clusters)\n")
# Each size is timed in an R process of its own, twice: a heap grown by the
# data and fits of the other sizes changes how often the collector runs, and
# so what a smaller fit costs. The child also counts the rows the derivative
# pass evaluates (rows times nodes, over all passes), the work the fit does.
mixed_data <- function(n, n_groups = 200, seed = 1) {
  set.seed(seed)
  d <- data.frame(id = factor(rep_len(seq_len(n_groups), n)), x = runif(n))
  b <- stats::rnorm(n_groups, sd = 0.6)
  d$y <- rsimplex(n, plogis(-0.5 + d$x + b[d$id]), exp(0.5))
  d
}
sizes <- c(1e4, 1e5, 1e6)
labels <- format(sizes, scientific = TRUE)
child <- tempfile(fileext = ".R")
writeLines(c(deparse(mixed_data, control = "useSource") |> (\(l) c("mixed_data <-", l))(),
  "library(vornakelto)",
  "n <- as.numeric(commandArgs(TRUE)[1])",
  "d <- mixed_data(n)",
  "ns <- asNamespace('vornakelto'); rows <- 0",
  "pass <- get('mixed_pointwise', ns)",
  "unlockBinding('mixed_pointwise', ns)",
  "assign('mixed_pointwise', function(y, eta, ...) { rows <<- rows + length(eta); pass(y, eta, ...) }, ns)",
  "tm <- system.time(f <- simplex_mixed(y ~ x + (1 | id), data = d))",
  "cat(tm[['elapsed']], tm[['user.self']] + tm[['sys.self']], f$nAGQ, rows / n, '\\n')"), child)
elapsed <- cpu <- work <- setNames(rep(Inf, 3), labels)
nodes <- integer(3)
for (round in 1:2) for (k in seq_along(sizes)) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(child, sizes[k]), stdout = TRUE)
  v <- as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
  elapsed[k] <- min(elapsed[k], v[1])
  cpu[k] <- min(cpu[k], v[2])
  nodes[k] <- v[3]
  work[k] <- v[4]
}
cat(sprintf("   n = %s: %.3f s elapsed, %.3f s CPU (%d nodes), %.0f row evaluations per row\n",
            labels, elapsed, cpu, nodes, work), sep = "")
for (what in c("elapsed", "CPU")) {
  tt <- if (what == "elapsed") elapsed else cpu
  cat(sprintf("   growth (%s): 1e5 / 1e4 = %.1f, 1e6 / 1e5 = %.1f, 1e6 / 1e4 = %.1f (10, 10, 100 are linear)\n",
              what, tt[2] / tt[1], tt[3] / tt[2], tt[3] / tt[1]))
}
