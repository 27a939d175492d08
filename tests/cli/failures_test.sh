#!/usr/bin/env bash
# Failures that the network error value alone lumps together each get their
# own sentence and exit code: a refused password, a wrong path, an untrusted
# server certificate, a device that never answers; a device that reports a
# maximum message size of 0; and device statuses named as kivo-device's.
source "$(dirname "$0")/harness.sh"

# HTTPS with a self-signed certificate this machine does not trust.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/server.pem" -out "$WORK/server.crt" >/dev/null 2>&1
cat "$WORK/server.crt" >>"$WORK/server.pem"
start_device --https-port 0 --cert "$WORK/server.pem"
HTTPS_URL=$(sed -n 's/^HTTPS_URL=//p' "$WORK/ready" | head -1)
DEVICE_PROCESS=$(sed -n 's/^PID=//p' "$WORK/ready")

# One row per failure: how to provoke it, the exit code, the words that
# name it, and a JSON condition on the error object.
while IFS='|' read -r name url password rc words condition; do
  KIVO_PASSWORD=$password run_kivo --json --url "$url" df
  if [ "$RC" -eq "$rc" ] && jq -e --arg w "$words" ".error.message | contains(\$w)" "$OUT" >/dev/null &&
    jq -e ".error | $condition" "$OUT" >/dev/null && ! grep -q "most often" "$OUT"; then
    pass "$name: exit $rc, $words"
  else
    fail "$name: exit $rc, $words, $condition"
  fi
done <<EOF
wrong password|$DEVICE_URL|wrong-password|4|refused the user name and password|.httpStatus == 401
wrong path|${DEVICE_URL%/StorageService}/Elsewhere|$DEVICE_PASSWORD|2|no storage service at that path (HTTP 404)|.httpStatus == 404
untrusted certificate|$HTTPS_URL|$DEVICE_PASSWORD|4|certificate was not accepted|.tlsVerificationFailed and .curlCode > 0
EOF

# A device that takes the connection and never answers: the limit that
# ended the wait is named, not the credentials. (The .asmx URL goes over the
# network at once; a stopped process still has its connections accepted.)
kill -STOP "$DEVICE_PROCESS"
KIVO_TIMEOUT=1 run_kivo --json --url "${DEVICE_URL}.asmx" df
kill -CONT "$DEVICE_PROCESS"
expect_rc 5 "a device that never answers: exit 5"
expect_json '.error.timeout == "total" and (.error.message | contains("total time limit"))' \
  "the total limit is named"
expect_no_output_of "password" "a silent device is not blamed on the password"
KIVO_TIMEOUT=soon run_kivo df
expect_rc 2 "a timeout that is not a number is refused"

# Device statuses are kivo-device's names, and kivo says so.
run_kivo decode 2011
expect_stdout "DEVICE_STATUS (kivo-device: BLOCK_LOCKED)" "decode names the status as kivo-device's"
expect_stdout "Another device may give the number another meaning" "decode says other devices differ"
run_kivo --json decode 2011
expect_json '.deviceStatus == "BLOCK_LOCKED" and .deviceStatusNamedBy == "kivo-device"' "decode --json says whose name"

# A device reached through the local channel that reports a maximum message
# size of 0 refuses every request before it is sent; the command is not to
# blame.
stop_device
start_device --legacy-mode true --max-message-size 0
run_kivo df
expect_rc 6 "a maximum message size of 0: exit 6"
expect_stderr "maximum message size of 0" "the device's message size is named"
expect_no_output_of "Correct the arguments" "the arguments are not blamed"

# A device that closes the connection instead of answering the
# authenticated request: a network failure with libcurl's code for it, not
# a refused password, and the request reached the device once.
stop_device
# (An address other than 127.0.0.1: one naming this machine is asked over
# the local channel first, whose requests the fault drops too.)
start_device --listen 127.0.5.1 --local-sockets none --fault 1:drop --verbose
KIVO_PASSWORD=$DEVICE_PASSWORD run_kivo --json --url "$DEVICE_URL" df
expect_rc 5 "a device that drops the answer: exit 5"
expect_json '.error.curlCode == 52 and (.error | has("httpStatus") | not)' "the empty reply is named, no HTTP status"
expect_no_output_of "password" "a dropping device is not blamed on the password"
if [ "$(grep -c 'fault drop' "$WORK/device.err")" -eq 1 ] && ! grep -q 'auth=Digest.*http=401' "$WORK/device.err"; then
  pass "the dropped request went out once, no answer replayed"
else
  fail "the dropped request went out once, no answer replayed"
fi

finish
