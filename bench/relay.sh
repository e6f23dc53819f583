#!/usr/bin/env bash
# Builds the release configuration with benchmarks and runs the relay
# benchmark; arguments go to relay_bench (e.g. --only pairing, --mib 256).
#   bench/relay.sh                       # build/bench, every phase
#   BUILD_DIR=build/mine bench/relay.sh  # another build directory
# Run as root: the session phase raises the descriptor limit for 20,000+ sockets.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build/bench}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_BENCH=ON -DZARN_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" --target relay_bench zarn-relay -j "${JOBS:-2}"
exec "$build/bench/relay_bench" "$@"
