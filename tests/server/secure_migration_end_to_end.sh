#!/usr/bin/env bash
# Secure sessions that move, end to end over 127.0.0.1: two bots play a secure server through
# the impairment proxy, which gives each of them a new port towards the server in the middle of
# the match, as a NAT that maps its clients anew. The bots play on with nothing dropped or lost,
# the server counts the moves, and its status lists each player at its new port.
# Usage: secure_migration_end_to_end.sh MATCH_SERVER BOT_CLIENT TOKEN_TOOL IMPAIRMENT_PROXY
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2") token_tool=$(realpath "$3") proxy=$(realpath "$4")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

protocol=4343
"$token_tool" make-key "$dir/token.key" > /dev/null || fail "make-key"
port=$(free_port udp)
proxy_port=$(free_port udp)
http_port=$(free_port tcp)
# The tokens name the address the players reach the server at: the proxy's.
write_config "$dir/config.xml" "$port" e2e \
  "<security><key>token.key</key><protocolId>$protocol</protocolId><address>127.0.0.1:$proxy_port</address></security>"
(cd "$dir" && exec "$server" --status "127.0.0.1:$http_port") > "$dir/server.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/server.log" "Server started" || { cat "$dir/server.log"; fail "no start"; }
"$proxy" --listen "$proxy_port" --server "127.0.0.1:$port" --delay-ms 5 < /dev/null \
  > "$dir/proxy.log" 2>&1 &
proxy_pid=$!
pids+=("$proxy_pid")
wait_for_line "$dir/proxy.log" "listening on" || { cat "$dir/proxy.log"; fail "no proxy"; }

timeout 60 "$client" --port "$proxy_port" --quiet --bots 2 --duration 6 --drain 500 \
  --timing responsive --key "$dir/token.key" --protocol-id "$protocol" > "$dir/bots.log" 2>&1 &
bots_pid=$!
pids+=("$bots_pid")
wait_for_line "$dir/server.log" "assigned number 1" || { cat "$dir/server.log"; fail "no join"; }
sleep 1
kill -HUP "$proxy_pid"
wait_for_line "$dir/proxy.log" "now reaches the server from port" ||
  { cat "$dir/proxy.log"; fail "the proxy gave no new ports"; }
sleep 1
curl -sf --max-time 5 "http://127.0.0.1:$http_port/status" > "$dir/status.json" ||
  fail "GET /status"
wait "$bots_pid"
status=$?
cat "$dir/bots.log"
[[ $status -eq 0 ]] || fail "the bots exit with $status"
grep -q "^bots: 2 asked, 2 connected, 2 with a player number, 0 dropped" "$dir/bots.log" ||
  fail "the bots did not play on through the move"
grep -q ", 0 lost, 0 duplicated" "$dir/bots.log" || fail "something was lost across the move"
curl -sf --max-time 5 "http://127.0.0.1:$http_port/metrics" > "$dir/metrics.txt" ||
  fail "GET /metrics"
grep -q "^match_server_secure_moves_total 2$" "$dir/metrics.txt" ||
  { grep secure "$dir/metrics.txt"; fail "the server did not count two moves"; }
new_ports=$(sed -n 's/.*now reaches the server from port \([0-9]*\) .*/\1/p' "$dir/proxy.log")
/usr/bin/python3 - "$dir/status.json" $new_ports << 'PY' || fail "the status lists old addresses"
import json, sys
status = json.load(open(sys.argv[1]))
listed = sorted(player["address"] for player in status["players"])
expected = sorted("127.0.0.1:" + port for port in sys.argv[2:])
assert listed == expected, (listed, expected)
assert status["secure"]["moves"] == 2, status["secure"]
print("listed at the new ports:", listed)
PY
echo "ok"
