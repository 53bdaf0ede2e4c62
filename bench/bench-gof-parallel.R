# Wall time of gof_test(nboot = 199) with 2 and 4 processes over 1 process,
# at n = 1e5, p = q = 3, where each refit takes tens of milliseconds. The
# runs interleave (1, 2, 4 processes, three rounds), so that a change in the
# machine's load falls on all of them; each round prints its ratios and the
# load average before it (other work on the machine takes the cores that
# the forked processes need). No ratio can fall below 1 / the number of
# processes. The CPU seconds of this process that follow show what the
# ratio with 4 processes would be on an idle machine. Run through
# bench/run.R:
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
  # Elapsed seconds, and CPU seconds of this process (which other work on
  # the machine inflates far less).
  timed <- function(cores) {
    set.seed(2)
    t <- system.time(gof_test(fit, nboot = 199, cores = cores, progress = FALSE))
    c(elapsed = t[["elapsed"]], own = t[["user.self"]] + t[["sys.self"]])
  }
  load_average <- function() scan("/proc/loadavg", n = 1, quiet = TRUE)
  timed(1)  # warm-up
  cat("gof_test at n = 1e5, p = q = 3, nboot = 199 (elapsed seconds)\n")
  cat(" round  load  cores = 1  cores = 2  cores = 4  ratio 2/1  ratio 4/1\n")
  cpu <- NULL
  for (round in 1:3) {
    load <- if (file.exists("/proc/loadavg")) load_average() else NA
    t1 <- timed(1)
    t2 <- timed(2)
    t4 <- timed(4)
    cat(sprintf("%6d %5.1f %10.2f %10.2f %10.2f %10.2f %10.2f\n", round, load, t1[["elapsed"]],
                t2[["elapsed"]], t4[["elapsed"]], t2[["elapsed"]] / t1[["elapsed"]],
                t4[["elapsed"]] / t1[["elapsed"]]))
    cpu <- rbind(cpu, c(t1[["own"]], t4[["own"]]))
  }
  # This process computes the statistic and runs a share of the refits less
  # its head start: on an idle machine the elapsed time with 4 processes is
  # about its CPU time (a forked process's share takes no longer).
  cat("CPU seconds of this process: cores = 1  cores = 4  ratio 4/1\n")
  for (round in 1:3)
    cat(sprintf("%6d %29.2f %10.2f %10.2f\n", round, cpu[round, 1], cpu[round, 2],
                cpu[round, 2] / cpu[round, 1]))
  cat(sprintf("  (this machine: %s logical cores)\n", parallel::detectCores()))
})
