# Runs every benchmark in this folder, each printing its own timings:
#   Rscript bench/run.R
library(vornakelto)

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- if (is.na(script)) "bench" else dirname(script)
for (file in sort(list.files(bench_dir, pattern = "^bench-.*[.]R$", full.names = TRUE))) {
  cat("\n==", basename(file), "==\n")
  source(file, local = new.env())
}
