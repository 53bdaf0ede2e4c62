# Cost of a simplex mixed model with a random intercept.
#   Rscript bench/bench-mixed.R
# 1. Against glmmTMB's beta mixed model, glmmTMB(y ~ x + (1 | id),
#    family = beta_family()), on the same data at n = 1e4 rows in 200
#    clusters, in interleaved runs: the ratio of the best times. Both fit
#    the mean on the logit scale with a constant dispersion; the simplex fit
#    uses adaptive quadrature with its default number of nodes, glmmTMB the
#    Laplace approximation.
# 2. Growth with n: the best time at n = 1e6 rows (200 clusters) over that
#    at n = 1e5 and at n = 1e4 (10 per tenfold means linear growth), each size
#    timed in an R process of its own.
library(vornakelto)

mixed_data <- function(n, n_groups = 200, seed = 1) {
  set.seed(seed)
  d <- data.frame(id = factor(rep_len(seq_len(n_groups), n)), x = runif(n))
  b <- stats::rnorm(n_groups, sd = 0.6)
  d$y <- rsimplex(n, plogis(-0.5 + d$x + b[d$id]), exp(0.5))
  d
}
best_time <- function(expr_fun, reps) {
  min(vapply(seq_len(reps), function(i) system.time(expr_fun())[["elapsed"]], numeric(1)))
}

d <- mixed_data(1e4)
ours <- function() simplex_mixed(y ~ x + (1 | id), data = d)
fit <- ours()
cat(sprintf("simplex_mixed at n = 1e4, 200 clusters: %d quadrature nodes, sd %.4f\n",
            fit$nAGQ, fit$theta))
if (requireNamespace("glmmTMB", quietly = TRUE)) {
  peer <- function() glmmTMB::glmmTMB(y ~ x + (1 | id), data = d,
                                      family = glmmTMB::beta_family())
  invisible(peer())
  t_ours <- t_peer <- Inf
  for (round in 1:3) {
    t_ours <- min(t_ours, best_time(ours, 3))
    t_peer <- min(t_peer, best_time(peer, 1))
  }
  cat(sprintf("n = 1e4: simplex_mixed %.3f s, glmmTMB beta %.3f s, glmmTMB / simplex_mixed = %.1f\n",
              t_ours, t_peer, t_peer / t_ours))
} else {
  cat("glmmTMB is not installed: comparison skipped\n")
}

sizes <- c(1e4, 1e5, 1e6)
labels <- format(sizes, scientific = TRUE)
# Each size is timed in an R process of its own, twice: a heap grown by the
# data and fits of the other sizes changes how often the collector runs, and
# so what a smaller fit costs. The child also counts the rows the derivative
# pass evaluates (rows times nodes, over all passes), the work the fit does.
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
cat(sprintf("n = %s: %.3f s elapsed, %.3f s CPU (%d nodes), %.0f row evaluations per row\n",
            labels, elapsed, cpu, nodes, work), sep = "")
for (what in c("elapsed", "CPU")) {
  tt <- if (what == "elapsed") elapsed else cpu
  cat(sprintf("growth (%s): 1e5 / 1e4 = %.1f, 1e6 / 1e5 = %.1f, 1e6 / 1e4 = %.1f (10, 10, 100 are linear)\n",
              what, tt[2] / tt[1], tt[3] / tt[2], tt[3] / tt[1]))
}
