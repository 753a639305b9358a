#!/usr/bin/env bash
# The HTTP status endpoint of a running server with two bots: /metrics read by the Prometheus
# text parser, /status as JSON, both fetched with curl, and the status page loaded in headless
# Chromium, whose rendered player rows and charts are checked. Skipped (77) when Chromium or the
# parser is missing; scripts/run_tests.sh installs both.
# Usage: status_end_to_end.sh MATCH_SERVER BOT_CLIENT
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2")
source "$(dirname "$0")/server_test_support.sh"
browser=$(command -v chromium || true)
if [[ -z $browser ]] || ! /usr/bin/python3 -c "import prometheus_client" 2>/dev/null; then
  echo "skipped: needs chromium and python3-prometheus-client"
  exit 77
fi
use_scratch_dir

port=$(free_port udp)
http_port=$(free_port tcp)
write_config "$dir/config.xml" "$port"
(cd "$dir" && exec "$server" --status "127.0.0.1:$http_port") > "$dir/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/server.log" "Server started" || fail "the server did not start"
grep -q "Status on http://127.0.0.1:$http_port/" "$dir/server.log" || fail "no status line"
timeout 60 "$client" --port "$port" --bots 2 --duration 20 --move-rate 30 --quiet \
  > "$dir/bots.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/server.log" "assigned number 1" || fail "the bots did not join"
# Two charted seconds, and a first ping answered (the transport pings every 5 s).
sleep 3

base="http://127.0.0.1:$http_port"
curl -sf --max-time 5 "$base/metrics" > "$dir/metrics.txt" || fail "GET /metrics"
curl -sf --max-time 5 "$base/status" > "$dir/status.json" || fail "GET /status"
/usr/bin/python3 - "$dir/metrics.txt" "$dir/status.json" <<'PY' || fail "endpoint contents"
import json, sys
from prometheus_client.parser import text_string_to_metric_families

families = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}
def value(name, **labels):
    family = name
    if name not in families:  # a counter's _total, a histogram's _count
        family = name.rsplit("_", 1)[0]
    for s in families[family].samples:
        if s.name == name and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    raise SystemExit(f"no sample {name} {labels}")

for name in ["match_server_players_connected", "match_server_joins", "match_server_leaves",
             "match_server_losses", "match_server_player_round_trip_seconds",
             "match_server_resend_ratio", "match_server_bytes", "match_server_datagrams",
             "match_server_messages_handled", "match_server_delivery_drops",
             "match_server_loop_pass_duration_seconds", "match_server_loop_seconds_since_last_pass",
             "process_start_time_seconds", "match_server_build_info"]:
    assert name in families, f"missing {name}"
assert value("match_server_players_connected") == 2
assert value("match_server_joins_total") == 2
# A player without a measured round trip yet is left out, never shown as a placeholder.
assert {s.labels["slot"] for s in families["match_server_player_round_trip_seconds"].samples
        } <= {"0", "1"}
for s in families["match_server_player_round_trip_seconds"].samples:
    assert s.labels.keys() == {"slot"} and 0 <= s.value < 1, s
assert value("match_server_bytes_total", direction="in") > 0
assert value("match_server_datagrams_total", direction="out") > 0
assert value("match_server_messages_handled_total", kind="PlayerState") > 0
assert {s.labels["reason"] for s in families["match_server_delivery_drops"].samples} == {
    "malformed_datagram", "bad_number", "digest_failure", "duplicate", "late_in_order_repeat",
    "stale_latest", "bad_split_piece", "evicted_split_piece", "dropped_held_message"}
assert families["match_server_delivery_drops"].type == "counter"
assert value("match_server_loop_pass_duration_seconds_count") > 100
assert 0 <= value("match_server_loop_seconds_since_last_pass") < 1

status = json.load(open(sys.argv[2]))
assert status["map"] == "e2e" and status["timingProfile"] == "parts", status
assert status["uptimeSeconds"] >= 3
assert sorted(p["slot"] for p in status["players"]) == [0, 1], status
for player in status["players"]:
    assert player["address"].startswith("127.0.0.1:"), player
    assert player["health"] <= 100 and player["connectedForSeconds"] > 0, player
    assert {"roundTripMs", "score"} <= player.keys(), player
print("metrics and status ok")
PY

timeout 60 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$dir/browser" --virtual-time-budget=5000 --dump-dom "$base/" \
  > "$dir/page.html" 2> "$dir/browser.log" || { cat "$dir/browser.log"; fail "chromium"; }
rows=$(grep -o '<tr class="player" data-slot="[0-9]"' "$dir/page.html" | wc -l)
[[ $rows -eq 2 ]] || { cat "$dir/page.html"; fail "the page shows $rows player rows, not 2"; }
grep -q 'data-series="in"' "$dir/page.html" || fail "no traffic chart on the page"
grep -q 'data-series="slot 0"' "$dir/page.html" || fail "no round-trip chart on the page"
grep -q '<td>127.0.0.1:' "$dir/page.html" || fail "no player addresses on the page"
echo "page ok: $rows player rows and both charts"

kill -TERM "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server did not stop"
echo "ok"
