#!/usr/bin/env bash
# A fleet chosen through devices.toml against one kivo-device serving twelve
# devices: a range entry on a URL template, passwords of their own (a
# variable, a wrong one in a file), groups, the exit code of a partial
# failure; HTTPS where each device trusts its own CA file, all in one
# process at the same time; a host_uuid that gives one device's
# registration its own identity; the collated header folding the range;
# and write --verify asking for the block's attributes once.
source "$(dirname "$0")/harness.sh"

FLEET_PID=""
stop_fleet() {
  if [ -n "$FLEET_PID" ]; then
    kill "$FLEET_PID" 2>/dev/null
    wait "$FLEET_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap stop_fleet EXIT
unset KIVO_URL KIVOLIB_CA_FILE KIVO_CONFIG XDG_CONFIG_HOME

# --- certificates: a lab CA that issued the devices' certificate, and an
# unrelated CA.
# The lab's files sit beside its configuration; kivo runs from another
# folder, so each relative path in the files must be taken from theirs.
mkdir "$WORK/lab"
cd "$WORK/lab" || exit 1
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$1.key" -out "$1.pem" >/dev/null 2>&1
}

# The devices sit on addresses counted from NET.1, every one on the same
# fixed ports: a URL template has one port for all. Another test may hold
# the ports on its own addresses, so a net is drawn at random and drawn
# again when the emulator cannot start.
DEVICES=12
start_fleet() {
  local tries
  for ((tries = 0; tries < 5; tries++)); do
    NET=127.$((RANDOM % 200 + 40)).$((RANDOM % 250 + 1))
    PORT=$((RANDOM % 20000 + 20000))
    HTTPS_PORT=$((PORT + 1))
    local san="" i
    for ((i = 1; i <= DEVICES; i++)); do san+="${san:+,}IP:$NET.$i"; done
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$NET.1" \
      -keyout server.pem -out server.csr >/dev/null 2>&1
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$san" >server.ext
    openssl x509 -req -in server.csr -CA lab-ca.pem -CAkey lab-ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.crt >/dev/null 2>&1
    cat server.crt >>server.pem
    rm -f fleet.ready
    "$KIVO_DEVICE" --devices "$DEVICES" --listen "$NET.1" --http-port "$PORT" --https-port "$HTTPS_PORT" \
      --cert server.pem --local-sockets none --provider-dir "$WORK/provider" \
      --password-file device-password --ready-file fleet.ready --verbose >fleet.out 2>fleet.err &
    FLEET_PID=$!
    for ((i = 0; i < 400; i++)); do
      if [ -s fleet.ready ] || ! kill -0 "$FLEET_PID" 2>/dev/null; then break; fi
      sleep 0.05
    done
    [ -s fleet.ready ] && return
    kill "$FLEET_PID" 2>/dev/null
    wait "$FLEET_PID" 2>/dev/null
    FLEET_PID=""
  done
  echo "kivo-device did not start:"
  cat fleet.err
  exit 1
}

make_ca lab-ca
make_ca other-ca
(umask 077 && printf '%s\n' "$DEVICE_PASSWORD" >device-password &&
  printf '%s\n' "$DEVICE_PASSWORD" >lab.password && printf 'not-%s\n' "$DEVICE_PASSWORD" >wrong.password)
start_fleet
export KIVOLIB_SETTINGS_FILE=$WORK/settings
unset KIVO_PASSWORD
export TENTH_PASSWORD=$DEVICE_PASSWORD
HOST_UUID=0C0FFEE0-1234-4321-ABCD-00000000000A

cat >devices.toml <<TOML
[defaults]
user = "admin"
password_file = "lab.password"

[devices.rack]
hosts = "$NET.[1-8]"
url = "http://{host}:$PORT/StorageService"

[devices.refused]
url = "http://$NET.9:$PORT/StorageService"
password_file = "wrong.password"

[devices.tenth]
url = "http://$NET.10:$PORT/StorageService"
password_env = "TENTH_PASSWORD"
host_uuid = "$HOST_UUID"

[groups]
all = ["rack", "refused", "tenth"]
good = ["rack", "tenth"]
TOML
chmod 0644 devices.toml
C=(--config "$WORK/lab/devices.toml")
cd "$WORK" || exit 1

