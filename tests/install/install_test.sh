#!/usr/bin/env bash
# The installed server and transport, as a user of them sees them:
#   1. the development and runtime components into a private prefix, and a program of its own
#      (consumer/) built against it with find_package(MatchTransport); the shared library
#      exports the C API alone under a versioned SONAME, and a user's shared object that links
#      the static libraries builds;
#   2. the server component staged with DESTDIR as the package lays it out; the staged server
#      runs, and the program joins it, gets its welcome (map name and player number) and leaves;
#   3. the Debian packages: their contents, dependencies and conffiles; stripped programs and
#      libraries whose debug symbols are in the -dbgsym packages by build id; a copyright file,
#      a changelog and for every program a manual page; lintian has nothing to say of any
#      package (its overrides, each with its reason, are in deploy/debian/);
#   4. the maintainer scripts, run against recording stand-ins of the system's commands: the
#      user made on the first installation, a running server restarted on an upgrade, stopped
#      on a removal, and nothing left after a purge;
#   5. the systemd unit passes systemd-analyze verify, where systemd-analyze exists.
# Usage: install_test.sh [BUILD_DIR]
set -uo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${1:-build}")
source_dir=$PWD

source tests/server/server_test_support.sh

dir=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "install test: $*"
  for log in "$dir"/*.log; do
    [[ -f $log ]] && { echo "--- $(basename "$log") ---"; cat "$log"; }
  done
  exit 1
}
expect_file() {
  [[ -f $1 ]] || fail "missing after installation: ${1#"$dir"}"
}

# 1. The transport in a private prefix, and a program built against it.
prefix=$dir/prefix
for component in development runtime; do
  cmake --install "$build_dir" --component $component --prefix "$prefix" >> "$dir/install.log" ||
    fail "installing the $component component failed"
done
# The headers installed are exactly the public ones: the six a program includes and what they
# include, as the compiler finds them in the source tree. The program then includes each of them.
public_roots=(peer/peer.h peer/server_peer.h peer/loop_driver.h peer/driven_socket.h
  peer/datagram_hook.h peer/message_signal.h client/match_transport.h game_wire/game_wire.h)
(cd "$source_dir" && ${CXX:-c++} -std=c++20 -I. -MM "${public_roots[@]}") |
  tr ' \\' '\n\n' | grep '\.h$' | sort -u > "$dir/public-headers.txt" ||
  fail "the compiler could not list the public headers"
(cd "$prefix/include/match_transport" && find . -type f | sed 's|^\./||' | sort) \
  > "$dir/installed-headers.txt"
diff "$dir/public-headers.txt" "$dir/installed-headers.txt" > "$dir/headers.log" ||
  fail "the installed headers are not the public ones (< missing, > private)"
cmake -S "$source_dir/tests/install/consumer" -B "$dir/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" > "$dir/consumer.log" 2>&1 &&
  cmake --build "$dir/consumer" >> "$dir/consumer.log" 2>&1 ||
  fail "the program did not build against the installed MatchTransport package"

# The shared library: a SONAME of its major version, and the C API (mt_*) as all it exports.
major=$(awk '$2 == "MATCH_TRANSPORT_VERSION_MAJOR" {print $3}' "$source_dir/client/match_transport_version.h")
shared=$prefix/lib/libmatch_transport.so.$major
[[ -f $shared && -L $prefix/lib/libmatch_transport.so ]] ||
  fail "no libmatch_transport.so.$major with its link name"
soname=$(objdump -p "$shared" | awk '$1 == "SONAME" {print $2}')
[[ $soname == "libmatch_transport.so.$major" ]] || fail "the SONAME is '$soname'"
nm -D --defined-only "$shared" | awk '{print $NF}' | sed 's/@.*//' | sort -u > "$dir/exported.txt"
grep -q '^mt_version$' "$dir/exported.txt" || fail "the shared library does not export mt_version"
grep -v -e '^mt_' -e '^MATCH_TRANSPORT_[0-9]*$' "$dir/exported.txt" > "$dir/exports.log" &&
  fail "the shared library exports more than the C API"
"$dir/consumer/version_probe" > "$dir/version.log" 2>&1 ||
  fail "the C program on the installed shared library reports another version"
