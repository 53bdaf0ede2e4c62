# Speed of psimplex() and qsimplex() on 10^6 values against base R's pbeta()
# and qbeta() on as many values, all timed in the same run. Ratios are our
# time over the base R time (below 1: faster).
#   Rscript bench/bench-distributions.R   (or through bench/run.R)
#
# Parameters: mu uniform on (0.05, 0.97) and sigma2 log-uniform on
# (0.1, 100), one pair per value; probabilities and quantiles uniform on
# (0, 1). Each beta law has the mean and the variance of its simplex law
# ("matched"); a second set of rows uses beta laws of mean mu and fixed
# precision 5 (shapes 5 mu and 5 (1 - mu)), for comparison with earlier runs.
# The simplex variance is mu (1 - mu) - M(z) / sigma with z = 1 / (sigma mu
# (1 - mu)) and M the Mills ratio.

if (!"vornakelto" %in% loadedNamespaces()) library(vornakelto)

local({
  n <- 1e6
  reps <- 7

  # CPU seconds (user + system) of one call, median over `reps` rounds; the
  # calls of a row alternate within each round, so that a change in the
  # load of the machine reaches both alike.
  compare <- function(ours, base) {
    times <- vapply(seq_len(reps), function(i) {
      c(ours = cpu(ours), base = cpu(base))
    }, numeric(2))
    apply(times, 1, stats::median)
  }
  cpu <- function(f) {
    t <- system.time(f(), gcFirst = FALSE)
    t[["user.self"]] + t[["sys.self"]]
  }

  set.seed(1)
  mu <- stats::runif(n, 0.05, 0.97)
  sigma2 <- exp(stats::runif(n, log(0.1), log(100)))
  q <- stats::runif(n)
  p <- stats::runif(n)

  mills <- function(z) {
    out <- stats::pnorm(z, lower.tail = FALSE) / stats::dnorm(z)
    far <- z > 30
    w <- 1 / z[far]^2
    out[far] <- (1 + w * (-1 + w * (3 + w * (-15 + w * 105)))) / z[far]
    out
  }
  sigma <- sqrt(sigma2)
  variance <- mu * (1 - mu) - mills(1 / (sigma * mu * (1 - mu))) / sigma
  precision <- mu * (1 - mu) / variance - 1
  shape1 <- mu * precision
  shape2 <- (1 - mu) * precision

  rows <- list(
    psimplex = compare(function() psimplex(q, mu, sigma2),
                       function() stats::pbeta(q, shape1, shape2)),
    `psimplex upper log` = compare(function() psimplex(q, mu, sigma2, FALSE, TRUE),
                                   function() stats::pbeta(q, shape1, shape2, FALSE, TRUE)),
    qsimplex = compare(function() qsimplex(p, mu, sigma2),
                       function() stats::qbeta(p, shape1, shape2)),
    `psimplex (precision 5)` = compare(function() psimplex(q, mu, sigma2),
                                       function() stats::pbeta(q, 5 * mu, 5 * (1 - mu))),
    `qsimplex (precision 5)` = compare(function() qsimplex(p, mu, sigma2),
                                       function() stats::qbeta(p, 5 * mu, 5 * (1 - mu)))
  )
  cat(sprintf("distribution functions, n = %g, median CPU seconds per call over %d rounds\n",
              n, reps))
  cat("beta laws with the mean and variance of the simplex laws unless marked\n")
  for (name in names(rows)) {
    r <- rows[[name]]
    cat(sprintf("  %-24s %7.3f s   base R %7.3f s   ratio %5.2f\n", name, r[["ours"]],
                r[["base"]], r[["ours"]] / max(r[["base"]], 1e-9)))
  }
})
