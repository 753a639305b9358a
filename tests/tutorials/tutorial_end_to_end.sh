#!/usr/bin/env bash
# A tutorial program against the real match server over 127.0.0.1, beside a bot that moves (and
# never fires): the program must join, see the bot's movement relayed, see its own shots
# relayed and its score change. Every tutorial prints the same lines, whatever its language.
# Usage: tutorial_end_to_end.sh MATCH_SERVER BOT_CLIENT PROGRAM [ARGUMENT...]
#   (the program is run as PROGRAM ARGUMENT... 127.0.0.1 PORT)
set -uo pipefail
server=$1 client=$2
shift 2
program=("$@")
source "$(dirname "$0")/../server/server_test_support.sh"
use_scratch_dir
port=$(free_udp_ports 2) || exit 1

write_config "$dir/config.xml" "$port"
(cd "$dir" && exec "$server") > "$dir/server.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/server.log" "Server started" || exit 1
"$client" --port "$port" --bots 1 --duration 30 --fire-rate 0 --move-rate 20 \
  --first-local-port $((port + 1)) > "$dir/bot.log" 2>&1 &
pids+=($!)
wait_for_line "$dir/server.log" "player connected" || exit 1

status=0
timeout 30 "${program[@]}" 127.0.0.1 "$port" > "$dir/program.log" 2>&1 || status=$?
echo "--- ${program[*]} (exit status $status) ---"
head -c 20000 "$dir/program.log"
echo "--- match_server ---"
head -c 20000 "$dir/server.log"

[[ $status -eq 0 ]] || exit 1
grep -Eq '^joined as player 1$' "$dir/program.log" || exit 1
grep -Eq '^player 0 moved to ' "$dir/program.log" || exit 1
grep -Eq '^player 1 fired$' "$dir/program.log" || exit 1
grep -Eq '^player 1 scores -?[0-9]+$' "$dir/program.log" || exit 1
