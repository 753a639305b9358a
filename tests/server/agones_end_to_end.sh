#!/usr/bin/env bash
# The server under Agones as the manifests in deploy/agones run it, against a stand-in of the SDK
# sidecar that follows Agones' REST definition (agones_sidecar_standin.py) and holds the TCP ports
# the real sidecar holds in the pod (8080, 9357, 9358):
#   - the manifests: a status port none of those, no liveness probe of ours, the responsive
#     timing in the fleet's configuration; a server on 8080, as the manifests had it, cannot start
#   - the fleet's configuration: the server starts, goes Ready, sends Health, watches its
#     GameServer
#   - the first player on the Ready server Allocates it; the label, the Counter and the List hold
#     the player while it plays and are emptied when it leaves; the emptied match stops the
#     server, Shutdown last, exit status 0
#   - a server Allocated that nobody joins stops after <allocatedEmptyTimeout>
#   - its main loop frozen (standard output blocked): /healthz fails within seconds while /status
#     still answers from its last snapshot, and Health stops; thawed, both recover
# Usage: agones_end_to_end.sh MATCH_SERVER BOT_CLIENT
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
deploy="$here/../../deploy/agones"
source "$here/server_test_support.sh"
use_scratch_dir
# A failure shows what the server, the sidecar and the calls were.
fail() {
  echo "FAIL: $*"
  for log in sidecar.log calls.txt server.log server.err on8080.log idle.log frozen.err; do
    [[ -s $dir/$log ]] && { echo "--- $log ---"; tail -n 40 "$dir/$log"; }
  done
  exit 1
}

# --- The manifests --------------------------------------------------------------------------
sidecar_ports=(8080 9357 9358)
for manifest in fleet gameserver; do
  port=$(grep -o '"--status", "0.0.0.0:[0-9]*"' "$deploy/$manifest.yaml" | grep -o '[0-9]*"$' |
    tr -d '"')
  [[ -n $port ]] || fail "$manifest.yaml gives no --status port"
  for held in "${sidecar_ports[@]}"; do
    [[ $port != "$held" ]] || fail "$manifest.yaml serves the status on $port, the sidecar's"
  done
  grep -q "containerPort: $port" "$deploy/$manifest.yaml" || fail "$manifest.yaml: no port $port"
  ! grep -q livenessProbe "$deploy/$manifest.yaml" ||
    fail "$manifest.yaml brings its own liveness probe, which hides Agones' health checking"
done
# The fleet's config.xml, from the ConfigMap, on a free port and with a short wait for a join.
sed -n '/config.xml: |/,$p' "$deploy/configmap.yaml" | tail -n +2 | sed 's/^    //' \
  > "$dir/fleet_config.xml"
grep -q '<timing>responsive</timing>' "$dir/fleet_config.xml" ||
  fail "the fleet's configuration does not run the responsive timing"
grep -q '<allocatedEmptyTimeout>' "$dir/fleet_config.xml" ||
  fail "the fleet's configuration has no <allocatedEmptyTimeout>"
game_port=$(free_port udp)
sed -e "s|<port>[0-9]*</port>|<port>$game_port</port>|" \
  -e 's|<allocatedEmptyTimeout>[0-9]*</allocatedEmptyTimeout>|<allocatedEmptyTimeout>2</allocatedEmptyTimeout>|' \
  "$dir/fleet_config.xml" > "$dir/config.xml"

# --- The stand-in sidecar --------------------------------------------------------------------
sdk_port=$(free_port tcp)
/usr/bin/python3 "$here/agones_sidecar_standin.py" "$sdk_port" "$dir/calls.txt" \
  --hold "$(IFS=,; echo "${sidecar_ports[*]}")" --counter players:8 --list players:8 \
  > "$dir/sidecar.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/sidecar.log" "sidecar on" || { cat "$dir/sidecar.log"; fail "no sidecar"; }
