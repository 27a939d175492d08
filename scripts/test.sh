#!/usr/bin/env bash
# Builds KivoLib from scratch and runs every check CI runs:
#   1. the release build with warnings as errors (compiled first, so a
#      warning stops everything early);
#   2. the whole suite under AddressSanitizer with UndefinedBehaviorSanitizer;
#   3. the whole suite under ThreadSanitizer;
#   4. every fuzz target for a bounded time (scripts/fuzz.sh);
#   5. the whole suite on the release build, whose CTest summary ends the
#      output.
# Installs what it needs first. KIVO_QUICK=1 runs only steps 1 and 5.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
test_jobs=$((jobs * 2))
root=${KIVO_BUILD_DIR:-build}

configure_and_build() {  # dir, cmake options...
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKIVOLIB_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_suite() {  # dir, label, ctest options...
  local dir=$1 label=$2
  shift 2
  echo "== $label"
  (cd "$dir" && ctest --output-on-failure --no-label-summary -j "$test_jobs" --timeout 600 "$@")
}

echo "== building the release build"
configure_and_build "$root/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ "${KIVO_QUICK:-0}" != 1 ]; then
  # The installed product is checked by the release build: a sanitized
  # library cannot be linked into the plain example programs it builds.
  echo "== building under AddressSanitizer and UndefinedBehaviorSanitizer"
  configure_and_build "$root/asan" -DCMAKE_BUILD_TYPE=Debug -DKIVOLIB_SANITIZE=address,undefined \
    -DKIVOLIB_BUILD_BENCH=OFF
  KIVO_SOAK_SECONDS=8 run_suite "$root/asan" "the suite under ASan+UBSan" -E '^cli_install$' >"$root/asan.log" 2>&1 ||
    { tail -n 200 "$root/asan.log"; exit 1; }
  tail -n 3 "$root/asan.log"

  echo "== building under ThreadSanitizer"
  configure_and_build "$root/tsan" -DCMAKE_BUILD_TYPE=Debug -DKIVOLIB_SANITIZE=thread -DKIVOLIB_BUILD_BENCH=OFF
  # The heap scan reads the whole address space, which ThreadSanitizer's
  # shadow memory makes a long walk; it runs in the two other builds.
  KIVO_SOAK_SECONDS=8 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite "$root/tsan" "the suite under TSan" -E '^(cli_install|SecretHygiene\..*)$' >"$root/tsan.log" 2>&1 ||
    { tail -n 200 "$root/tsan.log"; exit 1; }
  tail -n 3 "$root/tsan.log"

  if [ -x scripts/fuzz.sh ]; then
    echo "== fuzzing"
    # 30 s a target (eleven targets, two at a time) keeps the whole run
    # within a two-core machine's half hour with room to spare on a slow
    # day; every build also replays each target's corpus as a test, and
    # FUZZ_SECONDS asks for longer.
    ./scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
  fi
fi

run_suite "$root/release" "the suite on the release build"