# Programs built with pkg-config alone: the C tutorial on the shared library, and the C++
# program on the static libraries.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
${CC:-cc} -std=c99 -Wall -Wextra -Werror "$source_dir/tutorials/c/client.c" \
  $(pkg-config --cflags --libs match-transport) -o "$dir/c_client" > "$dir/pkg-config.log" 2>&1 ||
  fail "the C tutorial does not build with pkg-config match-transport"
${CXX:-c++} -std=c++20 -Wall -Wextra -Werror "$source_dir/tutorials/cpp/client.cpp" \
  $(pkg-config --cflags --libs match-transport-cpp) -o "$dir/cpp_client" >> "$dir/pkg-config.log" 2>&1 ||
  fail "the C++ tutorial does not build with pkg-config match-transport-cpp"
${CXX:-c++} -std=c++20 "$source_dir/tests/install/consumer/welcome_probe.cpp" \
  $(pkg-config --cflags --libs match-transport-cpp) -o "$dir/cpp_probe" >> "$dir/pkg-config.log" 2>&1 ||
  fail "the C++ program does not build with pkg-config match-transport-cpp"
# A user's shared object with the static libraries in it links, with nothing left unresolved.
libs=$prefix/lib/match_transport
${CXX:-c++} -std=c++20 -shared -fPIC -I"$prefix/include/match_transport" \
  "$source_dir/tests/install/static_in_shared.cpp" "$libs/libpeer.a" "$libs/libdelivery.a" \
  "$libs/libfoundation.a" -pthread -Wl,--no-undefined -o "$dir/plugin.so" \
  > "$dir/plugin.log" 2>&1 || fail "a shared object that links the static libraries does not build"

# 2. The server as the package lays it out.
stage=$dir/stage
for component in server tools; do
  DESTDIR=$stage cmake --install "$build_dir" --component $component --prefix /usr \
    >> "$dir/install.log" || fail "installing the $component component failed"
done
for file in usr/bin/match_server usr/bin/bot_client etc/match-server/config.xml \
  lib/systemd/system/match-server.service; do
  expect_file "$stage/$file"
done
grep -qx 'ExecStart=/usr/bin/match_server --config /etc/match-server/config.xml' \
  "$stage/lib/systemd/system/match-server.service" || fail "the unit does not start /usr/bin/match_server"

port=$(free_udp_ports 2) || fail "no free UDP ports"
mkdir "$dir/run"
write_config "$dir/run/config.xml" "$port" staged
(cd "$dir/run" && exec "$stage/usr/bin/match_server") > "$dir/server.log" 2>&1 &
server_pid=$!
wait_for_line "$dir/server.log" "Server started"
timeout 30 "$dir/consumer/welcome_probe" 127.0.0.1 "$port" $((port + 1)) \
  > "$dir/probe.log" 2>&1 || fail "the program got no welcome from the installed server"
grep -qx "welcome: map staged, player 0" "$dir/probe.log" || fail "unexpected welcome"
for _ in $(seq 50); do  # the server prints the departure once its loop takes the notice
  grep -q "Connection lost to player 0" "$dir/server.log" && break
  sleep 0.1
done
grep -q "Connection lost to player 0" "$dir/server.log" || fail "the server did not see the program leave"

timeout 30 "$dir/cpp_probe" 127.0.0.1 "$port" $((port + 1)) > "$dir/cpp-probe.log" 2>&1 ||
  fail "the program built with pkg-config got no welcome from the installed server"
grep -q "^welcome: map staged, player " "$dir/cpp-probe.log" || fail "unexpected welcome"
# The C tutorial, on the installed shared library, plays against the installed server and bot.
LD_LIBRARY_PATH=$prefix/lib bash "$source_dir/tests/tutorials/tutorial_end_to_end.sh" \
  "$stage/usr/bin/match_server" "$stage/usr/bin/bot_client" "$dir/c_client" \
  > "$dir/tutorial.log" 2>&1 || fail "the C tutorial on the installed library did not play"
bash "$source_dir/tests/tutorials/tutorial_end_to_end.sh" "$stage/usr/bin/match_server" \
  "$stage/usr/bin/bot_client" "$dir/cpp_client" > "$dir/tutorial.log" 2>&1 ||
  fail "the C++ tutorial on the installed libraries did not play"
