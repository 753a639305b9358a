#!/usr/bin/env bash
# Soak: the match server behind the impairment proxy on a bad link (20% loss, 5% duplication,
# 25 ms delay with 20 ms of jitter that reorders, and some datagrams held back further), played
# by 8 bots at 60 moves a second for SECONDS (600 by default). Prints the bot client's progress
# and summary, the server's resident memory at start and end, what the proxy counted and what
# the server's delivery layers dropped (from its /metrics).
# Passes (exit 0) when nothing was lost or duplicated on a guaranteed path, every bot played to
# the end, the server is still running and its memory grew by less than 8 MB.
#
#   scripts/soak.sh [SECONDS]
#   SOAK_SEED=7 scripts/soak.sh 60                         another schedule of fates
#   SOAK_TIMING=parts scripts/soak.sh 60                   server and bots on the classic timing
#   SOAK_PROXY_FLAGS="--rewrite-join-port" scripts/soak.sh  extra proxy flags
#
# Builds what it needs in build/ when that is missing or stale. Every process it starts is
# stopped when it ends, however it ends; the logs are kept when the soak fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-600}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: scripts/soak.sh [SECONDS]" >&2
  exit 2
fi
build=build
bots=8
timing=${SOAK_TIMING:-responsive}
move_rate=60
memory_limit_kb=8192
proxy_flags=(--loss 0.2 --dup 0.05 --delay-ms 25 --jitter-ms 20 --reorder 0.05 --reorder-ms 60
             --seed "${SOAK_SEED:-1}")
read -r -a extra_proxy_flags <<< "${SOAK_PROXY_FLAGS:-}"

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja > /dev/null || exit 1
fi
cmake --build "$build" --target match_server bot_client impairment_proxy > /dev/null || {
  echo "soak: the build failed" >&2
  exit 1
}

dir=$(mktemp -d /tmp/soak.XXXXXX)
server_pid= proxy_pid= client_pid= sampler_pid= keep_logs=1
stop() {  # stop PID: ask, then insist
  local pid=$1
  [[ -n $pid ]] || return 0
  kill "$pid" 2> /dev/null
  for _ in $(seq 50); do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2> /dev/null
  wait "$pid" 2> /dev/null
}
cleanup() {
  stop "$sampler_pid"
  stop "$client_pid"
  stop "$proxy_pid"
  stop "$server_pid"
  if ((keep_logs)); then
    echo "soak: logs kept in $dir"
  else
    rm -rf "$dir"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source tests/server/server_test_support.sh

# await_start NAME LOG TEXT: waits up to 10 s for TEXT in LOG; when it does not come, shows the
# log and ends the soak.
await_start() {
  wait_for_line "$2" "$3" && return 0
  echo "soak: the $1 did not start:" >&2
  cat "$2" >&2
  exit 1
}

resident_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2> /dev/null; }
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2> /dev/null; }

base=$(free_udp_ports $((bots + 2))) || {
  echo "soak: no free block of UDP ports" >&2
  exit 1
}
server_port=$base
proxy_port=$((base + 1))
first_bot_port=$((base + 2))
status_port=$(free_port tcp)

write_config "$dir/config.xml" "$server_port" soak "<timing>$timing</timing>"
(cd "$dir" && exec "$root/$build/match_server" --status "127.0.0.1:$status_port") \
  > "$dir/server.log" 2>&1 &
server_pid=$!
await_start server "$dir/server.log" "Server started"
rss_start=$(resident_kb "$server_pid")

"$build/impairment_proxy" --listen "$proxy_port" --server "127.0.0.1:$server_port" \
  "${proxy_flags[@]}" "${extra_proxy_flags[@]}" < /dev/null > "$dir/proxy.log" 2>&1 &
proxy_pid=$!
await_start proxy "$dir/proxy.log" "listening on"

echo "=== soak: $bots bots at $move_rate moves/s for $seconds s; server on port $server_port," \
  "proxy on $proxy_port ==="
grep "impairment_proxy: up:" "$dir/proxy.log"
echo "server resident memory at start: $rss_start kB"

