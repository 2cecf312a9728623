#!/usr/bin/env bash
# Sets up the machine, builds everything (tests, benchmarks, fuzz targets) and
# runs every test, plainly and under the sanitizers. Used by CI through .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
# The suites spend most of their time waiting on sockets, timers and child
# processes (the ThreadSanitizer suite on four cores kept them a quarter
# busy): twice as many tests as cores run at once finish sooner, and the
# tests' slow-down factor gives each the time it needs on a busy machine.
test_jobs=$((jobs * 2))
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDA_BUILD_TESTS=ON -DVORDA_BUILD_BENCH=ON \
  -DVORDA_LINE_TABLES_ONLY=ON
cmake --build build -j "$jobs"
# The libraries form layers: no cycle, no upward link or include.
python3 scripts/check-layers.py build
# The status line's frame count, the trace reader and their reading of rotated files, checked
# on their own examples.
python3 -m doctest scripts/run-status.py scripts/rotated.py
/usr/bin/python3 -m doctest scripts/plot-trace.py
(cd build && ctest --output-on-failure -j "$test_jobs" --timeout 300)

# VORDA_DROP_TREES=1 (CI sets it) removes each build tree once its suite has
# run, so that a small disk holds one tree at a time, not three.
drop_tree() {
  if [ "${VORDA_DROP_TREES:-0}" = 1 ]; then rm -rf "$1"; fi
}
drop_tree build

# The suite again in trees of its own: under AddressSanitizer with UBSan and
# LeakSanitizer (build-asan/), then under ThreadSanitizer (build-tsan/). The
# libFuzzer targets, built in the AddressSanitizer tree, run there for a
# short, bounded time on their seed corpora. Every stage runs even when one
# before it fails, so that one CI run reports them all.
failed=0
bash scripts/sanitize.sh address || failed=1
bash scripts/fuzz.sh 30 || failed=1
drop_tree build-asan
bash scripts/sanitize.sh thread || failed=1
drop_tree build-tsan
[ "$failed" -eq 0 ]
