#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: packages already present are left alone. Needs root
# (or sudo) and never reads standard input.
set -euo pipefail

PACKAGES=(
  g++ cmake make ccache pkg-config python3 procps
  clang libclang-rt-14-dev lld
  protobuf-compiler libprotobuf-dev
  libgoogle-glog-dev libgflags-dev
  libboost-dev libboost-system-dev libboost-filesystem-dev
  libzmq3-dev cppzmq-dev libnanomsg-dev
  nlohmann-json3-dev zlib1g-dev libturbojpeg0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2
  # scripts/plot-trace.py, and the example clients of the README
  python3-matplotlib python3-zmq python3-protobuf
)

# One query for all: run.sh calls this on every start.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
  awk '$NF == "installed" { print $1 }' || true)
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -y </dev/null
$SUDO apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