cat "$dir/sidecar.log"
sdk="http://127.0.0.1:$sdk_port"
snapshot() { curl -sf --max-time 5 "$sdk/test/snapshot"; }
# field EXPRESSION: the snapshot's value, by a Python expression over s.
field() {
  snapshot | /usr/bin/python3 -c "import json, sys; s = json.load(sys.stdin); print($1)"
}
# wait_for_field EXPRESSION VALUE [TENTHS]
wait_for_field() {
  for ((i = 0; i < ${3:-100}; i++)); do
    [[ $(field "$1") == "$2" ]] && return 0
    sleep 0.1
  done
  echo "$1 is $(field "$1"), not $2"
  return 1
}
# The server serves its status on a free port here, not on the manifests' (checked above), so
# that runs beside each other do not meet.
status_port=$(free_port tcp)
# What the manifests had: the status on the sidecar's health port. The server cannot start.
# (When something else on this host held 8080 as the stand-in started, it may have let it go
# since: the check needs the stand-in's own hold.)
if grep -q "holding TCP 8080" "$dir/sidecar.log"; then
  (cd "$dir" && AGONES_SDK_HTTP_PORT=$sdk_port exec "$server" --config config.xml \
    --status 0.0.0.0:8080) > "$dir/on8080.log" 2>&1 &
  on8080=$!
  pids+=("$on8080")
  wait_for_exit "$on8080" 50 || fail "a server with its status on 8080 did not end"
  wait "$on8080"
  [[ $? -eq 1 ]] || { cat "$dir/on8080.log"; fail "a server on 8080: not exit status 1"; }
  grep -q "Could not serve the status on 0.0.0.0:8080" "$dir/on8080.log" || fail "no reason given"
  echo "a server with its status on 8080 cannot start beside the sidecar"
fi
: > "$dir/calls.txt"

# --- The fleet's server --------------------------------------------------------------------
(cd "$dir" && AGONES_SDK_HTTP_PORT=$sdk_port exec "$server" --config config.xml \
  --status "0.0.0.0:$status_port") > "$dir/server.log" 2> "$dir/server.err" &
