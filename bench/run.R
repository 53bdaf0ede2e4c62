# Runs the benchmarks in this folder, each printing its own timings and ratios:
#   Rscript bench/run.R            every bench-*.R file
#   Rscript bench/run.R model      only the files whose names match "model"
# (each file runs in an R process of its own).
library(vornakelto)

# Best elapsed seconds of f() over `reps` calls, after one warm-up call;
# shared by the benchmark files.
seconds_per_call <- function(f, reps) {
  f()
  best <- Inf
  for (k in seq_len(reps)) best <- min(best, system.time(f())[["elapsed"]])
  best
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(script)
args <- commandArgs(TRUE)
files <- sort(list.files(bench_dir, pattern = "^bench-.*[.]R$", full.names = TRUE))
if (identical(args[1], "--one")) {
  source(args[2], local = new.env())
} else {
  if (!is.na(args[1])) files <- grep(args[1], files, value = TRUE)
  # Each file in a fresh R process: the memory one benchmark leaves behind
  # (a heap grown by a large fit, say) would change what the next measures.
  for (file in files) {
    cat("\n==", basename(file), "==\n")
    status <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--one", file))
    if (status != 0) stop(basename(file), " failed")
  }
}
