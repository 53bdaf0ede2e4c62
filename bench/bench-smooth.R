# Cost of a fit with smooth terms, y ~ s(x) + s(x2) + w | s(z), smoothing
# parameters chosen by REML.
#   Rscript bench/bench-smooth.R [skip-1e6 | only-1e4 | sizes=1e5,1e6] [bases=tp,ps]
#                                [reps=3] [peer-reps=3]
# 1. Against GAMLSS's simplex family with P-splines, gamlss(y ~ pb(x) +
#    pb(x2) + w, sigma.formula = ~ pb(z), family = SIMPLEX), on the same
#    data at n = 1e4: the ratio of the median times, for mgcv's default thin
#    plate bases s(x) and for P-spline bases s(x, bs = "ps"), the basis
#    family of pb().
# 2. Growth with n: the median time at n = 1e5 and 1e6 over that at 1e4 and
#    1e5 (10 per tenfold is linear growth), for both bases (a single run at
#    1e6 unless reps= is given); also the part
#    spent by mgcv's smoothCon() on the bases as mgcv builds them (timed
#    separately in the same process), and the rest.
# Every timed fit runs in an R process of its own (single-threaded BLAS),
# after a fit of the same model on 3000 other rows (more than mgcv's 2000
# thin plate knots, so that it goes through the same code) that loads what
# the fit needs; the process
# reports its own CPU seconds (user + system, from proc.time()) and elapsed
# seconds, and the most memory R held during the fit (gc()'s "max used",
# the data included). The load average of the machine is printed with the
# results.
args <- commandArgs(TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^", name, "="), args, value = TRUE)
  if (length(hit)) as.integer(sub(".*=", "", hit[1L])) else default
}
reps <- max(3L, arg_value("reps", 3L))
peer_reps <- arg_value("peer-reps", 3L)
arg_list <- function(name, default) {
  hit <- grep(paste0("^", name, "="), args, value = TRUE)
  if (length(hit)) strsplit(sub(".*=", "", hit[1L]), ",")[[1L]] else default
}
sizes <- if ("only-1e4" %in% args) 1e4 else if ("skip-1e6" %in% args) c(1e4, 1e5) else
  as.numeric(arg_list("sizes", c(1e4, 1e5, 1e6)))
bases <- intersect(arg_list("bases", c("tp", "ps")), c("tp", "ps"))

child <- tempfile(fileext = ".R")
writeLines(r"{
suppressPackageStartupMessages(library(vornakelto))
a <- commandArgs(TRUE)
n <- as.numeric(a[1]); side <- a[2]
smooth_data <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(x = runif(n), x2 = runif(n), z = runif(n), w = runif(n))
  d$y <- rsimplex(n, plogis(sin(2 * pi * d$x) + d$x2^2 + 0.5 * d$w),
                  exp(0.5 + sin(pi * d$z)))
  d
}
cpu <- function(tm) tm[["user.self"]] + tm[["sys.self"]]
# the most memory R held during the timed fit (the data included), in MB
peak_mb <- function() sum(gc()[, 6L])
d <- smooth_data(n)
if (side == "gamlss") {
  suppressPackageStartupMessages(library(gamlss))
  fit <- function(data) utils::capture.output(gamlss(y ~ pb(x) + pb(x2) + w,
    sigma.formula = ~ pb(z), family = SIMPLEX, data = data, trace = FALSE))
  invisible(fit(smooth_data(3000, 2)))
  invisible(gc(reset = TRUE))
  t0 <- proc.time(); invisible(fit(d)); tm <- proc.time() - t0
  cat("RESULT", cpu(tm), tm[["elapsed"]], NA, NA, NA, peak_mb(), "\n")
} else {
  f <- if (side == "tp") y ~ s(x) + s(x2) + w | s(z) else
    y ~ s(x, bs = "ps") + s(x2, bs = "ps") + w | s(z, bs = "ps")
  invisible(simplex_reg(f, data = smooth_data(3000, 2)))
  invisible(gc(reset = TRUE))
  t0 <- proc.time(); fit <- simplex_reg(f, data = d); tm <- proc.time() - t0
  peak <- peak_mb()
  terms <- if (side == "tp") list(mgcv::s(x), mgcv::s(x2), mgcv::s(z)) else
    list(mgcv::s(x, bs = "ps"), mgcv::s(x2, bs = "ps"), mgcv::s(z, bs = "ps"))
  t0 <- proc.time()
  for (term in terms) mgcv::smoothCon(term, data = d, absorb.cons = TRUE)
  tb <- proc.time() - t0
  cat("RESULT", cpu(tm), tm[["elapsed"]], cpu(tb), fit$iterations[["outer"]],
      fit$iterations[["newton"]], peak, "\n")
}
}", child)

