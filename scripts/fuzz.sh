#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# bounded time (first argument, seconds; default 30) from its seed corpus.
# Unoptimised: the build takes a third less time, and a short run still makes
# well over a hundred thousand inputs per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DVORDA_BUILD_FUZZ=ON -DVORDA_BUILD_TESTS=ON -DVORDA_BUILD_BENCH=OFF \
  -DVORDA_LINE_TABLES_ONLY=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_packet_parse make_packet_seeds \
  fuzz_private_frame make_private_seeds fuzz_frame_slot make_frame_slot_seeds fuzz_http_request make_http_seeds

corpus=build-fuzz/corpus/packet_parse
mkdir -p "$corpus"
build-fuzz/tests/fuzz/make_packet_seeds "$corpus"
build-fuzz/tests/fuzz/fuzz_packet_parse -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -n 12
echo "fuzz: packet parser ran ${seconds}s without a finding"

corpus=build-fuzz/corpus/private_frame
mkdir -p "$corpus"
build-fuzz/tests/fuzz/make_private_seeds "$corpus"
build-fuzz/tests/fuzz/fuzz_private_frame -max_total_time="$seconds" -max_len=70000 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -n 12
echo "fuzz: private frame parser ran ${seconds}s without a finding"

corpus=build-fuzz/corpus/frame_slot
mkdir -p "$corpus"
build-fuzz/tests/fuzz/make_frame_slot_seeds "$corpus"
build-fuzz/tests/fuzz/fuzz_frame_slot -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -n 12
echo "fuzz: frame slot parser ran ${seconds}s without a finding"

corpus=build-fuzz/corpus/http_request
mkdir -p "$corpus"
build-fuzz/tests/fuzz/make_http_seeds "$corpus"
build-fuzz/tests/fuzz/fuzz_http_request -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 \
  "$corpus" 2>&1 | tail -n 12
echo "fuzz: HTTP request reading ran ${seconds}s without a finding"
