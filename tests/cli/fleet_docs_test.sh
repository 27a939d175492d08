#!/usr/bin/env bash
# The worked example of docs/fleet.md, run as written: the same kivo-device,
# the configuration taken from the page, the same commands in the same
# order, each checked for what the page says it gives (exit codes, record
# counts, fields, the collated block). The page's 127.0.1.x:16992 becomes
# an address block and a port of this run's own, so parallel runs do not
# meet; nothing else is changed. When the page's commands change, the first
# check fails until this file follows.
source "$(dirname "$0")/harness.sh"

# The example runs in a folder of its own: every path given is made absolute.
PAGE=$(readlink -f "${KIVO_SOURCE_DIR:-$(dirname "$0")/../..}/docs/fleet.md")
KIVO=$(readlink -f "$KIVO")
KIVO_DEVICE=$(readlink -f "$KIVO_DEVICE")
DEMO=$WORK/demo
mkdir -p "$DEMO" "$WORK/bin"
ln -s "$KIVO" "$WORK/bin/kivo"
ln -s "$KIVO_DEVICE" "$WORK/bin/kivo-device"
export PATH=$WORK/bin:$PATH
unset KIVO_URL KIVO_USER KIVO_PASSWORD

# The worked example's section of the page.
sed -n '/^## A worked example/,$p' "$PAGE" >"$WORK/example"

# The commands this file runs and checks, as the page writes them.
STEPS=(
  "kivo devices"
  "kivo -d all targets"
  "kivo -d all df"
  "echo 'maintenance window: Sunday 02:00 UTC' >notes.txt"
  "kivo -d all --json write notes notes.txt --create 4K --verify >write.jsonl"
  "grep '\"first\"' write.jsonl"
  "tail -1 write.jsonl"
  "mkdir copies"
  "kivo -d all --json read notes --size 37 --output-dir copies >read.jsonl"
  "ls copies | wc -l"
  "cmp copies/first notes.txt && echo identical"
  "jq -c 'select(.ok == false) | {target, exitClass, httpStatus: .error.httpStatus}' read.jsonl"
  "jq -r 'select(.ok) | \"\\(.target) \\(.result.bytesRead) \\(.result.file)\"' read.jsonl | sort -V | head -3"
  "jq -c '.summary // empty' read.jsonl"
  "jq -s '[.[] | select(.result.created == true)] | length' write.jsonl"
  "kivo -d all -C df"
  "kivo -d all --retry 2 --json df | jq -c 'select(.ok == false) | {target, attempts}'"
  "kivo --targets '127.0.1.[2-6]' --json df | jq -c '.summary // empty'"
  "kivo -d 127.0.1.7 df"
  "printf '# no host yet\\n\\n' >hosts.txt"
  "kivo --targets-file hosts.txt df"
)
# The page's commands but the set-up, which this file does below, and
# "echo $?", whose value each step checks.
sed -n 's/^    \$ //p' "$WORK/example" |
  grep -v -E '^(\(umask|kivo-device|while|cat |export|echo \$\?|kill)' >"$WORK/page-steps"
printf '%s\n' "${STEPS[@]}" >"$WORK/test-steps"
if diff "$WORK/page-steps" "$WORK/test-steps" >"$WORK/steps.diff"; then
  pass "this file runs the worked example's commands, in the page's order"
else
  fail "this file runs the worked example's commands, in the page's order ($(tr '\n' ' ' <"$WORK/steps.diff"))"
fi

# The set-up as the page gives it: the password file, the twenty devices
# (the page's options, then this run's address and port), the
# configuration cut from the page.
cd "$DEMO" || exit 1
(umask 077; echo "lab-$RANDOM-$RANDOM" >lab.password)
start_line=$(grep -n '^    \$ kivo-device' "$WORK/example" | head -1 | cut -d: -f1)
device_command=$(sed -n "${start_line},$((start_line + 1))p" "$WORK/example" | sed 's/^    \$ //; s/^ *//' |
  tr -d '\\\n' | sed 's/ *>device.log.*$//')
