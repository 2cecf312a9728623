#!/usr/bin/env bash
# Sets up the machine, builds, and runs the service on the bundled binary root
# (deploy/) with a fresh user-data root, beside the device simulator.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

if [ ! -x build/src/main/vordad ]; then
  echo "vordad is not built yet: the service's entry point has not landed."
  echo "What runs today: the device simulator (build/tools/devsim/devsim) and the tests (scripts/test.sh)."
  exit 0
fi
