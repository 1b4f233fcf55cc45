#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
# Extra arguments go to CMake (for instance -DKORVEX_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh "$@"
ctest --test-dir "${KORVEX_BUILD_DIR:-build}" --output-on-failure -j2 --timeout 600
