#!/usr/bin/env bash
# kivo without a device: help, usage errors, refused passwords, decoding
# result codes, the missing-target explanation, and the bash completion
# against the command table.
source "$(dirname "$0")/harness.sh"

run_kivo --help
expect_rc 0 "--help exits 0"
cp "$OUT" "$WORK/help"
for c in version host-id decode register unregister apps app-info df timeouts blocks alloc info rename visibility \
  limit free write read lock unlock groups "group add" "group info" "group rename" "group perms" "group rm" \
  "members add" "members ls" "members rm"; do
  if ! grep -q "^  $c " "$WORK/help"; then fail "--help lists $c"; fi
  # shellcheck disable=SC2086
  run_kivo $c --help
  if [ "$RC" -ne 0 ] || ! grep -q "^usage: kivo $c" "$OUT"; then fail "kivo $c --help shows its usage"; fi
done
pass "every command has --help"

# The completion offers exactly the commands of the help text.
help_commands=$(sed -n '/^commands:/,/^$/p' "$WORK/help" | awk 'NF > 1 {print $1}' | sort -u | tr '\n' ' ')
completion_commands=$(bash -c "source '$(dirname "$0")/../../cli/completion/kivo.bash'; echo \$_kivo_commands" |
  tr ' ' '\n' | sort -u | tr '\n' ' ')
if [ "$help_commands" = "$completion_commands" ]; then pass "completion knows every command"; else
  fail "completion knows every command (help: $help_commands; completion: $completion_commands)"; fi

# Usage errors: exit 1, a message, and the JSON error object with --json.
while IFS='|' read -r args what; do
  # shellcheck disable=SC2086
  run_kivo $args
  expect_rc 1 "$what"
done <<'EOF'
frob|an unknown command is a usage error
group|a command group without its subcommand is a usage error
alloc|a missing argument is a usage error
blocks extra|a surplus argument is a usage error
blocks --frob|an unknown option is a usage error
alloc --size|an option without its value is a usage error
EOF
run_kivo --json frob
expect_json '.error.name == "USAGE" and .error.code == null and .error.exitCode == 1' "usage errors in --json"

# Passwords on the command line are refused, whatever the spelling, and the
# value is never echoed.
for spelling in "--password s3cr3t-value" "--password=s3cr3t-value" "--passwd s3cr3t-value" "-p s3cr3t-value" \
  "--pw=s3cr3t-value"; do
  # shellcheck disable=SC2086
  run_kivo blocks $spelling
  if [ "$RC" -ne 1 ] || ! grep -q "KIVO_PASSWORD" "$ERR" || grep -q "s3cr3t-value" "$OUT" "$ERR"; then
    fail "kivo blocks $spelling is refused with the reason"
  fi
done
pass "passwords on the command line are refused"
expect_stderr "process list" "the refusal says why"

# decode: library codes, device statuses, unknown numbers, hex input.
while IFS='|' read -r code name exit_code; do
  run_kivo --json decode "$code"
  if [ "$RC" -ne 0 ] || ! jq -e --arg n "$name" --argjson e "$exit_code" \
    '(.name == $n or .deviceStatus == $n) and .exitCode == $e and (.message | length > 20)' "$OUT" >/dev/null; then
    fail "decode $code is $name with exit code $exit_code"
  fi
done <<'EOF'
0|KIVOLIB_STATUS_SUCCESS|0
6|KIVOLIB_STATUS_AUTHENTICATION_FAILED|4
4099|KIVOLIB_STATUS_INVALID_PARAMETER|2
4103|KIVOLIB_STATUS_NETWORK_FAILURE|5
0x100A|KIVOLIB_STATUS_NO_TARGET|7
2009|UNKNOWN_BLOCK|3
0x7DB|BLOCK_LOCKED|6
2017|OUT_OF_RANGE|2
123456|DEVICE_STATUS|6
EOF
pass "decode names and explains codes"
run_kivo decode 4106
expect_stdout "KIVOLIB_STATUS_NO_TARGET" "decode in text mode names the code"
run_kivo decode --network 22
expect_stdout "HTTP" "decode --network explains a network error"
run_kivo decode 0xZZ
expect_rc 2 "decode refuses a non-number"

# Every code the library defines has its own name and sentence.
for code in 0 6 7 4096 4097 4098 4099 4100 4101 4102 4103 4104 4105 4106; do
  run_kivo --json decode "$code"
  if ! jq -e '.name | startswith("KIVOLIB_STATUS_")' "$OUT" >/dev/null; then fail "code $code has a name"; fi
done
pass "every library code has a name"

# No target: registration needs a URL; the explanation says how to give one.
run_kivo df
expect_rc 7 "no URL: exit 7"
expect_stderr "KIVOLIB_STATUS_NO_TARGET" "no URL names 4106"
expect_stderr "KIVO_URL" "no URL tells how to give one"
run_kivo --json df
expect_json '.error.code == 4106 and .error.exitCode == 7 and (.error.message | contains("--url"))' \
  "no URL in --json"

# A URL without an explicit port is refused by the library with advice.
KIVO_PASSWORD=x run_kivo --url http://example.invalid/StorageService --user u df
expect_rc 2 "a URL without a port: exit 2"
expect_stderr "explicit port" "a URL without a port is explained"
# A ':' in the path names no port either: the library refuses it the same
# way, and the advice must say why.
KIVO_PASSWORD=x run_kivo --url http://example.invalid/Storage:Service --user u df
expect_rc 2 "a URL with a ':' only in its path: exit 2"
expect_stderr "The URL needs an explicit port" "a URL with a ':' only in its path is explained"

# The documents tell the same exit codes as --help, and name every code.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
while read -r number words; do
  if ! grep -A1 -x "\.B $number" "$source_dir/docs/man/kivo.1" | grep -q -F -x "$words"; then
    fail "kivo.1 documents exit code $number as: $words"
  fi
  if ! grep -q -F "| $number | $words" "$source_dir/docs/result-codes.md"; then
    fail "result-codes.md documents exit code $number as: $words"
  fi
done < <(sed -n '/^exit codes:/,/^$/p' "$WORK/help" | grep '^  [0-9]')
for name in $(grep -o 'KIVOLIB_STATUS_[A-Z_]*' "$source_dir/include/kivolib.h" | sort -u); do
  grep -q "\`$name\`" "$source_dir/docs/result-codes.md" || fail "result-codes.md explains $name"
done
pass "the documents agree with kivo on exit codes and name every result code"

run_kivo --version
expect_stdout "^kivo 2\." "--version prints kivo's version"

finish
