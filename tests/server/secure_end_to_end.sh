#!/usr/bin/env bash
# Secure mode end to end over 127.0.0.1: a key made with token_tool, the real server with
# <security>, bots that mint their tokens with the key (classic and responsive timing) join and
# play with nothing lost, a bot without a key gets no join, the metrics count the secure drops,
# and SIGHUP with a new key file keeps the bots playing, and retires the old key (no previous key
# is configured).
# Usage: secure_end_to_end.sh MATCH_SERVER BOT_CLIENT TOKEN_TOOL
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2") token_tool=$(realpath "$3")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

protocol=4242
"$token_tool" make-key "$dir/token.key" > /dev/null || fail "make-key"
port=$(free_port udp)
http_port=$(free_port tcp)
write_config "$dir/config.xml" "$port" e2e \
  "<security><key>token.key</key><protocolId>$protocol</protocolId><address>127.0.0.1:$port</address></security>"

echo "--- refused: a key file that cannot be used ---"
write_config "$dir/bad.xml" "$port" e2e \
  "<security><key>missing.key</key><protocolId>$protocol</protocolId></security>"
(cd "$dir" && timeout 10 "$server" --config bad.xml) > "$dir/out.txt" 2> "$dir/err.txt"
status=$?
[[ $status -eq 2 ]] || fail "a missing key file exits with $status, not 2"
grep -q "bad.xml: <security> <key> cannot be used: missing.key: No such file" "$dir/err.txt" ||
  { cat "$dir/err.txt"; fail "no clear line for the missing key file"; }

(cd "$dir" && exec "$server" --status "127.0.0.1:$http_port") > "$dir/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/server.log" "Server started" || { cat "$dir/server.log"; fail "no start"; }

bots() {  # bots LOG ARGUMENTS...: a bot client run against the server, in the foreground
  local log=$1
  shift
  timeout 60 "$client" --port "$port" --quiet "$@" > "$log" 2>&1
}

# A client id holds its session until the session times out (10 s), after the bot has left: each
# run below takes ids of its own.
first_id=1
for timing in parts responsive; do
  echo "--- two bots with minted tokens, $timing timing ---"
  bots "$dir/bots_$timing.log" --bots 2 --duration 3 --drain 500 --timing "$timing" \
    --key "$dir/token.key" --protocol-id "$protocol" --first-client-id $((first_id += 10))
  status=$?
  cat "$dir/bots_$timing.log"
  [[ $status -eq 0 ]] || fail "the bots ($timing) exit with $status"
  grep -q "^bots: 2 asked, 2 connected, 2 with a player number, 0 dropped" \
    "$dir/bots_$timing.log" || fail "not both bots joined ($timing)"
  grep -q ", 0 lost, 0 duplicated" "$dir/bots_$timing.log" || fail "something lost ($timing)"
done

echo "--- a bot without a key ---"
bots "$dir/plain.log" --bots 1 --duration 5 --drain 0 --join-budget 2000
status=$?
[[ $status -eq 1 ]] || fail "a bot without a key exits with $status, not 1"
grep -q "^bots: 1 asked, 0 connected" "$dir/plain.log" || { cat "$dir/plain.log"; fail "it joined"; }

echo "--- a bot with a token sealed with another key ---"
"$token_tool" make-key "$dir/other.key" > /dev/null || fail "make-key"
bots "$dir/other.log" --bots 1 --duration 5 --drain 0 --join-budget 2000 \
  --key "$dir/other.key" --protocol-id "$protocol"
grep -q "^bots: 1 asked, 0 connected" "$dir/other.log" || { cat "$dir/other.log"; fail "it joined"; }

if /usr/bin/python3 -c "import prometheus_client" 2> /dev/null; then
  echo "--- the metrics count the secure drops ---"
  curl -sf --max-time 5 "http://127.0.0.1:$http_port/metrics" > "$dir/metrics.txt" ||
    fail "GET /metrics"
  curl -sf --max-time 5 "http://127.0.0.1:$http_port/status" > "$dir/status.json" ||
    fail "GET /status"
  /usr/bin/python3 - "$dir/metrics.txt" "$dir/status.json" << 'PY' || fail "secure metrics"
