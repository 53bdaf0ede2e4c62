# Cost of simplex mixed models, against glmmTMB's beta mixed model and as
# the number of groups grows.
#   Rscript bench/bench-mixed.R
# 1. Random intercept, n = 1e4 rows in 200 clusters, a dispersion covariate:
#    simplex_mixed(y ~ x + (1 | id) | z) (adaptive quadrature with its
#    default number of nodes) against glmmTMB(y ~ x + (1 | id), dispformula
#    = ~ z, family = beta_family()) (Laplace) on the same data. Each timing
#    is a fresh R process of its own (one warm-up fit, then one timed fit),
#    single-threaded (OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1, glmmTMB
#    with parallel = 1), the two sides alternating; the ratio of the
#    medians of 5 runs (BENCH_RUNS=k for k), of CPU time (user + system)
#    and of elapsed time, with the load of the machine. Both
#    log-likelihoods are printed: the two models differ, so they do not
#    compare with each other, but each fit's convergence is shown by its
#    gradient.
# 2, 3. Random slopes against glmmTMB and as the groups grow, and (6)
#    crossed and nested factors: bench/bench-mixed-laplace.R.
# 4. A random slope on a covariate of scale 1e8 (40 rows, 3 groups) and the
#    same model at scale 1: seconds, and the log-likelihoods (equal).
# 5. Growth with the number of rows of a random intercept (1e4 to 1e6).
# Case 4 is timed in the same R process after a warm-up fit.
library(vornakelto)

has_peer <- requireNamespace("glmmTMB", quietly = TRUE)

intercept_data <- function(n, n_groups, seed = 1) {
  set.seed(seed)
  d <- data.frame(id = factor(rep_len(seq_len(n_groups), n)), x = runif(n), z = runif(n))
  b <- stats::rnorm(n_groups, sd = 0.6)
  d$y <- rsimplex(n, plogis(-0.5 + d$x + b[d$id]), exp(0.5 - 0.5 * d$z))
  d
}

cat("1. random intercept, n = 1e4, 200 clusters\n")
# The child process: makes the data, fits once to warm up and once timed,
# and prints elapsed and CPU seconds, the log-likelihood and the largest
# absolute gradient of the timed fit.
timed_child <- tempfile(fileext = ".R")
writeLines(c("intercept_data <-", deparse(intercept_data, control = "useSource"),
  "side <- commandArgs(TRUE)[1]",
  "suppressPackageStartupMessages(library(vornakelto))",
  "d <- intercept_data(1e4, 200)",
  "fit_once <- if (side == 'ours') function() simplex_mixed(y ~ x + (1 | id) | z, data = d) else {",
  "  suppressPackageStartupMessages(library(glmmTMB))",
  "  function() glmmTMB(y ~ x + (1 | id), dispformula = ~ z, data = d,",
  "                     family = beta_family(), control = glmmTMBControl(parallel = 1))",
  "}",
  "invisible(fit_once())",
  "t0 <- proc.time()",
  "f <- fit_once()",
  "t1 <- proc.time() - t0",
  "ll <- as.numeric(logLik(f))",
  "g <- if (side == 'ours') max(abs(f$gradient)) else max(abs(f$sdr$gradient.fixed))",
  "cat(t1[['elapsed']], t1[['user.self']] + t1[['sys.self']], sprintf('%.10f', ll), g, '\\n')"),
  timed_child)
run_child <- function(side) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(timed_child, side), stdout = TRUE,
                 env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1",
                         paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
  as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
}
sides <- if (has_peer) c("ours", "peer") else "ours"
runs <- as.integer(Sys.getenv("BENCH_RUNS", "5"))
timings <- array(NA_real_, c(runs, 2L, length(sides)),
                 list(NULL, c("elapsed", "cpu"), sides))
loglik1 <- gradient1 <- setNames(numeric(length(sides)), sides)
load_before <- system("uptime", intern = TRUE)
for (run in seq_len(runs)) for (side in sides) {
  v <- run_child(side)
  timings[run, , side] <- v[1:2]
  loglik1[side] <- v[3]
  gradient1[side] <- v[4]
}
load_after <- system("uptime", intern = TRUE)
med <- apply(timings, c(2L, 3L), stats::median)
fit1 <- simplex_mixed(y ~ x + (1 | id) | z, data = intercept_data(1e4, 200))
cat(sprintf("   simplex_mixed: %d quadrature nodes, sd %.4f, converged %s\n", fit1$nAGQ,
            fit1$theta, fit1$converged))
cat(sprintf("   %-14s median of %d fresh processes: %.3f s elapsed, %.3f s CPU; log-likelihood %.6f, largest |gradient| %.1e\n",
            c(ours = "simplex_mixed", peer = "glmmTMB beta")[sides], runs, med["elapsed", ],
            med["cpu", ], loglik1, gradient1), sep = "")
if (has_peer)
  cat(sprintf("   glmmTMB / simplex_mixed: CPU %.1f, elapsed %.1f (target >= 20)\n",
              med["cpu", "peer"] / med["cpu", "ours"],
              med["elapsed", "peer"] / med["elapsed", "ours"]))
cat("   load before:", sub(".*load average: ", "", load_before),
    "; after:", sub(".*load average: ", "", load_after), "\n")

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
