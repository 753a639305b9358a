#!/usr/bin/env bash
# Builds the server if needed (the program alone: no test, tool or benchmark) and runs it from
# server/, which holds the default config.xml; arguments go to the server (--check-config,
# --log-format json, ...). Each set-up step prints one line; its output is kept in build-logs/
# and shown if it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

step "Checking build dependencies" scripts/install_dependencies.sh
step "Building build/match_server" scripts/build.sh build "" match_server
cd server
exec ../build/match_server "$@"
