#!/usr/bin/env bash
# The Python binding installed with pip from the source tree into a scratch virtual environment
# (offline: setuptools from the system), then its test and the Python tutorial against the real
# server, on the library of this build.
# Usage: python_binding_test.sh MATCH_SERVER BOT_CLIENT C_LAYOUTS LIBRARY
set -uo pipefail
server=$1 client=$2 layouts=$3
export MATCH_TRANSPORT_LIBRARY=$4
source_dir=$(realpath "$(dirname "$0")/../..")
source "$source_dir/tests/server/server_test_support.sh"
use_scratch_dir

/usr/bin/python3 -m venv --system-site-packages "$dir/venv" || exit 1
# pip builds in the folder it is given: a copy, so that the source tree stays as it is.
cp -r "$source_dir/bindings/python" "$dir/binding"
"$dir/venv/bin/pip" install --quiet --no-build-isolation --no-index "$dir/binding" \
  > "$dir/pip.log" 2>&1 || { cat "$dir/pip.log"; exit 1; }
cd "$dir" || exit 1  # nothing of the source tree on the path: the installed package only
"$dir/venv/bin/python" "$source_dir/tests/bindings/python_binding_test.py" "$server" "$layouts" \
  "$source_dir" || exit 1
bash "$source_dir/tests/tutorials/tutorial_end_to_end.sh" "$server" "$client" \
  "$dir/venv/bin/python" "$source_dir/tutorials/python/client.py"
