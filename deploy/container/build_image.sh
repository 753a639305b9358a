#!/usr/bin/env bash
# Builds the match server's container image from a build directory, with no image registry:
#   deploy/container/build_image.sh [BUILD_DIR] [IMAGE]      (defaults: build, localhost/match-server:latest)
#
# The Debian 12 base (minbase with the server's runtime libraries and curl) is made with
# mmdebstrap from Debian's packages and kept as a tarball in the cache directory
# (MATCH_SERVER_CACHE_DIR, default /var/cache/match-server-build), so only the first build pays
# for it. The image is built with buildah in chroot isolation on vfs storage, which work without
# a container runtime or kernel overlay support. Needs root, mmdebstrap and buildah.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:-build}
image=${2:-localhost/match-server:latest}
cache_dir=${MATCH_SERVER_CACHE_DIR:-/var/cache/match-server-build}
storage_driver=${MATCH_SERVER_STORAGE_DRIVER:-vfs}

suite=bookworm
runtime_packages=libsdl1.2debian,libxml2,libcpp-httplib0.11,libsodium23,curl,passwd
# The tarball and the base image are named for what went into them; a change makes a new one.
base_key=$(printf '%s %s' "$suite" "$runtime_packages" | sha256sum | cut -c1-12)
base_tar=$cache_dir/debian12-runtime-$base_key.tar
base_image=localhost/match-server-base:$base_key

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
  # Without recommends and without documentation: the image holds what the server runs on.
  mmdebstrap --variant=minbase --include="$runtime_packages" \
    --aptopt='APT::Install-Recommends "false"' \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
    "$suite" "$partial" "${sources[@]}" < /dev/null
  mv "$partial" "$base_tar"
}

import_base_image() {
  local container
  container=$(bh from scratch)
  bh add "$container" "$base_tar" / > /dev/null
  bh config --created-by "mmdebstrap minbase $suite" "$container"
  bh commit --rm "$container" "$base_image" > /dev/null
}

[[ -f $base_tar ]] || make_base_tarball
bh inspect --type image "$base_image" > /dev/null 2>&1 || import_base_image

context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
(cd "$build_dir" && cpack -G DEB -B "$context/packages" > "$context/cpack.log") ||
  { cat "$context/cpack.log"; exit 1; }
cp "$context"/packages/match-server_*.deb deploy/container/Containerfile "$context/"

bh bud --isolation chroot --format docker --build-arg "BASE=$base_image" \
  -f "$context/Containerfile" -t "$image" "$context"
bh rmi --prune > /dev/null 2>&1 || true  # the image that the tag pointed to before
