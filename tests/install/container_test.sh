#!/usr/bin/env bash
# The container image end to end: builds it (deploy/container/build_image.sh); checks that it
# holds the server and what it loads but no shell, package manager or test tool, that it names
# the numeric user 10001:10001 and carries its OCI labels; starts the server inside it with a
# mounted configuration, checks that it runs as 10001, and has two bots from the build directory
# join it over 127.0.0.1 for 3 s. Passes when the bots report every one in and nothing lost.
# Needs root, mmdebstrap and buildah.
# Usage: container_test.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${1:-build}")
image=localhost/match-server:test
storage_driver=${MATCH_SERVER_STORAGE_DRIVER:-vfs}
bh() { buildah --storage-driver "$storage_driver" "$@"; }

source tests/server/server_test_support.sh

dir=$(mktemp -d)
container= server_pid= runner_pid= mounted=
cleanup() {
  [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null
  [[ -z $runner_pid ]] || wait "$runner_pid" 2>/dev/null
  [[ -z $mounted ]] || bh umount "$container" > /dev/null 2>&1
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

bh inspect --type image "$image" > "$dir/inspect.json" 2> "$dir/inspect.log" ||
  fail "no configuration of $image"
python3 - "$dir/inspect.json" > "$dir/config.log" 2>&1 <<'CHECK' || fail "the image's configuration"
import json, sys
config = json.load(open(sys.argv[1]))["OCIv1"]["config"]
assert config.get("User") == "10001:10001", f"User is {config.get('User')!r}"
labels = config.get("Labels", {})
for label in ("title", "description", "version", "licenses"):
    assert labels.get("org.opencontainers.image." + label), f"no org.opencontainers.image.{label}"
assert labels["org.opencontainers.image.licenses"] == "MIT", labels
assert "Healthcheck" not in config, "a health check pinned to one port"
CHECK
mounted=$(bh mount "$container" 2> "$dir/mount.log") || fail "could not mount the image"
[[ -x $mounted/usr/bin/match_server ]] || fail "the image has no /usr/bin/match_server"
for program in sh bash perl apt apt-get dpkg curl bot_client impairment_proxy; do
  for folder in usr/bin usr/sbin bin sbin; do
    [[ -e $mounted/$folder/$program ]] && fail "the image holds $folder/$program"
  done
done
grep -qx 'match-server:x:10001:10001:.*' "$mounted/etc/passwd" || fail "no user 10001 in /etc/passwd"
bh umount "$container" > /dev/null && mounted=

port=$(free_udp_ports 3) || fail "no free UDP ports"
mkdir "$dir/config"
write_config "$dir/config/config.xml" "$port" boxed
# chroot isolation shares the host's network, so the server is on 127.0.0.1, and its process
# table, so the server (found by the match id of this run, which its command line carries) is a
# process the clean-up can end.
match_id=container-test-$$-$RANDOM
timeout 120 buildah --storage-driver "$storage_driver" run --isolation chroot \
  -v "$dir/config:/etc/match-server:ro" "$container" -- \
  /usr/bin/match_server --config /etc/match-server/config.xml --match-id "$match_id" \
  > "$dir/server.log" 2>&1 &
runner_pid=$!
wait_for_line "$dir/server.log" "Server started"
for process in /proc/[0-9]*; do
  if { tr '\0' ' ' < "$process/cmdline"; } 2>/dev/null | grep -q "^/usr/bin/match_server .*$match_id"; then
    server_pid=${process#/proc/}
  fi
done
grep -q "Server started, map: boxed, listening on port: $port" "$dir/server.log" ||
  fail "the server in the image did not start with the mounted configuration"
[[ -n $server_pid ]] || fail "the server's process is nowhere to be found"
uid=$(awk '$1 == "Uid:" {print $2}' "/proc/$server_pid/status")
[[ $uid == 10001 ]] || fail "the server in the image runs as user $uid, not 10001"

timeout 60 "$build_dir/bot_client" --port "$port" --bots 2 --duration 3 --fire-rate 2 \
  --first-local-port $((port + 1)) > "$dir/client.log" 2>&1 ||
  fail "bot_client failed against the server in the image"
grep -q "result: ok" "$dir/client.log" || fail "bot_client did not report a clean run"
echo "container test: 2 bots played against the server in $image, run as 10001"
