#!/usr/bin/env bash
# Builds the libFuzzer targets in the AddressSanitizer tree (build-asan/, by
# scripts/sanitize.sh) and runs each for a bounded time (first argument,
# seconds; default 30) from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

bash scripts/sanitize.sh address --build-only
tree=build-asan

# The four targets run side by side, each for the whole time; their output
# is shown one after the other.
out=$tree/fuzz-output
mkdir -p "$out"
run_fuzzer() {  # <target> <seed maker> <max input length>
  local corpus=$tree/corpus/$1
  mkdir -p "$corpus"
  "$tree/tests/fuzz/$2" "$corpus"
  "$tree/tests/fuzz/fuzz_$1" -max_total_time="$seconds" -max_len="$3" -print_final_stats=1 \
    "$corpus" >"$out/$1.log" 2>&1
}
names=(packet_parse private_frame frame_slot http_request)
labels=("packet parser" "private frame parser" "frame slot parser" "HTTP request reading")
run_fuzzer packet_parse make_packet_seeds 70000 &
pids=($!)
run_fuzzer private_frame make_private_seeds 70000 &
pids+=($!)
run_fuzzer frame_slot make_frame_slot_seeds 8192 &
pids+=($!)
run_fuzzer http_request make_http_seeds 8192 &
pids+=($!)

status=0
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    tail -n 12 "$out/${names[$i]}.log"
    echo "fuzz: ${labels[$i]} ran ${seconds}s without a finding"
  else
    cat "$out/${names[$i]}.log"
    echo "fuzz: ${labels[$i]}: a finding (above)" >&2
    status=1
  fi
done
exit "$status"
