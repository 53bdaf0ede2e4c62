#!/usr/bin/env bash
# Installs the dependencies and then this package, built from the working tree,
# into R's default library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$OLDPWD") >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; exit 1; }
R CMD INSTALL "$work"/vornakelto_*.tar.gz >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; exit 1; }
echo "install: vornakelto $(Rscript -e 'cat(format(packageVersion("vornakelto")))') ready"
