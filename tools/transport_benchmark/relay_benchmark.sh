#!/usr/bin/env bash
# Relay latency and server CPU on 127.0.0.1: the real match server, idle for a few seconds and
# then with 8 bots sending 60 moves a second each. The bot client measures the movement relay
# latency bot -> server -> bot; the server's CPU comes from /proc. Figures only: nothing is
# asserted. Server and bots run with the same timing.
# Usage: relay_benchmark.sh BUILD_DIR [responsive|parts [SECONDS [PORT]]]
set -euo pipefail
build=$(realpath "$1") timing=${2:-responsive} seconds=${3:-20} port=${4:-47960}
idle_seconds=5

dir=$(mktemp -d)
server_pid=
cleanup() {
  [[ -z $server_pid ]] || { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; } || true
  rm -rf "$dir"
}
trap cleanup EXIT

printf '<server>\n  <map>bench</map>\n  <port>%s</port>\n  <timing>%s</timing>\n</server>\n' \
  "$port" "$timing" > "$dir/config.xml"
(cd "$dir" && exec "$build/match_server") > "$dir/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "Server started" "$dir/server.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Server started" "$dir/server.log" || { cat "$dir/server.log" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
# The server's user and system time so far, in clock ticks, and the time now in ms.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
now_ms() { date +%s%3N; }
# CPU share of one core between two samples: ticks before, ticks after, ms elapsed.
percent() { awk -v d=$(($2 - $1)) -v t="$ticks" -v ms="$3" 'BEGIN { printf "%.2f", 100 * d / t / (ms / 1000) }'; }

echo "  ... idle server for $idle_seconds s" >&2
c0=$(cpu_ticks) t0=$(now_ms)
sleep "$idle_seconds"
c1=$(cpu_ticks) t1=$(now_ms)
idle=$(percent "$c0" "$c1" $((t1 - t0)))

echo "  ... 8 bots at 60 moves/s for $seconds s" >&2
c0=$(cpu_ticks) t0=$(now_ms)
"$build/bot_client" --port "$port" --bots 8 --move-rate 60 --fire-rate 0 --duration "$seconds" \
  --drain 500 --timing "$timing" --quiet > "$dir/bots.log" 2>&1 || true
c1=$(cpu_ticks) t1=$(now_ms)
busy=$(percent "$c0" "$c1" $((t1 - t0)))

echo "relay ($timing server and bots): 8 bots, 60 moves/s each, $seconds s on 127.0.0.1"
grep -E "movement relay latency" "$dir/bots.log" | sed 's/^/  /' || echo "  no latency line: see below"
grep -E "^result" "$dir/bots.log" | sed 's/^/  bots: /' || true
echo "  server CPU: $busy% of a core with the bots, $idle% idle"
grep -q "movement relay latency" "$dir/bots.log" || cat "$dir/bots.log"
