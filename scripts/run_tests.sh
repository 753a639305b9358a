#!/usr/bin/env bash
# Runs every test three times: a plain build, AddressSanitizer with UndefinedBehaviorSanitizer,
# and ThreadSanitizer, with a 30 s soak on a bad link after the plain build. Exits non-zero on
# the first failure.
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
echo "=== soak, 30 s (the server behind the impairment proxy) ==="
scripts/soak.sh 30
run_suite build-asan address,undefined
run_suite build-tsan thread
