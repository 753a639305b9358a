#!/usr/bin/env bash
# Installs, with apt-get, whatever the build needs and this machine lacks (Debian 12, as root).
# With --tests also what the tests use beside the build: curl, the Prometheus text parser and a
# headless browser for the status endpoint's tests.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libsdl1.2-dev libxml2-dev libcpp-httplib-dev googletest
  libgtest-dev)
if [[ ${1:-} == --tests ]]; then
  packages+=(curl python3 python3-prometheus-client chromium)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_prefix=()
  [[ $(id -u) -eq 0 ]] || sudo_prefix=(sudo)
  "${sudo_prefix[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_prefix[@]}" apt-get install -y -qq "${missing[@]}"
fi
