#!/usr/bin/env bash
# The package's main job end to end: install, then fit and check a simplex
# regression on simulated data (tools/demo.R).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install.sh
Rscript tools/demo.R
