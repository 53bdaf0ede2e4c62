#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck, from a private install.
#   bash tools/valgrind.sh NAME [FILTER]
# NAME keeps the copy apart (/tmp/vk-NAME-vg); FILTER selects test files as
# testthat's filter does. The interrupt test is left out: it times a child
# process, which the slowed-down parent cannot keep up with.
# The package is built without optimisation so that reports point at lines.
set -euo pipefail
name=${1:?usage: valgrind.sh NAME [FILTER]}
filter=${2:-}
top=$(cd "$(dirname "$0")/.." && pwd)
dir=/tmp/vk-$name-vg
mkdir -p "$dir/lib"
rm -rf "$dir/pkg" && mkdir -p "$dir/pkg"
tar -C "$top" --exclude .git --exclude '*.o' --exclude '*.so' -cf - . | tar -C "$dir/pkg" -xf -
mkdir -p "$dir/.R"
printf 'CXXFLAGS = -g -O0\nCXX11FLAGS = -g -O0\nCXX14FLAGS = -g -O0\nCXX17FLAGS = -g -O0\n' \
  >"$dir/.R/Makevars"
R_MAKEVARS_USER="$dir/.R/Makevars" R CMD INSTALL --no-test-load --library="$dir/lib" \
  "$dir/pkg" >"$dir/install.log" 2>&1 || { tail -n 40 "$dir/install.log"; exit 1; }


cd "$dir/pkg/tests/testthat"
log="$dir/valgrind.log"
TEST_FILTER="$filter" NOT_CRAN=true R_LIBS="$dir/lib" \
  R -d "valgrind --tool=memcheck --leak-check=full --error-exitcode=0 --log-file=$log" \
  --vanilla -f "$top/tools/run-tests.R" >"$dir/tests.out" 2>&1 || true
tail -n 3 "$dir/tests.out"
echo "valgrind log: $log"
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|Invalid (read|write)" "$log" | sort | uniq -c
# Reports that name the package's own code.
echo "reports mentioning vornakelto: $(grep -c 'vornakelto' "$log" || true)"
