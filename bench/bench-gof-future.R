# Wall time of gof_test(nboot = 199) with its refits as futures on four
# multisession workers, against one process and against four forked
# processes (cores = 4), at n = 1e5, p = q = 3. The runs interleave
# (serial, forked, futures, in rounds), so that a change in the machine's
# load falls on all of them; each round prints the load average before it
# (other work on the machine takes the cores that the workers need) and
# its ratios. The workers are started, and have loaded the package, before
# the timings. Every run must give the same p-value.
#
# A loaded machine (and the kernel's per-session scheduling groups) gives
# the worker processes less than a core each, so the CPU seconds follow
# too: this process's alone, serial; this process's with cores = 4 (it
# runs the largest share, so on an idle machine that is about the elapsed
# time); and that of the busiest of the four workers, which on an idle
# machine is about the elapsed time of the futures. Run through bench/run.R:
#   Rscript bench/run.R gof-future
library(vornakelto)

local({
  if (!requireNamespace("future", quietly = TRUE)) {
    cat("the future package is not installed\n")
    return(invisible())
  }
  set.seed(1)
  n <- 1e5
  dat <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z1 = rnorm(n), z2 = rnorm(n))
  mu <- plogis(0.3 + 0.7 * dat$x1 - 0.4 * dat$x2)
  sigma2 <- exp(0.2 + 0.4 * dat$z1 - 0.3 * dat$z2)
  dat$y <- rsimplex(n, mu, sigma2)
  fit <- simplex_reg(y ~ x1 + x2 | z1 + z2, data = dat)
  future::plan(future::multisession, workers = 4)
  on.exit(future::plan(future::sequential))
  p_values <- numeric(0)
  # CPU seconds so far of each worker, named by process id; each future
  # holds its worker long enough for the four to land on four workers.
  worker_cpu <- function() {
    fs <- lapply(1:4, function(i) future::future({
      Sys.sleep(0.5)
      t <- proc.time()
      c(pid = Sys.getpid(), cpu = t[["user.self"]] + t[["sys.self"]])
    }, seed = FALSE))
    v <- do.call(rbind, lapply(fs, future::value))
    stats::setNames(v[, "cpu"], v[, "pid"])
  }
  timed <- function(...) {
    futures <- identical(list(...)$parallel, "future")
    before <- if (futures) worker_cpu()
    set.seed(2)
    t <- system.time(res <- gof_test(fit, nboot = 199, progress = FALSE, ...))
    p_values <<- c(p_values, res$p.value)
    busiest <- NA
    if (futures) {
      after <- worker_cpu()
      if (length(unique(names(before))) == 4L && setequal(names(before), names(after)))
        busiest <- max(after[names(before)] - before)
    }
    c(elapsed = t[["elapsed"]], own = t[["user.self"]] + t[["sys.self"]], busiest = busiest)
  }
  timed(parallel = "future")  # warm-up: the workers load the package
  load_average <- function() if (file.exists("/proc/loadavg"))
    scan("/proc/loadavg", n = 1, quiet = TRUE) else NA
  cat("gof_test at n = 1e5, p = q = 3, nboot = 199 (elapsed seconds)\n")
  cat(" round  load     serial  4 forked  4 futures  futures/serial  futures/forked\n")
  cpu <- NULL
  for (round in 1:2) {
    load <- load_average()
    serial <- timed()
    forked <- timed(cores = 4)
    futures <- timed(parallel = "future")
    cat(sprintf("%6d %5.1f %10.2f %9.2f %10.2f %15.3f %15.3f\n", round, load,
                serial[["elapsed"]], forked[["elapsed"]], futures[["elapsed"]],
                futures[["elapsed"]] / serial[["elapsed"]],
                futures[["elapsed"]] / forked[["elapsed"]]))
    cpu <- rbind(cpu, c(serial[["own"]], forked[["own"]], futures[["busiest"]]))
  }
  cat("CPU seconds: serial  forked, this process  futures, busiest worker  futures/serial  futures/forked\n")
  for (round in 1:2)
    cat(sprintf("%6d %6.2f %22.2f %24.2f %15.3f %15.3f\n", round, cpu[round, 1], cpu[round, 2],
                cpu[round, 3], cpu[round, 3] / cpu[round, 1], cpu[round, 3] / cpu[round, 2]))
  cat(sprintf("  the same p-value in every run: %s; (this machine: %s logical cores)\n",
              length(unique(p_values)) == 1L, parallel::detectCores()))
})
