#!/usr/bin/env bash
# A backend in Python (tools/token_tool/mint_token.py) mints tokens that the C++ side opens with
# every field right and mints again to the same 1024 bytes: 1 and 32 servers, no and 256 bytes
# of user data. Needs Debian's python3 with python3-nacl.
# Usage: python_mint_end_to_end.sh TOKEN_TOOL REMINT_CHECK MINT_TOKEN_PY
set -uo pipefail
tool=$1 remint=$2 mint=$3
source "$(dirname "$0")/../server/server_test_support.sh"
use_scratch_dir
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

"$tool" make-key "$dir/key" > /dev/null || exit 1
long_data=$(head -c 256 /dev/zero | tr '\0' 'u')
servers=()
for i in $(seq 1 32); do servers+=(--server "10.0.$i.$((i * 7)):$((40000 + i))"); done

# mint NAME ARGUMENTS...: a token from Python, which must open and mint again the same here.
mint() {
  local name=$1
  shift
  /usr/bin/python3 "$mint" --key "$dir/key" --out "$dir/$name" "$@" || {
    fail "$name: mint_token.py"
    return 1
  }
  "$remint" "$dir/$name" "$dir/key" || fail "$name: C++ opens and mints the same bytes"
  "$tool" show "$dir/$name" --key "$dir/key" > "$dir/$name.shown" ||
    fail "$name: token_tool show --key"
}
expect() {  # expect NAME LINE: token_tool show printed that line
  grep -qxF -- "$2" "$dir/$1.shown" || fail "$1: no line \"$2\" in: $(cat "$dir/$1.shown")"
}

mint one --protocol-id 77 --server 127.0.0.1:47800 --client-id 9
expect one "protocol id 77"
expect one "server 127.0.0.1:47800"
expect one "client id 9"
expect one "user data 0 bytes \"\""
expect one "timeout 10 s"
expect one "private part agrees with the public fields"
grep -qE '^expires at [0-9]+ \((in 300 s|in 299 s)\)$' "$dir/one.shown" || fail "one: lifetime"

mint many --protocol-id 18446744073709551615 "${servers[@]}" --client-id 18446744073709551615 \
  --user-data "$long_data" --lifetime 3600 --timeout 4294967295
expect many "protocol id 18446744073709551615"
expect many "server 10.0.1.7:40001"
expect many "server 10.0.32.224:40032"
expect many "client id 18446744073709551615"
expect many "user data 256 bytes \"$long_data\""
expect many "timeout 4294967295 s"
[[ $(grep -c '^server ' "$dir/many.shown") == 32 ]] || fail "many: 32 servers"

# The Python side refuses what the format cannot hold, and bad key files.
printf 'not a key\n' > "$dir/bad"
/usr/bin/python3 "$mint" --key "$dir/bad" --protocol-id 1 --server 127.0.0.1:1 --client-id 1 \
  --out "$dir/refused" 2> /dev/null && fail "a bad key file is used"
/usr/bin/python3 "$mint" --key "$dir/key" --protocol-id 1 --server 127.0.0.1:1 --client-id 1 \
  --user-data "${long_data}x" --out "$dir/refused" 2> /dev/null && fail "257 bytes are used"
[[ ! -e $dir/refused ]] || fail "a refused token is written"

if ((failures)); then
  echo "$failures checks failed"
  exit 1
fi
echo "tokens from Python open here, byte for byte"
