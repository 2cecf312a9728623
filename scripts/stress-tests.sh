#!/usr/bin/env bash
# Runs test suites again and again while busy loops load the machine, and
# prints each test that failed with how often. Finds tests that depend on the
# machine's speed before CI does.
#
#   bash scripts/stress-tests.sh [options] [-- ctest arguments...]
#     --suite plain|address|thread   the plain build (build/), or a sanitizer
#                                    tree through scripts/sanitize.sh (repeatable;
#                                    default: plain)
#     --runs N        runs of each suite (default 5)
#     --hog K         busy loops started for the duration (default: one per core used)
#     --cpus LIST     pins the tests and the busy loops to these cores (taskset -c)
#     -R REGEX        only the tests matching REGEX (as ctest -R)
#     -j N            ctest jobs (default: twice the cores used, as the test command runs them)
#
# Example: the TSan suite's timing-prone tests 20 times on 2 loaded cores:
#   bash scripts/stress-tests.sh --suite thread --runs 20 --cpus 0,1 --hog 2 -R 'Gimbal|Vordad'
set -euo pipefail
cd "$(dirname "$0")/.."

suites=()
runs=5
hog=""
cpus=""
regex=""
jobs=""
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suites+=("$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --hog) hog=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    -R) regex=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stress-tests.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#suites[@]} -gt 0 ] || suites=(plain)
for s in "${suites[@]}"; do
  case "$s" in plain|address|thread) ;; *) echo "stress-tests.sh: unknown suite '$s'" >&2; exit 2 ;; esac
done
case "$runs" in ''|*[!0-9]*) echo "stress-tests.sh: --runs needs a number" >&2; exit 2 ;; esac

# The cores in use: the pinned list, or every core.
if [ -n "$cpus" ]; then
  ncores=$(taskset -c "$cpus" nproc)
  pin=(taskset -c "$cpus")
else
  ncores=$(nproc)
  pin=()
fi
[ -n "$hog" ] || hog=$ncores
[ -n "$jobs" ] || jobs=$((ncores * 2))

workdir=$(mktemp -d /tmp/vorda-stress.XXXXXX)
hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap 'stop_hogs; rm -rf "$workdir"' EXIT
trap 'exit 130' INT TERM

# Builds first, unloaded: the busy loops are for the tests.
for s in "${suites[@]}"; do
  if [ "$s" = plain ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDA_BUILD_TESTS=ON -DVORDA_BUILD_BENCH=ON >/dev/null
    cmake --build build -j "$(nproc)"
  else
    bash scripts/sanitize.sh "$s" --build-only >/dev/null
  fi
done

# Each busy loop ends by itself after a day at the latest, should this script
# be killed before it could end them.
for _ in $(seq 1 "$hog"); do
  "${pin[@]}" timeout 86400 bash -c 'while :; do :; done' &
  hogs+=($!)
done
echo "stress-tests.sh: ${#hogs[@]} busy loop(s) on ${cpus:-all cores}; ${runs} run(s) of: ${suites[*]}"

ctest_args=(-j "$jobs" --output-on-failure)
[ -n "$regex" ] && ctest_args+=(-R "$regex")
ctest_args+=("${extra[@]}")

status=0
for s in "${suites[@]}"; do
  : >"$workdir/$s.failed"
  for run in $(seq 1 "$runs"); do
    log="$workdir/$s.$run.log"
    start=$(date +%s)
    if [ "$s" = plain ]; then
      (cd build && "${pin[@]}" ctest "${ctest_args[@]}") >"$log" 2>&1 || true
    else
      "${pin[@]}" bash scripts/sanitize.sh "$s" "${ctest_args[@]}" >"$log" 2>&1 || true
    fi
    # ctest lists the failures as "  12 - Suite.Name (Failed)"; a sanitizer
    # report names no test and is counted as one line of its own.
    grep -E '^[[:space:]]*[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception)' "$log" |
      sed -E 's/^[[:space:]]*[0-9]+ - //' >>"$workdir/$s.failed" || true
    grep -q 'reported a finding' "$log" && echo "(sanitizer report)" >>"$workdir/$s.failed"
    summary=$(grep -E 'tests passed|tests failed' "$log" | tail -1 || true)
    echo "$s run $run: $((  $(date +%s) - start )) s: ${summary:-no ctest summary (see $log)}"
    if ! grep -qE '100% tests passed' "$log"; then
      status=1
      cp "$log" "/tmp/vorda-stress-$s-$run.log"
      echo "  output kept in /tmp/vorda-stress-$s-$run.log"
    fi
  done
  if [ -s "$workdir/$s.failed" ]; then
    echo "$s: failures over $runs run(s):"
    sort "$workdir/$s.failed" | uniq -c | sort -rn
  else
    echo "$s: no failure in $runs run(s)"
  fi
done
exit "$status"
