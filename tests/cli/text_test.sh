#!/usr/bin/env bash
# Text goes between kivo and the library as UTF-8. Names in any script
# round trip exactly, also at their byte limits where one character takes
# several bytes, and so do a user name and identity outside ASCII. A name a
# device holds that is longer than kivo would set is still shown, not a
# failed listing. A value the library could not take whole (not UTF-8, or a
# NUL byte that would cut it short) is refused by kivo before anything is
# sent: exit 2, the value named, a password never shown.
source "$(dirname "$0")/harness.sh"
user='Jürgen-管理者'
start_device --user "$user"
export KIVO_USER=$user

# The user name reaches the device's Digest check, through registration and
# through the API-version query.
run_kivo --json --app-vendor 'Fabrikör' --app-name 'キヴォ-🙂' register
expect_rc 0 "registration with a user name and identity outside ASCII"
app=$(json_value .applicationId)
expect_json '.identity.vendor == "Fabrikör" and .identity.name == "キヴォ-🙂"' "the identity is reported exactly"
run_kivo --json --app-vendor 'Fabrikör' --app-name 'キヴォ-🙂' app-info
expect_json ".id == $app and .attribute1 == \"Fabrikör\" and .attribute2 == \"キヴォ-🙂\"" \
  "the device's attributes of the application read back exactly"
run_kivo --json version
expect_json '.device.target == env.KIVO_URL' "kivo version asks the device as that user"

# Two-, three- and four-byte characters, and names of exactly the limit
# whose last character takes several bytes; renamed one byte longer.
blocks=$'Grüße-日本-🙂\n日本語ブロック名前🙂x\n🙂🙂🙂🙂🙂🙂🙂🙂'
while IFS= read -r name; do
  run_kivo --json alloc "$name" --size 16
  expect_rc 0 "alloc \"$name\" ($(printf %s "$name" | wc -c) bytes)"
  handle=$(json_value .handle)
  run_kivo --json info "name:$name"
  expect_json ".handle == $handle and .name == \"$name\"" "\"$name\" names its block and reads back exactly"
  run_kivo info "$handle"
  expect_stdout "^name  *$name\$" "the text output shows \"$name\" as it is"
  run_kivo rename "$handle" "${name}r"
  if [ "$(printf %s "${name}r" | wc -c)" -le 32 ]; then
    expect_rc 0 "rename to \"${name}r\""
    run_kivo --json blocks
    expect_json "[.blocks[] | select(.handle == $handle) | .name] == [\"${name}r\"]" "the listing has \"${name}r\""
  else
    expect_rc 2 "rename to \"${name}r\", one byte over the limit, is refused"
    expect_stderr "has 33 bytes; block names may have at most 32 UTF-8 bytes" "the refusal counts bytes"
  fi
done <<<"$blocks"
groups=$'Gruppe-ä\nグループ名x\n🙂🙂🙂🙂'
while IFS= read -r name; do
  run_kivo --json group add "$name" --scope device
  expect_rc 0 "group add \"$name\" ($(printf %s "$name" | wc -c) bytes)"
  handle=$(json_value .handle)
  run_kivo --json group info "name:$name" --scope device
  expect_json ".handle == $handle and .name == \"$name\"" "\"$name\" names its group and reads back exactly"
  run_kivo group rename "$handle" "${name}r" --scope device
  if [ "$(printf %s "${name}r" | wc -c)" -le 16 ]; then
    expect_rc 0 "group rename to \"${name}r\""
    run_kivo --json groups --scope device
    expect_json "[.groups[] | select(.handle == $handle) | .name] == [\"${name}r\"]" "the listing has \"${name}r\""
  else
    expect_rc 2 "group rename to \"${name}r\", one byte over the limit, is refused"
    expect_stderr "has 17 bytes; group names may have at most 16 UTF-8 bytes" "the refusal counts bytes"
  fi
done <<<"$groups"

# Application attributes as another client may have set them, longer than
# kivo's identity strings may be: 40 three-byte characters (120 bytes, but
# only 40 UTF-16 units) and an empty second one. The emulator keeps them in
# its state file, so they are written there while it is stopped.
long=$(printf '名%.0s' $(seq 40))
run_kivo --json --app-name peer register
peer=$(json_value .applicationId)
stop_device
python3 - "$WORK/state.db" "$peer" "$long" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("UPDATE applications SET attribute1 = ?, attribute2 = ? WHERE id = ?",
           (sys.argv[3].encode(), b"", int(sys.argv[2])))
db.commit()
PY
start_device --user "$user"
export KIVO_USER=$user
run_kivo --json apps
expect_rc 0 "a listing with a long application attribute succeeds"
expect_json "[.applications[] | select(.id == $peer) | [.attribute1, .attribute2]] == [[\"$long\", \"\"]]" \
  "the long attribute is shown whole"

# Values the library could not take whole: how|command|message. The
# passwords hold a marker that must never appear.
marker="pw-marker-$$"
(
  umask 077
  printf '%s\xc0\xaf\n' "$marker" >"$WORK/pw-overlong"
  printf '%s\0tail\n' "$marker" >"$WORK/pw-nul"
)
while IFS='|' read -r how command message; do
  eval "$command"
  expect_rc 2 "$how: exit 2"
  if grep -q -F -- "$message" "$OUT" "$ERR"; then pass "$how: \"$message\""; else fail "$how: \"$message\""; fi
  if grep -q "KIVOLIB_STATUS" "$OUT" "$ERR"; then fail "$how: refused before the library is asked"; else
    pass "$how: refused before the library is asked"; fi
  expect_no_output_of "$marker" "$how: the password is not shown"
done <<'CASES'
a password variable that is not UTF-8|KIVO_PASSWORD=$marker$'\xff' run_kivo df|the password is not valid UTF-8
the same, with --json|KIVO_PASSWORD=$marker$'\xff' run_kivo --json df|the password is not valid UTF-8
a password file with an overlong form|run_kivo --password-file "$WORK/pw-overlong" df|the password is not valid UTF-8
a password file with a NUL byte|run_kivo --password-file "$WORK/pw-nul" df|the password holds a NUL byte
the same, for a fleet target|run_kivo --targets "$KIVO_URL" --password-file "$WORK/pw-nul" df|the password holds a NUL byte
the same, asking for the API version|run_kivo --password-file "$WORK/pw-nul" version|the password holds a NUL byte
a user name that is not UTF-8|run_kivo --user $'adm\xffin' df|the user name is not valid UTF-8
an encoded surrogate in the identity|run_kivo --app-name $'\xed\xa0\x80' df|--app-name is not valid UTF-8
a block name beyond U+10FFFF|run_kivo alloc $'b\xf4\x90\x80\x80' --size 16|block name is not valid UTF-8
a group name cut short|run_kivo group add $'g\xe2\x82'|group name is not valid UTF-8
CASES

# A devices.toml string may write a NUL as \u0000.
printf '[devices.one]\nurl = "%s"\napp_name = "kivo\\u0000other"\n' "$KIVO_URL" >"$WORK/devices.toml"
run_kivo --config "$WORK/devices.toml" -d one df
expect_rc 2 "an identity with a NUL byte from the configuration: exit 2"
expect_stderr "app-name holds a NUL byte" "the configuration's NUL byte is named"

finish
