#!/usr/bin/env bash
# Where kivo read puts the data and where kivo's own output goes: files that
# are not regular files (devices, pipes, process substitutions) written
# through, links followed, an existing file's mode, owner and other names
# kept, no temporary file left when a signal ends the run, and runs started
# with standard output or input closed (or full).
source "$(dirname "$0")/harness.sh"
start_device

printf 'the block data\n' >"$WORK/data"
run_kivo alloc data --size 15
run_kivo write data "$WORK/data"
expect_rc 0 "the fixture block is written"

same_data() { cmp -s "$WORK/data" "$1"; }
no_temp_beside() { ! ls "$1".kivo-* >/dev/null 2>&1; }

# Special files stay what they are and get the data written into them.
mkfifo "$WORK/fifo"
timeout 60 cat "$WORK/fifo" >"$WORK/from-fifo" &
reader=$!
run_kivo read data "$WORK/fifo"
expect_rc 0 "read into a FIFO"
wait "$reader"
if [ -p "$WORK/fifo" ] && same_data "$WORK/from-fifo"; then pass "the FIFO stays a FIFO and its reader gets the data"; else
  fail "the FIFO stays a FIFO and its reader gets the data"; fi

run_kivo read data >(cat >"$WORK/from-substitution")
expect_rc 0 "read into a process substitution"
wait $!
if same_data "$WORK/from-substitution"; then pass "the process substitution gets the data"; else
  fail "the process substitution gets the data"; fi

# Character devices of its own (the machine's /dev is not this test's to
# risk): one that swallows the data, one that is always full.
# (On a nodev mount mknod succeeds but the devices cannot be opened.)
if mknod "$WORK/null" c 1 3 2>/dev/null && mknod "$WORK/full" c 1 7 2>/dev/null && : 2>/dev/null >"$WORK/null"; then
  run_kivo read data "$WORK/null"
  expect_rc 0 "read into a null device"
  if [ -c "$WORK/null" ]; then pass "the null device stays a device"; else fail "the null device stays a device"; fi
  run_kivo read data "$WORK/full"
  expect_rc 9 "read into a full device: exit 9"
  expect_stderr "No space left on device" "the full device is reported"
  if [ -c "$WORK/full" ]; then pass "the full device stays a device"; else fail "the full device stays a device"; fi
else
  echo "skipped character devices: they cannot be made or opened in $WORK"
fi

# A name of kivo's own descriptor (standard output, /dev/fd/N) writes into
# the caller's open file where it stands: appended to a log, what was
# written before and after stays.
for name in /dev/stdout /dev/fd/1 /proc/self/fd/1 /dev/fd/3; do
  printf 'old log line\n' >"$WORK/log"
  LAST_COMMAND="{ echo header; kivo read data $name; echo footer; } >>log"
  { echo header; "$KIVO" read data "$name" 3>&1 </dev/null 2>"$ERR"; echo "footer $?"; } >>"$WORK/log"
  RC=$(sed -n 's/^footer //p' "$WORK/log")
  { printf 'old log line\nheader\n'; cat "$WORK/data"; echo "footer 0"; } >"$WORK/log-expected"
  if cmp -s "$WORK/log-expected" "$WORK/log"; then pass "read into $name appends to the caller's file"; else
    fail "read into $name appends to the caller's file ($(tr '\n' '|' <"$WORK/log"))"; fi
done

# An open file that no name leads to any more, reached through another
# process's descriptor, gets the new data in place of the old, not over
# its beginning.
printf 'an old file much longer than the block data\n' >"$WORK/removed"
exec 7<>"$WORK/removed"
rm "$WORK/removed"
run_kivo read data "/proc/$$/fd/7"
expect_rc 0 "read into a removed file through a descriptor of another process"
if same_data "/proc/$$/fd/7"; then pass "the removed file holds only the new data"; else
  fail "the removed file holds only the new data ($(tr '\n' '|' <"/proc/$$/fd/7"))"; fi
exec 7>&-

# Links lead to the file that is replaced; the links stay.
echo old >"$WORK/target"
ln -s target "$WORK/link"
ln -s link "$WORK/link-to-link"
ln -s "$WORK/new-target" "$WORK/dangling"
run_kivo read data "$WORK/link-to-link"
expect_rc 0 "read through two symbolic links"
run_kivo read data "$WORK/dangling"
expect_rc 0 "read through a dangling symbolic link"
if [ -L "$WORK/link" ] && [ -L "$WORK/link-to-link" ] && same_data "$WORK/target"; then
  pass "the links stay and their target gets the data"
