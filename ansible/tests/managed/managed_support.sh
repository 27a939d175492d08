# Shared by the managed-machine tests (sourced): the skip rules, a lab of
# the test's own that goes away with the test however it ends, and the ways
# in (a playbook over ssh; kivo inside a machine without ssh).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=${KIVO_SOURCE_DIR:-$(cd "$here/../../.." && pwd)}
build_dir=${KIVO_BUILD_DIR:-$source_dir/build/release}
lab=$source_dir/scripts/ansible-lab.sh
KIVO=${KIVO:-$build_dir/cli/kivo}
export KIVO_DEVICE=${KIVO_DEVICE:-$build_dir/emulator/kivo-device}
export KIVO_BUILD_DIR=$build_dir

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}

# The test needs root, the namespace tools, sshd and Ansible; without them it
# says which and skips.
managed_require() {
  [ "$(id -u)" -eq 0 ] || skip "the managed-machine tests need root (network and mount namespaces, sshd)"
  local p
  for p in ip unshare nsenter setsid ssh ssh-keygen ansible-playbook jq; do
    command -v "$p" >/dev/null 2>&1 || skip "$p is missing (scripts/install-deps.sh installs it)"
  done
  [ -x /usr/sbin/sshd ] || skip "/usr/sbin/sshd is missing: apt-get install -y openssh-server"
  [ -x "$KIVO" ] && [ -x "$KIVO_DEVICE" ] || fail "no kivo or kivo-device in $build_dir"
  local probe=kivolab-probe-$$
  if ! ip netns add "$probe" 2>/dev/null; then skip "this host does not let root make network namespaces"; fi
  ip netns del "$probe"
  work=$(mktemp -d /tmp/kivo-managed.XXXXXX)
  lab_dir=$work/lab
  lab_dir_removed=0
  trap managed_cleanup EXIT
  trap 'exit 130' INT TERM
  ls -d /run/* >"$work/run-before"
}

managed_cleanup() {
  local status=$?
  if [ "$lab_dir_removed" = 0 ] && [ -e "$lab_dir" ]; then
    [ $status -eq 0 ] || tail -n 5 "$lab_dir"/m*/sshd.log "$lab_dir"/m*/device.log 2>/dev/null >&2
    "$lab" down "$lab_dir" >/dev/null || echo "warning: ansible-lab.sh down $lab_dir failed" >&2
  fi
  rm -rf "$work"
  exit $status
}

lab_up() {
  "$lab" up "$1" "$lab_dir" || fail "ansible-lab.sh up $1 failed"
  lab_id=$(sed -n 's/^LAB_ID=//p' "$lab_dir/lab.env")
  lab_pids >"$work/pids-at-up"
}

lab() { "$lab" "$1" "$lab_dir" "${@:2}"; }

machine_ip() { echo "10.251.$((4 * ($1 - 1) / 256)).$((4 * ($1 - 1) % 256 + 2))"; }

# proc_state PID: the process's state letter and start time ("S 1234"),
# read after the command name, which may hold spaces.
proc_state() {
  sed -n 's/^.*) \([A-Za-z]\) \([^ ]* \)\{18\}\([0-9]*\) .*$/\1 \3/p' "/proc/$1/stat" 2>/dev/null
}

# Every process of the lab, as "pid starttime" (a pid alone could be reused).
lab_pids() {
  local ns pid
  for ns in $(ip netns list | awk -v p="kivolab-$lab_id-" 'index($1, p) == 1 { print $1 }'); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      echo "$pid $(proc_state "$pid" | cut -d' ' -f2)"
    done
  done | sort
}

# alive "pid starttime": that very process still runs (a zombie has ended;
# the host's init reaps it when it gets to it).
alive() {
  local pid start state
  read -r pid start <<<"$1"
  state=$(proc_state "$pid")
  [ -n "$start" ] && [ "${state#* }" = "$start" ] && [ "${state%% *}" != Z ]
}

# run_playbook PLAYBOOK ARG...: ansible-playbook on the controller, over ssh.
run_playbook() {
  local log=$work/$(basename "$1" .yml).log
  if ! ANSIBLE_NOCOLOR=1 lab console ansible-playbook "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    return 1
  fi
  grep -A10 '^PLAY RECAP' "$log"
}

# on_machine mI ARG...: kivo inside machine mI, without ssh, on the local
# channel (the machine's HTTP road does not listen on 127.0.0.1).
on_machine() {
  local m=$1
  shift
  lab exec "$m" "$KIVO" --url http://127.0.0.1:16992/StorageService --user admin \
    --password-file "$lab_dir/password" --quiet "$@"
}