run_child <- function(n, side) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(child, format(n, scientific = FALSE), side),
                 stdout = TRUE,
                 env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1", "MKL_NUM_THREADS=1"))
  line <- grep("^RESULT", out, value = TRUE)
  if (!length(line)) stop("the timing process failed:\n", paste(out, collapse = "\n"))
  v <- suppressWarnings(as.numeric(strsplit(trimws(line[1L]), " +")[[1L]][-1L]))
  c(cpu = v[1], elapsed = v[2], mgcv_bases = v[3], outer = v[4], newton = v[5], peak_mb = v[6])
}
load_average <- function() {
  up <- tryCatch(system2("uptime", stdout = TRUE), error = function(e) "uptime unavailable")
  sub(".*load average", "load average", up)
}
summarise <- function(runs) apply(do.call(rbind, runs), 2L, stats::median)

cat("start:", load_average(), "\n")
have_peer <- nzchar(system.file(package = "gamlss"))
results <- list()
for (n in sizes) {
  for (side in bases) {
    r <- if (n > 1e5 && !any(grepl("^reps=", args))) 1L else reps
    runs <- lapply(seq_len(r), function(i) run_child(n, side))
    results[[paste(side, n)]] <- list(n = n, side = side, runs = r, med = summarise(runs),
                                      cpu = vapply(runs, `[[`, 0, "cpu"))
  }
  if (n == 1e4 && have_peer && peer_reps > 0L) {
    runs <- lapply(seq_len(peer_reps), function(i) run_child(n, "gamlss"))
    results[["gamlss 10000"]] <- list(n = n, side = "gamlss", runs = peer_reps,
                                      med = summarise(runs), cpu = vapply(runs, `[[`, 0, "cpu"))
  }
}
cat("end:", load_average(), "\n\n")

label <- c(tp = "simplex_reg, s() (thin plate)", ps = "simplex_reg, s(bs = \"ps\")",
           gamlss = "GAMLSS, pb()")
cat(sprintf("%-32s %8s %5s %9s %9s %11s %14s %9s %s\n", "fit", "n", "runs", "CPU s", "elapsed",
            "mgcv bases", "outer/Newton", "peak MB", "CPU s of each run"))
for (r in results)
  cat(sprintf("%-32s %8s %5d %9.3f %9.3f %11s %14s %9.0f %s\n", label[[r$side]],
              format(r$n, scientific = TRUE), r$runs, r$med[["cpu"]], r$med[["elapsed"]],
              if (is.na(r$med[["mgcv_bases"]])) "" else sprintf("%.3f", r$med[["mgcv_bases"]]),
              if (is.na(r$med[["outer"]])) "" else sprintf("%g/%g", r$med[["outer"]], r$med[["newton"]]),
              r$med[["peak_mb"]], paste(sprintf("%.2f", r$cpu), collapse = " ")))
if (!is.null(results[["gamlss 10000"]])) {
  peer <- results[["gamlss 10000"]]$med
  for (side in bases) {
    ours <- results[[paste(side, 1e4)]]$med
    cat(sprintf("\nn = 1e4, GAMLSS / %s: %.1f (CPU), %.1f (elapsed)", label[[side]],
                peer[["cpu"]] / ours[["cpu"]], peer[["elapsed"]] / ours[["elapsed"]]))
  }
  cat("\n")
} else cat("\ngamlss is not installed (or peer-reps=0): comparison skipped\n")
for (side in if (length(sizes) > 1L) bases) {
  cpu <- vapply(sizes, function(n) results[[paste(side, n)]]$med[["cpu"]], 0)
  lab <- format(sizes, scientific = TRUE)
  cat(sprintf("%s growth in CPU time per tenfold rows: %s (10 is linear)\n", side,
              paste(sprintf("%s / %s = %.1f", lab[-1], lab[-length(lab)],
                            cpu[-1] / cpu[-length(cpu)]), collapse = ", ")))
}
