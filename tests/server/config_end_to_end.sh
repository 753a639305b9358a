#!/usr/bin/env bash
# The configuration the server cannot use, end to end: a missing, empty or broken file and a
# <port> that is no port exit with status 2 and a line naming the problem, before anything binds
# or prints the start-up line; an element the server does not read is a warning and the server
# starts; --check-config answers the same without starting.
# Usage: config_end_to_end.sh MATCH_SERVER BOT_CLIENT UNKNOWN_SENDER
set -uo pipefail
server=$(realpath "$1")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

# refused NAME CONTENTS LINE...: the server and --check-config both exit with status 2 on
# config.xml holding CONTENTS (none: no file), print every LINE on standard error and nothing
# on standard output.
refused() {
  local name=$1 contents=$2 mode status line
  shift 2
  rm -f "$dir/config.xml"
  [[ $contents == none ]] || printf '%s' "$contents" > "$dir/config.xml"
  for mode in "" --check-config; do
    # shellcheck disable=SC2086
    (cd "$dir" && timeout 10 "$server" $mode) > "$dir/out.txt" 2> "$dir/err.txt"
    status=$?
    [[ $status -eq 2 ]] || { cat "$dir/err.txt"; fail "$name ${mode:-(a start)}: exit status $status, not 2"; }
    for line in "$@"; do
      grep -qxF -- "$line" "$dir/err.txt" || { cat "$dir/err.txt"; fail "$name: no line '$line'"; }
    done
    [[ ! -s $dir/out.txt ]] || { cat "$dir/out.txt"; fail "$name ${mode:-(a start)}: standard output"; }
  done
  echo "refused: $name"
}

port=$(free_port udp)
refused "no file" none "Could not open configuration file: config.xml" \
  "config.xml: cannot be read: No such file or directory"
refused "an empty file" "" "Could not open configuration file: config.xml" "config.xml: is empty"
refused "broken XML" "<server><map>e2e</map><port>$port</port>" \
  "Could not open configuration file: config.xml" \
  "config.xml: is not well-formed XML: line 1: Premature end of data in tag server line 1"
refused "port 70000" "<server><map>e2e</map><port>70000</port></server>" \
  "config.xml: <port> is a number from 0 to 65535, not '70000'"
refused "port abc" "<server><map>e2e</map><port>abc</port></server>" \
  "config.xml: <port> is a number from 0 to 65535, not 'abc'"
refused "port -5" "<server><map>e2e</map><port>-5</port></server>" \
  "config.xml: <port> is a number from 0 to 65535, not '-5'"
refused "another root" "<config><port>$port</port></config>" \
  "config.xml: the root element is <config>, not <server>"
refused "a drain in words" "<server><port>$port</port><drainSeconds>soon</drainSeconds></server>" \
  "config.xml: <drainSeconds> is a whole number from 0 to 3600, not 'soon'"

echo "--- --check-config on a usable file, with a typo ---"
write_config "$dir/config.xml" "$port" e2e '<tming>parts</tming>'
(cd "$dir" && timeout 10 "$server" --check-config) > "$dir/out.txt" 2> "$dir/err.txt"
status=$?
cat "$dir/out.txt" "$dir/err.txt"
[[ $status -eq 0 ]] || fail "--check-config of a usable file: exit status $status"
grep -qxF "config.xml: usable: map 'e2e', UDP port $port" "$dir/out.txt" || fail "no verdict"
grep -qxF "config.xml: warning: <tming> is not an element the server reads; passed over" \
  "$dir/err.txt" || fail "no warning for <tming>"
grep -q "Server started" "$dir/out.txt" && fail "--check-config started the server"
# With the port held by another program: the check binds nothing, so it still answers.
/usr/bin/python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', $port))
time.sleep(30)" &
holder_pid=$!
pids+=("$holder_pid")
sleep 0.3
timeout 10 "$server" --check-config --config "$dir/config.xml" > "$dir/out.txt" 2>&1 ||
  { cat "$dir/out.txt"; fail "--check-config --config PATH beside a program that holds the port"; }
grep -qF "usable: map 'e2e'" "$dir/out.txt" || fail "--config PATH was not the file checked"
kill "$holder_pid"
wait "$holder_pid" 2> /dev/null

echo "--- the server with the typo starts, warned ---"
(cd "$dir" && exec "$server") > "$dir/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/server.log" "Server started, map: e2e, listening on port: $port" ||
  { cat "$dir/server.log"; fail "the server did not start"; }
grep -q "warning: <tming>" "$dir/server.log" || fail "no warning at start"
kill -TERM "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server still runs 2 s after SIGTERM"
echo "ok"
