#!/usr/bin/env bash
# The signals of a running server, end to end with bots playing: SIGPIPE, SIGUSR1, SIGUSR2 and
# SIGALRM change nothing; SIGHUP reloads the join password from the file (and refuses a file it
# cannot use, keeping what it has); with <drainSeconds> a SIGTERM refuses newcomers and lets the
# match play on until it empties, or until the drain's time is up, and then stops as always.
# Usage: signals_end_to_end.sh MATCH_SERVER BOT_CLIENT UNKNOWN_SENDER
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

# start_server [ELEMENTS]: the server on a fresh port, in the background, started.
start_server() {
  port=$(free_udp_ports 8) || fail "no free ports"
  write_config "$dir/config.xml" "$port" e2e "${1:-}"
  : > "$dir/server.log"
  (cd "$dir" && exec "$server") > "$dir/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for_line "$dir/server.log" "Server started" || { cat "$dir/server.log"; fail "no start"; }
}

# bots LOG FIRST_PORT OPTION...: two bots in the background, bots_pid set.
bots() {
  local log=$1 first=$2
  shift 2
  timeout 60 "$client" --port "$port" --bots 2 --first-local-port "$first" "$@" > "$log" 2>&1 &
  bots_pid=$!
  pids+=("$bots_pid")
}

echo "--- SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM while two bots play ---"
start_server
bots "$dir/bots.log" $((port + 1)) --duration 30 --drain 0
wait_for_line "$dir/server.log" "assigned number 1" || { cat "$dir/server.log"; fail "no bots"; }
for signal in PIPE USR1 USR2 ALRM; do
  kill -"$signal" "$server_pid" || fail "SIG$signal could not be sent"
done
sleep 0.5
kill -0 "$server_pid" 2> /dev/null || { cat "$dir/server.log"; fail "a stray signal ended the server"; }
grep -q "Connection lost" "$dir/server.log" && fail "a stray signal dropped a bot"

echo "--- SIGHUP: the password from the file, a file that cannot be used refused ---"
kill -HUP "$server_pid"
wait_for_line "$dir/server.log" "^Reloaded config.xml: no join password$" 50 ||
  { cat "$dir/server.log"; fail "no reload line"; }
write_config "$dir/config.xml" "$port" e2e '<password>sesame</password>'
kill -HUP "$server_pid"
wait_for_line "$dir/server.log" "^Reloaded config.xml: join password set$" 50 ||
  { cat "$dir/server.log"; fail "the password was not set"; }
timeout 30 "$client" --port "$port" --bots 1 --duration 1 --drain 0 --join-budget 1500 \
  --first-local-port $((port + 3)) > "$dir/nopassword.log" 2>&1 &&
  { cat "$dir/nopassword.log"; fail "a bot without the password joined"; }
timeout 30 "$client" --port "$port" --bots 1 --duration 1 --drain 0 --password sesame \
  --first-local-port $((port + 4)) > "$dir/password.log" 2>&1 ||
  { cat "$dir/password.log"; fail "a bot with the password did not join"; }
write_config "$dir/config.xml" 70000 e2e '<password>other</password>'
kill -HUP "$server_pid"
wait_for_line "$dir/server.log" "^Reload of config.xml refused, nothing changed: config.xml: <port> is a number from 0 to 65535, not '70000'$" 50 ||
  { cat "$dir/server.log"; fail "a bad file was not refused"; }
kill -0 "$server_pid" 2> /dev/null || fail "SIGHUP ended the server"
grep -c "assigned number" "$dir/server.log" | grep -qx 3 || { cat "$dir/server.log"; fail "the joins"; }
kill -INT "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server still runs 2 s after SIGINT"
wait "$server_pid" || fail "SIGINT: exit status $?"

echo "--- SIGTERM with <drainSeconds>20</drainSeconds>: the match plays on until it empties ---"
start_server '<drainSeconds>20</drainSeconds>'
bots "$dir/bots.log" $((port + 1)) --duration 4 --drain 0
wait_for_line "$dir/server.log" "assigned number 1" || { cat "$dir/server.log"; fail "no bots"; }
kill -TERM "$server_pid"
wait_for_line "$dir/server.log" "^Draining: no new players; stopping once the match is empty or in 20 s$" 20 ||
  { cat "$dir/server.log"; fail "no drain line"; }
timeout 30 "$client" --port "$port" --bots 1 --duration 1 --drain 0 --join-budget 1500 \
  --first-local-port $((port + 3)) > "$dir/late.log" 2>&1
sleep 0.3
kill -0 "$server_pid" 2> /dev/null || { cat "$dir/server.log"; fail "the drain did not wait"; }
grep -q "assigned number 2" "$dir/server.log" && { cat "$dir/server.log"; fail "a newcomer joined the drain"; }
grep -q "Connection lost" "$dir/server.log" && { cat "$dir/server.log"; fail "a player was dropped"; }
wait_for_exit "$bots_pid" 100 || fail "the bots did not finish"
wait "$bots_pid" || { cat "$dir/bots.log"; fail "the bots' match was cut short"; }
wait_for_exit "$server_pid" 50 || { cat "$dir/server.log"; fail "the emptied server did not stop"; }
wait "$server_pid" || fail "drain: exit status $?"
cat "$dir/server.log"
grep -q "^Drain over after [0-9]* s, the match empty: stopping$" "$dir/server.log" || fail "no drain end line"
[[ $(tail -n 1 "$dir/server.log") == "Server stopped" ]] || fail "no 'Server stopped' line"

echo "--- SIGTERM with <drainSeconds>2</drainSeconds>: the time runs out ---"
start_server '<drainSeconds>2</drainSeconds>'
bots "$dir/bots.log" $((port + 1)) --duration 30 --drain 0
wait_for_line "$dir/server.log" "assigned number 1" || { cat "$dir/server.log"; fail "no bots"; }
kill -TERM "$server_pid"
sleep 1
kill -0 "$server_pid" 2> /dev/null || { cat "$dir/server.log"; fail "the drain did not wait"; }
wait_for_exit "$server_pid" 40 || { cat "$dir/server.log"; fail "the drain ran past its time"; }
wait "$server_pid" || fail "drain: exit status $?"
grep -q "^Drain over after 2 s, time up: stopping$" "$dir/server.log" || { cat "$dir/server.log"; fail "no time-up line"; }
wait_for_exit "$bots_pid" 100 || fail "the bots did not notice"
grep -c "the server closed the connection" "$dir/bots.log" | grep -qx 2 ||
  { cat "$dir/bots.log"; fail "not every bot was told it was dropped"; }

echo "--- a second SIGTERM ends a drain at once, cleanly ---"
start_server '<drainSeconds>60</drainSeconds>'
bots "$dir/bots.log" $((port + 1)) --duration 30 --drain 0
wait_for_line "$dir/server.log" "assigned number 1" || { cat "$dir/server.log"; fail "no bots"; }
kill -TERM "$server_pid"
wait_for_line "$dir/server.log" "^Draining" 20 || fail "no drain"
kill -TERM "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server still runs 2 s after the second SIGTERM"
wait "$server_pid" || fail "second SIGTERM: exit status $?"
[[ $(tail -n 1 "$dir/server.log") == "Server stopped" ]] || fail "no 'Server stopped' line"
echo "ok"
