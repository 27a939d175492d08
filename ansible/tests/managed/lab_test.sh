#!/usr/bin/env bash
# The Ansible lab itself (scripts/ansible-lab.sh): three machines reached
# over real ssh, each its own host with its own device on the local channel;
# sshd takes the run's key and nothing else, the host keys are checked; down
# removes everything, also after a crash, and touches nothing that is not
# the lab's. Needs root (namespaces, sshd); skips (77) without it.
#
# Environment: KIVO, KIVO_DEVICE (set by ctest), KIVO_SOURCE_DIR,
# KIVO_BUILD_DIR.
set -uo pipefail
. "$(dirname "$0")/managed_support.sh"

managed_require
lab_up 3

# ------------------------------------------------------------------ over ssh
check_binding=false
[ -d "$source_dir/python/kivolib" ] && check_binding=true
$check_binding || echo "note: python/kivolib is not in this tree: the binding's part of lab.yml is skipped"
run_playbook "$here/lab.yml" -e "kivo=$KIVO" -e "check_binding=$check_binding" ||
  fail "lab.yml failed on the lab's machines"

# What the playbook wrote, seen from inside each machine without ssh: every
# device holds its own machine's name and nothing of another's.
for i in 1 2 3; do
  got=$(on_machine "m$i" read lab-owner --size 2) || fail "m$i: kivo read failed: $got"
  [ "$got" = "m$i" ] || fail "m$i's device holds \"$got\" in lab-owner, not m$i"
  apps=$(on_machine "m$i" --json apps | jq -r .count)
  [ "$apps" = 1 ] || fail "m$i's device knows $apps applications: devices are shared"
  if $check_binding; then
    got=$(on_machine "m$i" read py-owner --size 2) || fail "m$i: py-owner missing: $got"
    [ "$got" = "m$i" ] || fail "m$i's device holds \"$got\" in py-owner, not m$i"
  fi
done
# Machine identities differ (each its own product UUID), and none of it is
# the host's: the host's /run gained nothing.
ids=$(for i in 1 2 3; do on_machine "m$i" host-id; done | grep -Eo '^[0-9A-F-]{36}' | sort -u | wc -l)
[ "$ids" = 3 ] || fail "the machines share host identifiers ($ids distinct of 3)"
for p in /run/kivolab /run/kivolib /run/sshd; do
  if [ -e "$p" ] && ! grep -qx "$p" "$work/run-before"; then fail "the lab made $p on the host"; fi
done

# ------------------------------------------------------------------ ssh's door
# Only the run's key opens a machine: another key, or a password, does not.
ssh-keygen -q -t ed25519 -N '' -f "$work/other_key"
ssh_to() { # ssh_to IP KEY KNOWN_HOSTS [OPTION...]
  local ip=$1 key=$2 kh=$3
  shift 3
  lab console ssh -n -i "$key" -o IdentitiesOnly=yes -o BatchMode=yes -o UserKnownHostsFile="$kh" \
    -o StrictHostKeyChecking=yes -o ConnectTimeout=20 "$@" "root@$ip" true
}
m1_ip=$(machine_ip 1)
m2_ip=$(machine_ip 2)
ssh_to "$m1_ip" "$lab_dir/id_ed25519" "$lab_dir/known_hosts" 2>"$work/ssh.err" ||
  fail "the run's key is refused: $(cat "$work/ssh.err")"
if ssh_to "$m1_ip" "$work/other_key" "$lab_dir/known_hosts" 2>"$work/ssh.err"; then fail "m1 let in a key it was never given"; fi
grep -q 'Permission denied (publickey)' "$work/ssh.err" || fail "another key: $(cat "$work/ssh.err")"
# The server offers public keys alone: a client that would type a password
# is told so before any password is asked.
if ssh_to "$m1_ip" "$work/other_key" "$lab_dir/known_hosts" -o PubkeyAuthentication=no \
  -o PreferredAuthentications=password,keyboard-interactive 2>"$work/ssh.err"; then
  fail "m1 let in a client without a key"
fi
grep -q 'Permission denied (publickey)' "$work/ssh.err" || fail "no key: $(cat "$work/ssh.err")"
# Host keys are checked: m2's key under m1's address is a man in the middle.
sed -n "s/^$m2_ip /$m1_ip /p" "$lab_dir/known_hosts" >"$work/swapped_known_hosts"
if ssh_to "$m1_ip" "$lab_dir/id_ed25519" "$work/swapped_known_hosts" 2>"$work/ssh.err"; then
  fail "m1 was accepted under m2's host key"
