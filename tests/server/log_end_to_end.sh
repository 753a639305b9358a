#!/usr/bin/env bash
# The server's log end to end: a client that sends 5000 messages no handler takes makes a few
# console lines and one that counts the rest, every one of the 5000 accounted for; with
# --log-format json every line of standard output is one JSON object with a time, a level, the
# match id and its event, from the start through two bots' joins and leaves to the stop.
# Usage: log_end_to_end.sh MATCH_SERVER BOT_CLIENT UNKNOWN_SENDER
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2") sender=$(realpath "$3")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

echo "--- 5000 unknown messages from one client ---"
port=$(free_udp_ports 3) || fail "no free ports"
write_config "$dir/config.xml" "$port"
(cd "$dir" && exec "$server") > "$dir/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/server.log" "Server started" || { cat "$dir/server.log"; fail "no start"; }
timeout 60 "$sender" "$port" 5000 3000 > "$dir/sender.log" 2>&1 ||
  { cat "$dir/sender.log"; fail "the sender could not send"; }
# Printed and held back add up to 5000 once the last window is told; the sender stayed 3 s.
accounted() {
  local printed held
  printed=$(grep -c "^Unhandled type 200$" "$dir/server.log")
  held=$(awk '/^Held back [0-9]+ lines? about messages from 127\.0\.0\.1:[0-9]+$/ { sum += $3 }
    END { print sum + 0 }' "$dir/server.log")
  echo $((printed + ${held:-0}))
}
for _ in $(seq 50); do
  [[ $(accounted) -eq 5000 ]] && break
  sleep 0.1
done
kill -TERM "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server still runs 2 s after SIGTERM"
lines=$(wc -l < "$dir/server.log")
head -n 20 "$dir/server.log"
echo "($lines lines)"
[[ $(accounted) -eq 5000 ]] || fail "$(accounted) of the 5000 messages accounted for"
((lines <= 36)) || fail "$lines console lines for 5000 unknown messages"

echo "--- --log-format json with two bots ---"
port=$(free_udp_ports 3) || fail "no free ports"
write_config "$dir/config.xml" "$port"
http_port=$(free_port tcp)
(cd "$dir" && exec "$server" --log-format json --match-id e2e-7 --status "127.0.0.1:$http_port") \
  > "$dir/json.log" 2> "$dir/err.log" &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/json.log" '"event":"server_start"' || { cat "$dir/json.log" "$dir/err.log"; fail "no start"; }
timeout 60 "$client" --port "$port" --bots 2 --duration 2 --drain 0 --fire-rate 4 \
  --first-local-port $((port + 1)) > "$dir/bots.log" 2>&1 || { cat "$dir/bots.log"; fail "the bots"; }
wait_for_line "$dir/json.log" '"players":0' 50 || { cat "$dir/json.log"; fail "no last leave"; }
kill -HUP "$server_pid"
wait_for_line "$dir/json.log" '"event":"reload"' 50 || { cat "$dir/json.log"; fail "no reload event"; }
kill -TERM "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server still runs 2 s after SIGTERM"
head -n 12 "$dir/json.log"
/usr/bin/python3 - "$dir/json.log" "$port" <<'PY' || fail "the JSON log"
import json, re, sys
events = []
for number, line in enumerate(open(sys.argv[1]), 1):
    event = json.loads(line)
    keys = list(event)[:4]
    assert keys == ["time", "level", "match", "event"], (number, keys)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", event["time"]), event
    assert event["match"] == "e2e-7", event
    events.append(event)
names = [e["event"] for e in events]
# The status endpoint is up before the match starts.
assert names[:2] == ["status", "server_start"], names[:2]
assert events[1]["port"] == int(sys.argv[2]), events[1]
assert names[-1] == "server_stop", names[-1]
joins = [e for e in events if e["event"] == "join"]
leaves = [e for e in events if e["event"] == "leave"]
assert sorted(e["slot"] for e in joins) == [0, 1], joins
assert all(re.fullmatch(r"127\.0\.0\.1:\d+", e["address"]) for e in joins), joins
assert sorted(e["slot"] for e in leaves) == [0, 1], leaves
assert all(e["reason"] in ("left", "lost") for e in leaves), leaves
assert "reload" in names, names
# The process's own lines are events too: standard output holds nothing else.
status = [e for e in events if e["event"] == "status"]
assert len(status) == 1 and status[0]["address"].startswith("127.0.0.1:"), status
print(len(events), "events:", " ".join(sorted(set(names))))
PY
echo "ok"
