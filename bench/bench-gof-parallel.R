# Wall time of gof_test(nboot = 199) with 2 and 4 processes over 1 process,
# at n = 1e5, p = q = 3, where each refit takes tens of milliseconds. The
# runs interleave (1, 2, 4 processes, three rounds), so that a change in the
# machine's load falls on all of them; each round prints its ratios and the
# load average before it (other work on the machine takes the cores that
# the forked processes need). No ratio can fall below 1 / the number of
# processes. Run through bench/run.R:
#   Rscript bench/run.R gof-parallel
library(vornakelto)

local({
  set.seed(1)
  n <- 1e5
  dat <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = rnorm(n), z2 = rnorm(n))
  mu <- plogis(0.3 + 0.7 * dat$x1 - 0.4 * dat$x2)
  sigma2 <- exp(0.2 + 0.4 * dat$z1 - 0.3 * dat$z2)
  dat$y <- rsimplex(n, mu, sigma2)
  fit <- simplex_reg(y ~ x1 + x2 | z1 + z2, data = dat)
  elapsed <- function(cores) {
    set.seed(2)
    system.time(gof_test(fit, nboot = 199, cores = cores, progress = FALSE))[["elapsed"]]
  }
  load_average <- function() scan("/proc/loadavg", n = 1, quiet = TRUE)
  elapsed(1)  # warm-up
  cat("gof_test at n = 1e5, p = q = 3, nboot = 199 (elapsed seconds)\n")
  cat(" round  load  cores = 1  cores = 2  cores = 4  ratio 2/1  ratio 4/1\n")
  for (round in 1:3) {
    load <- if (file.exists("/proc/loadavg")) load_average() else NA
    t1 <- elapsed(1)
    t2 <- elapsed(2)
    t4 <- elapsed(4)
    cat(sprintf("%6d %5.1f %10.2f %10.2f %10.2f %10.2f %10.2f\n",
                round, load, t1, t2, t4, t2 / t1, t4 / t1))
  }
  cat(sprintf("  (this machine: %s logical cores)\n", parallel::detectCores()))
})
