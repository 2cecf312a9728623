#!/usr/bin/env bash
# Sets up the machine, builds everything (tests, benchmarks, fuzz targets) and
# runs every test. Used by CI through .ci/run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORDA_BUILD_TESTS=ON -DVORDA_BUILD_BENCH=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

# The libFuzzer targets build with clang in a tree of their own and run for a
# short, bounded time on their seed corpora.
bash scripts/fuzz.sh 30
