#!/usr/bin/env bash
# Names that other applications chose, and requests that other clients
# sent, reach a person's terminal: kivo's text output and kivo-device's
# --verbose lines show their control characters escaped, so that no name
# can drive the terminal or forge a row; --json keeps every name exact.
source "$(dirname "$0")/harness.sh"
start_device --verbose

esc=$'\e'
# A colour change, a forged table row after a newline, a carriage return
# that would overwrite the line, a right-to-left override and a C1 control.
block_name="x${esc}[31m"$'\n9  me  forged\r'$'\u202e'$'\u0085'
group_name="g${esc}]0;title"$'\a'
peer="peer${esc}[2J"

has_raw_controls() { LC_ALL=C grep -q -P '[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xa8-\xae]' "$1"; }

run_kivo --app-name "$peer" --json alloc "$block_name" --size 16 --visibility readable
expect_rc 0 "another application allocates a block with control characters in its name"
handle=$(json_value .handle)
run_kivo --app-name "$peer" group add "$group_name" --scope device --perms 1
expect_rc 0 "another application adds a group with control characters in its name"
run_kivo alloc mine --size 16

# Text: one line per block, the name escaped; nothing raw on stdout or stderr.
for listing in "blocks --all" "info $handle" "groups --scope device" "apps"; do
  # shellcheck disable=SC2086
  run_kivo $listing
  expect_rc 0 "kivo $listing"
  if has_raw_controls "$OUT" || has_raw_controls "$ERR"; then fail "kivo $listing shows no raw control character"; else
    pass "kivo $listing shows no raw control character"; fi
done
run_kivo blocks --all
if [ "$(wc -l <"$OUT")" -eq 3 ]; then pass "the listing has one line per block"; else fail "the listing has one line per block"; fi
expect_stdout 'x\\x1B\[31m\\n9  me  forged\\r\\u202E\\u0085' "the block name is shown with escapes"
run_kivo groups --scope device
expect_stdout 'g\\x1B\]0;title\\x07' "the group name is shown with escapes"
run_kivo apps
expect_stdout 'peer\\x1B\[2J' "the other application's name is shown with escapes"
run_kivo read "$handle"
expect_stderr 'from block [0-9]* "x\\x1B\[31m\\n9' "a note on standard error escapes the name"
run_kivo read "name:$block_name"
expect_rc 0 "the name still names the block"

# JSON: the names as they are.
run_kivo --json blocks --all
name=$(jq -r ".blocks[] | select(.handle == $handle) | .name" "$OUT"; echo .)
if [ "${name%$'\n.'}" = "$block_name" ]; then pass "--json carries the block name exactly"; else
  fail "--json carries the block name exactly"; fi

# kivo-device --verbose: a client's request path and scheme word, escaped.
port=${DEVICE_URL#http://127.0.0.1:}
port=${port%%/*}
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /Storage%s[2J%s]0;owned%sService HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Digest%s[5m x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n' \
  "$esc" "$esc" $'\a' "$esc" >&3
timeout 30 cat <&3 >/dev/null
exec 3<&-
for _ in $(seq 200); do
  grep -q 'Storage\\x1B' "$WORK/device.err" && break
  sleep 0.05
done
LAST_COMMAND="kivo-device --verbose, a request with control characters in its path"
if grep -q 'Storage\\x1B\[2J\\x1B\]0;owned\\x07Service' "$WORK/device.err"; then
  pass "kivo-device --verbose shows the request path escaped"
else
  fail "kivo-device --verbose shows the request path escaped ($(tail -3 "$WORK/device.err"))"
fi
if has_raw_controls "$WORK/device.err"; then fail "kivo-device --verbose prints no raw control character"; else
  pass "kivo-device --verbose prints no raw control character"; fi

finish
