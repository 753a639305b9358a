# Helpers for the end-to-end tests of the match server process (sourced, not run).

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
