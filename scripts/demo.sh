#!/usr/bin/env bash
# The main job: start the emulator with a state file in a temporary folder,
# store a file on it with kivo, list the blocks, read the file back, compare,
# and stop the emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
echo "demo: the emulator and the kivo tool are not built yet; this command will run them once they exist."
