#!/usr/bin/env bash
# Runs every test three times: a plain build, AddressSanitizer with UndefinedBehaviorSanitizer,
# and ThreadSanitizer; then every fuzz target for 20 s (scripts/fuzz.sh). Exits non-zero on the
# first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_dependencies.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite() {
  local build_dir=$1 sanitize=$2
  echo "=== ${build_dir} (${sanitize:-no sanitizers}) ==="
  scripts/build.sh "$build_dir" "$sanitize"
  ctest --test-dir "$build_dir" --output-on-failure -j 2
}

run_suite build ""
run_suite build-asan address,undefined
run_suite build-tsan thread

echo "=== build-fuzz (libFuzzer with ASan+UBSan, 20 s per target) ==="
scripts/fuzz.sh --all 20