import json, sys
from prometheus_client.parser import text_string_to_metric_families
families = {f.name: f for f in text_string_to_metric_families(open(sys.argv[1]).read())}
drops = {s.labels["reason"]: s.value for s in families["match_server_secure_drops"].samples}
assert len(drops) == 12, drops
# The bot without a key: its join requests in the clear, dropped as whatever kind their first
# byte reads as.
assert sum(v for k, v in drops.items() if k != "refused_token") > 0, drops
assert drops["refused_token"] > 0, drops  # the token sealed with another key
assert families["match_server_secure_sessions"].type == "gauge"
status = json.load(open(sys.argv[2]))
# /status was read after /metrics, from a snapshot at least as new: the last of a bot's requests
# may have been counted between the two.
assert status["secure"]["drops"]["refusedToken"] >= drops["refused_token"], status
print("secure metrics ok:", {k: v for k, v in drops.items() if v})
PY
else
  echo "(the metrics check is skipped: no python3-prometheus-client)"
fi

echo "--- SIGHUP with a new key file while two bots play ---"
timeout 60 "$client" --port "$port" --quiet --bots 2 --duration 6 --drain 500 \
  --key "$dir/token.key" --protocol-id "$protocol" --first-client-id 100 > "$dir/rotated.log" 2>&1 &
bots_pid=$!
pids+=("$bots_pid")
wait_for_line "$dir/server.log" "assigned number 1" || fail "the bots did not join"
cp "$dir/token.key" "$dir/old.key"
"$token_tool" make-key "$dir/new.key" > /dev/null || fail "make-key"
mv -f "$dir/new.key" "$dir/token.key"
kill -HUP "$server_pid"
wait_for_line "$dir/server.log" "^Reloaded config.xml: no join password; token keys read again from token.key$" 50 ||
  { cat "$dir/server.log"; fail "no reload line"; }
echo "not a key" > "$dir/broken.key"
cp "$dir/token.key" "$dir/new_copy.key"
mv -f "$dir/broken.key" "$dir/token.key"
kill -HUP "$server_pid"
wait_for_line "$dir/server.log" "^Reload of config.xml refused, nothing changed: config.xml: <security> <key> cannot be used" 50 ||
  { cat "$dir/server.log"; fail "no line for the broken key file"; }
mv -f "$dir/new_copy.key" "$dir/token.key"
wait "$bots_pid"
status=$?
cat "$dir/rotated.log"
[[ $status -eq 0 ]] || fail "the bots exit with $status across the reload"
grep -q "^bots: 2 asked, 2 connected, 2 with a player number, 0 dropped" "$dir/rotated.log" ||
  fail "the bots did not play through the reload"
kill -0 "$server_pid" 2> /dev/null || fail "SIGHUP ended the server"

echo "--- after the reload: the new key opens tokens, the one before it no longer ---"
bots "$dir/after_new.log" --bots 1 --duration 2 --drain 300 \
  --key "$dir/token.key" --protocol-id "$protocol" --first-client-id $((first_id += 10))
grep -q "^bots: 1 asked, 1 connected" "$dir/after_new.log" ||
  { cat "$dir/after_new.log"; fail "a token sealed with the new key was refused"; }
bots "$dir/after_old.log" --bots 1 --duration 5 --drain 0 --join-budget 2000 \
  --key "$dir/old.key" --protocol-id "$protocol" --first-client-id $((first_id += 10))
grep -q "^bots: 1 asked, 0 connected" "$dir/after_old.log" ||
  { cat "$dir/after_old.log"; fail "a token sealed with the retired key was taken"; }

kill -TERM "$server_pid"
wait_for_exit "$server_pid" 20 || fail "the server still runs 2 s after SIGTERM"
wait "$server_pid"
status=$?
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
echo "ok"
