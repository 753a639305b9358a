#!/usr/bin/env bash
# /metrics of a running server, read with curl while two bots play and after one has left, is
# clean for `promtool check metrics` (Prometheus' own linter: base units, counter names, help
# and type lines), no counter has fallen between the readings, the Grafana dashboard asks for
# nothing the server does not serve, and /healthz answers 200.
# promtool is part of the test: without it the test fails (install_dependencies.sh --tests
# installs the prometheus package, which has it).
# Usage: metrics_end_to_end.sh MATCH_SERVER BOT_CLIENT
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2")
source "$(dirname "$0")/server_test_support.sh"
promtool=$(command -v promtool) || fail "promtool is missing: install the prometheus package"
use_scratch_dir

port=$(free_port udp)
http_port=$(free_port tcp)
write_config "$dir/config.xml" "$port"
(cd "$dir" && exec "$server" --status "127.0.0.1:$http_port") > "$dir/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/server.log" "Server started" || fail "the server did not start"
base="http://127.0.0.1:$http_port"

timeout 60 "$client" --port "$port" --bots 1 --duration 12 --quiet > "$dir/stays.log" 2>&1 &
pids+=($!)
timeout 60 "$client" --port "$port" --bots 1 --duration 2 --quiet \
  > "$dir/leaves.log" 2>&1 &
leaver=$!
pids+=("$leaver")
wait_for_line "$dir/server.log" "assigned number 1" || fail "the bots did not join"
sleep 1
curl -sf --max-time 5 "$base/metrics" > "$dir/playing.txt" || fail "GET /metrics while playing"
wait "$leaver" || { cat "$dir/leaves.log"; fail "the leaving bot's run"; }
wait_for_line "$dir/server.log" "diconnect notification" 50 || fail "no leave"
sleep 0.5
curl -sf --max-time 5 "$base/metrics" > "$dir/after.txt" || fail "GET /metrics after a leave"

for reading in playing after; do
  "$promtool" check metrics < "$dir/$reading.txt" > "$dir/$reading.lint" 2>&1 ||
    { cat "$dir/$reading.lint" "$dir/$reading.txt"; fail "promtool check metrics ($reading)"; }
  [[ ! -s $dir/$reading.lint ]] || { cat "$dir/$reading.lint"; fail "promtool complains ($reading)"; }
done
echo "promtool check metrics: clean, with two players and after one left"

dashboard="$(dirname "$0")/../../deploy/grafana/match_server_dashboard.json"
/usr/bin/python3 - "$dir/playing.txt" "$dir/after.txt" "$dashboard" <<'PY' || fail "the readings"
import sys
from prometheus_client.parser import text_string_to_metric_families

def read(path):
    samples, types = {}, {}
    for family in text_string_to_metric_families(open(path).read()):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = (family.type, s.value)
    return samples, types

playing, types = read(sys.argv[1])
after, _ = read(sys.argv[2])
for key, (kind, value) in playing.items():
    if kind in ("counter", "histogram"):
        assert key in after, f"{key} is gone after a leave"
        assert after[key][1] >= value, f"{key} fell from {value} to {after[key][1]}"
for name in ["process_cpu_seconds", "process_resident_memory_bytes", "process_open_fds",
             "process_start_time_seconds", "match_server_loop_pass_duration_seconds",
             "match_server_loop_seconds_since_last_pass", "match_server_delivery_drops"]:
    assert name in types, f"missing {name}"
assert types["match_server_delivery_drops"] == "counter"
assert types["match_server_loop_pass_duration_seconds"] == "histogram"
# No label grows with connections, and no placeholder value.
for (name, labels), (_, value) in after.items():
    assert "address" not in dict(labels), name
    assert value >= 0, f"{name} {labels} {value}"
# Every series the Grafana dashboard asks for is one the server serves.
import json, re
sampled = {name for name, _ in after}
for panel in json.load(open(sys.argv[3]))["panels"]:
    for target in panel["targets"]:
        for name in re.findall(r"\b((?:match_server|process)_[a-z_]+)", target["expr"]):
            assert name in sampled, f"the dashboard's {panel['title']!r} asks for {name}"
print("counters kept, process and loop figures present, the dashboard's series all served")
PY

healthz=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$base/healthz")
[[ $healthz == 200 ]] || fail "GET /healthz answered $healthz"
kill -TERM "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server did not stop"
echo "ok"