fi
grep -q 'REMOTE HOST IDENTIFICATION HAS CHANGED' "$work/ssh.err" || fail "swapped host key: $(cat "$work/ssh.err")"
# The same through the inventory's own ssh settings, on fresh control
# sockets (a kept master connection would skip the host key check).
cp "$lab_dir/known_hosts" "$work/known_hosts.good"
sed -i "/^$m1_ip /d" "$lab_dir/known_hosts"
cat "$work/swapped_known_hosts" >>"$lab_dir/known_hosts"
mkdir -m 700 "$work/cp"
if ANSIBLE_SSH_CONTROL_PATH_DIR=$work/cp lab console ansible m1 -m ping >"$work/ping.out" 2>&1; then
  fail "the inventory let Ansible in under another machine's host key"
fi
grep -q 'UNREACHABLE' "$work/ping.out" && grep -q 'REMOTE HOST IDENTIFICATION HAS CHANGED\|Host key verification failed' "$work/ping.out" ||
  fail "swapped host key through the inventory: $(tail -n 5 "$work/ping.out")"
cp "$work/known_hosts.good" "$lab_dir/known_hosts"

# ------------------------------------------------------------------ down
# A crash: m2's sshd and device killed hard, a session of m3 left running
# (as a module that hangs would), the inventory gone. down still finds every
# process by namespace.
lab console ssh -n -i "$lab_dir/id_ed25519" -o IdentitiesOnly=yes -o BatchMode=yes \
  -o UserKnownHostsFile="$lab_dir/known_hosts" "root@$(machine_ip 3)" 'sleep 600' &
hanging=$!
for _ in $(seq 100); do
  [ -n "$(lab_pids | grep -v -x -f "$work/pids-at-up")" ] && break
  sleep 0.1
done
lab_pids >"$work/pids-before-down"
for pid in $(ip netns pids "kivolab-$lab_id-m2"); do kill -KILL "$pid"; done
rm -f "$lab_dir/inventory.yml"
"$lab" down "$lab_dir" || fail "down after a crash failed"
wait "$hanging" 2>/dev/null
[ ! -e "$lab_dir" ] || fail "down left $lab_dir"
left=$(ip netns list | grep -c "^kivolab-$lab_id-" || true)
[ "$left" = 0 ] || fail "down left $left namespaces"
[ "$(wc -l <"$work/pids-before-down")" -ge 10 ] || fail "the lab ran only $(wc -l <"$work/pids-before-down") processes"
while read -r entry; do
  if alive "$entry"; then fail "process ${entry% *} of the lab survived down"; fi
done <"$work/pids-before-down"
lab_dir_removed=1

# A second down is a no-op; a folder that is not a lab's is left alone.
"$lab" down "$lab_dir" >/dev/null || fail "a second down failed"
mkdir "$work/not-a-lab" && touch "$work/not-a-lab/keep"
if "$lab" down "$work/not-a-lab" 2>/dev/null; then fail "down took a folder it did not make"; fi
[ -e "$work/not-a-lab/keep" ] || fail "down removed a folder it did not make"

# ------------------------------------------------------------------ refusals
# Each is refused before anything is made. Each runs in a mount namespace
# of its own with an empty /run/netns, so the namespaces it made, and only
# those, are the ones listed there afterwards (other labs on this host may
# come and go meanwhile).
mkdir -p /run/netns
while IFS='|' read -r want args; do
  # shellcheck disable=SC2086,SC2016
  unshare --mount --propagation private bash -c '
    mount -t tmpfs kivo-refusal /run/netns || exit 98
    "$@"; got=$?
    [ -z "$(ip netns list)" ] || exit 99
    exit $got' refusal "$lab" $args >/dev/null 2>"$work/refusal.err"
  got=$?
  [ "$got" != 99 ] || fail "ansible-lab.sh $args was refused but left namespaces"
  [ "$got" = "$want" ] || fail "ansible-lab.sh $args: exit $got, $want expected: $(cat "$work/refusal.err")"
done <<EOF
2|up 0 $work/lab-a
2|up 251 $work/lab-a
2|up x $work/lab-a
2|up 2 relative/dir
2|up 2 /run/kivo-ansible-lab
2|up 2 $work/lab;rm
2|up 2 $work/../etc
1|up 2 $work/not-a-lab
1|exec $work/not-a-lab m1 true
EOF
echo "PASS: the lab's machines over ssh, their own devices, ssh's door, down after a crash, refusals"
