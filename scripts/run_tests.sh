#!/usr/bin/env bash
# Runs every test three times: a plain build, AddressSanitizer with UndefinedBehaviorSanitizer,
# and ThreadSanitizer; then the installed packages and the container image from the plain build,
# and a 30 s soak of the server under a bad network (scripts/soak.sh); then every fuzz target for 20 s (scripts/fuzz.sh, clang in build-fuzz/). Each step prints one
# line (its output is in build-logs/, shown when it fails); the last line totals the tests. Exits
# non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

step "Checking build and test dependencies" scripts/install_dependencies.sh --tests --container

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan_suppressions.txt

tests_passed=0

# ctest in one build directory; its summary line becomes the step's result.
run_ctest() {
  local log=${STEP_RESULT_FILE%.result} summary
  ctest --test-dir "$1" --output-on-failure -j 2 || return
  summary=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' "$log" | tail -1)
  [[ $summary =~ out\ of\ ([0-9]+) ]] || return 1
  tests_passed=$((tests_passed + BASH_REMATCH[1]))
  echo "$summary" > "$STEP_RESULT_FILE"
}

# A test that is one script.
run_script_test() {
  "$@" && tests_passed=$((tests_passed + 1))
}

run_suite() {
  local build_dir=$1 sanitize=$2
  step "Building ${build_dir}/ (${sanitize:-no sanitizers})" scripts/build.sh "$build_dir" "$sanitize"
  step "Testing ${build_dir}/" run_ctest "$build_dir"
}

run_suite build ""
run_suite build-asan address,undefined
run_suite build-tsan thread
step "Testing the installation from build/" run_script_test tests/install/install_test.sh build
step "Testing the container image" run_script_test tests/install/container_test.sh build
step "Soaking the server for 30 s at 20% loss" run_script_test scripts/soak.sh 30
step "Building build-fuzz/ (libFuzzer, ASan+UBSan)" scripts/fuzz.sh --build
step "Fuzzing every target for 20 s" scripts/fuzz.sh --all 20

# Every step above stops the run when it fails, so reaching here means all passed.
echo "tests: ${tests_passed} passed, 0 failed"
