#!/usr/bin/env bash
# Runs the test suite and a fuzz run against a build of the package with
# AddressSanitizer and UndefinedBehaviorSanitizer, from a private install.
#   bash tools/sanitize.sh NAME [FUZZ_CALLS] [FILTER]
# NAME keeps the copy apart (/tmp/vk-NAME-san); FUZZ_CALLS is the number of
# fuzz calls (default 2000; 0 skips the fuzz run); FILTER selects test files
# as testthat's filter does. R itself is not instrumented: the sanitizer
# runtimes are preloaded into it, and leak detection is off, since R keeps
# memory to the end on purpose. The interrupt test is left out, as in
# tools/valgrind.sh: it times a child process.
# An R_LIBS already set is searched after the private library, for example
# to build against another installed Rcpp and RcppArmadillo.
# Exit status: 0 when the tests pass and neither run reported anything.
set -euo pipefail
name=${1:?usage: sanitize.sh NAME [FUZZ_CALLS] [FILTER]}
calls=${2:-2000}
filter=${3:-}
top=$(cd "$(dirname "$0")/.." && pwd)
dir=/tmp/vk-$name-san
mkdir -p "$dir/lib"
libs="$dir/lib${R_LIBS:+:$R_LIBS}"
rm -rf "$dir/pkg" && mkdir -p "$dir/pkg"
tar -C "$top" --exclude .git --exclude '*.o' --exclude '*.so' -cf - . | tar -C "$dir/pkg" -xf -

# Instrumented and unoptimised (SAN_OPT overrides -O0): inlining at -O1
# already hides some of Armadillo's reference bindings from the null checks.
# The package's own Makevars still applies (PKG_CPPFLAGS, PKG_LIBS).
san="-fsanitize=address,undefined -fno-omit-frame-pointer"
mkdir -p "$dir/.R"
{
  for v in CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; do echo "$v = -g ${SAN_OPT:--O0} $san"; done
  echo "LDFLAGS = $san"
} >"$dir/.R/Makevars"
R_LIBS="$libs" R_MAKEVARS_USER="$dir/.R/Makevars" R CMD INSTALL --no-test-load --library="$dir/lib" \
  "$dir/pkg" >"$dir/install.log" 2>&1 || { tail -n 40 "$dir/install.log"; exit 1; }

runtime() { readlink -f "$(gcc -print-file-name="$1")"; }
preload="$(runtime libasan.so) $(runtime libubsan.so)"
for lib in $preload; do
  [[ -f "$lib" ]] || { echo "sanitize: runtime $lib not found"; exit 1; }
done

cat >"$dir/run.R" <<'RS'
library(testthat)
library(vornakelto)
# A run without the runtimes in the process would check nothing.
maps <- readLines("/proc/self/maps")
if (!any(grepl("libasan", maps)) || !any(grepl("libubsan", maps))) stop("sanitizer runtimes not loaded")
source(file.path(Sys.getenv("VK_TOP"), "tools", "run-tests.R"))
RS

# Test suite: undefined behaviour does not stop the run, so that all of it is
# seen; reports go to the run's output (UBSan ignores log_path here).
echo "== test suite (output in $dir/tests.out)"
(
  cd "$dir/pkg/tests/testthat"
  TEST_FILTER="$filter" VK_TOP="$top" NOT_CRAN=true R_LIBS="$libs" LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0" \
    Rscript --vanilla "$dir/run.R" >"$dir/tests.out" 2>&1 || true
)
tail -n 1 "$dir/tests.out"
report_pattern="ERROR: AddressSanitizer|runtime error:"
test_reports=$(grep -cE "$report_pattern" "$dir/tests.out" || true)
echo "sanitizer reports from the tests: $test_reports"
if ((test_reports)); then
  grep -oE "ERROR: AddressSanitizer.*|/[^ ]+: runtime error:.*" "$dir/tests.out" | sort | uniq -c | head -n 20
fi

# Fuzz run: here the first report ends the child process, so that the fuzz
# driver sees a crash, keeps the child's whole output (the report included)
# and shrinks the call.
fuzz_status=0
if ((calls > 0)); then
  echo "== fuzz run, $calls calls (output in $dir/fuzz.out)"
  R_LIBS="$libs" LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    Rscript --vanilla "$top/tools/fuzz.R" --calls "$calls" --batch 250 \
    >"$dir/fuzz.out" 2>&1 || fuzz_status=$?
  grep -E "^fuzz:|^no crash|failing call" "$dir/fuzz.out" || tail -n 20 "$dir/fuzz.out"
  echo "fuzz exit status: $fuzz_status"
fi

tests_ok=$(tail -n 1 "$dir/tests.out" | grep -cE "^[0-9]+ passed, 0 failed$" || true)
((tests_ok == 1 && test_reports == 0 && fuzz_status == 0))
