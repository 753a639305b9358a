# Sourced by the scripts that a person runs: each step prints one line, and its output goes to a
# log file under build-logs/ that is shown only when the step fails.
#
#   step "Building build/" scripts/build.sh build
#   -> Building build/ ... ok (41 s)
#
# A step that fails prints its log (without the lines of tests that passed, and only the tail of
# a long one) and the log's path; the calling script then stops with the step's exit status.

step_log_dir=${STEP_LOG_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build-logs}
mkdir -p "$step_log_dir"

# The log file of a step, named after its label.
step_log() {
  local name=${1,,}
  name=${name//[^a-z0-9]/-}
  while [[ $name == *--* ]]; do name=${name//--/-}; done
  echo "$step_log_dir/${name%-}.log"
}

# step LABEL COMMAND...: runs COMMAND (a program or a shell function) with its output in the
# step's log and prints "LABEL ... ok (N s)". A command may put a short result of its own in
# place of "ok" by writing it to the file named by STEP_RESULT_FILE.
step() {
  local label=$1 log status=0 started=$SECONDS result=ok
  shift
  log=$(step_log "$label")
  export STEP_RESULT_FILE=$log.result
  rm -f "$STEP_RESULT_FILE"
  printf '%s ... ' "$label"
  "$@" > "$log" 2>&1 || status=$?
  if ((status == 0)); then
    [[ -s $STEP_RESULT_FILE ]] && result=$(< "$STEP_RESULT_FILE")
    echo "$result ($((SECONDS - started)) s)"
    return 0
  fi
  echo "FAILED (exit status $status)"
  echo "----- $log -----"
  grep -Ev 'Test +#[0-9]+: .* Passed ' "$log" | tail -n 300
  echo "----- end of $log -----"
  exit "$status"
}