records() { jq -c 'select(.target != null)' "$OUT"; }
# A jq condition on the array of the last run's per-device records.
expect_records() {
  if jq -s -e "[.[] | select(.target != null)] | $1" "$OUT" >/dev/null 2>&1; then pass "$2"; else fail "$2 (jq: $1)"; fi
}
expect_no_secret() {
  expect_no_output_of "$DEVICE_PASSWORD" "$1: no output holds the password"
}

# --- passwords of their own, groups, partial failure ------------------------
run_kivo "${C[@]}" --json -d all df
expect_rc 10 "a group where one device refuses its password: exit 10"
expect_records "length == 10 and ([.[].target] | unique | length) == 10" "one record per device of the group"
expect_records '[.[] | select(.target == "refused")] == [.[] | select(.ok | not)] and
  (.[] | select(.target == "refused") | .exitClass == "credentials" and .exitCode == 4 and .error.httpStatus == 401)' \
  "only the device whose own file holds a wrong password fails, as credentials (HTTP 401)"
expect_records "[.[] | select(.ok) | .target] | sort == ([\"$NET.\" + (range(1; 9) | tostring)] + [\"tenth\"] | sort)" \
  "every host of the range entry and the device with its password variable succeed"
if tail -1 "$OUT" | jq -e '.summary.byExitClass == {"credentials":1,"ok":9} and .summary.exitCode == 10' >/dev/null; then
  pass "the summary counts 9 ok and 1 credentials"
else
  fail "the summary counts 9 ok and 1 credentials"
fi
expect_no_secret "a group run"

while IFS='|' read -r what tenth rc condition; do
  TENTH_PASSWORD=$tenth run_kivo "${C[@]}" --json -d good df
  if [ "$RC" -eq "$rc" ] && jq -s -e "[.[] | select(.target != null)] | length == 9 and ($condition)" "$OUT" >/dev/null; then
    pass "$what: exit $rc"
  else
    fail "$what: exit $rc ($condition)"
  fi
done <<EOF
only the good devices|$DEVICE_PASSWORD|0|all(.ok)
the variable, not the defaults' file, is the tenth device's password|wrong-$RANDOM|10|[.[] | select(.ok | not) | .target] == ["tenth"]
EOF
run_kivo_without TENTH_PASSWORD "${C[@]}" --json -d good df
expect_rc 4 "a password variable that is not set: exit 4 before any device is asked"
expect_stdout "TENTH_PASSWORD" "the variable is named"
if [ "$(records | wc -l)" -eq 0 ]; then pass "and no device record"; else fail "no device record for an unset variable"; fi

# --- HTTPS, each device with its own CA file, in one process at once ----------
# Interleaved, so that one worker thread goes from one trust store to the
# next: a store left behind by the previous device would show.
cat >lab/tls.toml <<TOML
[defaults]
user = "admin"
password_file = "lab.password"
url = "https://{host}:$HTTPS_PORT/StorageService"

[devices.lab]
hosts = "$NET.[1,4,7,10]"
ca_file = "lab-ca.pem"

[devices.other]
hosts = "$NET.[2,5,8,11]"
ca_file = "other-ca.pem"

[devices.plain]
hosts = "$NET.[3,6,9,12]"
TOML
chmod 0644 lab/tls.toml
T=(--config "$WORK/lab/tls.toml" --targets "$NET.[1-12]")
on() { local h out=""; for h in "$@"; do out+="${out:+,}\"$NET.$h\""; done; echo "[$out]"; }
LAB=$(on 1 4 7 10)
OTHER=$(on 2 5 8 11)
PLAIN=$(on 3 6 9 12)
untrusted='all(.ok | not) and all(.error.tlsVerificationFailed == true and .exitCode == 4)'
while IFS='|' read -r what ca fanout trusted refused; do
  KIVOLIB_CA_FILE=$ca run_kivo "${T[@]}" --json --fanout "$fanout" df
  if [ "$RC" -eq 10 ] &&
    jq -s -e "[.[] | select(.target != null)] as \$r | (\$r | length) == 12 and
      ([\$r[] | select(.ok) | .target] | sort) == ($trusted | sort) and
      ([\$r[] | select(.target | IN(($refused)[]))] | $untrusted)" "$OUT" >/dev/null; then
    pass "$what"
  else
    fail "$what"
  fi