else
  fail "the links stay and their target gets the data"
fi
if [ -L "$WORK/dangling" ] && same_data "$WORK/new-target"; then pass "a dangling link's target is created"; else
  fail "a dangling link's target is created"; fi
no_temp_beside "$WORK/target" && pass "no temporary file beside the link target" ||
  fail "no temporary file beside the link target"

# An existing file keeps its permissions, owner and group, and its other
# names (hard links) see the new data.
echo old >"$WORK/private"
chmod 0640 "$WORK/private"
if [ "$(id -u)" -eq 0 ]; then chown 65534:65534 "$WORK/private"; fi
before=$(stat -c '%a %u %g' "$WORK/private")
(umask 022 && run_kivo read data "$WORK/private" && echo "$RC" >"$WORK/rc")
RC=$(cat "$WORK/rc")
expect_rc 0 "read over a file of mode 0640"
if [ "$(stat -c '%a %u %g' "$WORK/private")" = "$before" ] && same_data "$WORK/private"; then
  pass "the replaced file keeps mode, owner and group ($before)"
else
  fail "the replaced file keeps mode, owner and group ($before, now $(stat -c '%a %u %g' "$WORK/private"))"
fi
echo old >"$WORK/linked"
ln "$WORK/linked" "$WORK/other-name"
run_kivo read data "$WORK/linked"
expect_rc 0 "read over a file with two names"
if same_data "$WORK/other-name" && [ "$(stat -c %h "$WORK/linked")" -eq 2 ]; then
  pass "both names of the file see the new data"
else
  fail "both names of the file see the new data"
fi
no_temp_beside "$WORK/linked" && pass "no temporary file beside the file with two names" ||
  fail "no temporary file beside the file with two names"