# And the one the package ships among its examples, built with find_package (its run path finds
# the installed library).
bash "$source_dir/tests/tutorials/tutorial_end_to_end.sh" "$stage/usr/bin/match_server" \
  "$stage/usr/bin/bot_client" "$dir/consumer/c_client" > "$dir/tutorial.log" 2>&1 ||
  fail "the C tutorial built with find_package did not play"

# 3. The Debian packages.
(cd "$build_dir" && cpack -G DEB -B "$dir/packages") > "$dir/cpack.log" 2>&1 || fail "cpack failed"
server_deb=$(echo "$dir"/packages/match-server_*.deb)
dev_deb=$(echo "$dir"/packages/match-transport-dev_*.deb)
[[ -f $server_deb && -f $dev_deb ]] || fail "cpack made no match-server and match-transport-dev packages"
dpkg-deb -c "$server_deb" | awk '{print $6}' > "$dir/server-contents.txt"
dpkg-deb -c "$dev_deb" | awk '{print $6}' > "$dir/dev-contents.txt"
for path in ./usr/bin/match_server ./etc/match-server/config.xml \
  ./lib/systemd/system/match-server.service ./usr/share/doc/match-server/PROTOCOL.md \
  ./usr/share/doc/match-server/copyright ./usr/share/man/man1/match_server.1.gz; do
  grep -qx "$path" "$dir/server-contents.txt" || fail "match-server package lacks $path"
done
grep -q 'bot_client\|impairment_proxy' "$dir/server-contents.txt" &&
  fail "the test tools are in the match-server package"
tools_deb=$(echo "$dir"/packages/match-server-tools_*.deb)
[[ -f $tools_deb ]] || fail "cpack made no match-server-tools package"
dpkg-deb -c "$tools_deb" | awk '{print $6}' > "$dir/tools-contents.txt"
for path in ./usr/bin/bot_client ./usr/bin/impairment_proxy ./usr/share/man/man1/bot_client.1.gz \
  ./usr/share/man/man1/impairment_proxy.1.gz ./usr/share/doc/match-server-tools/copyright; do
  grep -qx "$path" "$dir/tools-contents.txt" || fail "match-server-tools package lacks $path"
done
for path in ./usr/include/match_transport/peer/peer.h ./usr/lib/match_transport/libpeer.a \
  ./usr/include/match_transport/client/match_transport.h ./usr/lib/libmatch_transport.so \
  ./usr/lib/cmake/MatchTransport/MatchTransportConfig.cmake \
  ./usr/lib/cmake/MatchTransport/LICENSE ./usr/share/doc/match-transport-dev/copyright \
  ./usr/include/match_transport/game_wire/game_wire.h ./usr/lib/match_transport/libgame_wire.a \
  ./usr/lib/pkgconfig/match-transport.pc ./usr/lib/pkgconfig/match-transport-cpp.pc \
  ./usr/share/doc/match-transport-dev/TUTORIAL.md ./usr/share/doc/match-transport-dev/VERSIONING.md \
  ./usr/share/doc/match-transport-dev/examples/client.c; do
  grep -qx "$path" "$dir/dev-contents.txt" || fail "match-transport-dev package lacks $path"
done
if command -v doxygen > /dev/null; then
  grep -qx ./usr/share/doc/match-transport-dev/html/index.html "$dir/dev-contents.txt" ||
    fail "match-transport-dev package lacks the API reference"
fi
runtime_deb=$(echo "$dir"/packages/libmatch-transport"$major"_*.deb)
[[ -f $runtime_deb ]] || fail "cpack made no libmatch-transport$major package"
dpkg-deb -c "$runtime_deb" | awk '{print $6}' > "$dir/runtime-contents.txt"
for path in ./usr/lib/libmatch_transport.so.$major \
  ./usr/share/doc/libmatch-transport$major/copyright; do
  grep -qx "$path" "$dir/runtime-contents.txt" || fail "libmatch-transport$major package lacks $path"
done
grep -q 'include/\|\.a$\|libmatch_transport\.so$' "$dir/runtime-contents.txt" &&
  fail "the runtime package holds development files"
