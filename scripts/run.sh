#!/usr/bin/env bash
# Sets up the machine, builds, and runs the service on the bundled binary root
# (deploy/) with a fresh user-data root, beside the device simulator playing
# the camera and the gimbal. Ctrl-C (or SIGTERM to this script) stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target vordad devsim_cli

run_dir=$(mktemp -d /tmp/vorda-run-XXXXXX)
export VORDA_IPC_DIR="$run_dir/ipc"
mkdir -p "$VORDA_IPC_DIR" "$run_dir/userdata" "$run_dir/logs"
echo "run directory: $run_dir (sockets in ipc/, settings in userdata/, glog files in logs/)"

# The prefixing runs in a process substitution, so that $! is the simulator's
# own process id.
build/tools/devsim/devsim --dir="$VORDA_IPC_DIR" --video 2>"$run_dir/devsim.err" > >(sed -u 's/^/[devsim] /') &
sim_pid=$!
vordad_pid=""
stop() {
  trap - INT TERM EXIT
  # vordad passes SIGTERM on to its worker and waits for it.
  if [ -n "$vordad_pid" ]; then kill -TERM "$vordad_pid" 2>/dev/null || true; fi
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

build/src/main/vordad --binaryRootPath="$PWD/deploy" --userdataRootPath="$run_dir/userdata" \
  --glogLogDir="$run_dir/logs" --glogStderrThreshold=WARNING &
vordad_pid=$!
wait "$vordad_pid"
