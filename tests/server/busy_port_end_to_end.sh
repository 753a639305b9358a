#!/usr/bin/env bash
# A second match server on the port of a running one fails to start, says so and exits
# non-zero, while the first keeps serving its players.
# Usage: busy_port_end_to_end.sh MATCH_SERVER BOT_CLIENT
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

port=$(free_port udp)
write_config "$dir/config.xml" "$port"
(cd "$dir" && exec "$server") > "$dir/first.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/first.log" "Server started" || fail "the first server did not start"
timeout 60 "$client" --port "$port" --bots 2 --duration 4 --fire-rate 2 --respawn-delay 300 \
  > "$dir/bots.log" 2>&1 &
bots_pid=$!
pids+=("$bots_pid")
wait_for_line "$dir/first.log" "assigned number 1" || fail "the bots did not join"

(cd "$dir" && timeout 10 "$server") > "$dir/second.out" 2> "$dir/second.err"
status=$?
echo "--- second server (exit status $status) ---"
cat "$dir/second.out" "$dir/second.err"
[[ $status -ne 0 && $status -ne 124 ]] || fail "the second server did not fail to start"
grep -q "^Could not start the server on UDP port $port: " "$dir/second.err" ||
  fail "no clear line from the second server"

wait "$bots_pid"
status=$?
echo "--- bots (exit status $status) ---"
cat "$dir/bots.log"
[[ $status -eq 0 ]] || fail "the first server's players lost something"
grep -q "result: ok" "$dir/bots.log" || fail "the bots' run is not ok"
echo "ok"