server_pid=$!
pids+=("$server_pid")
status="http://127.0.0.1:$status_port"
wait_for_line "$dir/server.log" "Server started" || { cat "$dir/server.err"; fail "no start"; }
grep -q "Status on http://0.0.0.0:$status_port/" "$dir/server.log" || fail "no status line"
wait_for_line "$dir/calls.txt" "POST /ready {}" || fail "no Ready"
wait_for_field 's["state"]' Ready || fail "not Ready"
wait_for_line "$dir/calls.txt" "GET /watch/gameserver" || fail "no watch of the GameServer"
wait_for_field 's["health"] > 0' True 50 || fail "no Health"
wait_for_field 's["counters"]["players"]["count"]' 0 || fail "no Counter"
[[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$status/healthz") == 200 ]] ||
  fail "/healthz while the loop runs"
echo "started under the sidecar's ports, Ready, Health, watching"

# The player: Allocate, then the label, the Counter and the List while it plays.
timeout 60 "$client" --port "$game_port" --bots 1 --duration 4 --quiet > "$dir/bot.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/server.log" "assigned number" || fail "the bot did not join"
wait_for_line "$dir/calls.txt" "POST /allocate {}" || fail "no Allocate on the first join"
wait_for_field 's["state"]' Allocated || fail "not Allocated"
wait_for_field 's["counters"]["players"]["count"]' 1 || fail "the Counter"
wait_for_field 's["labels"].get("agones.dev/sdk-players")' 1 || fail "the label"
wait_for_field 'len(s["lists"]["players"]["values"])' 1 || fail "the List"
value=$(field 's["lists"]["players"]["values"][0]')
[[ $value =~ ^127\.0\.0\.1:[0-9]+$ ]] || fail "the List holds '$value', not the player's address"
echo "Allocated on the first join; the label, Counter and List hold $value"

# It leaves: the match has emptied, and the server stops.
wait_for_exit "$server_pid" 400 || fail "the server still runs after its last player left"
wait "$server_pid"
server_status=$?
[[ $server_status -eq 0 ]] || { cat "$dir/server.err"; fail "exit status $server_status"; }
[[ $(tail -n 1 "$dir/server.log") == "Server stopped" ]] || fail "no 'Server stopped' line"
[[ $(tail -n 1 "$dir/calls.txt") == "POST /shutdown {}" ]] || fail "Shutdown is not the last call"
[[ $(field 's["counters"]["players"]["count"]') == 0 ]] || fail "the Counter after the leave"
[[ $(field 's["lists"]["players"]["values"]') == "[]" ]] || fail "the List after the leave"
[[ $(field 's["labels"]["agones.dev/sdk-players"]') == 0 ]] || fail "the label after the leave"
[[ $(grep -c "POST /allocate" "$dir/calls.txt") -eq 1 ]] || fail "more than one Allocate"
if grep -E -v '^(POST /(ready|health|allocate|shutdown) \{\}|GET /watch/gameserver |PUT /metadata/label \{"key":"players","value":"[0-9]"\}|PATCH /v1beta1/counters/players \{"count":"[0-9]"\}|POST /v1beta1/lists/players:(add|remove)Value \{"value":"127\.0\.0\.1:[0-9]+"\})$' \
  "$dir/calls.txt"; then
  fail "calls other than those above"
fi
cat "$dir/server.err"
echo "emptied: Counter, List and label back to 0, Shutdown, exit status 0"

# --- Allocated, and nobody joins --------------------------------------------------------------
curl -sf --max-time 5 -d '{"state":"Scheduled"}' "$sdk/test/state" > /dev/null || fail "reset"
: > "$dir/calls.txt"
(cd "$dir" && AGONES_SDK_HTTP_PORT=$sdk_port exec "$server" --config config.xml \
  --status "127.0.0.1:$(free_port tcp)") > "$dir/idle.log" 2>&1 &
idle=$!
pids+=("$idle")
wait_for_field 's["state"]' Ready || fail "the second server is not Ready"
wait_for_line "$dir/calls.txt" "GET /watch/gameserver" || fail "no watch"
curl -sf --max-time 5 -d '{"state":"Allocated"}' "$sdk/test/state" > /dev/null || fail "allocate"
allocated_at=$SECONDS
wait_for_exit "$idle" 100 || fail "an Allocated server nobody joins still runs"
wait "$idle"
idle_status=$?
cat "$dir/idle.log"
[[ $idle_status -eq 0 ]] || fail "exit status $idle_status"
grep -q "Allocated and nobody joined within 2 s: stopping" "$dir/idle.log" || fail "no reason"
(( SECONDS - allocated_at >= 2 )) || fail "stopped before its time"
[[ $(tail -n 1 "$dir/calls.txt") == "POST /shutdown {}" ]] || fail "Shutdown is not the last call"
! grep -q "POST /allocate" "$dir/calls.txt" || fail "an Allocated server allocated itself again"
echo "Allocated with nobody joining: stopped after 2 s, Shutdown"

# --- The main loop frozen, its standard output through a pipe the test blocks ---------------
# The fleet's configuration without the stops, so that the server outlives its player.
grep -v -e '<shutdownWhenEmpty>' -e '<allocatedEmptyTimeout>' "$dir/config.xml" \
  > "$dir/frozen.xml"
mkfifo "$dir/stdout"
/usr/bin/python3 -c '
import sys
with open(sys.argv[1], "rb", buffering=0) as pipe, open(sys.argv[2], "ab", buffering=0) as log:
    while chunk := pipe.read(4096):
        log.write(chunk)
' "$dir/stdout" "$dir/frozen.log" &
pump=$!
pids+=("$pump")
(cd "$dir" && AGONES_SDK_HTTP_PORT=$sdk_port exec "$server" --config frozen.xml \
  --status "0.0.0.0:$status_port") > "$dir/stdout" 2> "$dir/frozen.err" &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/frozen.log" "Server started" || { cat "$dir/frozen.err"; fail "no start"; }
wait_for_field 's["health"] > 0' True 50 || fail "no Health"
wait_for_line "$dir/frozen.log" "Status on" || fail "no status line"
wait_for_field 's["health"] > '"$(field 's["health"]')" True 50 || fail "no Health"
[[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$status/healthz") == 200 ]] ||
  fail "/healthz while the loop runs"

# Freeze: the pump stops reading and the pipe is filled, so the main loop's next line (the
# player's join) blocks it. The HTTP threads and the SDK client's threads keep running.
kill -STOP "$pump"
/usr/bin/python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
try:
    while True:
        os.write(fd, b"(filler while the pipe is blocked)\n")
except BlockingIOError:
    pass
' "$dir/stdout"
timeout 60 "$client" --port "$game_port" --bots 1 --duration 2 --quiet > "$dir/bot3.log" 2>&1 &
pids+=($!)
frozen_at=$SECONDS
code=
for ((i = 0; i < 80; i++)); do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$status/healthz")
  [[ $code == 503 ]] && break
  sleep 0.1
done
[[ $code == 503 ]] || fail "/healthz answers $code with the main loop frozen"
echo "/healthz failed $((SECONDS - frozen_at)) s into the freeze"
[[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$status/status") == 200 ]] ||
  fail "/status no longer answers"
sleep 4  # two Health intervals: the client has stopped sending them by now
health_frozen=$(field 's["health"]')
sleep 2.5
[[ $(field 's["health"]') == "$health_frozen" ]] || fail "Health still goes out, loop frozen"
kill -CONT "$pump"
wait_for_field 's["health"] > '"$health_frozen" True 50 || fail "Health did not come back"
[[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$status/healthz") == 200 ]] ||
  fail "/healthz after the thaw"
echo "frozen: /healthz 503 and no Health; thawed: both back"

kill -TERM "$server_pid"
wait_for_exit "$server_pid" 50 || fail "the thawed server did not stop"
wait "$server_pid" || fail "the thawed server's exit status"
echo "ok"
