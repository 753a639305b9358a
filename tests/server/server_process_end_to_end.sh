#!/usr/bin/env bash
# The match server process end to end over 127.0.0.1: its command line, a start on a port that
# is taken, a timing it does not know, a configuration read from a pipe, configuration files it
# refuses (exit status 2), and a clean stop on SIGINT (classic timing) and SIGTERM (responsive timing)
# with bots connected.
# Usage: server_process_end_to_end.sh MATCH_SERVER BOT_CLIENT
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

echo "--- command line ---"
"$server" --help > "$dir/help.txt" 2>&1 || fail "--help exits non-zero"
grep -q -- "--status" "$dir/help.txt" || fail "--help does not list --status"
"$server" --version | grep -Eq '^match_server [0-9]' || fail "--version"
for arguments in "--bogus" "--status" "--status 0" "--status host:99999" "extra"; do
  # shellcheck disable=SC2086
  (cd "$dir" && "$server" $arguments) > "$dir/out.txt" 2> "$dir/err.txt"
  status=$?
  [[ $status -eq 2 ]] || fail "'$arguments' exits with $status, not 2"
  grep -q "^usage: " "$dir/err.txt" || fail "'$arguments' prints no usage line"
  [[ ! -s $dir/out.txt ]] || fail "'$arguments' writes to standard output"
done

echo "--- a port held by another program ---"
port=$(free_port udp)
write_config "$dir/config.xml" "$port"
/usr/bin/python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', $port))
time.sleep(30)" &
pids+=($!)
sleep 0.3
(cd "$dir" && timeout 10 "$server") > "$dir/out.txt" 2> "$dir/err.txt"
status=$?
cat "$dir/err.txt"
[[ $status -eq 1 ]] || fail "a start on a taken port exits with $status, not 1"
grep -qx "Could not start the server on UDP port $port: Address already in use" "$dir/err.txt" ||
  fail "no clear line for the taken port"
grep -q "Server started" "$dir/out.txt" && fail "a failed start printed the start-up line"

echo "--- a timing the server does not know ---"
write_config "$dir/config.xml" "$(free_port udp)" e2e '<timing>fast</timing>'
(cd "$dir" && timeout 10 "$server") > "$dir/out.txt" 2> "$dir/err.txt"
status=$?
cat "$dir/err.txt"
[[ $status -eq 2 ]] || fail "an unknown timing exits with $status, not 2"
grep -q "<timing> is responsive or parts, not 'fast'" "$dir/err.txt" ||
  fail "no clear line for the unknown timing"
grep -q "Server started" "$dir/out.txt" && fail "a refused configuration started the server"

echo "--- a configuration that can be read only once (a pipe) ---"
port=$(free_port udp)
mkfifo "$dir/piped.xml"
write_config "$dir/piped.xml" "$port" piped '<timing>responsive</timing>' &
pids+=($!)
(cd "$dir" && exec "$server" --config piped.xml) > "$dir/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/server.log" "Server started, map: piped, listening on port: $port" ||
  { cat "$dir/server.log"; fail "a configuration read from a pipe did not start the server"; }
kill -TERM "$server_pid"
wait_for_exit "$server_pid" 10 || fail "the server still runs 1 s after SIGTERM"

echo "--- configuration files too large, or whose entities expand too far ---"
/usr/bin/python3 - "$dir" <<'PY'
import sys
dir = sys.argv[1]
with open(dir + "/large.xml", "w") as f:  # 2 MB of empty elements
    f.write("<server><map>large</map><port>1</port>" + "<a/>" * 500000 + "</server>")
with open(dir + "/entities.xml", "w") as f:  # 200 KB: 50000 references to a 50000-letter entity
    f.write('<!DOCTYPE server [<!ENTITY e "' + "x" * 50000 + '">]>'
            "<server><map>" + "&e;" * 50000 + "</map><port>1</port></server>")
PY
for name in large entities; do
  (cd "$dir" && timeout 10 "$server" --config $name.xml) > "$dir/out.txt" 2> "$dir/err.txt"
  status=$?
  cat "$dir/err.txt"
  [[ $status -eq 2 ]] || fail "$name.xml: exit status $status, not 2"
  grep -q "^Could not open configuration file: $name.xml (.* bytes)$" "$dir/err.txt" ||
    fail "$name.xml was not refused with its reason"
  [[ ! -s $dir/out.txt ]] || fail "$name.xml started the server"
done

for signal in INT TERM; do
  timing=''
  [[ $signal == TERM ]] && timing='<timing>responsive</timing>'
  echo "--- SIG$signal with two bots connected${timing:+ ($timing)} ---"
  port=$(free_port udp)
  write_config "$dir/config.xml" "$port" e2e "$timing"
  (cd "$dir" && exec "$server") > "$dir/server.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_for_line "$dir/server.log" "Server started" || fail "the server did not start"
  timeout 60 "$client" --port "$port" --bots 2 --duration 30 --drain 0 > "$dir/bots.log" 2>&1 &
  bots_pid=$!
  pids+=("$bots_pid")
  wait_for_line "$dir/server.log" "assigned number 1" || { cat "$dir/server.log" "$dir/bots.log"; fail "the bots did not join"; }
  kill -"$signal" "$server_pid"
  wait_for_exit "$server_pid" 10 || fail "the server still runs 1 s after SIG$signal"
  wait "$server_pid"
  status=$?
  cat "$dir/server.log"
  [[ $status -eq 0 ]] || fail "SIG$signal: exit status $status, not 0"
  [[ $(tail -n 1 "$dir/server.log") == "Server stopped" ]] || fail "no 'Server stopped' line"
  wait_for_exit "$bots_pid" 100 || fail "the bots did not notice"
  grep -c "the server closed the connection" "$dir/bots.log" | grep -qx 2 ||
    { cat "$dir/bots.log"; fail "not every bot was told it was dropped"; }
done
echo "ok"
