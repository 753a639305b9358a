#!/usr/bin/env bash
# The secure server under a request flood: 7 bots play on it while request_flood sends
# connection requests from many source ports, and an eighth player joins in the middle of the
# flood. Prints the bots' relay latency and losses, how long the eighth player took to get its
# player number, the server's sessions and secure drops, and the bytes the flood got back per
# byte it sent. Figures only: it asserts nothing.
# Usage: flood_benchmark.sh BUILD_DIR [RATE [SECONDS [SERVER_CORE BOTS_CORE FLOOD_CORE]]]
set -uo pipefail
build=$(realpath "$1") rate=${2:-100000} seconds=${3:-12}
# pinned SERVER|BOTS|FLOOD COMMAND...: the command on its core when cores were given.
pinned() {
  local which=$1
  shift
  if [[ -n ${cores[$which]:-} ]]; then taskset -c "${cores[$which]}" "$@"; else "$@"; fi
}
declare -A cores=()
[[ $# -ge 6 ]] && cores=([SERVER]=$4 [BOTS]=$5 [FLOOD]=$6)
source "$(dirname "$0")/../../tests/server/server_test_support.sh"
use_scratch_dir

protocol=9191
"$build/token_tool" make-key "$dir/token.key" > /dev/null || fail "make-key"
port=$(free_port udp)
http_port=$(free_port tcp)
write_config "$dir/config.xml" "$port" flood \
  "<timing>responsive</timing><security><key>token.key</key><protocolId>$protocol</protocolId><address>127.0.0.1:$port</address></security>"
(cd "$dir" && exec ${cores[SERVER]:+taskset -c "${cores[SERVER]}"} "$build/match_server" --status "127.0.0.1:$http_port") \
  > "$dir/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/server.log" "Server started" || { cat "$dir/server.log"; fail "no start"; }
"$build/token_tool" issue --key "$dir/token.key" --protocol-id "$protocol" \
  --server "127.0.0.1:$port" --client-id 999 --out "$dir/seen.token" > /dev/null ||
  fail "token_tool issue"

play_s=$((seconds + 6))
echo "7 bots play for $play_s s; from 3 s on, $rate requests a second for $seconds s;"
echo "a quarter into the flood an eighth player joins (cores: server ${cores[SERVER]:-any}, bots ${cores[BOTS]:-any}, flood ${cores[FLOOD]:-any})"
pinned BOTS "$build/bot_client" --port "$port" --quiet --bots 7 --duration "$play_s" \
  --move-rate 60 --timing responsive --key "$dir/token.key" --protocol-id "$protocol" \
  --first-client-id 1 > "$dir/bots.log" 2>&1 &
bots_pid=$!
pids+=("$bots_pid")
sleep 3
pinned FLOOD "$build/request_flood" --server "127.0.0.1:$port" \
  --protocol-id "$protocol" --token "$dir/seen.token" --rate "$rate" --seconds "$seconds" \
  > "$dir/flood.log" 2> /dev/null &
flood_pid=$!
pids+=("$flood_pid")
sleep "$(awk -v s="$seconds" 'BEGIN { print s / 4 }')"  # a quarter into the flood
start_ns=$(date +%s%N)
pinned BOTS "$build/bot_client" --port "$port" --bots 1 --duration 2 --drain 200 \
  --timing responsive --key "$dir/token.key" --protocol-id "$protocol" --first-client-id 50 \
  --join-budget 5000 --quiet > "$dir/joiner.log" 2>&1
joiner_status=$?
end_ns=$(date +%s%N)
curl -sf --max-time 5 "http://127.0.0.1:$http_port/status" > "$dir/during.json"
wait "$flood_pid"
wait "$bots_pid"
bots_status=$?
curl -sf --max-time 5 "http://127.0.0.1:$http_port/status" > "$dir/after.json"

echo "--- the flood"
cat "$dir/flood.log"
echo "--- the 7 bots (exit $bots_status)"
grep -E "^bots:|guaranteed paths|best effort|movement relay latency" "$dir/bots.log"
echo "--- the player who joins during the flood (exit $joiner_status)"
# The joiner plays 2 s and listens 0.2 s after its join: the rest of its run is the join.
awk -v ns=$((end_ns - start_ns)) 'BEGIN { printf "  joined within %.0f ms of starting (its whole run less 2.2 s of play)\n", ns / 1e6 - 2200 }'
grep -E "^bots:|^joins:" "$dir/joiner.log" | sed 's/^/  /'
echo "--- the server, during and after"
/usr/bin/python3 - "$dir/during.json" "$dir/after.json" << 'PY'
import json, sys
for name in sys.argv[1:]:
    status = json.load(open(name))
    secure = status.get("secure", {})
    drops = {k: v for k, v in secure.get("drops", {}).items() if v}
    print(f"  {name.rsplit('/', 1)[1]}: {len(status['players'])} players, "
          f"{secure.get('sessions')} sessions, drops {drops}")
PY
kill -TERM "$server_pid"
wait "$server_pid"
