#!/usr/bin/env bash
# Builds the match server's container image from a build directory, with no image registry:
#   deploy/container/build_image.sh [BUILD_DIR] [IMAGE]      (defaults: build, localhost/match-server:latest)
#
# The image holds what the server loads at run time and nothing else: match_server from the
# match-server package, the shared libraries it loads and the dynamic loader (each with its
# package's copyright file), its configuration, and /etc/passwd and /etc/group naming the user
# it runs as, 10001:10001. No shell, no package manager, no test tools.
#
# The libraries come from Debian 12's packages: a minbase tree with the server's runtime
# libraries, made with mmdebstrap and kept as a tarball in the cache directory
# (MATCH_SERVER_CACHE_DIR, default /var/cache/match-server-build), so only the first build pays
# for it. The server is put into that tree to ask its loader what it loads (ldd in a chroot),
# and those files are copied into the image's tree. The image is built with buildah in chroot
# isolation on vfs storage, which work without a container runtime or kernel overlay support.
# Needs root, mmdebstrap and buildah.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:-build}
image=${2:-localhost/match-server:latest}
cache_dir=${MATCH_SERVER_CACHE_DIR:-/var/cache/match-server-build}
storage_driver=${MATCH_SERVER_STORAGE_DRIVER:-vfs}

suite=bookworm
runtime_packages=libsdl1.2debian,libxml2,libcpp-httplib0.11,libsodium23
# The tarball is named for what went into it; a change makes a new one.
base_key=$(printf '%s %s' "$suite" "$runtime_packages" | sha256sum | cut -c1-12)
base_tar=$cache_dir/debian12-runtime-$base_key.tar

bh() { buildah --storage-driver "$storage_driver" "$@"; }

make_base_tarball() {
  mkdir -p "$cache_dir"
  local partial=$cache_dir/partial-$base_key.tar  # mmdebstrap picks the format by the suffix
  local sources=()
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sources=(/etc/apt/sources.list.d/debian.sources)
  elif [[ -s /etc/apt/sources.list ]]; then
    sources=(/etc/apt/sources.list)
  fi
  mmdebstrap --variant=minbase --include="$runtime_packages" \
    --aptopt='APT::Install-Recommends "false"' \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    "$suite" "$partial" "${sources[@]}" < /dev/null
  mv "$partial" "$base_tar"
}
[[ -f $base_tar ]] || make_base_tarball

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
(cd "$build_dir" && cpack -G DEB -B "$context/packages" > "$context/cpack.log") ||
  { cat "$context/cpack.log"; exit 1; }
version=$(dpkg-deb -f "$context"/packages/match-server_*.deb Version)

# The server in the Debian tree, and what its loader loads there.
base=$context/base
mkdir "$base"
tar -xf "$base_tar" -C "$base"
# Unpacked apart and copied in, as unpacking over the tree would put folders where merged /usr
# has links (/lib).
dpkg-deb -x "$context"/packages/match-server_*.deb "$context/server"
cp -a "$context/server/usr/bin/match_server" "$base/usr/bin/"
chroot "$base" ldd /usr/bin/match_server > "$context/ldd.txt"
if grep -q 'not found' "$context/ldd.txt"; then
  cat "$context/ldd.txt" >&2
  exit 1
fi
mapfile -t loaded < <(awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' "$context/ldd.txt")

# The image's tree: the server and its configuration, each loaded file at the path the loader
# asks for (symbolic links resolved), the copyright of every package they come from.
rootfs=$context/rootfs
mkdir -p "$rootfs"/usr/bin "$rootfs"/etc/match-server "$rootfs"/usr/share/doc/match-server
cp -a "$context"/server/usr/bin/match_server "$rootfs"/usr/bin/
cp -a "$context"/server/etc/match-server/config.xml "$rootfs"/etc/match-server/
cp -a "$context"/server/usr/share/doc/match-server/copyright "$rootfs"/usr/share/doc/match-server/
for file in "${loaded[@]}"; do
  mkdir -p "$rootfs$(dirname "$file")"
  cp -L "$base$file" "$rootfs$file"
  real=$(chroot "$base" readlink -f "$file")
  # dpkg knows a file by the path its package has it at, /usr or not (merged /usr).
  package=
  for path in "$real" "$file" "${real#/usr}" "${file#/usr}"; do
    package=$(chroot "$base" dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1) || true
    [[ -z $package ]] || break
  done
  [[ -n $package ]] || { echo "no package holds $file" >&2; exit 1; }
  if [[ ! -f $rootfs/usr/share/doc/$package/copyright ]]; then
    mkdir -p "$rootfs/usr/share/doc/$package"
    cp -L "$base/usr/share/doc/$package/copyright" "$rootfs/usr/share/doc/$package/"
  fi
done
# /lib64 and /lib are links in Debian 12 (merged /usr); the loader's path must resolve.
for link in lib lib64; do
  if [[ -L $base/$link ]]; then
    [[ -e $rootfs/$link ]] && { cp -a "$rootfs/$link/." "$rootfs/usr/$link/"; rm -rf "${rootfs:?}/$link"; }
    mkdir -p "$rootfs/usr/$link"
    ln -s "usr/$link" "$rootfs/$link"
  fi
done
printf 'match-server:x:10001:10001:match server:/nonexistent:/usr/sbin/nologin\n' > "$rootfs/etc/passwd"
printf 'match-server:x:10001:\n' > "$rootfs/etc/group"
mkdir -m 1777 "$rootfs/tmp"

cp deploy/container/Containerfile "$context/"
bh bud --isolation chroot --format oci --build-arg "VERSION=$version" \
  -f "$context/Containerfile" -t "$image" "$context"
bh rmi --prune > /dev/null 2>&1 || true  # the image that the tag pointed to before
