#!/usr/bin/env bash
# Builds the server if needed and runs it from server/, which holds the default config.xml.
# Each set-up step prints one line; its output is kept in build-logs/ and shown if it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/steps.sh

step "Checking build dependencies" scripts/install_dependencies.sh
step "Building build/" scripts/build.sh build
cd server
exec ../build/match_server
