#!/usr/bin/env bash
# The C# binding compiled with Debian's mcs beside its test and beside the C# tutorial, both run
# with mono against the real server, on the library of this build.
# Usage: csharp_binding_test.sh MATCH_SERVER BOT_CLIENT C_LAYOUTS LIBRARY_DIR
set -uo pipefail
server=$1 client=$2 layouts=$3
export LD_LIBRARY_PATH=$4${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
source_dir=$(realpath "$(dirname "$0")/../..")
source "$source_dir/tests/server/server_test_support.sh"
use_scratch_dir
command -v mcs > /dev/null && command -v mono > /dev/null ||
  { echo "mcs and mono are needed (mono-mcs, mono-runtime)"; exit 77; }

binding=$source_dir/bindings/csharp/MatchTransport.cs
mcs -nologo -warnaserror -out:"$dir/test.exe" "$source_dir/tests/bindings/CSharpBindingTest.cs" \
  "$binding" || exit 1
mcs -nologo -warnaserror -out:"$dir/client.exe" "$source_dir/tutorials/csharp/Client.cs" \
  "$binding" || exit 1
timeout 60 mono "$dir/test.exe" "$server" "$layouts" "$source_dir" || exit 1
bash "$source_dir/tests/tutorials/tutorial_end_to_end.sh" "$server" "$client" mono "$dir/client.exe"