FLEET_PID=""
trap '[ -n "$FLEET_PID" ] && kill "$FLEET_PID" 2>/dev/null; cleanup' EXIT
for attempt in 1 2 3 4 5; do
  BASE=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1))
  PORT=$((RANDOM % 30000 + 20000))
  rm -f ready urls
  eval "exec $device_command --listen $BASE.1 --http-port $PORT" >device.log 2>&1 &
  FLEET_PID=$!
  for ((i = 0; i < 200; i++)); do
    if [ -s ready ] || ! kill -0 "$FLEET_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  [ -s ready ] && break
  kill "$FLEET_PID" 2>/dev/null
  wait "$FLEET_PID" 2>/dev/null
  FLEET_PID=""
done
if [ -z "$FLEET_PID" ]; then
  echo "kivo-device did not start:"
  cat device.log
  exit 1
fi
page() { sed "s/127\.0\.1\./$BASE./g; s/:16992/:$PORT/g"; }
if grep -q -x -F "kivo-device: serving 20 devices: http://$BASE.1:$PORT/StorageService ... http://$BASE.20:$PORT/StorageService" device.log; then
  pass "kivo-device serves twenty devices and says so in one line"
else
  fail "kivo-device serves twenty devices and says so in one line ($(cat device.log))"
fi
sed -n "/^    \\\$ cat >devices.toml <<'EOF'/,/^    EOF/p" "$WORK/example" | sed '1d;$d; s/^    //' | page >devices.toml
chmod go-w devices.toml  # as the page says for a umask of 002
export KIVO_CONFIG=$PWD/devices.toml

# step N: runs step N as the page writes it, in the demo folder.
step() {
  local command
  command=$(printf '%s\n' "${STEPS[$1]}" | page)
  LAST_COMMAND=$command
  bash -c "$command" <"${KIVO_STDIN:-/dev/null}" >"$OUT" 2>"$ERR"
  RC=$?
}
expect_lines() {
  local n
  n=$(grep -c "$2" "$OUT")
  if [ "$n" -eq "$1" ]; then pass "$3"; else fail "$3 (expected $1 lines matching $2, found $n)"; fi
}
expect_stdout_is() {
  if [ "$(cat "$OUT")" = "$1" ]; then pass "$2"; else fail "$2 (expected: $1)"; fi
}

step 0
expect_rc 0 "kivo devices lists the configuration"
expect_stdout "^lab: $BASE.\[2-20\] (19 devices) " "the range entry is one line with its range and size"
expect_stdout "^all  first,lab$" "the group and its members"
expect_no_output_of "lab-" "kivo devices never shows the password"

step 1
expect_rc 0 "kivo targets resolves the group without asking a device"
expect_stderr "^20 targets (fleet output)$" "the group selects twenty devices, a fleet run"
expect_lines 20 "  admin  file $DEMO/lab.password$" "each with the password file of [defaults], taken from the configuration's folder"

step 2
expect_rc 10 "df on the group: some succeeded, some failed (exit 10)"
expect_lines 19 ": 1 MiB (1048576 bytes) available$" "nineteen prefixed lines on standard output"
expect_stdout "^first: " "a named device is prefixed with its name"
if ! grep -q "error" "$OUT" && [ "$(grep -c "^$BASE.7: error: .*HTTP 503" "$ERR")" = 1 ]; then
  pass "device 7's error goes to standard error alone, as NAME: error: MESSAGE"
else
  fail "device 7's error goes to standard error alone"
fi
expect_stderr "^kivo: 19 of 20 devices succeeded; failed: network 1$" "the text summary on standard error"

step 3
step 4
expect_rc 10 "write --create --verify on the group exits 10"
step 5
expect_json '.target == "first" and .ok and .result.created and .result.verified and .result.bytesWritten == 37' \
  "the record of first: created, written, verified"
