#!/usr/bin/env bash
# The collection kivo.storage on three managed machines, over real ssh
# (collection.yml), with no url: each module works on the device of the
# machine it runs on. Then, from inside each machine and without ssh, kivo
# checks that machine's device holds what that machine's tasks made and
# nothing of the others'. Needs root; skips (77) without it, and while the
# collection or the binding is not in this tree.
set -uo pipefail
. "$(dirname "$0")/managed_support.sh"

[ -f "$source_dir/ansible/ansible_collections/kivo/storage/plugins/modules/block.py" ] ||
  skip "the collection kivo.storage is not in this tree"
[ -d "$source_dir/python/kivolib" ] || skip "the Python binding (python/kivolib) is not in this tree"
managed_require
lab_up 3

run_playbook "$here/collection.yml" -e "kivo=$KIVO" || fail "collection.yml failed on the lab's machines"

for i in 1 2 3; do
  blocks=$(on_machine "m$i" --json blocks) || fail "m$i: kivo blocks failed: $blocks"
  names=$(jq -r '[.blocks[].name] | sort | join(",")' <<<"$blocks")
  # only-mI was made and removed again; lab-owner stays.
  [ "$names" = lab-owner ] || fail "m$i's device holds the blocks [$names], lab-owner alone expected"
  got=$(on_machine "m$i" read lab-owner --size 64 | tr -d '\0')
  [ "$got" = "m$i" ] || fail "m$i's device holds \"$got\" in lab-owner, not m$i"
  groups=$(on_machine "m$i" --json groups | jq -r .count)
  [ "$groups" = 0 ] || fail "m$i's device still holds $groups groups"
  apps=$(on_machine "m$i" --json apps | jq -r .count)
  [ "$apps" = 1 ] || fail "m$i's device knows $apps applications: the machines' modules reached one device"
  # The modules' requests came over the machine's local channel: the
  # device's log shows them there, and no HTTP request at all.
  grep -q 'local-primary conn=[0-9]* AddPermissionsGroup' "$lab_dir/m$i/device.log" ||
    fail "m$i's device log shows no group added over the local channel"
  if grep -q ' https\? conn=' "$lab_dir/m$i/device.log"; then fail "m$i's device was asked over HTTP"; fi
done
echo "PASS: kivo.storage over ssh on three machines, each on its own device"
