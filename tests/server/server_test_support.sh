# Helpers for the end-to-end tests of the match server and the programs beside it (sourced,
# not run). Also used by tests/install and scripts/soak.sh.

# A port that was free a moment ago: udp or tcp.
free_port() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

# free_udp_ports COUNT: the first of COUNT consecutive UDP ports that nothing on this host has
# bound, read from the kernel's own table (where several programs are to get neighbouring ports).
free_udp_ports() {
  local count=$1 used base port clear
  used=" $(tail -q -n +2 /proc/net/udp /proc/net/udp6 2> /dev/null |
    while read -r _ local _; do printf '%d ' $((16#${local##*:})); done) "
  for _ in $(seq 500); do
    base=$((20000 + RANDOM % 30000))
    clear=1
    for ((port = base; port < base + count; port++)); do
      if [[ $used == *" $port "* ]]; then
        clear=0
        break
      fi
    done
    if ((clear)); then
      echo "$base"
      return 0
    fi
  done
  return 1
}

# use_scratch_dir: sets dir to a new temporary folder and pids to an empty list; when the script
# exits, every process in pids is killed and the folder removed.
use_scratch_dir() {
  dir=$(mktemp -d)
  pids=()
  trap remove_scratch_dir EXIT
}
remove_scratch_dir() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$dir"
}

# write_config FILE PORT [MAP [ELEMENTS]]: a server configuration for that port (map e2e unless
# told), with any further elements given as XML text.
write_config() {
  {
    printf '<server>\n  <map>%s</map>\n  <port>%s</port>\n' "${3:-e2e}" "$2"
    [[ -z ${4:-} ]] || printf '  %s\n' "$4"
    printf '</server>\n'
  } > "$1"
}

# wait_for_line FILE TEXT [TENTHS]: true once FILE holds TEXT, false after TENTHS tenths of a
# second (default 100).
wait_for_line() {
  local file=$1 text=$2 tenths=${3:-100}
  for ((i = 0; i < tenths; i++)); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_for_exit PID TENTHS: true once PID has ended, false after TENTHS tenths of a second.
wait_for_exit() {
  local pid=$1 tenths=$2
  for ((i = 0; i < tenths; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

fail() {
  echo "FAIL: $*"
  exit 1
}
