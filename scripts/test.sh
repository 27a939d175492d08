#!/usr/bin/env bash
# Builds KivoLib from scratch with warnings as errors and runs the whole test
# suite through CTest. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=${KIVO_BUILD_DIR:-build/ci}
jobs=$(nproc)
cmake -S . -B "$build" -DKIVOLIB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
