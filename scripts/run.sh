#!/usr/bin/env bash
# Sets up the machine, builds, and runs the service on a copy of the bundled
# binary root (deploy/) with a fresh user-data root, beside the device
# simulator playing the camera and the gimbal. The terminal shows the
# service's WARNING and ERROR lines and one status line per second; the
# simulator's packet lines go to packets.log in the run directory (at most
# 64 MiB, the older lines then in packets.log.1, as for trace.jsonl). Once the
# service is ready the commands to try are printed again. Ctrl-C (or SIGTERM
# to this script) stops everything it started. Exits non-zero when either
# program ends on its own, or at once when a port it needs is taken.
#
# VORDA_PRIVATE_PORT and VORDA_HTTP_PORT, when set, replace the private TCP
# port and the HTTP port in the run's copy of deploy/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

# The ports, checked before the build: a second run beside a first would lose
# them only after start-up, with the reason deep in the log.
config_value() {
  /usr/bin/python3 -c '
import json, sys
section = json.load(open(sys.argv[1])).get(sys.argv[2], {})
value = section.get(sys.argv[3], sys.argv[4])
print(int(value) if isinstance(value, bool) else value)' deploy/config/common/default.json "$@"
}
valid_port() {
  [[ "$1" =~ ^[0-9]{1,5}$ ]] && [ "$1" -ge 1 ] && [ "$1" -le 65535 ]
}
private_port=${VORDA_PRIVATE_PORT:-$(config_value AIPrivateServer port 0)}
http_port=${VORDA_HTTP_PORT:-$(config_value HttpServer port 0)}
http_on=$(config_value HttpServer enable 0)
for pick in VORDA_PRIVATE_PORT VORDA_HTTP_PORT; do
  if [ -n "${!pick:-}" ] && ! valid_port "${!pick}"; then
    echo "run.sh: $pick=${!pick} is not a port (1..65535)" >&2
    exit 1
  fi
done
taken=0
check_port() { # <port> <key in deploy/> <variable that picks another>
  if [ "$1" = 0 ] || ! ss -Hltn "sport = :$1" | grep -q .; then return 0; fi
  local from="$2 in deploy/"
  if [ -n "${!3:-}" ]; then from=$3; fi
  echo "run.sh: TCP port $1 ($from) is in use, perhaps by another vordad; stop it first, or pick another port: $3=<port> bash scripts/run.sh" >&2
  ss -Hltnp "sport = :$1" | sed -n 's/.*users:/  held by /p' >&2 || true
  taken=1
}
check_port "$private_port" AIPrivateServer/port VORDA_PRIVATE_PORT
if [ "$http_on" = 1 ]; then check_port "$http_port" HttpServer/port VORDA_HTTP_PORT; fi
if [ "$taken" = 1 ]; then exit 1; fi

jobs=$(nproc 2>/dev/null || echo 2)
# A configured tree re-runs its configure step by itself when a CMakeLists
# changed; configuring it again on every start would only cost time.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j "$jobs" --target vordad devsim_cli overlaysnap usetview

run_dir=$(mktemp -d /tmp/vorda-run-XXXXXX)
export VORDA_IPC_DIR="$run_dir/ipc"
mkdir -p "$VORDA_IPC_DIR" "$run_dir/userdata" "$run_dir/logs"
# The run's own binary root, with the ports asked for written in.
cp -r deploy "$run_dir/deploy"
if [ -n "${VORDA_PRIVATE_PORT:-}${VORDA_HTTP_PORT:-}" ]; then
  /usr/bin/python3 -c '
import json, sys
path, private_port, http_port = sys.argv[1:]
with open(path) as f:
    config = json.load(f)
if private_port:
    config.setdefault("AIPrivateServer", {})["port"] = int(private_port)
if http_port:
    config.setdefault("HttpServer", {})["port"] = int(http_port)
with open(path, "w") as f:
    json.dump(config, f, indent=2)
    f.write("\n")' "$run_dir/deploy/config/common/default.json" "${VORDA_PRIVATE_PORT:-}" "${VORDA_HTTP_PORT:-}"
fi
devsim="$root/build/tools/devsim/devsim"
http_line=""
if [ "$http_on" = 1 ]; then
  http_line="the HTTP interface (docs/http.md): curl -s http://127.0.0.1:$http_port/zemrix/vexa5/ai"
fi
# Printed now, and again by the status line once the service is ready, below
# its start-up lines.
cat >"$run_dir/commands.txt" <<EOF
run directory: $run_dir (these lines are also in commands.txt there)
  ipc/ sockets, userdata/ settings, logs/ the service's glog files, deploy/ its binary root,
  packets.log the simulator's packet lines, trace.jsonl one line per frame (each up to 64 MiB,
  older lines then in packets.log.1 and trace.jsonl.1), devsim.log the simulator's own log
follow the walking person (work mode 2 TRACKING, sub mode 0, not from a preset):
  $devsim send --dir=$VORDA_IPC_DIR SYNC_CON,APP,AI,4,10,020000
read the service's version:
  $devsim send --dir=$VORDA_IPC_DIR SYNC_CON,APP,AI,4,1
watch the status in another terminal:
  /usr/bin/python3 $root/scripts/run-status.py $run_dir
$http_line
EOF
cat "$run_dir/commands.txt"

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
setsid build/src/main/vordad --binaryRootPath="$run_dir/deploy" --userdataRootPath="$run_dir/userdata" \
  --glogLogDir="$run_dir/logs" --glogStderrThreshold=WARNING &
vordad_pid=$!
setsid /usr/bin/python3 scripts/run-status.py --commands="$run_dir/commands.txt" "$run_dir" &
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
