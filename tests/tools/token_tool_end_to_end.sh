#!/usr/bin/env bash
# token_tool from the shell: make-key writes a key its owner alone may read and will not replace
# it, issue mints a token that show prints and opens with the key, and bad key files, a wrong key
# and bad usage are refused with their exit statuses (1 failed, 2 bad usage).
# Usage: token_tool_end_to_end.sh TOKEN_TOOL
set -uo pipefail
tool=$1
source "$(dirname "$0")/../server/server_test_support.sh"
use_scratch_dir
failures=0
check() {  # check WHAT COMMAND...: the command must succeed
  local what=$1
  shift
  "$@" || { echo "FAILED: $what"; failures=$((failures + 1)); }
}
status_of() {  # status_of EXPECTED WHAT COMMAND...: the command must exit with EXPECTED
  local expected=$1 what=$2 status=0
  shift 2
  "$@" > "$dir/out" 2> "$dir/err" || status=$?
  if ((status != expected)); then
    echo "FAILED: $what: exit $status, expected $expected"
    cat "$dir/out" "$dir/err"
    failures=$((failures + 1))
  fi
}

status_of 0 "make-key" "$tool" make-key "$dir/key"
check "the key file is 0600" test "$(stat -c %a "$dir/key")" = 600
check "the key file is one key" grep -qxE '[0-9a-f]{64}' "$dir/key"
cp "$dir/key" "$dir/key.before"
status_of 1 "make-key over a key" "$tool" make-key "$dir/key"
check "the key is unchanged" cmp -s "$dir/key" "$dir/key.before"

status_of 0 "issue" "$tool" issue --key "$dir/key" --protocol-id 18446744073709551615 \
  --server 127.0.0.1:47800 --server 192.168.7.9:65535 --client-id 1234567 \
  --user-data 'team=blue' --lifetime 600 --timeout 15 --out "$dir/token"
check "the token is 1024 bytes" test "$(stat -c %s "$dir/token")" = 1024
status_of 0 "show" "$tool" show "$dir/token"
check "show prints the protocol id" grep -qx 'protocol id 18446744073709551615' "$dir/out"
check "show prints the time-out" grep -qx 'timeout 15 s' "$dir/out"
check "show prints the first server" grep -qx 'server 127.0.0.1:47800' "$dir/out"
check "show prints the second server" grep -qx 'server 192.168.7.9:65535' "$dir/out"
check "show prints the lifetime" grep -qx 'expires at [0-9]* (in 600 s)' "$dir/out"
check "show without the key keeps the private part" bash -c "! grep -q 'client id' '$dir/out'"
status_of 0 "show --key" "$tool" show "$dir/token" --key "$dir/key"
check "show --key prints the client id" grep -qx 'client id 1234567' "$dir/out"
check "show --key prints the user data" grep -qx 'user data 9 bytes "team=blue"' "$dir/out"
check "show --key compares the parts" grep -qx 'private part agrees with the public fields' \
  "$dir/out"

# Bad key files, each refused with a reason that names the file.
printf '%s\n' "$(tr a-f A-F < "$dir/key")" > "$dir/upper"
head -c 64 "$dir/key" > "$dir/unterminated"
: > "$dir/empty"
for bad in upper unterminated empty missing; do
  status_of 1 "issue with the $bad key file" "$tool" issue --key "$dir/$bad" --protocol-id 1 \
    --server 127.0.0.1:1 --client-id 1 --out "$dir/refused"
  check "the $bad key file is named" grep -q "$dir/$bad" "$dir/err"
  check "nothing is written with the $bad key file" test ! -e "$dir/refused"
done
status_of 0 "a second key" "$tool" make-key "$dir/other"
status_of 1 "show with the wrong key" "$tool" show "$dir/token" --key "$dir/other"
check "the wrong key is a bad seal" grep -q 'bad seal' "$dir/err"
head -c 1000 "$dir/token" > "$dir/short"
status_of 1 "show a short token" "$tool" show "$dir/short"

# Bad usage.
status_of 2 "no command" "$tool"
status_of 2 "an unknown command" "$tool" mint
status_of 2 "issue without --server" "$tool" issue --key "$dir/key" --protocol-id 1 \
  --client-id 1 --out "$dir/refused"
status_of 2 "a server without a port" "$tool" issue --key "$dir/key" --protocol-id 1 \
  --server 127.0.0.1 --client-id 1 --out "$dir/refused"
status_of 2 "a host name" "$tool" issue --key "$dir/key" --protocol-id 1 \
  --server example.org:1 --client-id 1 --out "$dir/refused"
servers=()
for port in $(seq 1 33); do servers+=(--server "127.0.0.1:$port"); done
status_of 2 "33 servers" "$tool" issue --key "$dir/key" --protocol-id 1 "${servers[@]}" \
  --client-id 1 --out "$dir/refused"
status_of 2 "257 bytes of user data" "$tool" issue --key "$dir/key" --protocol-id 1 \
  --server 127.0.0.1:1 --client-id 1 --user-data "$(head -c 257 /dev/zero | tr '\0' x)" \
  --out "$dir/refused"
status_of 2 "a zero lifetime" "$tool" issue --key "$dir/key" --protocol-id 1 \
  --server 127.0.0.1:1 --client-id 1 --lifetime 0 --out "$dir/refused"
status_of 2 "make-key without a file" "$tool" make-key
status_of 0 "--help" "$tool" --help
check "--help names the commands" grep -q 'token_tool issue' "$dir/out"

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "token_tool: every check passed"
