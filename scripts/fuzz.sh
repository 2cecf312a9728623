#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time (first argument, seconds; default 30) from its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DVORDA_BUILD_FUZZ=ON -DVORDA_BUILD_TESTS=ON -DVORDA_BUILD_BENCH=OFF \
  -DVORDA_LINE_TABLES_ONLY=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_packet_parse make_packet_seeds \
  fuzz_private_frame make_private_seeds fuzz_frame_slot make_frame_slot_seeds fuzz_http_request make_http_seeds

# The four targets run side by side, each for the whole time; their output
# is shown one after the other.
out=build-fuzz/fuzz-output
mkdir -p "$out"
run_fuzzer() {  # <target> <seed maker> <max input length>
  local corpus=build-fuzz/corpus/$1
  mkdir -p "$corpus"
  "build-fuzz/tests/fuzz/$2" "$corpus"
  "build-fuzz/tests/fuzz/fuzz_$1" -max_total_time="$seconds" -max_len="$3" -print_final_stats=1 \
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
