#!/usr/bin/env bash
# One kivo-device serving many devices, used through kivo --url: the ready
# file and the URL list, devices on addresses of their own and on ports of
# their own, independent state, a state file per device that survives a
# restart and is held against a second process, a --fault that hits only
# its device, SIGUSR1 resetting every device, and the refused options.
source "$(dirname "$0")/harness.sh"

printf '%s\n' "$DEVICE_PASSWORD" >"$WORK/device-password"
export KIVO_USER=admin KIVO_PASSWORD=$DEVICE_PASSWORD
FLEET_PID=""
stop_fleet() {
  if [ -n "$FLEET_PID" ]; then
    kill "$FLEET_PID" 2>/dev/null
    wait "$FLEET_PID"
    FLEET_RC=$?
    FLEET_PID=""
  fi
}
trap 'stop_fleet; cleanup' EXIT

# start_fleet NAME ARGS...: kivo-device with a ready file and a URL list
# named after NAME; the devices' URLs in URLS (1-based).
start_fleet() {
  local name=$1
  shift
  rm -f "$WORK/$name.ready" "$WORK/$name.urls"
  "$KIVO_DEVICE" --http-port 0 --provider-dir "$WORK/provider" --password-file "$WORK/device-password" \
    --ready-file "$WORK/$name.ready" --url-list "$WORK/$name.urls" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  FLEET_PID=$!
  local i
  for ((i = 0; i < 400; i++)); do
    if [ -s "$WORK/$name.ready" ] || ! kill -0 "$FLEET_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ ! -s "$WORK/$name.ready" ]; then
    echo "kivo-device did not start:"
    cat "$WORK/$name.err"
    exit 1
  fi
  URLS=("")
  mapfile -t -O 1 URLS <"$WORK/$name.urls"
}

# blocks_on I: the number of blocks kivo lists on device I.
blocks_on() {
  run_kivo --url "${URLS[$1]}" --json blocks
  json_value .count
}

# Twelve devices on addresses of their own, each with its state file.
start_fleet a --devices 12 --state-dir "$WORK/fleet" --fault '5:http-status=503' --verbose
ready=$WORK/a.ready
if [ "$(sed -n 's/^DEVICES=//p' "$ready")" = 12 ] && [ "${#URLS[@]}" = 13 ]; then
  pass "the ready file and the URL list name twelve devices"
else
  fail "the ready file and the URL list name twelve devices"
