#!/usr/bin/env bash
# Checks a change before it is committed: scripts/check.sh [BASE]
#   scripts/check.sh            the uncommitted change (against HEAD)
#   scripts/check.sh main       everything since main: its commits and what is not committed yet
# In order, each step printing one line, and going on after a failure so that one run shows all:
#   format      clang-format --dry-run on the changed .cpp and .h files; lists those it would change
#   build       build/ (plain; configured when missing), every target
#   unit tests  the GoogleTest programs build/tests/*_tests, each in shards side by side; not the
#               end-to-end scripts, the sanitizer builds or the fuzzers (scripts/run_tests.sh)
#   clang-tidy  .clang-tidy's checks on the changed .cpp files (and the .cpp of a changed .h),
#               reporting only what lies in changed files; needs build/compile_commands.json
#   duplicates  where the change wrote again what the tree already has, when a `duplicates`
#               command is on the PATH; its rows are for reading and never fail the check
# Exits 0 when format, build, tests and clang-tidy pass, 1 otherwise, 2 for a bad command line.
# CHECK_JOBS sets how many programs run at once (default: the number of processors).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

usage() { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; }

case ${1:-} in
  -h | --help)
    usage
    exit 0
    ;;
  -*)
    echo "check.sh: unknown option $1" >&2
    usage >&2
    exit 2
    ;;
