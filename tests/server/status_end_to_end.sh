#!/usr/bin/env bash
# The HTTP status endpoint of a running server with two bots: /metrics read by the Prometheus
# text parser, /status as JSON, both fetched with curl, and the status page loaded in headless
# Chromium, checked by what it shows: "no players" before the bots come; then a row per player,
# a dead one as dead, the arena with both players, the feed, and both charts with their time and
# value axes in human units. Then the page over canned figures that stand still, as a server's
# whose loop has stopped: the stale banner, and a slot's second player charted as a line of its
# own. Skipped (77) when Chromium or the parser is missing; scripts/run_tests.sh installs both.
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
base="http://127.0.0.1:$http_port"

# dump_page URL FILE [BUDGET_MS]: the page's DOM after BUDGET_MS (5000) of virtual time.
dump_page() {
  timeout 60 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$dir/browser" --virtual-time-budget="${3:-5000}" --dump-dom "$1" \
    > "$2" 2> "$dir/browser.log" || { cat "$dir/browser.log"; fail "chromium"; }
}
# shows FILE PATTERN WHAT: fails unless the page holds the extended regular expression.
shows() {
  grep -Eq -- "$2" "$1" || { cat "$1"; fail "the page does not show $3"; }
}

dump_page "$base/" "$dir/empty.html" 2000
shows "$dir/empty.html" '<tr id="noPlayers"><td colspan="8">no players</td>' '"no players"'
shows "$dir/empty.html" 'data-players="0"' "an empty arena"

# Bots that stay dead once killed, so that a dead player is there to be shown.
timeout 60 "$client" --port "$port" --bots 2 --duration 20 --move-rate 30 --fire-rate 4 \
  --respawn-delay 60000 --quiet > "$dir/bots.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/server.log" "assigned number 1" || fail "the bots did not join"
# Two charted seconds, and a first ping answered (the transport pings every 5 s).
sleep 3
for _ in $(seq 150); do  # a bot killed, for at most 15 s more
  curl -sf --max-time 5 "$base/status" | grep -q '"dead":true' && break
  sleep 0.1
done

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
    assert len(player["position"]) == 3 and player["occupant"] >= 1, player
    assert player["sent"] > 0 and 0 <= player["resent"] <= player["sent"], player
    # The last ping's round trip to the microsecond, and the pings answered of those sent.
    assert 0 < player["lastRoundTripMs"] < 1000, player
    assert 0 < player["pingsAnswered"] <= player["pingsSent"], player
assert any(p["dead"] for p in status["players"]), "no bot was killed"
assert [e["event"] for e in status["feed"][:2]] == ["join", "join"], status["feed"]
assert "death" in [e["event"] for e in status["feed"]], status["feed"]
print("metrics and status ok")
PY

dump_page "$base/" "$dir/page.html"
page=$dir/page.html
rows=$(grep -Eo '<tr class="player( dead)?" data-slot="[0-9]"' "$page" | wc -l)
[[ $rows -eq 2 ]] || { cat "$page"; fail "the page shows $rows player rows, not 2"; }
grep -q 'id="noPlayers"' "$page" && fail "the page says no players beside two"
shows "$page" 'data-series="in"' "the traffic chart"
shows "$page" 'data-series="slot 0"' "the round-trip chart"
shows "$page" '<td>127.0.0.1:' "the players' addresses"
shows "$page" '<tr class="player dead" data-slot="[0-9]">(<td>[^<]*</td>){6}<td class="dead">dead</td>' \
  "a dead player as dead"
grep -Eq '<td>-[0-9]' "$page" && fail "the page shows a negative figure"
shows "$page" 'data-players="2"' "both players in the arena"
shows "$page" 'class="arenaPlayer dead" data-slot' "the dead player in the arena"
shows "$page" '<li class="join"><span class="time">00:0[0-9]</span>player #1 in slot [0-9] joined' \
  "the joins in the feed"
shows "$page" '<li class="death"><span class="time">[0-9:]+</span>player #[0-9]+ in slot [0-9] killed player #[0-9]+ in slot [0-9]<' \
  "the kill in the feed, with its shooter"
shows "$page" '<td>[0-9]+ of [0-9]+ \([0-9.]+ %\)</td>' "each player's resends"
shows "$page" '<td>[0-9]+\.[0-9]{3} ms</td>' "a round trip to the microsecond"
shows "$page" '<td>[0-9.]+ %</td>' "each player's lost pings"
# Both charts: time ticks in min:s and the axis's title, values in ms and bytes per second.
[[ $(grep -Eo 'data-axis="x">[0-9]{2}:[0-9]{2}<' "$page" | wc -l) -ge 4 ]] ||
  { cat "$page"; fail "the charts have no time axis"; }
[[ $(grep -o 'data-axis="x">server uptime (min:s)<' "$page" | wc -l) -eq 2 ]] ||
  fail "the charts do not name their time axis"
shows "$page" 'data-axis="y">[0-9.]+ ms<' "round trips in milliseconds"
shows "$page" 'data-axis="y">[0-9.]+ kB/s<' "traffic in kB/s"
grep -Eq 'data-axis="y">[0-9]{4,}<' "$page" && fail "a value axis without its unit"
echo "page ok: $rows player rows, a dead player, the arena, the feed and both charts with axes"

# The page over figures that stand still: the server's own page, status and history served as
# files. Slot 0's player changes at 3 s of uptime; the two are charted apart.
mkdir "$dir/canned"
curl -sf --max-time 5 "$base/" > "$dir/canned/index.html" || fail "GET /"
curl -sf --max-time 5 "$base/status" > "$dir/canned/status" || fail "GET /status"
/usr/bin/python3 - "$dir/canned/history" <<'PY'
import json, sys
samples = [{"uptimeSeconds": t, "bytesInPerSecond": 1000, "bytesOutPerSecond": 2000,
            "roundTripMs": [5 + t] + [None] * 7,
            "occupants": [1 if t < 3 else 2] + [None] * 7} for t in range(1, 7)]
json.dump({"intervalMs": 1000, "samples": samples}, open(sys.argv[1], "w"))
PY
canned_port=$(free_port tcp)
(cd "$dir/canned" && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 "$canned_port") \
  > "$dir/canned.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  curl -sf --max-time 1 "http://127.0.0.1:$canned_port/status" > /dev/null && break
  sleep 0.1
done
dump_page "http://127.0.0.1:$canned_port/" "$dir/stale.html" 8000
shows "$dir/stale.html" '<body class="stale">' "the stale mark"
shows "$dir/stale.html" "the server's loop has not moved for [0-9]+ s" "why the data is stale"
[[ $(grep -o 'data-series="slot 0"' "$dir/stale.html" | wc -l) -eq 2 ]] ||
  { cat "$dir/stale.html"; fail "a slot's two players are not two lines"; }
shows "$dir/stale.html" 'slot 0 \(player #1\)</span><span[^>]*>[^<]*slot 0 \(player #2\)' \
  "both of slot 0's players in the legend"
echo "stale page ok: the mark, and a slot's second player on a line of its own"

kill -TERM "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server did not stop"
echo "ok"
