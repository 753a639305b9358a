#!/usr/bin/env bash
# The container image end to end: builds it (deploy/container/build_image.sh), checks that it
# runs the server as match-server rather than root, starts the server inside it with a mounted
# configuration, and has two bots from the build directory join it over 127.0.0.1 for 3 s.
# Passes when the bots report every one in and nothing lost. Needs root, mmdebstrap and buildah.
# Usage: container_test.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${1:-build}")
image=localhost/match-server:test
storage_driver=${MATCH_SERVER_STORAGE_DRIVER:-vfs}
bh() { buildah --storage-driver "$storage_driver" "$@"; }

source tests/server/server_test_support.sh

dir=$(mktemp -d)
container= server_pid= runner_pid=
cleanup() {
  [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null
  [[ -z $runner_pid ]] || wait "$runner_pid" 2>/dev/null
  [[ -z $container ]] || bh rm "$container" > /dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "container test: $*"
  for log in "$dir"/*.log; do
    [[ -f $log ]] && { echo "--- $(basename "$log") ---"; cat "$log"; }
  done
  exit 1
}

deploy/container/build_image.sh "$build_dir" "$image" > "$dir/image.log" 2>&1 ||
  fail "the image did not build"
container=$(bh from "$image" 2> "$dir/from.log") || fail "no container from $image"

user=$(bh run --isolation chroot "$container" -- id -un 2> "$dir/run.log") ||
  fail "could not run a command in the image"
[[ $user == match-server ]] || fail "the image runs as '$user', not match-server"

port=$(free_udp_ports 3) || fail "no free UDP ports"
mkdir "$dir/config"
write_config "$dir/config/config.xml" "$port" boxed
# chroot isolation shares the host's network, so the server is on 127.0.0.1, and its process
# table, so the server's process id (written to a mounted folder) is one the clean-up can end.
# Should the clean-up not reach it, the server stops itself after a minute.
mkdir -m 777 "$dir/run"
buildah --storage-driver "$storage_driver" run --isolation chroot \
  -v "$dir/config:/etc/match-server:ro" -v "$dir/run:/run/test" "$container" -- \
  sh -c 'echo $$ > /run/test/pid; exec timeout 60 /usr/bin/match_server --config /etc/match-server/config.xml' \
  > "$dir/server.log" 2>&1 &
runner_pid=$!
wait_for_line "$dir/server.log" "Server started"
[[ -s $dir/run/pid ]] && server_pid=$(< "$dir/run/pid")
grep -q "Server started, map: boxed, listening on port: $port" "$dir/server.log" ||
  fail "the server in the image did not start with the mounted configuration"

timeout 60 "$build_dir/bot_client" --port "$port" --bots 2 --duration 3 --fire-rate 2 \
  --first-local-port $((port + 1)) > "$dir/client.log" 2>&1 ||
  fail "bot_client failed against the server in the image"
grep -q "result: ok" "$dir/client.log" || fail "bot_client did not report a clean run"
echo "container test: 2 bots played against the server in $image"
