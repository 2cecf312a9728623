#!/usr/bin/env bash
# Sets up the machine, builds, and runs the service on the bundled binary root
# (deploy/) with a fresh user-data root, beside the device simulator playing
# the camera and the gimbal. The terminal shows the service's WARNING and
# ERROR lines and one status line per second; the simulator's packet lines go
# to packets.log in the run directory. Ctrl-C (or SIGTERM to this script)
# stops everything it started. Exits non-zero when either program ends on its
# own, e.g. because the private TCP port is taken.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
# A configured tree re-runs its configure step by itself when a CMakeLists
# changed; configuring it again on every start would only cost time.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$jobs" --target vordad devsim_cli

# The service's private TCP port: a second run beside a first would lose it
# only after start-up, with the reason deep in the log.
port=$(/usr/bin/python3 -c '
import json, sys
print(json.load(open(sys.argv[1])).get("AIPrivateServer", {}).get("port", 0))' deploy/config/common/default.json)
if [ "$port" != 0 ] && ss -Hltn "sport = :$port" | grep -q .; then
  echo "run.sh: TCP port $port (AIPrivateServer/port in deploy/) is in use, another vordad is probably running; stop it first" >&2
  ss -Hltnp "sport = :$port" >&2 || true
  exit 1
fi

run_dir=$(mktemp -d /tmp/vorda-run-XXXXXX)
export VORDA_IPC_DIR="$run_dir/ipc"
mkdir -p "$VORDA_IPC_DIR" "$run_dir/userdata" "$run_dir/logs"
devsim="$root/build/tools/devsim/devsim"
cat <<EOF
run directory: $run_dir
  ipc/ sockets, userdata/ settings, logs/ the service's glog files, packets.log the simulator's
  packet lines, trace.jsonl one line per frame, devsim.log the simulator's own log
follow the walking person (work mode 2 TRACKING, sub mode 0, not from a preset):
  $devsim send --dir=$VORDA_IPC_DIR SYNC_CON,APP,AI,4,10,020000
read the service's version:
  $devsim send --dir=$VORDA_IPC_DIR SYNC_CON,APP,AI,4,1
watch the status in another terminal:
  /usr/bin/python3 $root/scripts/run-status.py $run_dir
EOF

sim_pid=""
vordad_pid=""
status_pid=""
stopping=""
stop() {
  stopping=1
  trap - INT TERM EXIT
  # vordad passes SIGTERM on to its worker and waits for it.
  for pid in "$vordad_pid" "$sim_pid" "$status_pid"; do
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; fi
  done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

# Each in a session of its own: Ctrl-C reaches this script alone, which then
# stops them in order, and a program ending on its own is told from a stop.
setsid "$devsim" --dir="$VORDA_IPC_DIR" --video --trace="$run_dir/trace.jsonl" --log="$run_dir/packets.log" \
  >>"$run_dir/devsim.log" 2>&1 &
sim_pid=$!
setsid build/src/main/vordad --binaryRootPath="$root/deploy" --userdataRootPath="$run_dir/userdata" \
  --glogLogDir="$run_dir/logs" --glogStderrThreshold=WARNING &
vordad_pid=$!
setsid /usr/bin/python3 scripts/run-status.py "$run_dir" &
status_pid=$!

# Either program ending on its own ends the run.
ended=0
wait -n "$sim_pid" "$vordad_pid" || ended=$?
if [ -n "$stopping" ]; then exit 0; fi
if ! kill -0 "$sim_pid" 2>/dev/null; then
  echo "run.sh: devsim ended (status $ended); the last lines of $run_dir/devsim.log:" >&2
  tail -n 5 "$run_dir/devsim.log" >&2
else
  echo "run.sh: vordad ended (status $ended); see the lines above and $run_dir/logs/" >&2
fi
stop
exit 1
