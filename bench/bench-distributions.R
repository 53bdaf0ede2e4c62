# Speed of psimplex() and qsimplex() on 10^4 values with random parameters,
# against base R's pbeta() and qbeta() on the same number of values, timed in
# the same run. Ratios are our time over the base R time (below 1: faster).
#   Rscript bench/bench-distributions.R   (or through bench/run.R)

if (!"vornakelto" %in% loadedNamespaces()) library(vornakelto)

local({
  n <- 1e4
  reps <- 9
  inner <- 10

  # Median over `reps` runs of the CPU seconds (user + system) per call,
  # each run timing `inner` calls so that the clock's resolution does not
  # dominate.
  cpu <- function(f) {
    times <- vapply(seq_len(reps), function(i) {
      t <- system.time(for (k in seq_len(inner)) f(), gcFirst = FALSE)
      (t[["user.self"]] + t[["sys.self"]]) / inner
    }, numeric(1))
    stats::median(times)
  }

  set.seed(1)
  mu <- stats::runif(n, 0.05, 0.97)
  sigma2 <- exp(stats::runif(n, log(0.1), log(100)))
  q <- stats::runif(n)
  p <- stats::runif(n)
  shape1 <- mu * 5
  shape2 <- (1 - mu) * 5

  rows <- list(
    c("psimplex", cpu(function() psimplex(q, mu, sigma2)),
      cpu(function() stats::pbeta(q, shape1, shape2))),
    c("psimplex log.p upper", cpu(function() psimplex(q, mu, sigma2, FALSE, TRUE)),
      cpu(function() stats::pbeta(q, shape1, shape2, FALSE, TRUE))),
    c("qsimplex", cpu(function() qsimplex(p, mu, sigma2)),
      cpu(function() stats::qbeta(p, shape1, shape2)))
  )
  cat(sprintf("distribution functions, n = %g, median CPU time per call of %d runs\n", n, reps))
  for (r in rows) {
    ours <- as.numeric(r[2])
    base <- as.numeric(r[3])
    cat(sprintf("  %-22s %8.4f s   base R %8.4f s   ratio %6.2f\n", r[1], ours, base,
                ours / max(base, 1e-9)))
  }
})
