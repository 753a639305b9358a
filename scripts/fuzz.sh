#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz, built with clang in build-fuzz/.
#   scripts/fuzz.sh --list              the targets
#   scripts/fuzz.sh TARGET [SECONDS]    one target, 600 s unless told otherwise
#   scripts/fuzz.sh --all [SECONDS]     every target in turn, 25 s each unless told otherwise
#   scripts/fuzz.sh --build             only configure and build build-fuzz
# A run starts from the checked-in seeds in tests/fuzz/corpus/TARGET and keeps what it finds in
# build-fuzz/corpus/TARGET (never checked in). A crash, leak or time-out is written as
# tests/fuzz/corpus/TARGET/crash-* (leak-*, timeout-*; ignored by git) and the run fails;
# `build-fuzz/fuzz/TARGET FILE` replays it. Every later run of the target replays it too.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build-fuzz
corpus_dir=tests/fuzz/corpus

targets() {
  local source
  for source in tests/fuzz/*_fuzz.cpp; do
    source=${source##*/}
    echo "${source%_fuzz.cpp}"
  done
}

# clang and its libFuzzer, installed with apt-get when missing (Debian 12, as root or with sudo).
install_clang() {
  local package missing=()
  for package in clang libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "Installing: ${missing[*]}"
  local sudo_prefix=()
  [[ $(id -u) -eq 0 ]] || sudo_prefix=(sudo)
  "${sudo_prefix[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_prefix[@]}" apt-get install -y -qq "${missing[@]}"
}

build() {
  install_clang
  if [[ ! -f $build_dir/build.ninja ]]; then
    local launcher=()
    command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DFUZZ=ON "${launcher[@]}" > /dev/null
  fi
  cmake --build "$build_dir" -j "$(nproc)" > "$build_dir/fuzz-build.log" 2>&1 || {
    cat "$build_dir/fuzz-build.log"
    return 1
  }
}

# run TARGET SECONDS: the figures on success, the report's end on failure.
run() {
  local target=$1 seconds=$2
  local program=$build_dir/fuzz/$target log=$build_dir/fuzz-$target.log status=0
  [[ -x $program ]] || { echo "no such fuzz target: $target (scripts/fuzz.sh --list)" >&2; return 2; }
  mkdir -p "$build_dir/corpus/$target"
  echo "=== fuzz $target for ${seconds} s"
  # Leaks are looked for after every input; each input has 10 s and the process 2 GB.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$corpus_dir/$target/" \
    "$build_dir/corpus/$target" "$corpus_dir/$target" > "$log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "fuzz $target FAILED (status $status); full report in $log" >&2
    return "$status"
  fi
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log"
}

case ${1:-} in
  --list)
    targets
    ;;
  --build)
    build
    ;;
  --all)
    build
    count=0 inputs=0
    for target in $(targets); do
      run "$target" "${2:-25}"
      count=$((count + 1))
      inputs=$((inputs + $(sed -n 's/^stat::number_of_executed_units: *//p' "$build_dir/fuzz-$target.log")))
    done
    echo "$count targets, $inputs inputs, nothing found"
    # One line for the step runner of run_tests.sh.
    [[ -z ${STEP_RESULT_FILE:-} ]] || echo "$count targets, $inputs inputs, nothing found" > "$STEP_RESULT_FILE"
    ;;
  "" | -*)
    sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
  *)
    build
    run "$1" "${2:-600}"
    ;;
esac
