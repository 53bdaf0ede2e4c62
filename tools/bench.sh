#!/usr/bin/env bash
# Installs the package and runs every benchmark under bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install.sh
Rscript bench/run.R "$@"