# A user who may write a file but not its directory (a link in their own
# directory to a file in a shared one) still reads into it; a file they
# may not write is refused, not replaced. Run as an unprivileged user:
# directory permissions do not bind root.
if [ "$(id -u)" -eq 0 ]; then
  as_user() { setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
  user_owns() { chown 65534:65534 "$@"; }
  # The device's local channel answers that user through its group.
  chgrp 65534 "$WORK"/provider/*.sock
else
  as_user() { "$@"; }
  user_owns() { :; }
fi
mkdir "$WORK/shared" "$WORK/home" "$WORK/home/tmp"
user_owns "$WORK/home" "$WORK/home/tmp"
printf 'old contents, longer than the block data\n' >"$WORK/shared/mine"
printf 'old contents\n' >"$WORK/home/read-only"
chmod 0444 "$WORK/home/read-only"
user_owns "$WORK/shared/mine" "$WORK/home/read-only"
ln -s ../shared/mine "$WORK/home/mine"
[ "$(id -u)" -eq 0 ] || chmod 0555 "$WORK/shared"
if as_user "$KIVO" info data </dev/null >/dev/null 2>&1 && ! as_user touch "$WORK/shared/probe" 2>/dev/null; then
  LAST_COMMAND="kivo read data $WORK/home/mine (as $(as_user id -un))"
  as_user env TMPDIR="$WORK/home/tmp" "$KIVO" read data "$WORK/home/mine" </dev/null >"$OUT" 2>"$ERR"
  RC=$?
  expect_rc 0 "read into a writable file in a directory the user may not write"
  if [ -L "$WORK/home/mine" ] && same_data "$WORK/shared/mine" && [ -z "$(ls -A "$WORK/home/tmp")" ]; then
    pass "the file gets the data, the link stays, no temporary file is left"
  else
    fail "the file gets the data, the link stays, no temporary file is left ($(ls -A "$WORK/home/tmp"))"
  fi
  LAST_COMMAND="kivo read data $WORK/home/read-only (mode 0444, as $(as_user id -un))"
  as_user "$KIVO" read data "$WORK/home/read-only" </dev/null >"$OUT" 2>"$ERR"
  RC=$?
  expect_rc 9 "read into the user's own file of mode 0444: exit 9"
  expect_stderr "Permission denied" "the read-only file is refused with the reason"
  if [ "$(cat "$WORK/home/read-only")" = "old contents" ] && [ "$(stat -c %a "$WORK/home/read-only")" = 444 ]; then
    pass "the read-only file stays as it was"
  else
    fail "the read-only file stays as it was"
  fi
else
  echo "skipped the unprivileged user's files: kivo cannot run as another user here"
fi
chmod 0755 "$WORK/shared"

# SIGTERM and SIGINT in the middle of a read remove the temporary file. A
# small preloaded library sends the signal once the second piece of the
# block has arrived, as a user's Ctrl-C would.
cat >"$WORK/interrupt.c" <<'EOF_C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
typedef uint32_t (*ReadBlock)(void*, uint32_t, uint32_t, uint32_t, uint32_t*, void*);
uint32_t KIVOLIB_ReadBlock(void* app, uint32_t block, uint32_t offset, uint32_t size, uint32_t* got, void* data) {
  ReadBlock real = (ReadBlock)dlsym(RTLD_NEXT, "KIVOLIB_ReadBlock");
  uint32_t r = real(app, block, offset, size, got, data);
  if (offset > 0) raise(atoi(getenv("INTERRUPT_SIGNAL")));
  return r;
}
EOF_C
if "${CC:-cc}" -shared -fPIC -o "$WORK/interrupt.so" "$WORK/interrupt.c" -ldl; then
  run_kivo alloc big --size 64K
  for signal in TERM INT; do
    LAST_COMMAND="kivo read big $WORK/big-copy, SIG$signal in the middle"
    # (A sanitizer's runtime wants to be first; the helper needs none.)
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$WORK/interrupt.so \
      INTERRUPT_SIGNAL=$(kill -l "$signal") "$KIVO" read big "$WORK/big-copy" </dev/null >"$OUT" 2>"$ERR"
    RC=$?
    expect_rc $((128 + $(kill -l "$signal"))) "SIG$signal ends the read"
    if no_temp_beside "$WORK/big-copy" && [ ! -e "$WORK/big-copy" ]; then
      pass "SIG$signal during a read leaves no file behind"
    else
      fail "SIG$signal during a read leaves no file behind ($(ls "$WORK"/big-copy* 2>&1))"
    fi
  done
  # A signal the run was started to ignore (nohup; SIGINT and SIGQUIT of a
  # script's background job) stays ignored and the read completes.
  for signal in HUP INT QUIT; do
    LAST_COMMAND="kivo read big $WORK/big-kept with SIG$signal ignored, SIG$signal in the middle"
    rm -f "$WORK/big-kept"
    (
      trap '' "$signal"
      ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$WORK/interrupt.so \
        INTERRUPT_SIGNAL=$(kill -l "$signal") exec "$KIVO" read big "$WORK/big-kept" </dev/null >"$OUT" 2>"$ERR"
    )
    RC=$?
    expect_rc 0 "an ignored SIG$signal does not end the read"
    if [ "$(stat -c %s "$WORK/big-kept" 2>/dev/null)" = 65536 ] && no_temp_beside "$WORK/big-kept"; then
      pass "with SIG$signal ignored the whole block arrives"
    else
      fail "with SIG$signal ignored the whole block arrives ($(ls -l "$WORK"/big-kept* 2>&1))"
    fi
  done
else
  fail "the signal helper compiles"
fi

# kivo read --output-dir on several devices writes new files of its own:
# whatever someone placed in the directory under a device's file name is
# never opened, written through or followed. A regular file (also a second
# name of a file elsewhere) is replaced as a name; anything else is left as
# it was and that one device fails with exit 9 while the others are
# written. `timeout` only guards against a hang (a FIFO without a reader).
"$KIVO_DEVICE" --devices 3 --listen 127.0.6.1 --http-port 0 --local-sockets none --provider-dir "$WORK/provider" \
  --password-file "$WORK/device-password" --ready-file "$WORK/fleet.ready" --url-list "$WORK/fleet-urls" \
  >"$WORK/fleet.out" 2>&1 &
FLEET_PID=$!
trap 'kill $FLEET_PID 2>/dev/null; wait $FLEET_PID 2>/dev/null; cleanup' EXIT
for ((i = 0; i < 400; i++)); do [ -s "$WORK/fleet.ready" ] && break; sleep 0.05; done
mapfile -t FLEET_URLS <"$WORK/fleet-urls"
FLEET=$(IFS=,; echo "${FLEET_URLS[*]}")
run_kivo --targets "$FLEET" write data --create 15 "$WORK/data"
expect_rc 0 "the three devices' blocks are written"
file_of() { echo "$1/$(printf '%s' "${FLEET_URLS[$2]}" | tr / _)"; }
place() {
  case $1 in
    fifo) mkfifo "$2" ;;
    symlink) ln -s "$WORK/victim" "$2" ;;
    dangling-link) ln -s "$WORK/created" "$2" ;;
    directory) mkdir "$2" ;;
    hard-link) ln "$WORK/victim" "$2" ;;
    regular) printf 'old\n' >"$2" && chmod 0600 "$2" ;;
  esac
}
# Refused entries stay as they were; a replaced one is a new file: one
# name, the mode of a new file under the run's umask (027).
entry_as_expected() {
  case $1 in
    fifo) [ -p "$2" ] ;;
    symlink) [ -L "$2" ] ;;
    dangling-link) [ -L "$2" ] && [ ! -e "$WORK/created" ] ;;
    directory) [ -d "$2" ] && [ -z "$(ls -A "$2")" ] ;;
    hard-link | regular) same_data "$2" && [ "$(stat -c '%a %h' "$2")" = "640 1" ] ;;
  esac
}
for case in fifo:9 symlink:9 dangling-link:9 directory:9 hard-link:0 regular:0; do
  kind=${case%:*} rc=${case#*:}
  dir=$WORK/out-$kind
  mkdir "$dir"
  entry=$(file_of "$dir" 1)
  printf "the victim's own contents\n" >"$WORK/victim"
  place "$kind" "$entry"
  LAST_COMMAND="kivo --json --targets ... read data --output-dir $dir (device 2's name taken by: $kind)"
  (umask 027 && exec timeout 60 "$KIVO" --json --targets "$FLEET" read data --output-dir "$dir" </dev/null >"$OUT" 2>"$ERR")
  RC=$?
  expect_rc "$([ "$rc" = 0 ] && echo 0 || echo 10)" "$kind in --output-dir: the run ends with the fleet's exit code"
  if jq -s -e --arg t "${FLEET_URLS[1]}" --argjson rc "$rc" \
    '[.[] | select(.target)] | length == 3 and all(if .target == $t then .exitCode == $rc else .ok end)' \
    "$OUT" >/dev/null 2>&1; then
    pass "$kind: one record per device, device 2's with exit code $rc"
  else
    fail "$kind: one record per device, device 2's with exit code $rc"
  fi
  if same_data "$(file_of "$dir" 0)" && same_data "$(file_of "$dir" 2)" && entry_as_expected "$kind" "$entry" &&
    [ "$(cat "$WORK/victim")" = "the victim's own contents" ] && [ -z "$(ls -A "$dir" | grep '^\.')" ]; then
    pass "$kind: the other files are written, the entry is as expected, the victim untouched, no temporary file"
  else
    fail "$kind: the other files are written, the entry is as expected, the victim untouched ($(ls -lA "$dir" | tr '\n' '|'))"
  fi
done

# The devices' files are written at once, and a signal then removes every
# temporary file. A small preloaded library holds the first two callers of
# fsync (the last step before a file gets its name) for good and has the
# third send SIGTERM: it gets there only while the other two files are
# still being written.
cat >"$WORK/fsync-held.c" <<'EOF_C'
#include <signal.h>
#include <stdatomic.h>
#include <unistd.h>
static atomic_int callers;
int fsync(int fd) {
  (void)fd;
  if (atomic_fetch_add(&callers, 1) >= 2) raise(SIGTERM);
  for (;;) pause();
}
EOF_C
if "${CC:-cc}" -shared -fPIC -o "$WORK/fsync-held.so" "$WORK/fsync-held.c"; then
  mkdir "$WORK/out-signal"
  LAST_COMMAND="kivo --targets ... read data --output-dir $WORK/out-signal (SIGTERM with three files open)"
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$WORK/fsync-held.so \
    timeout 60 "$KIVO" --fanout 3 --targets "$FLEET" read data --output-dir "$WORK/out-signal" </dev/null >"$OUT" 2>"$ERR"
  RC=$?
  expect_rc 143 "SIGTERM ends a read while three devices' files are written"
  [ -z "$(ls -A "$WORK/out-signal")" ] && pass "the three temporary files are removed" ||
    fail "the three temporary files are removed ($(ls -A "$WORK/out-signal" | tr '\n' ' '))"
else
  fail "the fsync helper compiles"
fi

# The directory itself: a link to one, or one anyone may write without the
# sticky bit (where anyone could swap the files afterwards), is refused
# before any device is asked; a shared directory with the sticky bit, as
# /tmp is, serves.
mkdir "$WORK/real-dir" "$WORK/open-dir" "$WORK/sticky-dir"
ln -s real-dir "$WORK/dir-link"
chmod 0777 "$WORK/open-dir"
chmod 1777 "$WORK/sticky-dir"
for case in dir-link:9:"symbolic link" dir-link/:9:"symbolic link" open-dir:9:"sticky bit" data:9:"not a directory" \
  sticky-dir:0:""; do
  IFS=: read -r dir rc words <<<"$case"
  run_kivo --targets "$FLEET" read data --output-dir "$WORK/$dir"
  expect_rc "$rc" "--output-dir $dir: exit $rc"
  if [ "$rc" = 0 ]; then
    same_data "$(file_of "$WORK/$dir" 1)" && pass "the sticky directory gets the files" ||
      fail "the sticky directory gets the files"
  else
    expect_stderr "$words" "--output-dir $dir is refused with the reason"
    [ -z "$(ls -A "$WORK/real-dir")" ] && pass "nothing is written through --output-dir $dir" ||
      fail "nothing is written through --output-dir $dir"
  fi
done

# A write that the library answers with success and 0 bytes written fails
# instead of asking again for ever.
cat >"$WORK/no-progress.c" <<'EOF_C'
#include <stdint.h>
uint32_t KIVOLIB_WriteBlock(void* app, uint32_t block, uint32_t offset, uint32_t size, uint32_t* written,
                            const void* data) {
  (void)app, (void)block, (void)offset, (void)size, (void)data;
  *written = 0;
  return 0;
}
EOF_C
if "${CC:-cc}" -shared -fPIC -o "$WORK/no-progress.so" "$WORK/no-progress.c"; then
  LAST_COMMAND="kivo write data $WORK/data (every write answered: success, 0 bytes)"
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 LD_PRELOAD=$WORK/no-progress.so \
    timeout 60 "$KIVO" write data "$WORK/data" </dev/null >"$OUT" 2>"$ERR"
  RC=$?
  expect_rc 8 "a write that makes no progress ends: exit 8"
  expect_stderr "success with 0 of 15 bytes written" "the write that made no progress is explained"
else
  fail "the write helper compiles"
fi

# Closed standard streams: the data stream a command needs is refused, a
# result that cannot be printed says what was done.
LAST_COMMAND="kivo read data >&-"
"$KIVO" read data </dev/null >&- 2>"$ERR"
RC=$?
expect_rc 9 "read to a closed standard output: exit 9"
expect_stderr "standard output was closed" "the closed standard output is named"
LAST_COMMAND="kivo read data >/dev/full"
"$KIVO" read data </dev/null >/dev/full 2>"$ERR"
RC=$?
expect_rc 9 "read to a full standard output: exit 9"
expect_stderr "standard output: No space left on device" "the full standard output is reported with the reason"
LAST_COMMAND="kivo write data <&-"
timeout 60 "$KIVO" write data <&- >"$OUT" 2>"$ERR"
RC=$?
expect_rc 9 "write from a closed standard input: exit 9"
expect_stderr "standard input was closed" "the closed standard input is named"

for sink in closed full; do
  LAST_COMMAND="kivo alloc made-$sink --size 16 (standard output $sink)"
  if [ "$sink" = closed ]; then
    "$KIVO" alloc "made-$sink" --size 16 </dev/null >&- 2>"$ERR"
  else
    "$KIVO" alloc "made-$sink" --size 16 </dev/null >/dev/full 2>"$ERR"
  fi
  RC=$?
  expect_rc 9 "alloc with standard output $sink: exit 9"
  made=$(sed -n 's/.*block \([0-9]*\) "made-'"$sink"'" was allocated.*/\1/p' "$ERR")
  run_kivo --json info "made-$sink"
  if [ -n "$made" ] && [ "$(json_value .handle)" = "$made" ]; then
    pass "alloc with standard output $sink names the block it made"
  else
    fail "alloc with standard output $sink names the block it made"
  fi
done
LAST_COMMAND="kivo --json alloc made-json --size 16 >&-"
"$KIVO" --json alloc made-json --size 16 </dev/null >&- 2>"$ERR"
RC=$?
expect_rc 9 "--json alloc with standard output closed: exit 9"
expect_stderr '"made-json" was allocated' "--json tells the failure on standard error when stdout is closed"

finish
