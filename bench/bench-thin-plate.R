# Cost of the default thin plate basis of s(x) on more distinct values
# than its 2000 knots, through smoothCon() with constraints absorbed: this
# package's construction from the knots (block Lanczos and prefix sums)
# against mgcv's own constructor on the same term, which works on the
# dense radial matrix of the knots and sums over all knots for every row.
#   Rscript bench/bench-thin-plate.R [sizes=1e4,1e5] [reps=5] [k=10]
# Every timing runs in an R process of its own (single-threaded BLAS),
# after one construction on other data that loads what it needs; the
# process reports its own CPU seconds (user + system, from proc.time())
# and elapsed seconds. Medians over the repetitions; the load average of
# the machine is printed with the results.
args <- commandArgs(TRUE)
arg_value <- function(name, default) {
  hit <- grep(paste0("^", name, "="), args, value = TRUE)
  if (length(hit)) sub(".*=", "", hit[1L]) else default
}
sizes <- as.numeric(strsplit(arg_value("sizes", "1e4,1e5"), ",")[[1L]])
reps <- max(3L, as.integer(arg_value("reps", "5")))
k <- as.integer(arg_value("k", "10"))

child <- tempfile(fileext = ".R")
writeLines(r"{
a <- commandArgs(TRUE)
n <- as.numeric(a[1]); side <- a[2]; k <- as.integer(a[3])
suppressPackageStartupMessages({library(mgcv); library(vornakelto)})
build <- function(d) {
  term <- mgcv::s(x, k = k)
  if (side == "ours") term <- vornakelto:::tag_thin_plate_rows(term, NULL)
  mgcv::smoothCon(term, data = d, absorb.cons = TRUE)
}
set.seed(2); invisible(build(data.frame(x = runif(3000))))
set.seed(1); d <- data.frame(x = runif(n))
t0 <- proc.time(); invisible(build(d)); tm <- proc.time() - t0
cat("RESULT", tm[["user.self"]] + tm[["sys.self"]], tm[["elapsed"]], "\n")
}", child)

run_side <- function(n, side) {
  out <- system2("Rscript", c(child, format(n, scientific = FALSE), side, k), stdout = TRUE,
                 env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
  hit <- grep("^RESULT", out, value = TRUE)
  if (!length(hit)) stop("the timed process failed:\n", paste(out, collapse = "\n"))
  as.numeric(strsplit(hit, " +")[[1L]][2:3])
}

cat("start:", system("uptime", intern = TRUE), "\n")
rows <- list()
for (n in sizes) {
  for (side in c("ours", "mgcv")) {
    times <- t(vapply(seq_len(reps), function(r) run_side(n, side), numeric(2)))
    rows[[length(rows) + 1L]] <- data.frame(n = n, side = side, runs = reps,
                                            cpu = median(times[, 1]), elapsed = median(times[, 2]))
  }
}
cat("end:", system("uptime", intern = TRUE), "\n\n")
res <- do.call(rbind, rows)
print(res, row.names = FALSE, digits = 3)
cat("\n")
for (n in sizes) {
  r <- res[res$n == n, ]
  cat(sprintf("n = %g, k = %d: mgcv / ours = %.1f (CPU), %.1f (elapsed)\n", n, k,
              r$cpu[r$side == "mgcv"] / r$cpu[r$side == "ours"],
              r$elapsed[r$side == "mgcv"] / r$elapsed[r$side == "ours"]))
}