fi
same=1
for i in $(seq 1 12); do
  [ "$(sed -n "s/^DEVICE_${i}_HTTP_URL=//p" "$ready")" = "${URLS[$i]}" ] || same=0
  [[ "${URLS[$i]}" == "http://127.0.1.$i:"*/StorageService ]] || same=0
done
if [ "$same" = 1 ]; then pass "device i listens on 127.0.1.i, in the same order in both files"; else fail "device addresses"; fi
if [ "$(sed -n 's/^HTTP_URL=//p' "$ready")" = "${URLS[1]}" ] && grep -q '^PRIMARY_SOCKET=' "$ready" &&
  ! grep -q '^DEVICE_.*SOCKET' "$ready"; then
  pass "the single-device keys describe device 1, which alone serves the local channel"
else
  fail "the single-device keys describe device 1"
fi
if [ "$(grep -c 'serving' "$WORK/a.out")" = 1 ] && grep -q "serving 12 devices: ${URLS[1]} ... ${URLS[12]}" "$WORK/a.out"; then
  pass "stdout sums the devices up in one line"
else
  fail "stdout sums the devices up in one line"
fi
if [ "$(stat -c %a "$WORK/fleet")" = 700 ] && [ "$(ls "$WORK/fleet" | grep -c '^device-00[01][0-9].db$')" = 12 ]; then
  pass "the state directory is made 0700 with one file per device"
else
  fail "the state directory is made 0700 with one file per device"
fi

run_kivo --url "${URLS[1]}" alloc notes --size 4K
expect_rc 0 "alloc on device 1"
run_kivo --url "${URLS[3]}" alloc one --size 1K
run_kivo --url "${URLS[3]}" alloc two --size 1K
expect_rc 0 "alloc on device 3"
if [ "$(blocks_on 1)" = 1 ] && [ "$(blocks_on 2)" = 0 ] && [ "$(blocks_on 3)" = 2 ]; then
  pass "a block on one device is on no other"
else
  fail "a block on one device is on no other"
fi

run_kivo --url "${URLS[5]}" --json blocks
expect_rc 5 "the device with the fault answers HTTP 503: exit 5"
expect_json '.error.httpStatus == 503' "the fault is the one asked for"
run_kivo --url "${URLS[4]}" --json blocks
expect_rc 0 "its neighbour is not hit"
run_kivo --url "${URLS[6]}" --json blocks
expect_rc 0 "nor the device after it"
if grep -q '^kivo-device: device 5 http .* http=503' "$WORK/a.err" && ! grep -q '^kivo-device: device [^5].* http=503' "$WORK/a.err"; then
  pass "--verbose lines name their device"
else
  fail "--verbose lines name their device"
fi

# A second process on the same state directory is refused: the state
# files are held.
"$KIVO_DEVICE" --devices 12 --http-port 0 --provider-dir "$WORK/provider2" --password-file "$WORK/device-password" \
  --state-dir "$WORK/fleet" >"$WORK/second.out" 2>"$WORK/second.err"
RC=$?
LAST_COMMAND="a second kivo-device on the same --state-dir"
expect_rc 1 "a second fleet on the same state directory: exit 1"
if grep -q '^kivo-device: device 1: ' "$WORK/second.err"; then pass "the refusal names the device"; else fail "the refusal names the device"; fi

stop_fleet
RC=$FLEET_RC
LAST_COMMAND="SIGTERM"
expect_rc 0 "SIGTERM stops every device cleanly"
if [ ! -e "$ready" ] && [ ! -e "$WORK/a.urls" ]; then pass "the ready file and URL list are removed"; else fail "ready file removed"; fi

# The state of each device survives a restart in its own file.
start_fleet a --devices 12 --state-dir "$WORK/fleet"
if [ "$(blocks_on 1)" = 1 ] && [ "$(blocks_on 2)" = 0 ] && [ "$(blocks_on 3)" = 2 ]; then
  pass "each device's blocks survive a restart"
else
  fail "each device's blocks survive a restart"
fi
kill -USR1 "$FLEET_PID"
for ((i = 0; i < 100; i++)); do
  [ "$(blocks_on 3)" = 0 ] && break
  sleep 0.05
done
if [ "$(blocks_on 1)" = 0 ] && [ "$(blocks_on 3)" = 0 ]; then pass "SIGUSR1 resets every device"; else fail "SIGUSR1 resets every device"; fi
stop_fleet

# Eight devices on one address, each on a port of its own.
start_fleet b --devices 8 --port-per-device
ports=$(printf '%s\n' "${URLS[@]:1}" | sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)/StorageService$|\1|p' | sort -u | wc -l)
if [ "$ports" = 8 ]; then pass "--port-per-device: eight ports on 127.0.0.1"; else fail "--port-per-device: eight ports"; fi
run_kivo --url "${URLS[8]}" alloc last --size 1K
expect_rc 0 "alloc on the last device"
if [ "$(blocks_on 8)" = 1 ] && [ "$(blocks_on 7)" = 0 ]; then pass "the port devices are independent"; else fail "port devices"; fi
stop_fleet

# Addresses from a list, in its order.
printf '# lab\n127.0.7.9\n\n127.0.7.3\n' >"$WORK/listen"
start_fleet l --listen-list "$WORK/listen"
if [ "$(sed -n 's/^DEVICES=//p' "$WORK/l.ready")" = 2 ] && [[ "${URLS[1]}" == http://127.0.7.9:* ]] &&
  [[ "${URLS[2]}" == http://127.0.7.3:* ]]; then
  pass "--listen-list: one device per listed address"
else
  fail "--listen-list: one device per listed address"
fi
stop_fleet

# A hundred devices need more descriptors than a soft limit of 128 allows:
# the program raises its soft limit to the hard one.
if [ "$(ulimit -Hn)" = unlimited ] || [ "$(ulimit -Hn)" -ge 1024 ]; then
  rm -f "$WORK/c.ready"
  (
    ulimit -Sn 128
    exec "$KIVO_DEVICE" --devices 100 --http-port 0 --provider-dir "$WORK/provider" \
      --password-file "$WORK/device-password" --ready-file "$WORK/c.ready" >"$WORK/c.out" 2>"$WORK/c.err"
  ) &
  FLEET_PID=$!
  for ((i = 0; i < 400; i++)); do
    if [ -s "$WORK/c.ready" ] || ! kill -0 "$FLEET_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if grep -q '^DEVICE_100_HTTP_URL=http://127.0.1.100:' "$WORK/c.ready" 2>/dev/null; then
    pass "a hundred devices start under a soft descriptor limit of 128"
  else
    fail "a hundred devices start under a soft descriptor limit of 128 ($(head -c 300 "$WORK/c.err"))"
  fi
  stop_fleet
fi

# Options that cannot work are refused before anything starts.
refused() {
  local says=$1
  shift
  LAST_COMMAND="kivo-device $*"
  "$KIVO_DEVICE" --password-file "$WORK/device-password" --provider-dir "$WORK/provider" "$@" >"$OUT" 2>"$ERR"
  RC=$?
  expect_rc 2 "refused: $*"
  expect_stderr "$says" "the refusal of $* says why"
}
refused "give --state-dir" --devices 3 --state "$WORK/one.db"
refused "SEL:KIND" --devices 3 --fault drop
refused "names device 4" --devices 3 --fault 2-4:drop
refused "bad value for --devices" --devices 0
printf '127.0.7.1\n\033]0;owned\007\n' >"$WORK/bad-listen"
refused "line 2 of listen list" --listen-list "$WORK/bad-listen"
expect_no_output_of "owned" "a bad listen line is not echoed to the terminal"

finish
