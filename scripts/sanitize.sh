#!/usr/bin/env bash
# Builds the tests with a sanitizer in a tree of their own and runs the whole
# suite there:
#   bash scripts/sanitize.sh address   AddressSanitizer, LeakSanitizer and UBSan in build-asan/
#   bash scripts/sanitize.sh thread    ThreadSanitizer in build-tsan/
# Further arguments go to ctest (e.g. -R Camera); --build-only, right after
# the kind, builds the tree and stops. The AddressSanitizer tree also holds
# the fuzz targets (scripts/fuzz.sh). Needs the packages of scripts/setup.sh;
# scripts/test.sh runs both after the plain suite.
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
case "$kind" in
  address) dir=build-asan ;;
  thread) dir=build-tsan ;;
  *)
    echo "usage: $0 address|thread [ctest arguments...]" >&2
    exit 2
    ;;
esac
shift
jobs=$(nproc 2>/dev/null || echo 2)
# Twice as many tests as cores: they mostly wait (see scripts/test.sh).
test_jobs=$((jobs * 2))

# Tests only, no benchmarks. Unoptimised code builds in about half the time of
# -O1 and the suite mostly waits on sockets and child processes, so Debug
# gives the shortest build and run on a small machine.
# clang builds both sanitizer trees in a little over half the CPU time GCC
# takes (GCC spends it generating the instrumented, unoptimised code), and
# its ThreadSanitizer runs the suite in about two thirds of the time. The
# plain tree builds with GCC, so both compilers build the whole project.
compiler=clang++
# CMake meets a tree made with another compiler by deleting its cache and
# configuring again without the options given here: a plain tree under the
# sanitizer's name. Such a tree is started afresh instead.
cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
if [ -f "$dir/CMakeCache.txt" ] && [ "$(basename -- "${cached:-none}")" != "$compiler" ]; then
  echo "sanitize.sh: $dir was made with another compiler; building it afresh with $compiler" >&2
  rm -rf "$dir"
fi
fuzz=OFF
if [ "$kind" = address ]; then fuzz=ON; fi
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Debug -DVORDA_SANITIZE="$kind" \
  -DVORDA_BUILD_TESTS=ON -DVORDA_BUILD_BENCH=OFF -DVORDA_BUILD_FUZZ="$fuzz" -DVORDA_LINE_TABLES_ONLY=ON >/dev/null
cmake --build "$dir" -j "$jobs"
if [ "${1:-}" = --build-only ]; then exit 0; fi

# Every sanitized process of the run, the vordad processes the tests start
# and then kill included, writes its reports to a file here: a test that
# kills a child never reads what the child printed.
logs="$PWD/$dir/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
supp="$PWD/tests/sanitizers"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan"
# UBSan as GCC builds it prints to standard error whatever log_path says, and
# a test may send a child's reports to its output: the test support scans the
# output of the processes it starts for reports too.
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0:log_path=$logs/tsan"

status=0
(cd "$dir" && ctest --output-on-failure -j "$test_jobs" --timeout 300 "$@") || status=$?

shopt -s nullglob
reports=("$logs"/*)
if [ ${#reports[@]} -gt 0 ]; then
  for r in "${reports[@]}"; do
    echo "======== $r"
    cat "$r"
  done
  echo "sanitize.sh: $kind: ${#reports[@]} process(es) reported a finding (above)" >&2
  status=1
fi
exit "$status"
