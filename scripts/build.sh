#!/usr/bin/env bash
# Configures and builds one build directory: build.sh DIR [SANITIZERS]
#   scripts/build.sh build                      plain build
#   scripts/build.sh build-asan address,undefined
#   scripts/build.sh build-tsan thread
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
sanitize=${2:-}
cmake -S . -B "$build_dir" -G Ninja -DSANITIZE="$sanitize" > /dev/null
cmake --build "$build_dir" -j "$(nproc)"
