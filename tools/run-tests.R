# Runs the test files of the installed package from tests/testthat (the
# working directory) and prints "N passed, N failed". The interrupt test is
# left out: under valgrind or the sanitizers its timings mean nothing.
# TEST_FILTER, when set, keeps the files whose names match it.
library(testthat)
library(vornakelto)
files <- list.files(".", "^test-.*[.]R$")
files <- setdiff(files, "test-interrupt.R")
f <- Sys.getenv("TEST_FILTER")
if (nzchar(f)) files <- grep(f, files, value = TRUE)
# test_dir() runs the helpers; the regex picks exactly the files chosen.
pattern <- paste0("^(", paste(sub("^test-(.*)[.]R$", "\\1", files), collapse = "|"), ")$")
res <- test_dir(".", filter = pattern, package = "vornakelto", load_package = "installed",
                stop_on_failure = FALSE, reporter = "summary")
df <- as.data.frame(res)
cat(sprintf("%d passed, %d failed\n", sum(df$passed), sum(df$failed) + sum(df$error)))
