#!/usr/bin/env bash
# Many kivo runs at once: every run registers with the same identity, so the
# device holds one live registration per run. 64 parallel runs all work with
# kivo-device's defaults; a run whose registration the device dropped
# registers again and repeats a read, but never a write, and says why it
# failed.
#
# Each run is held in the middle of its work by a FIFO: a read blocks on
# its full output pipe, a write on reading its input file, so the test
# knows a run has registered before it lets it go on.
source "$(dirname "$0")/harness.sh"

# Waits until process pid has path open (bounded: a minute, or until the
# process ends).
wait_opened() { # pid path
  local i f
  for ((i = 0; i < 600; i++)); do
    for f in /proc/"$1"/fd/*; do
      [ "$(readlink "$f" 2>/dev/null)" = "$2" ] && return 0
    done
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

head -c 262144 /dev/urandom >"$WORK/payload"

# --- 64 runs at once with the default limit.
start_device
run_kivo alloc big --size 256K
run_kivo write big "$WORK/payload"
expect_rc 0 "write the payload"
pids=()
for i in $(seq 1 64); do
  mkfifo "$WORK/out$i"
  "$KIVO" read big - >"$WORK/out$i" 2>"$WORK/err$i" &
  pids+=($!)
done
# Take the first byte of every run's output: once it came, that run has
# registered and is blocked on its pipe with most of the block unread (a
# pipe holds 64 KiB, the block is larger). Then let them all go on.
fds=()
drains=()
for i in $(seq 1 64); do
  exec {fd}<"$WORK/out$i"
  fds+=("$fd")
  dd bs=1 count=1 status=none <&"$fd" >"$WORK/got$i"
done
for i in $(seq 1 64); do
  fd=${fds[$((i - 1))]}
  cat <&"$fd" >>"$WORK/got$i" &
  drains+=($!)
  exec {fd}<&-
done
rcs=()
for pid in "${pids[@]}"; do
  wait "$pid"
  rcs+=($?)
done
wait "${drains[@]}"
bad=0
for i in $(seq 1 64); do
  if [ "${rcs[$((i - 1))]}" -ne 0 ] || ! cmp -s "$WORK/got$i" "$WORK/payload"; then
    bad=$((bad + 1))
    [ "$bad" -eq 1 ] && sed 's/^/        run: /' "$WORK/err$i"
  fi
done
if [ "$bad" -eq 0 ]; then pass "64 parallel runs of one identity all read the block"; else
  fail "64 parallel runs of one identity all read the block ($bad failed)"; fi
stop_device
rm -f "$WORK"/state.db*

# --- A device that keeps one registration: every other run pushes it out.
start_device --max-registrations 1
run_kivo alloc held --size 256K
run_kivo write held "$WORK/payload"

# A read that lost its registration registers again and goes on.
rm -f "$WORK/pipe"
mkfifo "$WORK/pipe"
"$KIVO" read held - >"$WORK/pipe" 2>"$WORK/read.err" &
reader=$!
exec 3<"$WORK/pipe"
dd bs=1 count=1 status=none <&3 >"$WORK/back"
run_kivo df
expect_rc 0 "another run registers meanwhile"
cat <&3 >>"$WORK/back"
exec 3<&-
if wait "$reader"; then pass "a read whose registration was dropped succeeds"; else
  fail "a read whose registration was dropped succeeds"; sed 's/^/        read: /' "$WORK/read.err"; fi
if cmp -s "$WORK/back" "$WORK/payload"; then pass "the read returns the whole block"; else
  fail "the read returns the whole block"; fi

# A write is not repeated: it fails, says what is likely, and the block keeps
# its data. kivo opens the input file after registering and finding the block.
rm -f "$WORK/in"
mkfifo "$WORK/in"
exec 4<>"$WORK/in"  # so that kivo's open does not wait for a writer
"$KIVO" write held "$WORK/in" >"$OUT" 2>"$ERR" 4>&- &
writer=$!
if wait_opened "$writer" "$WORK/in"; then
  # This run's registration pushes out the writer's.
  "$KIVO" df >/dev/null 2>"$WORK/df.err" ||
    { echo "        the df that should push the writer out failed:"; sed 's/^/        df: /' "$WORK/df.err"; }
  printf 'overwritten' >&4
else
  kill "$writer" 2>/dev/null
fi
exec 4>&-
wait "$writer"
RC=$?
LAST_COMMAND="kivo write held FIFO (registration dropped meanwhile)"
expect_rc 4 "a write whose registration was dropped fails with the credentials code"
expect_stderr "no longer knows this registration" "the failure names the dropped registration"
expect_stderr "max-registrations" "the failure names the device's limit"
run_kivo read held --size 11
if cmp -s "$OUT" <(head -c 11 "$WORK/payload"); then pass "the refused write changed nothing"; else
  fail "the refused write changed nothing"; fi

finish
