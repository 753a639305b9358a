#!/usr/bin/env bash
# End to end over 127.0.0.1: the real match server and the bot client, 2 bots for 3 s. Passes
# when the client reports every bot in, nothing lost on guaranteed paths and a latency summary,
# and when a bot sent to a port where no server listens gives up on hearing so.
# Usage: bot_client_end_to_end.sh MATCH_SERVER BOT_CLIENT [BOT_CLIENT_OPTION...]
set -uo pipefail
server=$1 client=$2
shift 2
options=("$@")
source "$(dirname "$0")/../server/server_test_support.sh"
use_scratch_dir
# The server's port and the two bots' ports after it, none of them bound now: fixed ones could
# be held by any other program or test running beside this one.
port=$(free_udp_ports 3) || exit 1

write_config "$dir/config.xml" "$port"
(cd "$dir" && exec "$server") > "$dir/server.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/server.log" "Server started"

status=0
timeout 60 "$client" --port "$port" --bots 2 --duration 3 --fire-rate 2 --respawn-delay 300 \
  --first-local-port $((port + 1)) "${options[@]}" > "$dir/client.log" 2>&1 || status=$?

echo "--- bot_client (exit status $status) ---"
cat "$dir/client.log"
echo "--- match_server ---"
cat "$dir/server.log"

[[ $status -eq 0 ]] || exit 1
grep -q "result: ok" "$dir/client.log" || exit 1
grep -Eq "movement relay latency .*p50 [0-9.]+ ms, p99 [0-9.]+ ms" "$dir/client.log" || exit 1
grep -q "bot 1: joined as player" "$dir/client.log" || exit 1

# Nobody listens on the server's port once it has stopped: the closed port answers the join.
kill -TERM "${pids[0]}"
wait_for_exit "${pids[0]}" 100 || exit 1
unanswered=0
timeout 30 "$client" --port "$port" --bots 1 --duration 5 --first-local-port $((port + 1)) \
  "${options[@]}" > "$dir/unanswered.log" 2>&1 || unanswered=$?
echo "--- bot_client with no server (exit status $unanswered) ---"
cat "$dir/unanswered.log"
[[ $unanswered -eq 1 ]] || exit 1
grep -q "bot 0: server port unreachable" "$dir/unanswered.log" || exit 1
