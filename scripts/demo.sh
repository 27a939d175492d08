#!/usr/bin/env bash
# The main job, step by step: install the Debian packages, build kivo and
# kivo-device (build/demo), start the emulator with a state file in a
# temporary folder, store a file on it with kivo, list the blocks, read the
# file back, compare, and stop the emulator. Exits non-zero when any step
# fails, and says which.
#
#   ./scripts/demo.sh [FILE]      (default FILE: README.md, at most 1 MiB)
set -Eeuo pipefail
cd "$(dirname "$0")/.."
root=$PWD
file=${1:-README.md}
build=build/demo
step=0
steps=7

say() { printf '%s\n' "$*"; }
next() {
  step=$((step + 1))
  printf '\n== %d/%d %s\n' "$step" "$steps" "$*"
}
die() {
  if [ "$step" -eq 0 ]; then
    printf 'demo: %s\n' "$*" >&2
  else
    printf '\ndemo: step %d failed: %s\n' "$step" "$*" >&2
  fi
  exit 1
}
trap 'die "a command failed (exit code $?)"' ERR

[ -f "$file" ] || die "no file $file to store"
size=$(stat -c %s "$file")
# The emulator's blocks hold 1 byte to 1 MiB (its default largest block).
[ "$size" -gt 0 ] && [ "$size" -le 1048576 ] || die "$file has $size bytes; the demo stores files of 1 byte to 1 MiB"

next "Debian packages (scripts/install-deps.sh)"
./scripts/install-deps.sh

next "Building kivo and kivo-device in $build"
say "(the first build takes a few minutes on a small machine; later runs only rebuild what changed)"
started=$(date +%s)
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVOLIB_BUILD_TESTS=OFF -DKIVOLIB_BUILD_BENCH=OFF &&
  cmake --build "$build" -j "$(nproc)" --target kivo kivo-device; } >"$build/demo-build.log" 2>&1; then
  tail -30 "$build/demo-build.log" >&2
  die "the build failed (whole log: $build/demo-build.log)"
fi
say "built in $(($(date +%s) - started)) s (log: $build/demo-build.log)"
kivo=$root/$build/cli/kivo
device=$root/$build/emulator/kivo-device

next "Starting the emulator"
work=$(mktemp -d "${TMPDIR:-/tmp}/kivo-demo.XXXXXX")
device_pid=""
cleanup() {
  if [ -n "$device_pid" ]; then kill "$device_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/provider"
# A fresh random password for the emulator's account, in a file only we can
# read: neither kivo-device nor kivo takes a password on the command line.
(umask 077 && head -c 18 /dev/urandom | base64 >"$work/password")
# The library's machine-wide settings and the local channel stay in the
# temporary folder: the demo changes nothing on this machine.
export KIVOLIB_PROVIDER_DIR=$work/provider
export KIVOLIB_SETTINGS_FILE=$work/settings
say "temporary folder: $work"
say "\$ kivo-device --http-port 0 --ready-file $work/ready --state $work/state.db --provider-dir $work/provider --password-file $work/password"
"$device" --http-port 0 --ready-file "$work/ready" --state "$work/state.db" --provider-dir "$work/provider" \
  --password-file "$work/password" >"$work/device.log" 2>&1 &
device_pid=$!
for _ in $(seq 200); do
  [ -s "$work/ready" ] && break
  kill -0 "$device_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/ready" ]; then
  cat "$work/device.log" >&2
  die "kivo-device did not start"
fi
url=$(sed -n 's/^HTTP_URL=//p' "$work/ready")
say "the emulator serves $url (process $device_pid), its state in $work/state.db"
export KIVO_URL=$url KIVO_USER=admin

# Runs kivo, showing the command line first.
run() {
  say "\$ kivo $*"
  "$kivo" --password-file "$work/password" "$@"
}

name=$(basename "$file" | cut -c1-32)
next "Storing $file ($size bytes) with kivo"
say "(kivo reads the password with --password-file; KIVO_URL and KIVO_USER name the device and the user)"
run register
say "\$ kivo alloc $name --size $size"
"$kivo" --password-file "$work/password" alloc "$name" --size "$size" >"$work/handle"
block=$(cat "$work/handle")
say "$block"
run write "$block" "$file"

next "Listing the blocks"
run blocks

next "Reading the file back and comparing"
run read "$block" "$work/copy"
if cmp -s "$file" "$work/copy"; then
  say "the copy read back is identical to $file ($size bytes)"
else
  die "the copy read back differs from $file"
fi

next "Stopping the emulator"
kill "$device_pid"
wait "$device_pid" 2>/dev/null || true
device_pid=""
say "stopped; the temporary folder is removed"

printf '\ndemo: all %d steps passed\n' "$steps"
