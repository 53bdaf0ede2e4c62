#!/usr/bin/env bash
# Builds the package with its vignette and runs R CMD check on the tarball,
# which runs the vignette's code and the whole test suite again. Fails on any
# ERROR or WARNING, and ends with the test counts as "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The timestamp check asks a time server, which this kind of machine cannot reach.
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false
# Run the tests that CRAN would skip too (interrupts sent to child processes).
export NOT_CRAN=true

(cd "$work" && R CMD build --no-manual "$OLDPWD") >"$work/build.log" 2>&1 \
  || { cat "$work/build.log"; echo "0 passed, 1 failed"; exit 1; }
tarball=$(ls "$work"/vornakelto_*.tar.gz)
(cd "$work" && R CMD check --no-manual "$tarball")
status=$?

log="$work/vornakelto.Rcheck/00check.log"
rout=$(ls "$work"/vornakelto.Rcheck/tests/testthat.Rout* 2>/dev/null | head -n 1)
if [[ -n "$rout" ]]; then
  # Show failing tests in full when there are any.
  [[ "$rout" == *.fail ]] && tail -n 80 "$rout"
  counts=$(grep -E '^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$rout" | tail -n 1)
fi
failed=$(sed -E 's/.*FAIL ([0-9]+).*/\1/' <<<"${counts:-FAIL 1 }")
passed=$(sed -E 's/.*PASS ([0-9]+).*/\1/' <<<"${counts:-PASS 0 ]}")
skipped=$(sed -E 's/.*SKIP ([0-9]+).*/\1/' <<<"${counts:-SKIP 0 }")

if grep -qE '^\* checking .*(ERROR|WARNING)$' "$log" || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "R CMD check reported an ERROR or WARNING"
  status=1
fi
echo "tests: $passed passed, $failed failed, $skipped skipped"
echo "$passed passed, $failed failed"
if [[ $status -ne 0 || $failed -ne 0 ]]; then exit 1; fi