expect_json '.retriesCut == null and .notes == ["wrote 37 bytes to block 1 \"notes\" at offset 0 (allocated now), read back and compared"]' \
  "the record keeps the write's note, and no retry was cut"
step 6
expect_json '.summary | .targets == 20 and .succeeded == 19 and .failed == 1 and .exitCode == 10 and .byExitClass == {"network":1,"ok":19}' \
  "the summary is the last line"
if [ "$(grep -c '^{"target":' write.jsonl)" = 20 ] && [ "$(wc -l <write.jsonl)" = 21 ]; then
  pass "one record per device, then the summary"
else
  fail "one record per device, then the summary"
fi

step 7
step 8
expect_rc 10 "read --output-dir on the group exits 10"
step 9
expect_stdout_is 19 "one file per device that succeeded"
step 10
expect_stdout_is identical "each file holds what was written"
if [ ! -e "copies/$BASE.7" ]; then pass "the failed device leaves no file"; else fail "the failed device leaves no file"; fi

step 11
expect_stdout_is "{\"target\":\"$BASE.7\",\"exitClass\":\"network\",\"httpStatus\":503}" "jq finds the one failed record"
step 12
expect_stdout_is "$(printf '%s 37 copies/%s\n' "$BASE.2" "$BASE.2" "$BASE.3" "$BASE.3" "$BASE.4" "$BASE.4")" \
  "each success names its file, named after the device"
step 13
expect_json '.targets == 20 and .succeeded == 19 and .failed == 1 and .exitCode == 10' "jq picks the summary out"
step 14
expect_stdout_is 19 "the block was created on the nineteen devices that answered"

step 15
expect_rc 10 "a collated run exits as any fleet run"
expect_stdout_is "$(printf -- '----------------\nfirst,%s.[2-6,8-20]\n----------------\n1020 KiB (1044480 bytes) available' "$BASE")" \
  "one block for the nineteen devices that agree, their names folded into a range"
if grep -q -x -F "$BASE.7" "$ERR" && grep -q "^error: cannot register with {target}: " "$ERR" &&
  ! grep -q -F "$BASE.7:$PORT" "$ERR"; then
  pass "the failure is collated on standard error, the device's URL written {target}"
else
  fail "the failure is collated on standard error"
fi

step 16
expect_stdout_is "{\"target\":\"$BASE.7\",\"attempts\":3}" "an HTTP 503 is retried: three sequences with --retry 2"

step 17
expect_json '.targets == 5 and .succeeded == 5 and .exitCode == 0 and .byExitClass == {"ok":5}' \
  "a host range of configured hosts, without device 7, succeeds (exit 0 in the summary)"

step 18
expect_rc 5 "one device by -d gives the classic exit code of the failure"
expect_stderr "^kivo df: cannot register with http://$BASE.7:$PORT/StorageService" "and the classic message"

step 19
step 20
expect_rc 7 "a targets file of comments and blank lines lists no device: exit 7"
expect_stderr "^kivo df: hosts.txt lists no device: nothing to do$" "naming the file, before any device is asked"

kill "$FLEET_PID"
wait "$FLEET_PID"
FLEET_PID=""
if [ ! -e ready ] && [ ! -e urls ]; then pass "stopping the devices removes the ready file and the URL list"; else
  fail "stopping the devices removes the ready file and the URL list"
fi

# The messages that send the reader to this page find what they promise.
for words in "~/.config/kivo/devices.toml" "KIVO_CONFIG" "--config FILE" "## The configuration file"; do
  if ! grep -q -F -- "$words" "$PAGE"; then fail "docs/fleet.md tells where the configuration is ($words)"; fi
done
HOME=$WORK/nohome KIVO_CONFIG="" run_kivo -d web01 df
expect_rc 3 "a -d name without a configuration file is not found"
expect_stderr "does not exist; see docs/fleet.md" "and the message points to the page that tells where the file goes"
finish
