# Cost of a fit with smooth terms, y ~ s(x) + s(x2) + w | s(z), smoothing
# parameters chosen by REML.
#   Rscript bench/bench-smooth.R [skip-1e6]
# 1. Against GAMLSS's simplex family with P-splines, gamlss(y ~ pb(x) +
#    pb(x2) + w, sigma.formula = ~ pb(z), family = SIMPLEX), on the same
#    data at n = 1e4, in interleaved runs: the ratio of the best times, for
#    mgcv's default thin plate bases s(x) and for P-spline bases s(x, bs =
#    "ps"), the basis family of pb().
# 2. Growth with n: the time at n = 1e5 and 1e6 over that at 1e4 and 1e5
#    (10 per tenfold means linear growth), each size in an R process of its
#    own, for both bases; also the part of it spent by mgcv's smoothCon()
#    building the bases, and the rest (the fit).
# Times are CPU seconds (user + system; elapsed seconds are printed too).
library(vornakelto)

smooth_data <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(x = runif(n), x2 = runif(n), z = runif(n), w = runif(n))
  d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + d$x2^2 + 0.5 * d$w),
                  exp(0.5 + sin(pi * d$z)))
  d
}
formulas <- list(
  tp = y ~ s(x) + s(x2) + w | s(z),
  ps = y ~ s(x, bs = "ps") + s(x2, bs = "ps") + w | s(z, bs = "ps"))
# Best CPU seconds (user + system) of f() over `reps` calls: on a machine
# shared with other work, CPU time moves far less than elapsed time.
best_time <- function(f, reps) {
  min(vapply(seq_len(reps), function(i) {
    tm <- system.time(f())
    tm[["user.self"]] + tm[["sys.self"]]
  }, numeric(1)))
}
args <- commandArgs(TRUE)

d <- smooth_data(1e4)
for (basis in names(formulas)) {
  fit <- simplex_reg(formulas[[basis]], data = d)
  cat(sprintf("%s bases, n = 1e4: edf %s, %d outer and %d Newton iterations, converged %s\n",
              basis, paste(sprintf("%.2f", fit$smooth_edf), collapse = " "),
              fit$iterations[["outer"]], fit$iterations[["newton"]], fit$converged))
}
if (requireNamespace("gamlss", quietly = TRUE)) {
  suppressPackageStartupMessages(library(gamlss))
  peer <- function() {
    utils::capture.output(g <- gamlss(y ~ pb(x) + pb(x2) + w, sigma.formula = ~ pb(z),
                                      family = SIMPLEX, data = d, trace = FALSE))
    g
  }
  invisible(peer())
  t_ours <- c(tp = Inf, ps = Inf)
  t_peer <- Inf
  for (round in 1:2) {
    for (basis in names(formulas))
      t_ours[basis] <- min(t_ours[basis],
                           best_time(function() simplex_reg(formulas[[basis]], data = d), 3))
    t_peer <- min(t_peer, best_time(peer, 1))
  }
  cat(sprintf("n = 1e4, CPU seconds: GAMLSS pb() %.3f s; simplex_reg thin plate %.3f s (GAMLSS / ours = %.1f), P-splines %.3f s (GAMLSS / ours = %.1f)\n",
              t_peer, t_ours[["tp"]], t_peer / t_ours[["tp"]], t_ours[["ps"]],
              t_peer / t_ours[["ps"]]))
} else {
  cat("gamlss is not installed: comparison skipped\n")
}

sizes <- if (identical(args[1], "skip-1e6")) c(1e4, 1e5) else c(1e4, 1e5, 1e6)
labels <- format(sizes, scientific = TRUE)
child <- tempfile(fileext = ".R")
writeLines(c(deparse(smooth_data, control = "useSource") |> (\(l) c("smooth_data <-", l))(),
  "library(vornakelto)",
  "n <- as.numeric(commandArgs(TRUE)[1]); basis <- commandArgs(TRUE)[2]",
  "d <- smooth_data(n)",
  "f <- if (basis == 'tp') y ~ s(x) + s(x2) + w | s(z) else",
  "  y ~ s(x, bs = 'ps') + s(x2, bs = 'ps') + w | s(z, bs = 'ps')",
  "invisible(simplex_reg(f, data = smooth_data(500, 2)))",
  "tm <- system.time(fit <- simplex_reg(f, data = d))",
  "cpu <- function(tm) tm[['user.self']] + tm[['sys.self']]",
  "smooth_terms <- if (basis == 'tp') list(mgcv::s(x), mgcv::s(x2), mgcv::s(z)) else",
  "  list(mgcv::s(x, bs = 'ps'), mgcv::s(x2, bs = 'ps'), mgcv::s(z, bs = 'ps'))",
  "tb <- system.time(for (term in smooth_terms) mgcv::smoothCon(term, data = d, absorb.cons = TRUE))",
  "cat(cpu(tm), cpu(tb), fit$iterations[['outer']], fit$iterations[['newton']], tm[['elapsed']], '\\n')"),
  child)
for (basis in names(formulas)) {
  cpu_total <- bases <- setNames(rep(NA_real_, length(sizes)), labels)
  for (k in seq_along(sizes)) {
    out <- system2(file.path(R.home("bin"), "Rscript"), c(child, sizes[k], basis), stdout = TRUE)
    v <- as.numeric(strsplit(trimws(utils::tail(out, 1)), " +")[[1]])
    cpu_total[k] <- v[1]
    bases[k] <- v[2]
    cat(sprintf("%s bases, n = %s: %.2f s CPU (bases %.2f s, fit %.2f s; %.2f s elapsed), %d outer, %d Newton iterations\n",
                basis, labels[k], v[1], v[2], v[1] - v[2], v[5], v[3], v[4]))
  }
  fit_only <- cpu_total - bases
  growth <- function(tt) paste(sprintf("%s / %s = %.1f", labels[-1], labels[-length(labels)],
                                       tt[-1] / tt[-length(tt)]), collapse = ", ")
  cat(sprintf("%s growth in CPU time, whole call: %s (10 is linear)\n", basis, growth(cpu_total)))
  cat(sprintf("%s growth, fit without basis construction: %s\n", basis, growth(fit_only)))
}
