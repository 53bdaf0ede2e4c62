# Cost of simplex mixed models fitted by the Laplace approximation
# (vector-valued random effects, several grouping factors), against
# glmmTMB's beta mixed model and as the number of levels grows.
#   Rscript bench/bench-mixed-laplace.R      (BENCH_RUNS=5 for more runs)
# 2. Correlated random intercept and slope, 400 groups of 10 rows:
#    simplex_mixed(y ~ x + (1 + x | id) | z) against glmmTMB(y ~ x + (1 + x
#    | id), dispformula = ~ z, family = beta_family()), both by the Laplace
#    approximation (target: glmmTMB / simplex_mixed >= 5).
# 3. Growth in the number of groups: the model of 2 at 200 and at 2,000
#    groups of 10 (linear cost is 10 times the time; target <= 12).
# 6. Crossed and nested factors at 200 and 2,000 levels, 10 rows per level:
#    (1 + x | id) + (1 | site) with 20 sites crossing the groups at random,
#    and (1 | a/b) with two levels of b in each level of a (target <= 12
#    for 10 times the levels).
# Every timing is a fresh R process of its own: it loads the packages,
# fits a model of the same form to a small data set to warm up, then times
# one fit (elapsed, and CPU as user + system), single-threaded
# (OMP_NUM_THREADS = OPENBLAS_NUM_THREADS = 1, glmmTMB with parallel = 1).
# The runs go round all cases and sizes in turn; the ratios are those of
# the medians of the runs, with the load of the machine before and after.
has_peer <- requireNamespace("glmmTMB", quietly = TRUE)
runs <- as.integer(Sys.getenv("BENCH_RUNS", "3"))

child_code <- c(
  "slope_data <- function(n_groups, m = 10, seed = 2) {",
  "  set.seed(seed)",
  "  n <- n_groups * m",
  "  d <- data.frame(id = gl(n_groups, m), x = runif(n), z = runif(n))",
  "  b0 <- stats::rnorm(n_groups, sd = 0.5)",
  "  b1 <- 0.3 * b0 + stats::rnorm(n_groups, sd = 0.4)",
  "  d$y <- vornakelto::rsimplex(n, plogis(-0.3 + d$x + b0[d$id] + b1[d$id] * d$x),",
  "                              exp(0.2 - 0.4 * d$z))",
  "  d",
  "}",
  "crossed_data <- function(n_groups, m = 10, sites = 20, seed = 5) {",
  "  set.seed(seed)",
  "  n <- n_groups * m",
  "  d <- data.frame(id = gl(n_groups, m), site = factor(sample.int(sites, n, TRUE)),",
  "                  x = runif(n), z = runif(n))",
  "  b0 <- rnorm(n_groups, sd = 0.5)",
  "  b1 <- rnorm(n_groups, sd = 0.3)",
  "  s <- rnorm(sites, sd = 0.4)",
  "  d$y <- vornakelto::rsimplex(n, plogis(-0.3 + d$x + b0[d$id] + b1[d$id] * d$x + s[d$site]),",
  "                              exp(0.2 - 0.4 * d$z))",
  "  d",
  "}",
  "nested_data <- function(n_groups, m = 10, sub = 2, seed = 6) {",
  "  set.seed(seed)",
  "  n <- n_groups * m",
  "  d <- data.frame(a = gl(n_groups, m), b = factor(rep_len(seq_len(sub), n)),",
  "                  x = runif(n), z = runif(n))",
  "  ab <- interaction(d$a, d$b, drop = TRUE)",
  "  d$y <- vornakelto::rsimplex(n, plogis(-0.3 + d$x + rnorm(n_groups, sd = 0.5)[d$a] +",
  "                                          rnorm(nlevels(ab), sd = 0.3)[ab]),",
  "                              exp(0.2 - 0.4 * d$z))",
  "  d",
  "}",
  "args <- commandArgs(TRUE)",
  "model <- args[1]; side <- args[2]; size <- as.numeric(args[3])",
  "make <- switch(model, slope = slope_data, crossed = crossed_data, nested = nested_data)",
  "form <- switch(model, slope = y ~ x + (1 + x | id) | z,",
  "               crossed = y ~ x + (1 + x | id) + (1 | site) | z, nested = y ~ x + (1 | a/b) | z)",
  "suppressPackageStartupMessages({ library(vornakelto); library(Matrix) })",
  "fit_once <- if (side == 'ours') function(d) simplex_mixed(form, data = d) else {",
  "  suppressPackageStartupMessages(library(glmmTMB))",
  "  tmb_form <- switch(model, slope = y ~ x + (1 + x | id),",
  "                     crossed = y ~ x + (1 + x | id) + (1 | site), nested = y ~ x + (1 | a/b))",
  "  function(d) glmmTMB(tmb_form, dispformula = ~ z, data = d, family = beta_family(),",
  "                      control = glmmTMBControl(parallel = 1))",
  "}",
  "d <- make(size)",
  "invisible(fit_once(make(50, seed = 99)))",
  "t0 <- proc.time()",
  "f <- fit_once(d)",
  "t1 <- proc.time() - t0",
  "ok <- if (side == 'ours') f$converged else f$fit$convergence == 0",
  "cat(t1[['elapsed']], t1[['user.self']] + t1[['sys.self']], sprintf('%.8f', as.numeric(logLik(f))),",
  "    as.integer(ok), '\\n')")
