# Runs the benchmarks in this folder, each printing its own timings and ratios:
#   Rscript bench/run.R            every bench-*.R file
#   Rscript bench/run.R model      only the files whose names match "model"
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
pattern <- commandArgs(TRUE)[1]
files <- sort(list.files(bench_dir, pattern = "^bench-.*[.]R$", full.names = TRUE))
if (!is.na(pattern)) files <- grep(pattern, files, value = TRUE)
for (file in files) {
  cat("\n==", basename(file), "==\n")
  source(file, local = new.env())
}
