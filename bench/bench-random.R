# Speed of the compiled random generators against baselines timed in the same
# run: statmod::rinvgauss for inverse Gaussian draws, and a vectorised R
# version of the simplex mixture for simplex draws. Ratios above 1 mean the
# compiled generator is faster.
#   Rscript bench/bench-random.R   (or through bench/run.R)

if (!"vornakelto" %in% loadedNamespaces()) library(vornakelto)

local({
  n <- 1e6
  reps <- 7

  # CPU seconds (user + system) of `reps` runs, each from its own seed; CPU
  # time is steadier than elapsed time on a shared machine.
  cpu_times <- function(expr_fun) {
    vapply(seq_len(reps), function(i) {
      set.seed(i)
      t <- system.time(expr_fun(), gcFirst = TRUE)
      t[["user.self"]] + t[["sys.self"]]
    }, numeric(1))
  }

  # Prints the best and median times and the ratios baseline / ours.
  report <- function(what, ours, baseline, baseline_name, target) {
    cat(sprintf(paste0("  %s: best %.3f s (median %.3f s), %s best %.3f s (median %.3f s);",
                       " ratio best %.2f, median %.2f (target >= %g)\n"),
                what, min(ours), stats::median(ours), baseline_name, min(baseline),
                stats::median(baseline), min(baseline) / min(ours),
                stats::median(baseline) / stats::median(ours), target))
  }

  # Simplex variates by the same inverse Gaussian mixture, vectorised in R.
  rsimplex_r <- function(mu, sigma2) {
    n <- length(mu)
    nu <- mu / (1 - mu)
    b <- sigma2 * (1 - mu)^2
    lambda <- 1 / b
    chi2 <- stats::rnorm(n)^2
    root <- nu + nu^2 * chi2 / (2 * lambda) -
      nu / (2 * lambda) * sqrt(4 * nu * lambda * chi2 + nu^2 * chi2^2)
    y <- ifelse(stats::runif(n) <= nu / (nu + root), root, nu^2 / root)
    z <- stats::rnorm(n)
    mix <- mu > stats::runif(n)
    y[mix] <- y[mix] + z[mix]^2 * b[mix] * nu[mix]^2
    x <- y / (1 + y)
    x[x <= 0] <- 1e-08
    x[x >= 1] <- 0.99999999
    x
  }

  rinvgauss_draws <- get("rinvgauss_draws", envir = asNamespace("vornakelto"))
  rsimplex_draws <- get("rsimplex_draws", envir = asNamespace("vornakelto"))

  cat(sprintf("random generation, n = %g, CPU time of %d runs\n", n, reps))

  if (requireNamespace("statmod", quietly = TRUE)) {
    report("inverse Gaussian",
           cpu_times(function() rinvgauss_draws(n, 1.5, 2)),
           cpu_times(function() statmod::rinvgauss(n, mean = 1.5, shape = 2)),
           "statmod::rinvgauss", 1)
  } else {
    cat("  inverse Gaussian: statmod not installed, skipped\n")
  }

  set.seed(99)
  mu <- stats::runif(n, 0.05, 0.95)
  sigma2 <- exp(stats::runif(n, -2, 2))
  report("simplex",
         cpu_times(function() rsimplex_draws(mu, sigma2)),
         cpu_times(function() rsimplex_r(mu, sigma2)),
         "vectorised R", 3)
})
