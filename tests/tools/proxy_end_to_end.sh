#!/usr/bin/env bash
# End to end over 127.0.0.1: 2 bots reach the real match server through the impairment proxy,
# whose link is cut while they first ask to join. Passes when both bots asked again, joined
# once the link was mended, and played 3 s with nothing lost; and when the proxy counted what
# the cut dropped and the server saw each bot from a port of the proxy's.
# Usage: proxy_end_to_end.sh MATCH_SERVER BOT_CLIENT IMPAIRMENT_PROXY
set -uo pipefail
server=$1 client=$2 proxy=$3
source "$(dirname "$0")/../server/server_test_support.sh"
use_scratch_dir

wait_for() {  # wait_for FILE PATTERN: up to 10 s
  wait_for_line "$1" "$2" && return 0
  echo "timed out waiting for \"$2\" in $1"
  return 1
}

# Four consecutive UDP ports nothing has bound.
base=$(free_udp_ports 4) || { echo "no free ports"; exit 1; }
write_config "$dir/config.xml" "$base"
(cd "$dir" && exec "$server") > "$dir/server.log" 2>&1 &
pids+=($!)
wait_for "$dir/server.log" "Server started" || exit 1

# The join answer is rewritten to the proxy's port, so the test does not depend on the joiner
# addressing the port an answer came from.
"$proxy" --listen $((base + 1)) --server "127.0.0.1:$base" --delay-ms 5 --rewrite-join-port \
  < /dev/null > "$dir/proxy.log" 2>&1 &
proxy_pid=$!
pids+=("$proxy_pid")
wait_for "$dir/proxy.log" "listening on" || exit 1
kill -USR1 "$proxy_pid"
wait_for "$dir/proxy.log" "link cut both ways" || exit 1

timeout 60 "$client" --port $((base + 1)) --bots 2 --duration 6 --join-timeout 1000 \
  --first-local-port $((base + 2)) > "$dir/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")
status=0
if wait_for "$dir/client.log" "bot 0: no answer yet, join request 2" &&
  wait_for "$dir/client.log" "bot 1: no answer yet, join request 2"; then
  kill -USR1 "$proxy_pid"
  wait "$client_pid" || status=$?
else
  status=99
fi
kill -USR2 "$proxy_pid"
wait_for "$dir/proxy.log" "^impairment_proxy: counters" || status=98

echo "--- bot_client (exit status $status) ---"
cat "$dir/client.log"
echo "--- impairment_proxy ---"
cat "$dir/proxy.log"
echo "--- match_server ---"
cat "$dir/server.log"

[[ $status -eq 0 ]] || exit 1
grep -q "result: ok" "$dir/client.log" || exit 1
grep -q "joins: 2 needed repeats" "$dir/client.log" || exit 1
grep -q "link mended" "$dir/proxy.log" || exit 1
grep -Eq "up   \(client -> server\): in [0-9]+, lost 0, doubled 0, cut [1-9]" "$dir/proxy.log" ||
  exit 1
[[ $(grep -c "reaches the server from port" "$dir/proxy.log") -eq 2 ]] || exit 1
