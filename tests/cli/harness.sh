# The harness of the kivo tests: each test file sources it, starts a real
# kivo-device in its own temporary directory (port 0, --ready-file, its own
# state file and local-channel directory), runs the real kivo binary against
# it and checks exit codes, output and the --json objects (with jq).
#
# Everything lives under one temporary directory per test file, so the files
# run in parallel under ctest -j without sharing a port or a path.
#
#   source harness.sh
#   start_device
#   run_kivo --json alloc notes --size 4K
#   expect_rc 0 "alloc succeeds"
#   expect_json '.handle > 0' "alloc reports the handle"
#   finish
set -u

: "${KIVO:?KIVO must name the kivo binary}"
: "${KIVO_DEVICE:?KIVO_DEVICE must name the kivo-device binary}"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kivo-cli.XXXXXX")
OUT=$WORK/out
ERR=$WORK/err
RC=0
PASSED=0
FAILED=0
DEVICE_PID=""
DEVICE_PASSWORD="emulator-$$-$RANDOM"

cleanup() {
  stop_device
  rm -rf "$WORK"
}
trap cleanup EXIT

# The library's machine-wide files and the local channel stay inside WORK.
mkdir -p "$WORK/provider" "$WORK/certs"
chmod 0755 "$WORK"
echo "4C4C4544-0042-3510-8052-B4C04F4E3132" >"$WORK/product_uuid"
export KIVOLIB_PROVIDER_DIR=$WORK/provider
export KIVOLIB_SETTINGS_FILE=$WORK/settings
export KIVOLIB_PRODUCT_UUID_FILE=$WORK/product_uuid
export KIVOLIB_CERT_STORE=$WORK/certs
unset KIVO_URL KIVO_USER KIVO_PASSWORD KIVO_APP_VENDOR KIVO_APP_NAME KIVO_APP_VERSION http_proxy https_proxy
export no_proxy='*'

pass() {
  PASSED=$((PASSED + 1))
  echo "ok      $1"
}

fail() {
  FAILED=$((FAILED + 1))
  echo "FAILED  $1"
  echo "        command: ${LAST_COMMAND:-}"
  echo "        exit code: $RC"
  [ -f "$OUT" ] && sed 's/^/        stdout: /' "$OUT" | head -20
  [ -f "$ERR" ] && sed 's/^/        stderr: /' "$ERR" | head -20
  return 0
}

# Starts kivo-device; extra arguments go to it. Sets DEVICE_URL and the
# KIVO_URL/KIVO_USER/KIVO_PASSWORD environment of the kivo runs.
start_device() {
  local ready=$WORK/ready
  rm -f "$ready"
  printf '%s\n' "$DEVICE_PASSWORD" >"$WORK/device-password"
  "$KIVO_DEVICE" --http-port 0 --ready-file "$ready" --state "$WORK/state.db" \
    --provider-dir "$WORK/provider" --password-file "$WORK/device-password" "$@" \
    >"$WORK/device.out" 2>"$WORK/device.err" &
  DEVICE_PID=$!
  local i
  for ((i = 0; i < 200; i++)); do
    if [ -s "$ready" ]; then break; fi
    if ! kill -0 "$DEVICE_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ ! -s "$ready" ]; then
    echo "kivo-device did not start:"
    cat "$WORK/device.err"
    exit 1
  fi
  DEVICE_URL=$(device_url "$ready")
  export KIVO_URL=$DEVICE_URL KIVO_USER=admin KIVO_PASSWORD=$DEVICE_PASSWORD
}

# The URL of the HTTP road from the ready file (HTTP_URL=... lines).
device_url() { sed -n 's/^HTTP_URL=//p' "$1" | head -1; }

stop_device() {
  if [ -n "$DEVICE_PID" ]; then
    kill "$DEVICE_PID" 2>/dev/null
    wait "$DEVICE_PID" 2>/dev/null
    DEVICE_PID=""
  fi
}

# Runs kivo with the arguments; standard input from /dev/null unless
# KIVO_STDIN names a file.
run_kivo() {
  LAST_COMMAND="kivo $*"
  "$KIVO" "$@" <"${KIVO_STDIN:-/dev/null}" >"$OUT" 2>"$ERR"
  RC=$?
}

# Whether `script` can run a command on a pseudo-terminal here.
have_pty() { command -v script >/dev/null 2>&1 && script -qec true /dev/null </dev/null >/dev/null 2>&1; }

# run_kivo with one variable of the environment unset.
run_kivo_without() {
  local variable=$1
  shift
  (
    unset "$variable"
    run_kivo "$@"
    echo "$RC" >"$WORK/rc"
  )
  RC=$(cat "$WORK/rc")
  LAST_COMMAND="kivo $* (without $variable)"
}

expect_rc() {
  if [ "$RC" -eq "$1" ]; then pass "$2"; else fail "$2 (expected exit code $1)"; fi
}

# jq filter that must be true on standard output.
expect_json() {
  if jq -e "$1" "$OUT" >/dev/null 2>&1; then pass "$2"; else fail "$2 (jq: $1)"; fi
}

expect_stdout() {
  if grep -q -- "$1" "$OUT"; then pass "$2"; else fail "$2 (stdout lacks: $1)"; fi
}

expect_stderr() {
  if grep -q -- "$1" "$ERR"; then pass "$2"; else fail "$2 (stderr lacks: $1)"; fi
}

expect_no_output_of() {
  if grep -q -F -- "$1" "$OUT" "$ERR"; then fail "$2 (found: $1)"; else pass "$2"; fi
}

# Value of a jq expression on standard output of the last run.
json_value() { jq -r "$1" "$OUT"; }

finish() {
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
}