[[ $(dpkg-deb -f "$dev_deb" Depends) == *"libmatch-transport$major (="* ]] ||
  fail "match-transport-dev does not depend on its runtime package"
depends=$(dpkg-deb -f "$server_deb" Depends)
for package in libsdl1.2debian libxml2; do
  [[ $depends == *"$package"* ]] || fail "match-server does not depend on $package ($depends)"
done
# Every shared library the programs load comes from a package the server package depends on.
for program in match_server bot_client impairment_proxy; do
  for library in $(objdump -p "$build_dir/$program" | awk '$1 == "NEEDED" {print $2}'); do
    # The dynamic loader (needed by position-independent code's thread-locals) is listed by its
    # path alone.
    path=$(ldd "$build_dir/$program" |
      awk -v name="$library" '$1 == name {print $3} $1 ~ ("/" name "$") {print $1}')
    [[ -n $path ]] || fail "$program needs $library, which is nowhere to be found"
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "/usr$path" 2>/dev/null ||
      dpkg -S "${path#/usr}" 2>/dev/null || true)
    owner=${owner%%:*}
    [[ -n $owner ]] || continue  # not from a package (a library of the build's own)
    [[ $depends == *"$owner"* ]] ||
      fail "$program loads $library from $owner, which match-server does not depend on"
  done
done
dpkg-deb -e "$server_deb" "$dir/control"
grep -qx /etc/match-server/config.xml "$dir/control/conffiles" ||
  fail "the configuration is not a conffile"
[[ $(dpkg-deb -f "$server_deb" Maintainer) == *@*.* && $(dpkg-deb -f "$server_deb" Maintainer) != *@localhost* ]] ||
  fail "the Maintainer is no address mail reaches"
dpkg-deb -I "$runtime_deb" shlibs 2>/dev/null | grep -qx "libmatch_transport $major $(basename "${runtime_deb%%_*}") (>= 1.0.0)" ||
  fail "libmatch-transport$major has no shlibs entry"
dpkg-deb -I "$runtime_deb" triggers 2>/dev/null | grep -qx "activate-noawait ldconfig" ||
  fail "libmatch-transport$major has no ldconfig trigger"
