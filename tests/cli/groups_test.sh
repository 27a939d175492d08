#!/usr/bin/env bash
# kivo's permission-group commands against kivo-device: groups, group
# add|info|rename|perms|rm, members add|ls|rm, scopes and names.
source "$(dirname "$0")/harness.sh"
start_device

run_kivo group add readers --perms 0x5
expect_rc 0 "group add succeeds"
readers=$(cat "$OUT")
if [[ "$readers" =~ ^[0-9]+$ ]]; then pass "group add prints only the handle"; else fail "group add prints only the handle"; fi
run_kivo --json group add everyone --scope device --perms 7
expect_json '.scope == "device" and .permissions == 7 and .name == "everyone"' "group add --scope device"
everyone=$(json_value .handle)

run_kivo --json groups
expect_json "[.groups[].handle] == [$readers] and .groups[0].permissions == 5 and .scope == \"app\"" \
  "groups lists the application scope"
run_kivo --json groups --scope device
expect_json "[.groups[].handle] == [$everyone]" "groups --scope device lists device groups"
run_kivo --json --app-name peer groups --scope device
expect_json "[.groups[].handle] == [$everyone]" "device groups are seen by other applications"
run_kivo --json --app-name peer groups
expect_json '.count == 0' "application groups are not"

run_kivo --json group info readers
expect_json ".handle == $readers and .permissions == 5 and .members == 0" "group info by name"
run_kivo --json group rename readers writers
expect_rc 0 "group rename"
run_kivo --json group perms writers 0x30
expect_rc 0 "group perms"
run_kivo --json group info "$readers"
expect_json '.name == "writers" and .permissions == 48' "rename and perms are reported"
run_kivo group rename writers "seventeen-bytes-x"
expect_rc 2 "a group name over 16 bytes: exit 2"
run_kivo group perms writers lots
expect_rc 2 "an unreadable permissions word: exit 2"
run_kivo group info everyone
expect_rc 3 "a device group is not found in the application scope: exit 3"
run_kivo --app-name peer group perms everyone 1 --scope device
expect_rc 6 "another application cannot change a device group: exit 6"
expect_stderr "ACCESS_DENIED" "the refusal is named"
run_kivo group info 1 --scope 7
expect_rc 2 "an unknown scope: exit 2"
expect_stderr "INVALID_SCOPE" "the unknown scope is named"

# Members: added in order, without duplicates; removed; listed.
run_kivo --json members add writers 11 12 13 12
expect_json '.added == [11,12,13,12]' "members add reports what it sent"
run_kivo --json members ls writers
expect_json '.members == [11,12,13] and .count == 3' "members ls lists each member once, in order"
run_kivo members ls writers
if [ "$(tr '\n' ' ' <"$OUT")" = "11 12 13 " ]; then pass "members ls in text prints one per line"; else fail "members ls in text prints one per line"; fi
run_kivo --json members rm writers 12 99
expect_rc 0 "members rm succeeds (absent members are no error)"
run_kivo --json members ls writers
expect_json '.members == [11,13]' "the member is removed"
run_kivo members add writers eleven
expect_rc 2 "a member that is not a number: exit 2"

# Many members: more than one request's worth, and list pages.
seq 1000 3100 >"$WORK/many"
# shellcheck disable=SC2046
run_kivo --json members add writers $(cat "$WORK/many")
expect_rc 0 "2101 members are added in batches"
run_kivo --json members ls writers
expect_json '.count == 2103 and .members[2] == 1000 and .members[-1] == 3100' "all members come back over several pages"

run_kivo --json group rm writers
expect_json ".removed == true and .handle == $readers" "group rm"
run_kivo --json groups
expect_json '.count == 0' "the group is gone"
run_kivo group rm writers
expect_rc 3 "removing it again by name: exit 3"

finish
