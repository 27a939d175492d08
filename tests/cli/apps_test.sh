#!/usr/bin/env bash
# kivo's application commands against kivo-device: register (the same
# ApplicationId on every run), apps, app-info, df, timeouts, version,
# host-id, unregister and unregister --remove.
source "$(dirname "$0")/harness.sh"
start_device

run_kivo --json register
expect_rc 0 "register succeeds"
expect_json '.applicationId > 0 and .identity.vendor == "kivolib" and .identity.name == "kivo"' \
  "register reports the ApplicationId and the identity"
first_id=$(json_value .applicationId)
run_kivo --json register
expect_json ".applicationId == $first_id" "every run gets the same ApplicationId"
run_kivo --json --app-name other register
expect_json ".applicationId != $first_id" "another identity is another application"
other_id=$(json_value .applicationId)

run_kivo --json apps
expect_rc 0 "apps succeeds"
expect_json "[.applications[].id] | contains([$first_id, $other_id])" "apps lists both applications"
expect_json ".applications[] | select(.id == $first_id) | .self and .attribute1 == \"kivolib\" and .attribute2 == \"kivo\"" \
  "apps marks this application and shows its identity strings"
run_kivo apps
expect_stdout "^$first_id\\*" "apps in text marks this application"

run_kivo --json app-info "$other_id"
expect_json ".id == $other_id and .attribute2 == \"other\" and (.self | not)" "app-info ID describes another application"
run_kivo --json app-info
expect_json ".id == $first_id and .self" "app-info without ID describes this application"
run_kivo --json app-info 999999
expect_rc 3 "app-info of an unknown application: exit 3"
expect_json '.error.deviceStatus == "UNKNOWN_APPLICATION"' "the unknown application is named"

run_kivo --json df
expect_json '.bytesAvailable == 1048576' "df reports the free bytes exactly in JSON"
run_kivo df
expect_stdout "1 MiB (1048576 bytes) available" "df in text is humanly readable"

run_kivo --json timeouts
expect_json '.idleTimeout == 3600 and .secondTimeout == 600' "timeouts reports both values"

run_kivo --json version
expect_rc 0 "version succeeds"
expect_json '.library.version == "2.0.38" and .device.apiVersion == "1.3"' "version shows library and device API"
run_kivo --json version --library
expect_json '.library.major == 2 and (has("device") | not)' "version --library asks no device"

run_kivo --json host-id
expect_rc 0 "host-id succeeds"
expect_json '.hostId == "4C4C4544-0042-3510-8052-B4C04F4E3132" and .source == "product"' \
  "host-id shows the product UUID"

# Without a usable product UUID the identifier is stored once, then reused.
echo "00000000-0000-0000-0000-000000000000" >"$KIVOLIB_PRODUCT_UUID_FILE"
run_kivo --json host-id --init
expect_rc 0 "host-id --init succeeds where it can write the settings"
expect_json '.source == "settings"' "host-id --init stores the identifier in the settings file"
stored=$(json_value .hostId)
if grep -q '^UUID=' "$KIVOLIB_SETTINGS_FILE"; then pass "the settings file holds UUID="; else fail "the settings file holds UUID="; fi
run_kivo --json host-id
expect_json ".hostId == \"$stored\"" "the stored identifier is reused"
# Where no identifier can be stored (the settings file cannot exist under a
# regular file, even for root), the failure points to host-id --init.
KIVOLIB_SETTINGS_FILE=$WORK/product_uuid/settings run_kivo register
expect_rc 8 "no usable host identifier: exit 8"
expect_stderr "KIVOLIB_STATUS_GENERAL_FAILURE" "the failure names 4096"
expect_stderr "sudo kivo host-id --init" "the failure points to host-id --init"
KIVOLIB_SETTINGS_FILE=$WORK/product_uuid/settings run_kivo host-id --init
expect_rc 8 "host-id --init that cannot write the settings: exit 8"
expect_stderr "$WORK/product_uuid/settings" "host-id --init names the settings file"
echo "4C4C4544-0042-3510-8052-B4C04F4E3132" >"$KIVOLIB_PRODUCT_UUID_FILE"

run_kivo --json unregister
expect_rc 0 "unregister succeeds"
expect_json ".applicationId == $first_id and .removed == false" "unregister keeps the application"

# --remove deletes the application with its blocks; it comes back new.
run_kivo --app-name doomed alloc keep --size 1K
doomed_block=$(cat "$OUT")
run_kivo --json --app-name doomed register
doomed_id=$(json_value .applicationId)
run_kivo --json --app-name doomed unregister --remove
expect_rc 0 "unregister --remove succeeds"
expect_json '.removed == true' "unregister --remove reports the removal"
run_kivo --json --app-name doomed register
expect_json ".applicationId != $doomed_id" "a removed application registers as a new one"
run_kivo --json --app-name doomed blocks --all
expect_json "[.blocks[].handle] | index($doomed_block) == null" "the removed application's blocks are gone"

# A device in legacy mode takes requests through the local channel: the
# version query needs no URL, and a URL naming this machine goes local.
run_kivo_without KIVO_URL version
expect_rc 7 "without a URL a device that is not in legacy mode is no target"
expect_stderr "version --library" "the missing target is explained"
stop_device
start_device --legacy-mode true
run_kivo_without KIVO_URL --json version
expect_rc 0 "version without a URL asks the local device in legacy mode"
expect_json '.device.target == "local" and .device.apiVersion == "1.3"' "the local device's API version"
printf 'over the local channel' >"$WORK/local"
run_kivo alloc local --size 22
KIVO_STDIN=$WORK/local run_kivo write local
run_kivo read local
if [ "$(cat "$OUT")" = "over the local channel" ]; then pass "blocks work over the local channel"; else fail "blocks work over the local channel"; fi

finish
