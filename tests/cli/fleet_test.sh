#!/usr/bin/env bash
# kivo on many devices in one run, against real kivo-device processes (one
# of them serving 47 devices) and misbehaving peers on loopback: exactly one record per device whatever
# failed, each failure classified, exit codes for partial failure, time
# bounded by the slowest allowed limit (never the sum), a file written to
# every device and read back from each, the run's deadline, retries only
# where nothing can have been carried out, and names that cannot reach the
# terminal raw.
source "$(dirname "$0")/harness.sh"

PEERS_PID=""
DEVICE_PIDS=()
stop_all() {
  local p
  for p in "${DEVICE_PIDS[@]}" $PEERS_PID; do kill "$p" 2>/dev/null; done
  for p in "${DEVICE_PIDS[@]}" $PEERS_PID; do wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap stop_all EXIT

printf '%s\n' "$DEVICE_PASSWORD" >"$WORK/device-password"
printf 'another-%s\n' "$RANDOM" >"$WORK/other-password"

# Starts a kivo-device with the password of file $1 and the options that
# follow, its ready file in $WORK/$2.ready; prints nothing.
start_devices() {
  local password=$1 name=$2
  shift 2
  "$KIVO_DEVICE" --http-port 0 --local-sockets none --provider-dir "$WORK" --password-file "$password" \
    --ready-file "$WORK/$name.ready" "$@" >"$WORK/$name.out" 2>&1 &
  DEVICE_PIDS+=($!)
}
wait_ready() {
  local i
  for ((i = 0; i < 400; i++)); do
    [ -s "$WORK/$1.ready" ] && return
    sleep 0.05
  done
  echo "kivo-device ($1) did not start" >&2
  cat "$WORK/$1.out" >&2
  exit 1
}

# 47 devices in one process on 127.0.1.1-47 (not 127.0.0.1: a URL naming
# this machine's own address first asks its local channel): 46 good ones
# and one that answers its first request with HTTP 503. One device on its
# own, whose password differs from the run's.
start_devices "$WORK/device-password" fleet --devices 47 --listen 127.0.1.1 --url-list "$WORK/urls" \
  --fault 47:http-status=503x1
start_devices "$WORK/other-password" other --listen 127.0.2.1
wait_ready fleet
wait_ready other
mapfile -t URLS <"$WORK/urls"
GOOD=("${URLS[@]:0:46}")
BUSY_ONCE=${URLS[46]}
WRONG_PASSWORD=$(device_url "$WORK/other.ready")
DEAD=http://127.0.2.2:1/StorageService  # nothing listens there: refused at once

python3 "$(dirname "$0")/fleet_peers.py" silent@127.0.2.3 reset@127.0.2.4 full@127.0.2.7 \
  >"$WORK/peers" 2>"$WORK/peers.err" &
PEERS_PID=$!
for ((i = 0; i < 200; i++)); do [ -f "$WORK/peers" ] && [ "$(wc -l <"$WORK/peers")" -ge 3 ] && break; sleep 0.05; done
peer_url() { echo "http://$1:$(awk -v k="$2" '$1 == k {print $2}' "$WORK/peers")/StorageService"; }
SILENT=$(peer_url 127.0.2.3 silent)
RESET=$(peer_url 127.0.2.4 reset)
NO_CONNECTION=$(peer_url 127.0.2.7 full)

export KIVO_USER=admin KIVO_PASSWORD=$DEVICE_PASSWORD
unset KIVO_URL

join() { local IFS=,; echo "$*"; }
records() { jq -c 'select(.target != null)' "$OUT"; }
record_of() { jq -c --arg t "$1" 'select(.target == $t)' "$OUT"; }
# A jq condition on the array of the last run's per-device records.
expect_records() {
  if jq -s -e "[.[] | select(.target != null)] | $1" "$OUT" >/dev/null 2>&1; then pass "$2"; else fail "$2 (jq: $1)"; fi
}

# --- 50 devices, four of them failing in four ways --------------------------
ALL=$(join "${GOOD[@]}" "$WRONG_PASSWORD" "$DEAD" "$SILENT" "$RESET")
START=$(date +%s)
run_kivo --json --timeout 2 --targets "$ALL" df
ELAPSED=$(($(date +%s) - START))
expect_rc 10 "some devices failed, some succeeded: exit 10"
if [ "$(records | wc -l)" -eq 50 ] && [ "$(records | jq -r .target | sort -u | wc -l)" -eq 50 ] &&
  [ "$(tail -1 "$OUT" | jq -c '.summary | [.targets, .succeeded, .failed, .exitCode]')" = "[50,46,4,10]" ]; then
  pass "one record per device (50, each name once), the summary last"
else
  fail "one record per device and the summary"
fi
while IFS='|' read -r what url condition; do
  if record_of "$url" | jq -e "$condition" >/dev/null; then pass "$what"; else fail "$what ($condition)"; fi
done <<EOF
a wrong password is a credentials failure (401)|$WRONG_PASSWORD|.exitCode == 4 and .exitClass == "credentials" and .error.httpStatus == 401 and .timeout == null
a dead address is refused at once|$DEAD|.exitClass == "network" and .error.curlCode == 7 and .attempts == 1
a silent device ends with its own budget|$SILENT|.exitClass == "network" and .timeout == "device" and .error.curlCode == 28
a device that resets the connection once it has the request|$RESET|.exitClass == "network" and (.error.curlCode == 55 or .error.curlCode == 56) and .attempts == 1
a good device gives the command's result|${GOOD[5]}|.ok and .exitClass == "ok" and .code == 0 and .result.bytesAvailable > 0
EOF
if tail -1 "$OUT" | jq -e '.summary.byExitClass == {"credentials":1,"network":3,"ok":46}' >/dev/null; then
  pass "the summary counts by exit class"
else
  fail "the summary counts by exit class"
fi
# The silent device would hold the run for minutes on the library's limits.
if [ "$ELAPSED" -lt 30 ]; then pass "the run ends with the slowest device's --timeout (${ELAPSED}s)"; else fail "the run took ${ELAPSED}s"; fi
expect_no_output_of "$DEVICE_PASSWORD" "no record holds the password"

# The same in text: output lines prefixed on standard output, errors only on
# standard error.
run_kivo --timeout 2 --targets "$ALL" df
expect_rc 10 "text: exit 10"
if [ "$(grep -c ': 1 MiB (1048576 bytes) available$' "$OUT")" -eq 46 ] && ! grep -q "error" "$OUT" &&
  [ "$(grep -c ': error: ' "$ERR")" -eq 4 ] && grep -q -F "$DEAD: error: cannot register" "$ERR"; then
  pass "text: one prefixed line per good device on standard output, one error line per failed one on standard error"
else
  fail "text: prefixed output and errors"
fi
DEAD2=http://127.0.2.6:1/StorageService
run_kivo -C --timeout 2 --targets "$(join "${GOOD[@]:0:3}" "$DEAD" "$DEAD2")" df
if [ "$(grep -c '^1 MiB (1048576 bytes) available$' "$OUT")" -eq 1 ] && grep -q -F -x "$(join "${GOOD[@]:0:3}")" "$OUT" &&
  grep -q -F -x "$DEAD,$DEAD2" "$ERR"; then
  pass "--collate: one block for identical output under the devices' names"
else
  fail "--collate groups identical output"
fi
# Each message names its own device: the block shows it once, in general.
if [ "$(grep -c '^error: ' "$ERR")" -eq 1 ] && grep -q -F 'error: cannot register with {target}' "$ERR"; then
  pass "--collate: the same failure of two devices is one block, the device named {target}"
else
  fail "--collate groups failures that differ only in the device's name"
fi

# --- exit codes of all-ok and all-failed runs --------------------------------
while IFS='|' read -r what targets rc; do
  run_kivo --json --targets "$targets" df
  if [ "$RC" -eq "$rc" ] && [ "$(records | wc -l)" -eq "$(tr ',' '\n' <<<"$targets" | wc -l)" ]; then
    pass "$what: exit $rc, one record each"
  else
    fail "$what: exit $rc"
  fi
done <<EOF
every device succeeded|$(join "${GOOD[@]:0:5}")|0
every device failed|$DEAD,http://127.0.2.6:1/StorageService,$WRONG_PASSWORD|11
EOF

# --- one file to every device, read back from each ---------------------------
head -c 3000 /dev/urandom >"$WORK/data"
FLEET=$(join "${GOOD[@]}")
# From a pipe, which can be read only once, whatever the number of devices.
LAST_COMMAND="cat data | kivo --json --targets ... write notes --create 4K --verify"
cat "$WORK/data" | "$KIVO" --json --targets "$FLEET" write notes --create 4K --verify >"$OUT" 2>"$ERR"
RC=$?
expect_rc 0 "write --create --verify from a pipe to 46 devices"
expect_records 'length == 46 and all(.ok and .result.bytesWritten == 3000 and .result.verified and .result.created)' \
  "each device's block was created, written and verified"
expect_records 'all(.notes | any(startswith("wrote ") and contains("(3000 bytes)")))' "each record keeps what text mode notes on standard error"
mkdir "$WORK/back"
run_kivo --targets "$FLEET" read notes --output-dir "$WORK/back"
expect_rc 0 "read --output-dir from 46 devices"
same=0
for f in "$WORK"/back/*; do cmp -s -n 3000 "$f" "$WORK/data" && same=$((same + 1)); done
if [ "$same" -eq 46 ] && [ "$(ls -A "$WORK/back" | wc -l)" -eq 46 ]; then
  pass "46 files, each the data written, byte for byte"
else
  fail "read back: $same of 46 files match"
fi
run_kivo --targets "$FLEET" write notes "$WORK/data"
expect_rc 0 "a second write, from a file, finds the block by name"
run_kivo -C --targets "$(join "${GOOD[@]:0:2}")" write notes "$WORK/data"
if grep -q -F -x "$(join "${GOOD[@]:0:2}")" "$ERR" && grep -q '^wrote .*(3000 bytes)' "$ERR"; then
  pass "--collate: a write's notes, all it shows, are kept (one block)"
else
  fail "--collate keeps a write's notes"
fi
run_kivo --targets "$FLEET" read notes
expect_rc 1 "a read on several devices without --output-dir is refused"
run_kivo --targets "${GOOD[1]}/a/b,${GOOD[1]}/a_b" read notes --output-dir "$WORK/back"
expect_rc 1 "two devices that would share one file are refused before any is asked"
expect_stderr "same file" "the clash is named"

# --- the run's deadline --------------------------------------------------------
run_kivo --json --fanout 1 --timeout 30 --deadline 1.5 --targets "$SILENT,$(join "${GOOD[@]:0:3}")" df
expect_rc 11 "nothing done by the deadline: exit 11"
# The device after the silent one may still start in the last millisecond;
# the two behind it cannot.
if [ "$(records | wc -l)" -eq 4 ] && record_of "$SILENT" | jq -e '.timeout == "deadline" and .attempts == 1' >/dev/null &&
  jq -s -e '[.[] | select(.target)] | all(.exitClass == "deadline" and .timeout == "deadline" and (.ok | not))' "$OUT" >/dev/null &&
  [ "$(records | jq -c 'select(.attempts == 0)' | wc -l)" -ge 2 ]; then
  pass "the silent device ends at the deadline; those not started get their records, attempts 0"
else
  fail "deadline records"
fi

# --- retries -------------------------------------------------------------------
run_kivo --json --retry 2 --timeout 10 --connect-timeout 0.5 --targets "$BUSY_ONCE,$DEAD,$WRONG_PASSWORD,$RESET,$NO_CONNECTION" df
while IFS='|' read -r what url condition; do
  if record_of "$url" | jq -e "$condition" >/dev/null; then pass "$what"; else fail "$what ($condition)"; fi
done <<EOF
a 503 is retried, and the second sequence succeeds|$BUSY_ONCE|.ok and .attempts == 2
a refused connection is retried up to --retry|$DEAD|.attempts == 3 and .error.curlCode == 7 and .retriesCut == null
a refused password is never retried|$WRONG_PASSWORD|.attempts == 1 and .error.httpStatus == 401
a reset connection may have been carried out: not retried|$RESET|.attempts == 1
no connection within --connect-timeout is retried|$NO_CONNECTION|.timeout == "connect" and .attempts == 3
EOF
# Pauses of 0.1, 0.2, 0.4, ... s: a second cannot hold a hundred retries.
run_kivo --json --retry 100 --timeout 1 --targets "$DEAD" df
expect_records '.[0].retriesCut == "device" and .[0].attempts > 1 and .[0].attempts < 101' \
  "retries cut short by the device's --timeout say so"
run_kivo --json --retry 2 --timeout 1 --targets "$SILENT" df
expect_records '.[0].timeout == "device" and .[0].attempts == 1' "a timeout once connected is never retried"
# A connect limit cut short by what is left of the device's time is the
# device's budget, not the connect limit.
run_kivo --json --connect-timeout 30 --timeout 1 --targets "$NO_CONNECTION" df
expect_records '.[0].timeout == "device" and .[0].attempts == 1' "the device's --timeout ends a connection attempt that would wait longer"

# --- one budget across every exchange and every road ---------------------------
# Each answer of this device takes 1.9 s, and registering alone is several
# exchanges: the budget is the device's however many exchanges its calls
# make (given afresh to each exchange, it would last 3 of them).
start_devices "$WORK/device-password" slow --devices 1 --listen 127.0.3.1 --url-list "$WORK/slow-url" \
  --fault 1:delay=1900
wait_ready slow
SLOW=$(head -1 "$WORK/slow-url")
while IFS='|' read -r what limit binding; do
  # shellcheck disable=SC2086
  run_kivo --json $limit --targets "$SLOW,${GOOD[0]}" df
  if record_of "$SLOW" | jq -e --arg b "$binding" '.timeout == $b and .exitCode == 5 and .elapsedMs < 4000' >/dev/null; then
    pass "$what"
  else
    fail "$what"
  fi
done <<EOF
--deadline 2 ends a device that is slow at every exchange by then|--deadline 2|deadline
--timeout 2 ends a device that is slow at every exchange by then|--timeout 2|device
EOF
# A URL naming this machine asks the local channel first: a provider there
# that takes the connection and never answers costs the device's --timeout,
# not the channel's own 80 s.
mkdir "$WORK/silent-local"
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(8); open(sys.argv[2], "w").close(); time.sleep(600)' \
  "$WORK/silent-local/primary.sock" "$WORK/silent-local.ready" &
DEVICE_PIDS+=($!)
for ((i = 0; i < 200; i++)); do [ -f "$WORK/silent-local.ready" ] && break; sleep 0.05; done
LOCAL_NAME=http://127.0.0.1:1/StorageService
LAST_COMMAND="KIVOLIB_PROVIDER_DIR=silent-local kivo --json --timeout 1 --deadline 5 --targets $LOCAL_NAME,... df"
timeout 30 env KIVOLIB_PROVIDER_DIR="$WORK/silent-local" "$KIVO" --json --timeout 1 --deadline 5 \
  --targets "$LOCAL_NAME,${GOOD[0]}" df </dev/null >"$OUT" 2>"$ERR"
RC=$?
expect_rc 10 "a silent local provider fails its device only"
if record_of "$LOCAL_NAME" | jq -e '.timeout == "device" and .exitCode == 5 and .elapsedMs < 10000' >/dev/null &&
  tail -1 "$OUT" | jq -e '.summary.targets == 2' >/dev/null; then
  pass "the silent local channel ends with the device's --timeout, and the run gives its summary"
else
  fail "the silent local channel ends with the device's --timeout"
fi

# --- names and streams ---------------------------------------------------------
EVIL=$'http://127.0.2.2:1/\e[2J\e]0;owned\a'
run_kivo --targets "$EVIL" df
if ! grep -q $'\e' "$ERR" && grep -q -F '\x1B[2J' "$ERR"; then pass "a target name reaches the terminal escaped"; else fail "escape characters reached the terminal"; fi
# Such names never become targets: the selection refuses them before any
# device is asked, and the refusal itself is valid JSON with the bytes shown
# escaped, whatever they are.
run_kivo --json --targets "$EVIL" df
expect_rc 2 "a target URL with control characters is refused up front"
if ! grep -q $'\e' "$OUT" && jq -e '.error.message | contains("\\x1B[2J")' "$OUT" >/dev/null; then
  pass "the refusal shows the control characters escaped"
else
  fail "the refusal shows the control characters escaped"
fi
run_kivo --json --targets $'http://127.0.2.2:1/\xff\xfe' df
expect_rc 2 "a target URL that is not UTF-8 is refused up front"
# (jq would repair the bytes itself; Python's strict decoding does not.)
if python3 -c 'import json, sys
[json.loads(l.decode("utf-8")) for l in open(sys.argv[1], "rb")]' "$OUT"; then
  pass "a name that is not UTF-8 still gives valid UTF-8 JSON"
else
  fail "a name that is not UTF-8 still gives valid UTF-8 JSON"
fi
LAST_COMMAND="kivo --targets ... df >&-"
"$KIVO" --json --targets "${GOOD[0]}" df </dev/null >&- 2>"$ERR"
RC=$?
expect_rc 9 "a fleet run with standard output closed is refused"
run_kivo --trace --targets "$(join "${GOOD[@]:0:2}")" df
if grep -q -F "${GOOD[0]}: trace: RegisterApplication via " "$ERR" && grep -q -F "${GOOD[1]}: trace: UnregisterApplication via " "$ERR" &&
  ! grep -q '^trace: ' "$ERR"; then
  pass "--trace: each line of a fleet run names its device"
else
  fail "--trace lines name their device"
fi
expect_no_output_of "$DEVICE_PASSWORD" "and never show the password"
# A reader that goes away: kivo is not killed by SIGPIPE between two calls of
# a device's sequence; the failed write stops it taking devices, and it ends
# with exit 9 and one line. Eight silent devices one after another would take
# 16 s; the first is cut off by its 2 s, then no other starts.
SILENTS=()
for i in 1 2 3 4 5 6 7 8; do SILENTS+=("${SILENT%/StorageService}/s$i"); done
LAST_COMMAND="kivo --json --fanout 1 --timeout 2 --targets GOOD,8 silent df | head -1"
START=$(date +%s)
"$KIVO" --json --fanout 1 --timeout 2 --targets "$(join "${GOOD[0]}" "${SILENTS[@]}")" df </dev/null 2>"$ERR" |
  head -1 >"$OUT"
RC=${PIPESTATUS[0]}
ELAPSED=$(($(date +%s) - START))
expect_rc 9 "standard output closed by its reader mid-run: exit 9, not SIGPIPE"
if [ "$(wc -l <"$ERR")" -eq 1 ] && grep -q "cannot write to standard output" "$ERR" && [ "$ELAPSED" -lt 10 ]; then
  pass "one line on standard error, and no device started after the failed write (${ELAPSED}s)"
else
  fail "after the failed write (${ELAPSED}s)"
fi
while IFS='|' read -r what rc args; do
  # shellcheck disable=SC2086
  run_kivo $args df
  expect_rc "$rc" "$what"
done <<EOF
--fanout 0 is refused|2|--fanout 0 --targets ${GOOD[0]}
--timeout that is not a number is refused|2|--timeout soon --targets ${GOOD[0]}
--deadline of zero seconds is refused|2|--deadline 0 --targets ${GOOD[0]}
--timeout with an exponent is refused|2|--timeout 1e3 --targets ${GOOD[0]}
a fraction of a second is a limit|0|--connect-timeout .5 --timeout 2.5 --deadline 30 --targets ${GOOD[0]}
EOF
run_kivo --targets "${GOOD[0]}" decode 2011
expect_rc 1 "a command that does not talk to a device takes no --targets"

# --- the limits from the environment ------------------------------------------
# KIVO_TIMEOUT and KIVO_CONNECT_TIMEOUT stand in for the options on every
# worker (the fleet's defaults, 60 and 10 seconds, would be far past the
# bounds); an option still wins over them.
while IFS='|' read -r what variables targets options condition; do
  LAST_COMMAND="$variables kivo --json $options --targets $targets df"
  # shellcheck disable=SC2086
  env $variables timeout 50 "$KIVO" --json $options --targets "$targets" df </dev/null >"$OUT" 2>"$ERR"
  RC=$?
  if [ "$RC" -ne 124 ] && record_of "${targets%%,*}" | jq -e "$condition" >/dev/null; then pass "$what"; else fail "$what ($condition)"; fi
done <<EOF
KIVO_TIMEOUT bounds a silent device in a fleet|KIVO_TIMEOUT=1|$SILENT,${GOOD[0]}||.timeout == "device" and .elapsedMs < 8000
KIVO_CONNECT_TIMEOUT bounds a connection in a fleet|KIVO_CONNECT_TIMEOUT=1|$NO_CONNECTION,${GOOD[0]}|--timeout 40|.timeout == "connect" and .elapsedMs < 8000
--timeout wins over KIVO_TIMEOUT|KIVO_TIMEOUT=30|$SILENT,${GOOD[0]}|--timeout 1|.timeout == "device" and .elapsedMs < 8000
EOF

# --- one device with the time options ------------------------------------------
run_kivo --json --url "$SILENT" --timeout 1 df
expect_rc 5 "one silent device with --timeout: exit 5"
expect_json '.error.timeout == "device"' "the single run names the spent budget"

finish
