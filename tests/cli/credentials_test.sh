#!/usr/bin/env bash
# Credentials, network failures and --trace: where the password comes from,
# what a wrong one and an unreachable device look like, and that no password
# ever shows in kivo's output.
source "$(dirname "$0")/harness.sh"
start_device

run_kivo --json df
expect_rc 0 "KIVO_PASSWORD is used"

(umask 077 && printf '%s\n' "$DEVICE_PASSWORD" >"$WORK/password")
KIVO_PASSWORD= run_kivo --json --password-file "$WORK/password" df
expect_rc 0 "--password-file is used (and wins over KIVO_PASSWORD)"

run_kivo --password-file "$WORK/absent" df
expect_rc 9 "a missing password file: exit 9"
expect_stderr "absent" "the missing password file is named"

run_kivo_without KIVO_PASSWORD df
expect_rc 4 "no password and no terminal: exit 4"
expect_stderr "KIVO_PASSWORD" "the missing password is explained"

run_kivo_without KIVO_USER df
expect_rc 4 "no user name for a URL: exit 4"
expect_stderr "--user" "the missing user name is explained"

# On a terminal kivo asks, without echo.
if have_pty; then
  mkfifo "$WORK/tty-in"
  (unset KIVO_PASSWORD; exec script -qec "'$KIVO' df" /dev/null <"$WORK/tty-in" >"$WORK/tty-out" 2>&1) &
  prompt_pid=$!
  exec 7>"$WORK/tty-in"
  for _ in $(seq 200); do
    grep -q "Password for admin at" "$WORK/tty-out" 2>/dev/null && break
    sleep 0.05
  done
  printf '%s\n' "$DEVICE_PASSWORD" >&7
  wait "$prompt_pid"
  exec 7>&-
  if grep -q "available" "$WORK/tty-out"; then pass "the password prompt on a terminal is used"; else
    fail "the password prompt on a terminal is used ($(cat "$WORK/tty-out"))"; fi
  if grep -q -F "$DEVICE_PASSWORD" "$WORK/tty-out"; then fail "the typed password is not echoed"; else
    pass "the typed password is not echoed"; fi
fi

run_kivo --kerberos df
expect_rc 4 "--kerberos together with a user name: exit 4"

KIVO_PASSWORD=wrong-password-value run_kivo df
expect_rc 4 "a wrong password: exit 4"
expect_stderr "KIVOLIB_STATUS_NETWORK_FAILURE" "a wrong password names 4103"
expect_stderr "network error 22" "a wrong password shows the network error"
expect_stderr "refused the user name and password (HTTP 401" "a wrong password is explained"
expect_no_output_of "wrong-password-value" "the wrong password is not shown"
KIVO_PASSWORD=wrong-password-value run_kivo --json df
expect_json '.error.code == 4103 and .error.networkError == 22 and .error.exitCode == 4 and .error.httpStatus == 401' \
  "network failures in --json"

# --trace: one line per exchange, no secret.
run_kivo --trace --json df
expect_rc 0 "df with --trace"
expect_stderr "trace: RegisterApplication via http" "trace shows the registration"
expect_stderr "trace: GetBytesAvailable via http: sent 36 B, received 44 B" "trace shows command and sizes"
expect_stderr "trace: UnregisterApplication" "trace shows the unregistration"
expect_no_output_of "$DEVICE_PASSWORD" "trace never shows the password"
expect_json '.bytesAvailable > 0' "trace leaves the JSON on stdout intact"
KIVO_PASSWORD=wrong-password-value run_kivo --trace df
expect_stderr "network error 22" "trace shows a failed exchange"

