#!/usr/bin/env bash
# Installs, with apt-get, whatever the build needs and this machine lacks (Debian 12, as root).
#   install_dependencies.sh                  the build
#   install_dependencies.sh --tests          also what the tests use beside the build: curl, the
#                                            Prometheus text parser, promtool (prometheus), a
#                                            headless browser, pip and venv for the Python
#                                            binding, mono for the C# one, lintian for the
#                                            packages
#   install_dependencies.sh --container      also mmdebstrap and buildah, for the image test
#   install_dependencies.sh --check          also clang-format and clang-tidy, for scripts/check.sh
# Prints what it installs; apt-get's output goes to standard output for the caller to keep.
set -euo pipefail

packages=(g++ cmake ninja-build pkg-config libsdl1.2-dev libxml2-dev libcpp-httplib-dev googletest
  libgtest-dev libsodium-dev python3-nacl doxygen)
for option in "$@"; do
  case $option in
    --tests) packages+=(curl python3 python3-prometheus-client chromium prometheus python3-pip
      python3-venv python3-setuptools mono-mcs mono-runtime lintian) ;;
    --container) packages+=(mmdebstrap buildah) ;;
    --check) packages+=(clang-format clang-tidy) ;;
    *) echo "usage: $0 [--tests] [--container] [--check]" >&2 && exit 2 ;;
  esac
done
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  echo "all present" > "${STEP_RESULT_FILE:-/dev/null}"
  exit 0
fi
echo "Installing: ${missing[*]}"
echo "installed ${missing[*]}" > "${STEP_RESULT_FILE:-/dev/null}"
sudo_prefix=()
[[ $(id -u) -eq 0 ]] || sudo_prefix=(sudo)
"${sudo_prefix[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_prefix[@]}" apt-get install -y \
  "${missing[@]}" < /dev/null
