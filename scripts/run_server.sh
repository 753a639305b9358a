#!/usr/bin/env bash
# Builds the server if needed and runs it from server/, which holds the default config.xml.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_dependencies.sh
scripts/build.sh build > /dev/null
cd server
exec ../build/match_server