# Credentials in the URL are refused like --password, and not repeated.
url_secret="url-secret-$$"
with_password=${DEVICE_URL/http:\/\//http://admin:$url_secret@}
with_user=${DEVICE_URL/http:\/\//http://admin@}
for how in "--url $with_password" "KIVO_URL=$with_password" "--url $with_user"; do
  case $how in
    --url*) run_kivo --url "${how#--url }" df ;;
    *) KIVO_URL=${how#KIVO_URL=} run_kivo df ;;
  esac
  LAST_COMMAND="kivo df with $how"
  expect_rc 1 "user information in the URL is refused ($how)"
  expect_stderr "carries user information" "the refusal says why ($how)"
  expect_no_output_of "$url_secret" "the password of the URL is not shown ($how)"
done

# A waiting kivo keeps no copy of the password in any memory a core dump
# would hold (not in the environment, not in its own buffers), nor any copy
# at all once the registration took it. The run waits for its data on a
# pipe, after the registration and its first exchanges.
# A sanitizer's runtime keeps its own copy of the environment; the scan
# runs on builds without one.
if grep -q -a -E '__(asan|tsan)_init' "$KIVO"; then
  echo "skip    the memory scan of a waiting kivo: kivo is built with a sanitizer"
elif "${CC:-cc}" -O1 -o "$WORK/memory_scan" "$(dirname "$0")/memory_scan.c"; then
  printf '%s\n' "$DEVICE_PASSWORD" >"$WORK/password"
  marker="hygiene-marker-$$"
  run_kivo --app-name "$marker" alloc waiting --size 16
  for source in KIVO_PASSWORD --password-file; do
    rm -f "$WORK/stdin"
    mkfifo "$WORK/stdin"
    exec 7<>"$WORK/stdin"
    if [ "$source" = KIVO_PASSWORD ]; then
      "$KIVO" --trace --app-name "$marker" write waiting - <"$WORK/stdin" 7>&- >"$OUT" 2>"$ERR" &
    else
      KIVO_PASSWORD= "$KIVO" --trace --app-name "$marker" --password-file "$WORK/password" write waiting - \
        <"$WORK/stdin" 7>&- >"$OUT" 2>"$ERR" &
    fi
    waiting=$!
    # Waiting: past the block's description and in read(2) on descriptor 0.
    for _ in $(seq 400); do
      if grep -q "trace: GetBlockAttributes" "$ERR" && [[ "$(cat "/proc/$waiting/syscall" 2>/dev/null)" == "0 0x0 "* ]]; then
        break
      fi
      sleep 0.05
    done
    LAST_COMMAND="kivo write waiting - (password from $source), waiting for its data"
    "$WORK/memory_scan" "$waiting" "$marker"
    RC=$?
    if [ "$RC" -eq 2 ]; then
      # Reading another process's memory needs ptrace rights (Yama may
      # allow them to ancestors only).
      echo "skip    the memory scan of a waiting kivo: its memory cannot be read here"
    else
      expect_rc 0 "the scan finds what is in the waiting kivo's memory"
      "$WORK/memory_scan" "$waiting" "$DEVICE_PASSWORD"
      RC=$?
      expect_rc 1 "the waiting kivo holds no dumpable copy of the password ($source)"
      "$WORK/memory_scan" --all "$waiting" "$DEVICE_PASSWORD"
      RC=$?
      expect_rc 1 "the waiting kivo wiped its own copy after the registration ($source)"
    fi
    exec 7>&-
    # Bounded: a kivo that is still there after its input ended is killed.
    for _ in $(seq 400); do kill -0 "$waiting" 2>/dev/null || break; sleep 0.05; done
    kill "$waiting" 2>/dev/null
    wait "$waiting"
    RC=$?
    expect_rc 0 "the waiting kivo ends when its input does"
  done
else
  fail "the memory scanner compiles"
fi

# A device that is gone: a URL naming this machine first asks the local
# channel (exit 7); an .asmx URL always goes over the network (exit 5).
stop_device
run_kivo df
expect_rc 7 "an unreachable local device: exit 7"
expect_stderr "local channel" "the local channel is named"
expect_stderr "Nothing answers at 127.0.0.1:" "an unreachable device is explained"
run_kivo --url "${DEVICE_URL}.asmx" df
expect_rc 5 "an unreachable device over the network: exit 5"
expect_stderr "network error 22" "the network error is shown"
expect_stderr "Nothing answers at 127.0.0.1:" "the unreachable address is named"

finish
