#!/usr/bin/env bash
# Installs what is needed, then builds and checks the package with its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/check.sh
