#!/usr/bin/env bash
# kivo's block commands against kivo-device: alloc, blocks, info, rename,
# visibility, limit, free, blocks named by handle or by name, and the
# refusals (ambiguous and unknown names, bad sizes, too long names).
source "$(dirname "$0")/harness.sh"
start_device

run_kivo alloc notes --size 4K
expect_rc 0 "alloc succeeds"
notes=$(cat "$OUT")
if [[ "$notes" =~ ^[0-9]+$ ]]; then pass "alloc prints only the handle on stdout"; else fail "alloc prints only the handle on stdout"; fi
expect_stderr "allocated block $notes \"notes\" (4 KiB, private)" "alloc tells what it did on stderr"

run_kivo --json alloc shared --size 0x2000 --visibility readable
expect_json '.name == "shared" and .size == 8192 and .visibility == "readable"' "alloc --json describes the block"
shared=$(json_value .handle)

run_kivo --json blocks
expect_rc 0 "blocks succeeds"
expect_json ".count == 2 and ([.blocks[].handle] == [$notes, $shared])" "blocks lists the application's blocks in order"
expect_json ".blocks[0] | .name == \"notes\" and .size == 4096 and .visibility == \"private\" and .mine and (.locked | not)" \
  "blocks decodes the attribute words"
run_kivo blocks
expect_stdout "4 KiB" "blocks in text shows human sizes"

# Another application sees the readable block only with --all, and only
# its owner may change it.
run_kivo --json --app-name peer blocks
expect_json '.count == 0' "another application has no blocks of its own"
run_kivo --json --app-name peer blocks --all
expect_json "[.blocks[].handle] == [$shared] and (.blocks[0].mine | not)" "--all shows others' readable blocks only"
run_kivo --app-name peer rename "$shared" stolen
expect_rc 6 "renaming another application's block: exit 6"
expect_stderr "ACCESS_DENIED" "the refusal names the device status"
run_kivo --app-name peer info "$notes"
expect_rc 3 "a private block of another application is not found: exit 3"
expect_stderr "UNKNOWN_BLOCK" "the unknown block is named"

# Blocks by name.
run_kivo --json info notes
expect_json ".handle == $notes and .writeEraseLimit == 100000 and .size == 4096" "info by name"
run_kivo --json info "$notes"
expect_json ".name == \"notes\"" "info by handle"
run_kivo --json rename notes journal
expect_rc 0 "rename by name"
run_kivo --json info journal
expect_json ".handle == $notes" "the block answers to its new name"
run_kivo info notes
expect_rc 3 "the old name is gone: exit 3"
expect_stderr 'no block named "notes"' "an unknown name is explained"

run_kivo alloc journal --size 1K
twin=$(cat "$OUT")
run_kivo info journal
expect_rc 2 "an ambiguous name: exit 2"
expect_stderr "ambiguous" "an ambiguous name is explained"
expect_stderr "$notes, $twin" "the ambiguous name lists the candidates"
run_kivo --json --app-name peer alloc journal --size 1K --visibility readable
run_kivo --json --app-name peer info journal
expect_json ".mine" "a name resolves to one's own block before another application's"
run_kivo --json alloc 42 --size 1K
numeric=$(json_value .handle)
run_kivo --json info name:42
expect_json ".handle == $numeric" "name:TEXT names a block whose name looks like a number"

run_kivo --json visibility journal writable
expect_rc 2 "visibility on an ambiguous name is refused"
run_kivo --json visibility "$notes" writable
expect_json '.visibility == "writable"' "visibility changes"
run_kivo --json info "$notes"
expect_json '.visibility == "writable"' "the new visibility is reported"
run_kivo visibility "$notes" public
expect_rc 2 "an unknown visibility word: exit 2"

run_kivo --json limit "$notes"
expect_json '.writeEraseLimit == 100000' "limit reports the write/erase limit"
run_kivo limit "$notes"
expect_stdout "^100000$" "limit in text prints the number"

# Refusals before anything is sent, and by the device.
run_kivo alloc "a-name-that-is-far-longer-than-32-bytes" --size 1K
expect_rc 2 "a name over 32 bytes: exit 2"
expect_stderr "at most 32" "the name limit is explained"
run_kivo alloc big --size 2M
expect_rc 2 "a block above the largest size: exit 2"
expect_stderr "INVALID_BLOCK_SIZE" "the device's refusal is named"
# Each refused size says what is wrong with it.
while IFS='|' read -r size words; do
  run_kivo alloc x --size "$size"
  if [ "$RC" -eq 2 ] && grep -q -F -- "--size $size $words" "$ERR"; then pass "--size $size: $words"; else
    fail "--size $size is refused with: $words"; fi
done <<'EOF'
0|is zero
12Q|is not a size
4G|is too large
4294967296|is too large
0xZZ|is not a size
EOF
for i in 1 2 3 4; do run_kivo alloc "filler$i" --size 300K; done
expect_rc 6 "allocating beyond the free space: exit 6"
expect_stderr "INSUFFICIENT_SPACE" "insufficient space is named"
expect_stderr "kivo df" "insufficient space points to df"
run_kivo --json alloc filler --size 1M
expect_json '.error.deviceStatus == "INSUFFICIENT_SPACE" and .error.code == 2014 and .error.exitCode == 6' \
  "device refusals in --json"

run_kivo --json free "$twin"
expect_rc 0 "free succeeds"
run_kivo --json free "$twin"
expect_rc 3 "freeing it again: exit 3"
run_kivo --json blocks
expect_json "[.blocks[].handle] | index($twin) == null" "the freed block is no longer listed"

finish
