#!/usr/bin/env bash
# Configures and builds one build directory: build.sh DIR [SANITIZERS [TARGET...]]
#   scripts/build.sh build                      plain build, everything
#   scripts/build.sh build-asan address,undefined
#   scripts/build.sh build-tsan thread
#   scripts/build.sh build "" match_server      only the server and what it links
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
sanitize=${2:-}
targets=("${@:3}")
cmake -S . -B "$build_dir" -G Ninja -DSANITIZE="$sanitize" > /dev/null
if ((${#targets[@]})); then
  cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j "$(nproc)"
fi