# Every package: its copyright and changelog; every program and library stripped, its debug
# symbols in the package's -dbgsym beside it, under its build id.
for deb in "$server_deb" "$tools_deb" "$runtime_deb" "$dev_deb"; do
  name=$(dpkg-deb -f "$deb" Package)
  unpacked=$dir/unpacked/$name
  mkdir -p "$unpacked" && dpkg-deb -x "$deb" "$unpacked" || fail "$name does not unpack"
  for file in copyright changelog.gz; do
    [[ -f $unpacked/usr/share/doc/$name/$file ]] || fail "$name has no usr/share/doc/$name/$file"
  done
  while IFS= read -r elf; do
    [[ -n $elf ]] || continue
    readelf -S "$unpacked/$elf" | grep -q '\.debug_info\|\.symtab' && fail "$name: $elf is not stripped"
    id=$(readelf -n "$unpacked/$elf" | awk '/Build ID:/ {print $3}')
    debug_deb=$(echo "$dir/packages/$name-dbgsym_"*.ddeb)
    [[ -f $debug_deb ]] || fail "$name has no -dbgsym package"
    dpkg-deb -c "$debug_deb" | awk '{print $6}' |
      grep -qx "./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ||
      fail "$name-dbgsym lacks the debug symbols of $elf (build id $id)"
  done < <(cd "$unpacked" && find . \( -path ./usr/bin/\* -o -name '*.so.*' \) -type f)
  for program in "$unpacked"/usr/bin/*; do
    [[ -e $program ]] || continue
    [[ -f $unpacked/usr/share/man/man1/$(basename "$program").1.gz ]] ||
      fail "$name: $(basename "$program") has no manual page"
    man --warnings -l "$unpacked/usr/share/man/man1/$(basename "$program").1.gz" 2>&1 > /dev/null |
      grep . > "$dir/man.log" && fail "the manual page of $(basename "$program") has faults"
  done
done
# lintian: nothing, every package (what it would say and we disagree with is overridden, with
# the reason, in deploy/debian/*.lintian-overrides).
if command -v lintian > /dev/null; then
  lintian --tag-display-limit 0 "$dir"/packages/*.deb "$dir"/packages/*.ddeb 2>&1 |
    grep -v '^running with root privileges' > "$dir/lintian.log"
  [[ -s $dir/lintian.log ]] && fail "lintian has remarks on the packages"
else
  echo "install test: no lintian here, the packages were not linted" >&2
fi

# 4. The maintainer scripts, against stand-ins that record each call: useradd and userdel keep
# a pretend passwd, deb-systemd-helper answers was-enabled as told, /run/systemd/system is a
# folder of the test's.
stubs=$dir/stubs
mkdir -p "$stubs" "$dir/systemd-run" "$dir/scripts"
for command in useradd userdel groupdel deb-systemd-helper deb-systemd-invoke systemctl rmdir; do
  cat > "$stubs/$command" <<STUB
#!/bin/sh
echo "$command \$*" >> "$dir/calls.log"
case "$command \$1" in
  "useradd "*) touch "$dir/passwd" "$dir/group" ;;
  "userdel "*) rm -f "$dir/passwd" ;;
  "groupdel "*) rm -f "$dir/group" ;;
  "deb-systemd-helper --quiet") [ -f "$dir/enabled" ] || exit 1 ;;
esac
exit 0
STUB
done
cat > "$stubs/getent" <<STUB
#!/bin/sh
[ -f "$dir/\$1" ] || exit 2
[ "\$1" = group ] && echo "match-server:x:999:" && exit 0
echo "match-server:x:999:999:match server:/nonexistent:/usr/sbin/nologin"
STUB
chmod +x "$stubs"/*
for script in postinst prerm postrm; do
  sed "s|/run/systemd/system|$dir/systemd-run|" "$dir/control/$script" > "$dir/scripts/$script"
done
# run_script SCRIPT ARGUMENTS...: the calls it makes, one a line, in $dir/calls.log
run_script() {
  : > "$dir/calls.log"
  PATH=$stubs:$PATH sh -e "$dir/scripts/$1" "${@:2}" || fail "$1 $* failed"
}
called() { grep -qx -- "$1" "$dir/calls.log"; }
run_script postinst configure
called "useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin --comment match server match-server" ||
  fail "the first installation made no system user"
called "deb-systemd-helper update-state match-server.service" ||
  fail "the first installation did not record the unit's state"
grep -q 'deb-systemd-invoke\|deb-systemd-helper enable' "$dir/calls.log" &&
  fail "the first installation enabled or started the server"
run_script prerm upgrade 1.0.0
[[ -s $dir/calls.log ]] && fail "an upgrade stopped the server before the new files were in"
touch "$dir/enabled"
run_script postinst configure 1.0.0
called "deb-systemd-invoke restart match-server.service" || fail "an upgrade did not restart the server"
called "deb-systemd-helper enable match-server.service" || fail "an upgrade lost the unit's enabling"
grep -q '^useradd' "$dir/calls.log" && fail "an upgrade made the user again"
run_script prerm remove
called "deb-systemd-invoke stop match-server.service" || fail "a removal did not stop the server"
run_script postrm remove
run_script postrm purge
called "deb-systemd-helper purge match-server.service" || fail "a purge left the unit's enable links"
[[ -f $dir/passwd ]] && fail "a purge left the system user"
[[ -f $dir/group ]] && fail "a purge left the group"

# 5. The unit, checked against the staged binary (verify wants the program to exist).
if command -v systemd-analyze > /dev/null; then
  sed "s|/usr/bin/match_server|$stage/usr/bin/match_server|" \
    "$stage/lib/systemd/system/match-server.service" > "$dir/match-server.service"
  # It reads the man page the unit names, from the staged tree.
  MANPATH=$stage/usr/share/man systemd-analyze verify "$dir/match-server.service" > "$dir/verify.log" 2>&1 ||
    fail "systemd-analyze verify rejects the unit"
  [[ ! -s $dir/verify.log ]] || fail "systemd-analyze verify has remarks on the unit"
fi
echo "install test: installed package builds a program that joins the installed server; packages checked"