# The client's own narration of every hurt and kill is kept in the log; shown are its progress,
# what happens to each bot, and the summary.
timeout -k 10 $((seconds + 150)) "$build/bot_client" --port "$proxy_port" --bots "$bots" \
  --timing "$timing" \
  --move-rate "$move_rate" --duration "$seconds" --first-local-port "$first_bot_port" \
  > "$dir/client.log" 2>&1 &
client_pid=$!
# The server's counters, read while the bots play: a connection's drop counters go with it
# when the bots leave at the end.
(
  while kill -0 "$client_pid" 2> /dev/null; do
    curl -sf --max-time 2 "http://127.0.0.1:$status_port/metrics" > "$dir/metrics.new" &&
      mv "$dir/metrics.new" "$dir/metrics.txt"
    sleep 2
  done
) &
sampler_pid=$!
tail -n +1 -f --pid="$client_pid" "$dir/client.log" |
  awk '/^=== summary ===/ { summary = 1 }
       summary || /progress:|bot [0-9]+:|all bots in|bots joining/ { print; fflush() }'
wait "$client_pid"
client_status=$?
client_pid=
stop "$sampler_pid"
sampler_pid=

server_alive=0
rss_end= rss_peak=
if kill -0 "$server_pid" 2> /dev/null; then
  server_alive=1
  rss_end=$(resident_kb "$server_pid")
  rss_peak=$(peak_kb "$server_pid")
fi

stop "$proxy_pid"
proxy_pid=
echo "--- what the proxy counted ---"
sed -n '/final counters/,$p' "$dir/proxy.log"
echo "--- the server's delivery layers dropped (last reading while the bots played) ---"
if [[ -s $dir/metrics.txt ]]; then
  grep -E '^match_server_delivery_drops_total\{' "$dir/metrics.txt" |
    sed -E 's/^match_server_delivery_drops_total\{reason="([a-z_]+)"\} /  \1: /'
else
  echo "  (no reading: the status endpoint did not answer)"
fi

failures=()
((client_status == 0)) || failures+=("the bot client reported a failed run (exit status $client_status)")
summary_line=$(grep -E '^guaranteed paths' "$dir/client.log")
if [[ $summary_line =~ ([0-9]+)\ lost,\ ([0-9]+)\ duplicated ]]; then
  ((BASH_REMATCH[1] == 0)) || failures+=("${BASH_REMATCH[1]} messages lost on guaranteed paths")
  ((BASH_REMATCH[2] == 0)) || failures+=("${BASH_REMATCH[2]} messages duplicated on guaranteed paths")
else
  failures+=("the bot client printed no guaranteed-path figures")
fi
bots_line=$(grep -E '^bots: ' "$dir/client.log")
if [[ $bots_line =~ ([0-9]+)\ with\ a\ player\ number,\ ([0-9]+)\ dropped ]]; then
  ((BASH_REMATCH[1] == bots)) || failures+=("only ${BASH_REMATCH[1]} of $bots bots got a player number")
  ((BASH_REMATCH[2] == 0)) || failures+=("${BASH_REMATCH[2]} bots dropped")
else
  failures+=("the bot client printed no count of bots")
fi

echo "--- server ---"
if ((server_alive)); then
  growth=$((rss_end - rss_start))
  echo "server resident memory: $rss_start kB at start, $rss_end kB at end" \
    "(growth $growth kB, peak $rss_peak kB)"
  ((growth < memory_limit_kb)) || failures+=("server memory grew by $growth kB (limit $memory_limit_kb kB)")
else
  failures+=("the server is no longer running")
  tail -n 20 "$dir/server.log"
fi

if ((${#failures[@]} == 0)); then
  echo "=== soak passed ==="
  if [[ -n ${STEP_RESULT_FILE:-} ]]; then  # a step of scripts/run_tests.sh: its one-line result
    echo "ok: $bots bots, nothing lost or duplicated, server memory +$growth kB" \
      > "$STEP_RESULT_FILE"
  fi
  keep_logs=0
  exit 0
fi
echo "=== soak FAILED ==="
printf '  %s\n' "${failures[@]}"
exit 1
