#!/usr/bin/env bash
# For development: installs a private copy of the working tree and runs the
# tests, so that several people can test the same tree at once.
#   bash tools/dev-test.sh NAME [FILTER]
# NAME keeps each person's copy apart (/tmp/vk-NAME); FILTER selects test
# files as testthat's filter does (for example "deviance").
set -euo pipefail
name=${1:?usage: dev-test.sh NAME [FILTER]}
filter=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)
dir=/tmp/vk-$name
mkdir -p "$dir/lib"
# A fresh copy each time (rsync is not always installed).
rm -rf "$dir/pkg" && mkdir -p "$dir/pkg"
tar -C "$top" --exclude .git --exclude '*.o' --exclude '*.so' -cf - . | tar -C "$dir/pkg" -xf -
R CMD INSTALL --no-test-load --library="$dir/lib" "$dir/pkg" >"$dir/install.log" 2>&1 \
  || { tail -n 40 "$dir/install.log"; exit 1; }
cd "$dir/pkg/tests/testthat"
R_LIBS="$dir/lib" Rscript -e '
  library(testthat); library(vornakelto)
  f <- commandArgs(TRUE)[1]
  res <- test_dir(".", filter = if (nzchar(f)) f else NULL, package = "vornakelto",
                  load_package = "installed", stop_on_failure = FALSE)
  df <- as.data.frame(res)
  failed <- sum(df$failed) + sum(df$error)
  cat(sprintf("%d passed, %d failed\n", sum(df$passed), failed))
  if (failed > 0) quit(status = 1)
' "$filter"
