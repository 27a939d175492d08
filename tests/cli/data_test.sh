#!/usr/bin/env bash
# kivo write / read / lock / unlock against kivo-device: binary round trips
# through files, standard input and output and --json, offsets, data that
# does not fit, output files that are replaced only by complete reads, and
# locks between two applications.
source "$(dirname "$0")/harness.sh"
start_device

# 100 KiB plus a few bytes of binary data, zero bytes included: many chunks,
# and an end that is not on a chunk boundary.
head -c 102407 /dev/urandom >"$WORK/payload"
printf '\0\0\0' >>"$WORK/payload"
size=$(stat -c %s "$WORK/payload")

run_kivo alloc payload --size 128K
block=$(cat "$OUT")
run_kivo --json write payload "$WORK/payload"
expect_rc 0 "write from a file"
expect_json ".handle == $block and .bytesWritten == $size and .offset == 0" "write reports the bytes written"
run_kivo --json read payload "$WORK/back" --size "$size"
expect_rc 0 "read into a file"
expect_json ".bytesRead == $size and .file == \"$WORK/back\"" "read reports the bytes read"
if cmp -s "$WORK/payload" "$WORK/back"; then pass "the file comes back unchanged"; else fail "the file comes back unchanged"; fi

# The progress bar appears on a terminal only.
if grep -q "writing \[" "$ERR"; then fail "no progress bar when stderr is not a terminal"; else
  pass "no progress bar when stderr is not a terminal"; fi
if have_pty; then
  script -qec "'$KIVO' write payload '$WORK/payload'" "$WORK/typescript" </dev/null >/dev/null 2>&1
  if grep -q "writing \[#*" "$WORK/typescript" && grep -q "100%" "$WORK/typescript"; then
    pass "a progress bar on a terminal"
  else
    fail "a progress bar on a terminal"
  fi
fi

# Without --size kivo reads to the end of the block (its size attribute).
run_kivo read "$block"
expect_rc 0 "read to standard output"
if [ "$(stat -c %s "$OUT")" -eq 131072 ] && cmp -s -n "$size" "$OUT" "$WORK/payload"; then
  pass "read without --size returns the whole block on stdout"
else
  fail "read without --size returns the whole block on stdout"
fi
if [ "$(tail -c +$((size + 1)) "$OUT" | tr -d '\0' | wc -c)" -eq 0 ]; then pass "the rest of a new block reads as zeros"; else
  fail "the rest of a new block reads as zeros"; fi

# Standard input, offsets, and --json with the data in base64.
printf 'hello, device' >"$WORK/small"
KIVO_STDIN=$WORK/small run_kivo --json write "$block" - --offset 0x10
expect_json '.bytesWritten == 13 and .offset == 16' "write from standard input at an offset"
run_kivo --json read "$block" --offset 16 --size 13
expect_json '.data == "aGVsbG8sIGRldmljZQ==" and .bytesRead == 13' "read --json carries the data in base64"
run_kivo read "$block" --offset 16 --size 5
if [ "$(cat "$OUT")" = "hello" ]; then pass "read --offset --size reads exactly that range"; else fail "read --offset --size reads exactly that range"; fi
run_kivo --json read "$block" --offset 131000 --size 1000
expect_json '.bytesRead == 72' "a read past the end stops at the end of the block"

# Data that does not fit is refused before anything is written.
run_kivo alloc tiny --size 16
tiny=$(cat "$OUT")
printf 'ABCDEFGHIJKLMNOP' >"$WORK/sixteen"
run_kivo write tiny "$WORK/sixteen"
expect_rc 0 "data of exactly the block's size fits"
run_kivo write tiny "$WORK/small" --offset 8
expect_rc 2 "data beyond the end of the block: exit 2"
expect_stderr "does not fit" "the refusal says the data does not fit"
run_kivo read tiny
if [ "$(cat "$OUT")" = "ABCDEFGHIJKLMNOP" ]; then pass "a refused write changes nothing"; else fail "a refused write changes nothing"; fi
run_kivo write tiny "$WORK/small" --offset 17
expect_rc 2 "an offset beyond the block: exit 2"
run_kivo write tiny "$WORK/no-such-file"
expect_rc 9 "a missing input file: exit 9"
expect_stderr "no-such-file" "the missing file is named"
: >"$WORK/empty"
run_kivo --json write tiny "$WORK/empty"
expect_json '.bytesWritten == 0' "an empty input writes nothing and succeeds"

# A failed read leaves an existing output file as it was.
echo "precious" >"$WORK/keep"
run_kivo read 99999 "$WORK/keep"
expect_rc 3 "reading an unknown block: exit 3"
if [ "$(cat "$WORK/keep")" = "precious" ]; then pass "a failed read leaves the output file alone"; else fail "a failed read leaves the output file alone"; fi
if ls "$WORK"/keep.kivo-* >/dev/null 2>&1; then fail "no temporary file is left behind"; else pass "no temporary file is left behind"; fi

# Locks: the holder may write, another application may not until unlock.
run_kivo visibility tiny writable
run_kivo --json lock tiny
expect_json ".locked == true and .handle == $tiny" "lock succeeds"
run_kivo --json info tiny
expect_json '.locked and .lockedByMe' "info shows the lock as ours"
KIVO_STDIN=$WORK/small run_kivo --app-name peer write "$tiny" - --offset 0
expect_rc 6 "another application cannot write a locked block: exit 6"
expect_stderr "BLOCK_LOCKED" "the lock refusal is named"
run_kivo --app-name peer unlock "$tiny"
expect_rc 6 "another application cannot unlock it"
expect_stderr "NOT_LOCKED" "the unlock refusal is named"
run_kivo --json unlock tiny
expect_json '.locked == false' "unlock succeeds"
KIVO_STDIN=$WORK/small run_kivo --app-name peer write "$tiny" - --offset 0
expect_rc 0 "after unlock the writable block takes another application's data"

finish