child <- tempfile(fileext = ".R")
writeLines(child_code, child)
run_child <- function(model, side, size) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(child, model, side, size),
                 stdout = TRUE,
                 env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1",
                         paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
  as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
}

jobs <- rbind(data.frame(model = "slope", side = "ours", size = 400),
              if (has_peer) data.frame(model = "slope", side = "peer", size = 400),
              data.frame(model = rep(c("slope", "crossed", "nested"), each = 2), side = "ours",
                         size = rep(c(200, 2000), 3)))
jobs$key <- paste(jobs$model, jobs$side, jobs$size)
timings <- array(NA_real_, c(runs, nrow(jobs), 4L),
                 list(NULL, jobs$key, c("elapsed", "cpu", "loglik", "converged")))
load_before <- system("uptime", intern = TRUE)
for (run in seq_len(runs)) for (k in seq_len(nrow(jobs)))
  timings[run, k, ] <- run_child(jobs$model[k], jobs$side[k], jobs$size[k])
load_after <- system("uptime", intern = TRUE)
med <- apply(timings[, , c("elapsed", "cpu"), drop = FALSE], c(2L, 3L), stats::median)
show <- function(key, label) {
  cat(sprintf("   %-38s %7.3f s elapsed, %7.3f s CPU (median of %d); log-likelihood %.6f, converged in %d of %d\n",
              label, med[key, "elapsed"], med[key, "cpu"], runs, timings[1L, key, "loglik"],
              as.integer(sum(timings[, key, "converged"])), runs))
}
ratio <- function(a, b, what, target) {
  cat(sprintf("   %s: CPU %.1f, elapsed %.1f (%s)\n", what, med[a, "cpu"] / med[b, "cpu"],
              med[a, "elapsed"] / med[b, "elapsed"], target))
}

cat("2. (1 + x | id) | z, 400 groups of 10\n")
show("slope ours 400", "simplex_mixed")
if (has_peer) {
  show("slope peer 400", "glmmTMB beta")
  ratio("slope peer 400", "slope ours 400", "glmmTMB / simplex_mixed", "target >= 5")
}
cat("3. the same model from 200 to 2,000 groups of 10\n")
show("slope ours 200", "200 groups")
show("slope ours 2000", "2,000 groups")
ratio("slope ours 2000", "slope ours 200", "2,000 / 200 groups", "10 is linear; target <= 12")
cat("6. crossed and nested factors from 200 to 2,000 levels\n")
show("crossed ours 200", "(1 + x | id) + (1 | site), 200 ids")
show("crossed ours 2000", "(1 + x | id) + (1 | site), 2,000 ids")
ratio("crossed ours 2000", "crossed ours 200", "crossed 2,000 / 200", "10 is linear; target <= 12")
show("nested ours 200", "(1 | a/b), 200 levels of a")
show("nested ours 2000", "(1 | a/b), 2,000 levels of a")
ratio("nested ours 2000", "nested ours 200", "nested 2,000 / 200", "10 is linear; target <= 12")
cat("   load before:", sub(".*load average: ", "", load_before),
    "; after:", sub(".*load average: ", "", load_after), "\n")
