#!/usr/bin/env bash
# How many matches one core holds: for each N given, N match servers pinned together on one core,
# each with its own bot client of 8 bots at 60 moves a second (pinned to other cores), on
# 127.0.0.1. Prints, per relay tick and N, the servers' CPU (all together, in percent of the one
# core, and per match) over a measured window from /proc, and the bots' movement relay latency
# bot -> server -> bot: the median of the matches' p50, the median and the worst of their p99,
# and the relays missing. Figures only: it asserts nothing but that every server started.
#
# Usage: density_benchmark.sh BUILD_DIR [-s SERVER_CORE] [-b BOT_CORES] [-t SECONDS]
#                             [-k TICKS] [-m MOVE_RATE] N...
#   -s  the core of every server (taskset list; none: not pinned)
#   -b  the cores of the bot clients (a taskset list such as 9,10; none: not pinned)
#   -t  the measured window in seconds (10); the bots play 2 s longer (joins and a margin)
#   -k  the relay ticks to run, comma-separated: 0 (the default) for each move relayed at once,
#       or a <relayTickHz> such as 60 (0,60: both)
#   -m  moves a second per bot (60)
set -uo pipefail
build=$(realpath "$1")
shift
server_core= bot_cores= seconds=10 ticks=0 move_rate=60
OPTIND=1
while getopts "s:b:t:k:m:" option; do
  case $option in
    s) server_core=$OPTARG ;;
    b) bot_cores=$OPTARG ;;
    t) seconds=$OPTARG ;;
    k) ticks=$OPTARG ;;
    m) move_rate=$OPTARG ;;
    *) echo "usage: $0 BUILD_DIR [-s CORE] [-b CORES] [-t SECONDS] [-k TICKS] [-m RATE] N..." >&2
       exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -gt 0 ]] || { echo "$0: give at least one N" >&2; exit 2; }
source "$(dirname "$0")/../tests/server/server_test_support.sh"
use_scratch_dir

bots=8
lead_s=1  # from the bots' start to the window: their joins
play_s=$((seconds + 2))
ticks_per_s=$(getconf CLK_TCK)

# The CPU a process has used so far, in nanoseconds: the scheduler's own count when the kernel
# keeps one, else user and system time from stat (in clock ticks).
cpu_ns() {
  if [[ -r /proc/$1/schedstat ]]; then
    awk '{ print $1 }' "/proc/$1/schedstat"
  else
    awk -v t="$ticks_per_s" '{ printf "%.0f\n", ($14 + $15) * 1e9 / t }' "/proc/$1/stat"
  fi
}
total_cpu_ns() {
  local pid sum=0
  for pid in "$@"; do sum=$((sum + $(cpu_ns "$pid"))); done
  echo "$sum"
}
pin() {
  local cores=$1
  shift
  if [[ -n $cores ]]; then taskset -c "$cores" "$@"; else "$@"; fi
}

# run_round TICK N: one measurement; prints its line.
run_round() {
  local tick=$1 n=$2 base m round_dir tick_element= server_pids=() bot_pids=()
  round_dir="$dir/tick$tick-n$n"
  mkdir -p "$round_dir"
  base=$(free_udp_ports $((n * (bots + 1)))) || { echo "no free ports"; return 1; }
  [[ $tick == 0 ]] || tick_element="<relayTickHz>$tick</relayTickHz>"
  for ((m = 0; m < n; m++)); do
    mkdir -p "$round_dir/$m"
    write_config "$round_dir/$m/config.xml" $((base + m)) density "$tick_element"
    (cd "$round_dir/$m" && exec ${server_core:+taskset -c "$server_core"} "$build/match_server") \
      > "$round_dir/$m/server.log" 2>&1 &
    server_pids+=($!)
    pids+=($!)
  done
  for ((m = 0; m < n; m++)); do
    wait_for_line "$round_dir/$m/server.log" "Server started" ||
      { cat "$round_dir/$m/server.log"; fail "server $m of $n did not start"; }
  done
  for ((m = 0; m < n; m++)); do
    pin "$bot_cores" "$build/bot_client" --port $((base + m)) --bots "$bots" \
      --move-rate "$move_rate" --fire-rate 0 --duration "$play_s" --drain 500 --quiet \
      --first-local-port $((base + n + m * bots)) > "$round_dir/$m/bots.log" 2>&1 &
    bot_pids+=($!)
    pids+=($!)
  done
  sleep "$lead_s"
  local c0 t0 c1 t1
  c0=$(total_cpu_ns "${server_pids[@]}") t0=$(date +%s%N)
  sleep "$seconds"
  c1=$(total_cpu_ns "${server_pids[@]}") t1=$(date +%s%N)
  for pid in "${bot_pids[@]}"; do wait "$pid"; done
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  # One line a match from the bots' summary: p50 p99 missing received.
  for ((m = 0; m < n; m++)); do
    sed -nE 's/.*movement relays ([0-9]+) received, ([0-9]+) missing.*/relays \1 \2/p;
             s/.*\(([0-9]+) samples\): p50 ([0-9.]+) ms, p99 ([0-9.]+) ms.*/latency \2 \3/p' \
      "$round_dir/$m/bots.log" | paste -sd' '
  done > "$round_dir/matches"
  awk -v n="$n" -v tick="$tick" -v cpu=$((c1 - c0)) -v ns=$((t1 - t0)) '
    function median(a, k,   m, j, t) {
      for (m = 1; m <= k; m++) for (j = m + 1; j <= k; j++) if (a[j] < a[m]) { t = a[m]; a[m] = a[j]; a[j] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    $1 == "relays" && $4 == "latency" {
      k++; p50[k] = $5; p99[k] = $6; worst = $6 > worst ? $6 : worst
      received += $2; missing += $3
    }
    END {
      core = 100 * cpu / ns
      printf "%-5s %4d  %7.1f %%  %7.3f %%  %8.2f  %8.2f  %8.2f  %9d  %7d", tick ? tick " Hz" : "off",
        n, core, core / n, k ? median(p50, k) : -1, k ? median(p99, k) : -1, worst, received, missing
      if (k < n) printf "  (%d of %d bot runs without latency figures)", n - k, n
      printf "\n"
    }' "$round_dir/matches"
}

echo "density: N match servers on core ${server_core:-any}, each with $bots bots at $move_rate moves/s" \
  "(bots on ${bot_cores:-any}), CPU over $seconds s; latency in ms bot -> server -> bot"
echo "tick     N   servers   per match  p50 med   p99 med  p99 worst  relays    missing"
for tick in ${ticks//,/ }; do
  for n in "$@"; do
    run_round "$tick" "$n"
  done
done