done <<EOF
--fanout 12, no CA for the rest: only the lab CA's devices are trusted||12|$LAB|$OTHER + $PLAIN
--fanout 3, threads reused across trust stores||3|$LAB|$OTHER + $PLAIN
KIVOLIB_CA_FILE names the lab CA: it serves the devices without a CA file of their own|$WORK/lab/lab-ca.pem|12|$LAB + $PLAIN|$OTHER
the same with threads reused|$WORK/lab/lab-ca.pem|3|$LAB + $PLAIN|$OTHER
one worker in selection order: each device after another's CA file is back on the run's|$WORK/lab/lab-ca.pem|1|$LAB + $PLAIN|$OTHER
EOF
KIVOLIB_CA_FILE=$WORK/lab/lab-ca.pem run_kivo "${T[@]}" --json df
expect_no_secret "an HTTPS run"
KIVOLIB_CA_FILE=$WORK/lab/other-ca.pem run_kivo --config "$WORK/lab/tls.toml" --json -d other,plain df
expect_rc 11 "the other CA trusts none of them: exit 11"
expect_records "length == 8 and $untrusted" "each record says the TLS verification failed"

# A CA file that is a FIFO: libcurl would open it blocking, outside every
# time limit, and the run would never end (hence the outer timeout).
mkfifo lab/fifo-ca.pem
cat >lab/fifo.toml <<TOML
[defaults]
user = "admin"
password_file = "lab.password"
[devices.stuck]
url = "https://$NET.1:$HTTPS_PORT/StorageService"
ca_file = "fifo-ca.pem"
[devices.fine]
url = "https://$NET.2:$HTTPS_PORT/StorageService"
ca_file = "lab-ca.pem"
TOML
chmod 0644 lab/fifo.toml
LAST_COMMAND="kivo --config lab/fifo.toml --json --timeout 5 -d stuck,fine df"
timeout 20 "$KIVO" --config lab/fifo.toml --json --timeout 5 -d stuck,fine df </dev/null >"$OUT" 2>"$ERR"
RC=$?
expect_rc 10 "a CA file that is a FIFO fails its own device at once; the run ends"
expect_records '(.[] | select(.target == "fine") | .ok) and (.[] | select(.target == "stuck") |
  .error.curlCode == 77 and (.error.message | contains("fifo-ca.pem is not a regular file")))' \
  "the record names the CA file that is not a regular file"

# --- host_uuid: the tenth device registers as its own application -------------
head -c 1000 /dev/urandom >data
run_kivo "${C[@]}" --json -d good write notes data --create 1K
expect_rc 0 "a fleet write to the good devices"
TENTH_URL=http://$NET.10:$PORT/StorageService
FIRST_URL=http://$NET.1:$PORT/StorageService
while IFS='|' read -r what url uuid rc; do
  rm -f back
  run_kivo --url "$url" ${uuid:+--host-uuid "$uuid"} --password-file lab/lab.password --user admin read notes "$WORK/back" --size 1000
  if [ "$RC" -eq "$rc" ] && { [ "$rc" -ne 0 ] || cmp -s back data; }; then pass "$what"; else fail "$what"; fi
done <<EOF
the tenth device's block is there under the configured host_uuid|$TENTH_URL|$HOST_UUID|0
and not under this machine's own identifier (a private block of another application)|$TENTH_URL||3
a device without host_uuid wrote under this machine's own|$FIRST_URL||0
EOF

# --- collated text: the range's hosts under one folded header -----------------
run_kivo "${C[@]}" -C -d all df
expect_rc 10 "collated: exit 10"
expect_stdout "^$NET\.\[1-8\],tenth$" "the header folds the range's hosts"
if [ "$(grep -c ' available$' "$OUT")" -eq 1 ]; then pass "one block for the nine identical outputs"; else fail "one collated block"; fi
if grep -q -x "refused" "$ERR" && grep -q "refused the user name and password" "$ERR"; then
  pass "the failed device gets its own block on standard error"
else
  fail "the failed device's block on standard error"
fi

# --- write --verify describes the block once -----------------------------------
run_kivo --trace --url "$FIRST_URL" --password-file lab/lab.password --user admin write notes data --verify
expect_rc 0 "write --verify by name"
if [ "$(grep -c '^trace: GetBlockAttributes ' "$ERR")" -eq 1 ]; then
  pass "the block found by name is not asked for its attributes again"
else
  fail "GetBlockAttributes asked $(grep -c '^trace: GetBlockAttributes ' "$ERR") times for one block"
fi
expect_no_secret "a traced run"

finish
