#!/usr/bin/env bash
# The server under a stand-in Agones SDK sidecar (a small HTTP server recording every call):
# Ready once it listens, the player count as a label, Health, and, with <shutdownWhenEmpty>,
# Shutdown and a clean exit once its only player has left.
# Usage: agones_end_to_end.sh MATCH_SERVER BOT_CLIENT
set -uo pipefail
server=$(realpath "$1") client=$(realpath "$2")
source "$(dirname "$0")/server_test_support.sh"
use_scratch_dir

sdk_port=$(free_port tcp)
/usr/bin/python3 - "$sdk_port" "$dir/calls.txt" <<'PY' &
import http.server, sys
log = open(sys.argv[2], "a", buffering=1)
class Sidecar(http.server.BaseHTTPRequestHandler):
    def record(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        log.write(f"{self.command} {self.path} {body}\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(b"{}")
    do_POST = do_PUT = record
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Sidecar).serve_forever()
PY
pids+=($!)

port=$(free_port udp)
write_config "$dir/config.xml" "$port" e2e '<shutdownWhenEmpty>true</shutdownWhenEmpty>'
sleep 0.3
(cd "$dir" && AGONES_SDK_HTTP_PORT=$sdk_port exec "$server") > "$dir/server.log" 2>&1 &
server_pid=$!
pids+=("$server_pid")
wait_for_line "$dir/server.log" "Server started" || fail "the server did not start"
wait_for_line "$dir/calls.txt" "POST /ready {}" || fail "no Ready"
timeout 60 "$client" --port "$port" --bots 1 --duration 3 --drain 500 --quiet \
  > "$dir/bots.log" 2>&1 || { cat "$dir/bots.log"; fail "the bot's run"; }
wait_for_exit "$server_pid" 50 || fail "the server still runs after its last player left"
wait "$server_pid"
status=$?
echo "--- server (exit status $status) ---"
cat "$dir/server.log"
echo "--- sidecar calls ---"
cat "$dir/calls.txt"
[[ $status -eq 0 ]] || fail "exit status $status"
[[ $(tail -n 1 "$dir/server.log") == "Server stopped" ]] || fail "no 'Server stopped' line"
[[ $(head -n 1 "$dir/calls.txt") == "POST /ready {}" ]] || fail "Ready is not the first call"
[[ $(tail -n 1 "$dir/calls.txt") == "POST /shutdown {}" ]] || fail "Shutdown is not the last call"
grep -qx 'PUT /metadata/label {"key":"players","value":"1"}' "$dir/calls.txt" ||
  fail "no label for one player"
grep -qx 'PUT /metadata/label {"key":"players","value":"0"}' "$dir/calls.txt" ||
  fail "no label for the emptied match"
grep -qx 'POST /health {}' "$dir/calls.txt" || fail "no Health"
echo "ok"