esac
(($# <= 1)) || { usage >&2; exit 2; }
base=${1:-HEAD}
git rev-parse --verify --quiet "$base^{commit}" > /dev/null ||
  { echo "check.sh: $base names no commit" >&2; exit 2; }

build_dir=build
log_dir=build-logs/check
parallel=${CHECK_JOBS:-$(nproc)}
mkdir -p "$log_dir"
failed=()

# The files that differ from BASE in the working tree, and those git does not track yet (nor
# ignore), as they stand now; deleted ones are left out.
changed_files() {
  { git diff --name-only --diff-filter=d "$base" -- && git ls-files --others --exclude-standard; } |
    sort -u | while read -r file; do [[ -f $file ]] && echo "$file"; done
}
mapfile -t changed < <(changed_files)
mapfile -t changed_cpp < <(printf '%s\n' "${changed[@]}" | grep -E '\.(cpp|h)$')
echo "${#changed[@]} files changed against $base, ${#changed_cpp[@]} of them C++"

# ---- format
check_format() {
  local file unformatted=()
  ((${#changed_cpp[@]})) || { echo "format ... nothing to check"; return; }
  if ! command -v clang-format > /dev/null; then
    echo "format ... skipped: no clang-format (scripts/install_dependencies.sh --check)"
    return
  fi
  for file in "${changed_cpp[@]}"; do
    clang-format --dry-run -Werror "$file" > /dev/null 2>&1 || unformatted+=("$file")
  done
  if ((${#unformatted[@]} == 0)); then
    echo "format ... ok (${#changed_cpp[@]} files)"
    return
  fi
  echo "format ... FAILED: ${#unformatted[@]} files are not as clang-format has them:"
  printf '  %s\n' "${unformatted[@]}"
  echo "  (clang-format -i ${unformatted[*]})"
  failed+=(format)
}

# ---- build
check_build() {
  local log=$log_dir/build.log started=$SECONDS
  {
    [[ -f $build_dir/build.ninja ]] ||
      cmake -S . -B "$build_dir" -G Ninja -DSANITIZE= > /dev/null
    cmake --build "$build_dir" -j "$parallel"
  } > "$log" 2>&1 && { echo "build ... ok ($((SECONDS - started)) s)"; return 0; }
  echo "build ... FAILED; the end of $log:"
  grep -E 'error|FAILED' "$log" | head -n 40
  failed+=(build)
  return 1
}

# ---- unit tests: every test program split in shards (GoogleTest's own sharding), run side by
# side, so that the slowest program does not set the pace alone.
run_shard() {
  local program=$1 shards=$2 index=$3 log=$4
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$index "$program" --gtest_brief=1 > "$log" 2>&1
  echo $? > "$log.status"
}

check_tests() {
  local program name index log started=$SECONDS shards=4 passed=0 count status
  local logs=() broken=()
  rm -f "$log_dir"/tests-*
  for program in "$build_dir"/tests/*_tests; do
    [[ -x $program ]] || continue
    name=${program##*/}
    for ((index = 0; index < shards; ++index)); do
      log=$log_dir/tests-$name-$index.log
      logs+=("$log")
      while (($(jobs -rp | wc -l) >= parallel)); do wait -n; done
      run_shard "$program" "$shards" "$index" "$log" &
    done
  done
  wait
  ((${#logs[@]})) || { echo "unit tests ... FAILED: no test programs in $build_dir/tests"; failed+=(tests); return; }
  for log in "${logs[@]}"; do
    status=$(cat "$log.status" 2> /dev/null || echo missing)
    count=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p' "$log")
    passed=$((passed + ${count:-0}))
    [[ $status == 0 ]] || broken+=("$log")
  done
  if ((${#broken[@]} == 0)); then
    echo "unit tests ... ok ($passed tests, $((SECONDS - started)) s)"
    return
  fi
  echo "unit tests ... FAILED:"
  for log in "${broken[@]}"; do
    grep -E '^\[  FAILED  \]|Failure|error:' "$log" | head -n 40
    echo "  (full output: $log)"
  done
  failed+=(tests)
}

# ---- clang-tidy
tidy_program() {
  local name
  for name in clang-tidy clang-tidy-14; do
    command -v "$name" > /dev/null && { echo "$name"; return; }
  done
  return 1
}

check_tidy() {
  local database=$build_dir/compile_commands.json tidy file header_filter started=$SECONDS
  local sources=() broken=()
  if ! tidy=$(tidy_program); then
    echo "clang-tidy ... skipped: no clang-tidy (scripts/install_dependencies.sh --check)"
    return
  fi
  if [[ ! -f $database ]]; then
    echo "clang-tidy ... skipped: no $database"
    return
  fi
  # The changed .cpp files and the .cpp beside each changed header, where the database knows them.
  for file in "${changed_cpp[@]}"; do
    file=${file%.h}
    file=${file%.cpp}.cpp
    [[ -f $file ]] && grep -qF "\"file\": \"$PWD/$file\"" "$database" && sources+=("$file")
  done
  mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u | grep .)
  ((${#sources[@]})) || { echo "clang-tidy ... nothing to check"; return; }
  # Only what lies in the changed files is reported, not what stands in headers they include.
  # shellcheck disable=SC2016  # the $ is sed's, escaped like the other regex characters
  header_filter=$(printf '%s\n' "${changed_cpp[@]}" | sed 's/[.[\*^$()+?{|]/\\&/g' | paste -sd '|')
  rm -f "$log_dir"/tidy-*
  for file in "${sources[@]}"; do
    while (($(jobs -rp | wc -l) >= parallel)); do wait -n; done
    {
      "$tidy" -p "$build_dir" --quiet --header-filter="^$PWD/($header_filter)\$" "$file" \
        > "$log_dir/tidy-${file//\//-}.log" 2>&1
      echo $? > "$log_dir/tidy-${file//\//-}.log.status"
    } &
  done
  wait
  for file in "${sources[@]}"; do
    [[ $(cat "$log_dir/tidy-${file//\//-}.log.status") == 0 ]] || broken+=("$file")
  done
  if ((${#broken[@]} == 0)); then
    echo "clang-tidy ... ok (${#sources[@]} files, $((SECONDS - started)) s)"
  else
    echo "clang-tidy ... FAILED in ${#broken[@]} of ${#sources[@]} files:"
    failed+=(clang-tidy)
  fi
  local findings=$log_dir/tidy-findings.txt
  for file in "${sources[@]}"; do
    grep -E '^/.*: (warning|error): ' "$log_dir/tidy-${file//\//-}.log" | sed "s|^$PWD/||"
  done | sort -u > "$findings"
  grep ': error: ' "$findings" | head -n 100 | sed 's/^/  /'
  # The house-style warnings fail nothing: a count per file and rule, the lines in the file.
  grep ': warning: ' "$findings" |
    sed -E 's/^([^:]+):.*\[([a-z-]+)\]$/\1 \2/' | sort | uniq -c |
    awk '{ printf "  house style: %s %s in %s\n", $1, $3, $2 }'
  grep -q ': warning: ' "$findings" && echo "  (each line in $findings)"
  return 0
}

# ---- duplicates: rows to read, never a failure
check_duplicates() {
  command -v duplicates > /dev/null || return 0
  echo "duplicates (for reading; they fail nothing):"
  if [[ $base == HEAD ]]; then
    duplicates --change 2>&1 | sed 's/^/  /'
  else
    duplicates --change --base "$base" 2>&1 | sed 's/^/  /'
  fi
  return 0
}

check_format
if check_build; then
  check_tests
fi
check_tidy
check_duplicates

if ((${#failed[@]})); then
  echo "check: FAILED (${failed[*]})"
  exit 1
fi
echo "check: ok"
