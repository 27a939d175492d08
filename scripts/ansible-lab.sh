#!/usr/bin/env bash
# Managed machines for Ansible on this one host: each machine is a network
# namespace with a mount and a UTS namespace of its own, its own device
# (kivo-device serving the local channel in the machine's private
# /run/kivolib) and its own sshd. Ansible reaches them over real ssh from a
# controller namespace of the lab's own, so nothing touches the host's network.
#
#   ansible-lab.sh up N DIR         makes machines m1 .. mN; DIR must be new or empty
#   ansible-lab.sh down DIR         removes everything up made, also after a crash
#   ansible-lab.sh console DIR CMD… runs CMD on the controller (ANSIBLE_CONFIG set)
#   ansible-lab.sh exec DIR mI CMD… runs CMD inside machine mI, as its sshd would
#   ansible-lab.sh status DIR       what runs
#
# The picture (machine I, counting from 1; J = 4 * (I - 1)):
#
#   controller namespace            machine namespace (mount, UTS, net)
#   kivolab-ID-con                  kivolab-ID-mI, host name mI
#   mI  10.251.J/256.J%256+1/30  ══  eth0 10.251.…+2/30
#                                   /run        a tmpfs of the machine's own
#                                   /run/kivolib     the device's local channel
#                                   /run/sshd        sshd's privilege separation
#                                   /run/kivolab     host key, authorized_keys,
#                                                    the library's settings file
#                                                    and product UUID
#                                   kivo-device  local channel + HTTP on eth0
#                                   sshd -D      port 22 on eth0
#
# The rest of the file system is the host's: the machines run the binding and
# the collection straight from the build tree. Only /run is the machine's, so
# DIR, the source and the build tree may not lie below /run.
#
# What up leaves in DIR (mode 0700; the marker .ansible-lab makes down remove
# DIR whole):
#   inventory.yml     group kivo_lab: m1 .. mN with ansible_host, the key, the
#                     known_hosts, /usr/bin/python3, a remote temp folder per
#                     machine, and kivo_lab_environment (PYTHONPATH,
#                     KIVOLIB_LIBRARY) for a play's environment keyword
#   ansible.cfg       no home config needed: inventory, collections path, the
#                     temp and control-socket folders all in DIR
#   id_ed25519        the run's client key (authorized on every machine)
#   known_hosts       every machine's host key: host keys are checked
#   password          the HTTP account's password (user admin; mode 0600)
#   mI/               sshd_config, host key, sshd.pid, sshd.log,
#                     device.ready, device.pid, device.log (a line per request),
#                     machine.pid, tmp/ (Ansible's remote temp folder)
#   lab.env           the lab's id and size, for down, exec and status
#
# Environment: KIVO_DEVICE (default: the release build of this tree),
# KIVO_BUILD_DIR (the build tree the machines use; default build/release).
#
# Exit status: 0 done; 1 a step failed (the message says which; down cleans
# up); 2 bad usage, not root, or a program missing (the message names the
# Debian package).
set -Eeuo pipefail

prog=ansible-lab
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
self=$here/$(basename "${BASH_SOURCE[0]}")
build=${KIVO_BUILD_DIR:-$root/build/release}
device_bin=${KIVO_DEVICE:-$build/emulator/kivo-device}
max_machines=250
ssh_port=22
http_port=16992
# Inside every machine: its private folder, and the environment its sshd
# gives every session (the library's per-machine files live there).
machine_run=/run/kivolab
machine_env=("KIVOLIB_SETTINGS_FILE=$machine_run/settings" "KIVOLIB_PRODUCT_UUID_FILE=$machine_run/product_uuid")

say() { printf '%s: %s\n' "$prog" "$*"; }
die() {
  printf '%s: %s\n' "$prog" "$*" >&2
  exit 1
}
usage_error() {
  printf '%s: %s\n' "$prog" "$*" >&2
  printf 'usage: %s up N DIR | down DIR | console DIR CMD... | exec DIR mI CMD... | status DIR\n' "$prog" >&2
  exit 2
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    printf '%s: needs root (it creates network and mount namespaces and runs sshd); run it as root or with sudo\n' "$prog" >&2
    exit 2
  fi
}

# need PROGRAM PACKAGE: exit 2 naming the Debian package when PROGRAM is missing.
need() {
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -x "$1" ]; then
    printf '%s: %s is missing: apt-get install -y %s\n' "$prog" "$1" "$2" >&2
    exit 2
  fi
}

# The lab's paths go into sshd_config, ansible.cfg and YAML unquoted: only
# plain characters, so no path can change what those files say.
plain_path() {
  [[ $1 =~ ^/[A-Za-z0-9._/+-]*$ ]] && [[ ! $1 =~ (^|/)\.\.(/|$) ]]
}

# check_dir DIR: absolute, plain, not below /run (hidden inside the
# machines), short enough for ssh's control sockets (108 bytes in all).
check_dir() {
  local d=$1
  plain_path "$d" || usage_error "DIR must be an absolute path of letters, digits and ._/+- (got: $(printf '%q' "$d"))"
  case $d/ in
    /run/* | /var/run/*) usage_error "DIR may not be below /run: every machine has a /run of its own and would not see it" ;;
  esac
  [ ${#d} -le 64 ] || usage_error "DIR is longer than 64 characters: ssh's control sockets below it would not fit"
}

# Machine I's addresses: a /30 each out of 10.251.0.0/16.
address() {
  local j=$((4 * ($1 - 1) + $2))
  echo "10.251.$((j / 256)).$((j % 256))"
}
controller_ip() { address "$1" 1; }
machine_ip() { address "$1" 2; }

load_env() {
  local dir=$1
  [ -f "$dir/lab.env" ] || die "$dir holds no lab (no lab.env)"
  # lab.env is the lab's own: LAB_ID is checked before it names anything.
  LAB_ID=$(sed -n 's/^LAB_ID=\([0-9a-f]\{8\}\)$/\1/p' "$dir/lab.env")
  LAB_MACHINES=$(sed -n 's/^LAB_MACHINES=\([0-9]\{1,3\}\)$/\1/p' "$dir/lab.env")
  [ -n "$LAB_ID" ] || die "$dir/lab.env names no lab id"
  LAB_MACHINES=${LAB_MACHINES:-0}
  prefix=kivolab-$LAB_ID-
  con_ns=${prefix}con
}

lab_namespaces() {
  ip netns list 2>/dev/null | awk -v p="$prefix" 'index($1, p) == 1 { print $1 }'
}

# ---------------------------------------------------------------- down

# Every process in the lab's namespaces is the lab's: the machines' sshds,
# their devices and sessions, the controller's ssh control masters. They are
# found by namespace, so a crash that lost a pid file loses nothing.
stop_processes() {
  local ns pids round
  for round in 1 2 3 4 5 6 7 8 9 10 11 12; do
    pids=()
    for ns in $(lab_namespaces); do
      # shellcheck disable=SC2207
      pids+=($(ip netns pids "$ns" 2>/dev/null || true))
    done
    [ ${#pids[@]} -eq 0 ] && return 0
    if [ "$round" -lt 9 ]; then kill -TERM "${pids[@]}" 2>/dev/null || true; else kill -KILL "${pids[@]}" 2>/dev/null || true; fi
    sleep 0.25
  done
  say "warning: processes still running in the lab's namespaces: ${pids[*]}" >&2
}

cmd_down() {
  local dir=$1
  need_root
  need ip iproute2
  check_dir "$dir"
  if [ ! -e "$dir" ]; then
    say "down: $dir does not exist: nothing to do"
    return 0
  fi
  [ -f "$dir/.ansible-lab" ] || die "$dir was not made by $prog: left alone"
  local count=0
  if [ -f "$dir/lab.env" ]; then
    load_env "$dir"
    count=$(lab_namespaces | wc -l)
    stop_processes
    lab_namespaces | sed 's/^/netns del /' | ip -force -batch - 2>/dev/null || true
    [ -z "$(lab_namespaces)" ] || die "namespaces left: $(lab_namespaces | tr '\n' ' ')"
  fi
  rm -rf "$dir"
  say "down: removed $count namespaces and $dir"
}

# ---------------------------------------------------------------- a machine

# Runs as the first process of machine I, already in its network, mount and
# UTS namespaces (up starts it through ip netns exec and unshare); ends as
# the machine's sshd.
machine_inside() {
  local i=$1 dir=$2 device_bin=$3
  local m=$dir/m$i ip
  ip=$(machine_ip "$i")
  hostname "m$i"
  ip link set lo up
  ip addr add "$ip/30" dev eth0
  ip link set eth0 up

  # The machine's own /run: nothing of it is seen by the host or another
  # machine, and nothing of the host's is seen here.
  mount -t tmpfs -o mode=0755,size=16m,nosuid,nodev kivolab-run /run
  mkdir -m 0755 /run/sshd /run/kivolib
  mkdir -m 0700 "$machine_run"
  # sshd's StrictModes wants the keys on a path that only root can change;
  # DIR may be anywhere (below /tmp, say), so the machine keeps its copies.
  install -m 0600 "$m/ssh_host_ed25519_key" "$machine_run/ssh_host_ed25519_key"
  install -m 0600 "$dir/id_ed25519.pub" "$machine_run/authorized_keys"
  # Every machine its own product UUID, so that each registers as a host of
  # its own, and its own settings file, never the host's /etc/kivolib.
  cat /proc/sys/kernel/random/uuid >"$machine_run/product_uuid"
  echo "m$i" >"$machine_run/machine"

  # Legacy mode true: the device takes requests through the local channel,
  # so that a client with no URL reaches it there. --verbose: device.log
  # shows which road each request took.
  env -u KIVOLIB_PROVIDER_DIR "${machine_env[@]}" "$device_bin" --provider-dir /run/kivolib --legacy-mode true \
    --listen "$ip" --http-port "$http_port" --password-file "$dir/password" --verbose \
    --ready-file "$m/device.ready" </dev/null >"$m/device.log" 2>&1 &
  echo $! >"$m/device.pid"
  echo $$ >"$m/machine.pid"
  exec /usr/sbin/sshd -D -f "$m/sshd_config" -E "$m/sshd.log"
}

write_sshd_config() {
  local i=$1 dir=$2
  cat <<EOF
# Machine m$i of the Ansible lab (written by scripts/ansible-lab.sh).
ListenAddress $(machine_ip "$i"):$ssh_port
HostKey $machine_run/ssh_host_ed25519_key
PidFile $dir/m$i/sshd.pid
AuthorizedKeysFile $machine_run/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitEmptyPasswords no
UsePAM no
StrictModes yes
PermitUserEnvironment no
UseDNS no
PrintMotd no
# Ansible's forks open sessions in parallel.
MaxStartups 64:30:128
MaxSessions 64
SetEnv ${machine_env[*]}
Subsystem sftp /usr/lib/openssh/sftp-server
LogLevel VERBOSE
EOF
}

write_inventory() {
  local n=$1 dir=$2 i
  echo "# The Ansible lab's machines (written by scripts/ansible-lab.sh; removed by down)."
  echo "all:"
  echo "  children:"
  echo "    kivo_lab:"
  echo "      vars:"
  echo "        ansible_connection: ssh"
  echo "        ansible_user: root"
  echo "        ansible_port: $ssh_port"
  echo "        ansible_ssh_private_key_file: $dir/id_ed25519"
  echo "        ansible_ssh_common_args: >-"
  echo "          -o UserKnownHostsFile=$dir/known_hosts -o StrictHostKeyChecking=yes"
  echo "          -o IdentitiesOnly=yes -o BatchMode=yes -o PasswordAuthentication=no"
  echo "        ansible_python_interpreter: /usr/bin/python3"
  echo "        kivo_lab_dir: $dir"
  echo "        kivo_lab_password_file: $dir/password"
  echo "        kivo_lab_environment:"
  echo "          PYTHONPATH: $root/python"
  echo "          KIVOLIB_LIBRARY: $build/src/libkivolib.so.2"
  echo "      hosts:"
  for ((i = 1; i <= n; i++)); do
    echo "        m$i:"
    echo "          ansible_host: $(machine_ip "$i")"
    echo "          ansible_remote_tmp: $dir/m$i/tmp"
    echo "          kivo_lab_url: http://$(machine_ip "$i"):$http_port/StorageService"
  done
}

write_ansible_cfg() {
  local dir=$1
  cat <<EOF
# The Ansible lab's controller settings (written by scripts/ansible-lab.sh).
[defaults]
inventory = $dir/inventory.yml
collections_path = $root/ansible
home = $dir/controller/home
local_tmp = $dir/controller/tmp
host_key_checking = True
retry_files_enabled = False
interpreter_python = /usr/bin/python3
nocows = True

[ssh_connection]
control_path_dir = $dir/controller/cp
EOF
}

# wait_for WHAT TRIES COMMAND…: polls COMMAND every 0.1 s.
wait_for() {
  local what=$1 tries=$2
  shift 2
  local try
  for ((try = 0; try < tries; try++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  die "$what did not come up (see $lab_dir; run: $self down $lab_dir)"
}

# machine_ready I: its device serves and its sshd listens (sshd writes its
# pid file once it listens); a machine whose first process ended never will.
machine_ready() {
  local m=$lab_dir/m$1
  if ! kill -0 "${starters[$1]}" 2>/dev/null; then
    die "machine m$1 stopped before it served: $(tail -n 3 "$m/sshd.log" "$m/machine.log" 2>/dev/null | tr '\n' ' ')(clean up with: $self down $lab_dir)"
  fi
  if [ ! -s "$m/device.ready" ] && [ -s "$m/device.pid" ] && ! kill -0 "$(cat "$m/device.pid")" 2>/dev/null; then
    die "the device of m$1 stopped before it served: $(tail -n 3 "$m/device.log" | tr '\n' ' ')(clean up with: $self down $lab_dir)"
  fi
  [ -s "$m/device.ready" ] && [ -s "$m/sshd.pid" ]
}

all_ready() {
  local i
  for ((i = 1; i <= $1; i++)); do machine_ready "$i" || return 1; done
}

cmd_up() {
  local n=$1 dir=$2 i ns
  [[ $n =~ ^[0-9]{1,3}$ ]] && [ "$n" -ge 1 ] && [ "$n" -le $max_machines ] ||
    usage_error "N must be a number of machines from 1 to $max_machines"
  check_dir "$dir"
  need_root
  need ip iproute2
  need unshare util-linux
  need nsenter util-linux
  need setsid util-linux
  need /usr/sbin/sshd openssh-server
  need ssh-keygen openssh-client
  [ -x "$device_bin" ] || die "no kivo-device at $device_bin: build the tree (cmake --build build/release) or set KIVO_DEVICE"
  for p in "$root" "$build" "$device_bin"; do
    plain_path "$p" || die "$p holds characters the lab's files cannot carry plainly"
    case $p/ in /run/* | /var/run/*) die "$p is below /run, which every machine has a private one of" ;; esac
  done
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then die "$dir exists and is not empty"; fi
  lab_dir=$dir
  trap 'say "up failed at line $LINENO; clean up with: $self down $dir" >&2' ERR

  (umask 077 && mkdir -p "$dir")
  chmod 700 "$dir"
  touch "$dir/.ansible-lab"
  # The id first: down finds the namespaces by it whatever happens after.
  LAB_ID=$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')
  printf 'LAB_ID=%s\nLAB_MACHINES=%s\n' "$LAB_ID" "$n" >"$dir/lab.env"
  load_env "$dir"
  [ -z "$(lab_namespaces)" ] || die "namespaces of id $LAB_ID exist already"

  (umask 077 && head -c 18 /dev/urandom | base64 >"$dir/password")
  ssh-keygen -q -t ed25519 -N '' -C "kivo ansible lab $LAB_ID" -f "$dir/id_ed25519"
  : >"$dir/known_hosts"
  mkdir -p "$dir/controller/home" "$dir/controller/tmp" "$dir/controller/cp"
  for ((i = 1; i <= n; i++)); do
    mkdir -p "$dir/m$i/tmp"
    ssh-keygen -q -t ed25519 -N '' -C "m$i" -f "$dir/m$i/ssh_host_ed25519_key"
    echo "$(machine_ip "$i") $(cut -d' ' -f1,2 "$dir/m$i/ssh_host_ed25519_key.pub")" >>"$dir/known_hosts"
    write_sshd_config "$i" "$dir" >"$dir/m$i/sshd_config"
  done
  write_inventory "$n" "$dir" >"$dir/inventory.yml"
  write_ansible_cfg "$dir" >"$dir/ansible.cfg"

  {
    echo "netns add $con_ns"
    for ((i = 1; i <= n; i++)); do echo "netns add ${prefix}m$i"; done
  } | ip -batch -
  {
    echo "link set lo up"
    for ((i = 1; i <= n; i++)); do
      echo "link add m$i type veth peer name eth0 netns ${prefix}m$i"
      echo "addr add $(controller_ip "$i")/30 dev m$i"
      echo "link set m$i up"
    done
  } | ip -n "$con_ns" -batch -

  starters=()
  for ((i = 1; i <= n; i++)); do
    # Its own session: the shell that ran up going away does not stop it.
    # Nothing of the caller's environment goes in (a KIVO_PASSWORD, say):
    # a machine starts as a machine does. Each step execs the next, so
    # the job's pid ends up being the machine's sshd.
    setsid env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ip netns exec "${prefix}m$i" \
      unshare --mount --uts --propagation private \
      "$self" _machine "$i" "$dir" "$device_bin" </dev/null >"$dir/m$i/machine.log" 2>&1 &
    starters[i]=$!
  done
  wait_for "the machines" 300 all_ready "$n"
  trap - ERR
  say "up: $n machines (lab $LAB_ID) in $dir; inventory $dir/inventory.yml"
}

# ---------------------------------------------------------------- the rest

cmd_console() {
  local dir=$1
  shift
  need_root
  check_dir "$dir"
  load_env "$dir"
  [ $# -gt 0 ] || usage_error "console needs a command"
  exec ip netns exec "$con_ns" env ANSIBLE_CONFIG="$dir/ansible.cfg" "$@"
}

# Runs CMD in machine I's namespaces with the environment its sshd gives a
# session, and nothing of the caller's: what runs here sees what a module
# running over ssh on that machine sees.
cmd_exec() {
  local dir=$1 name=$2 i pid
  shift 2
  need_root
  check_dir "$dir"
  load_env "$dir"
  [[ $name =~ ^m([0-9]{1,3})$ ]] || usage_error "machines are named m1 .. m$LAB_MACHINES, not $(printf '%q' "$name")"
  i=${BASH_REMATCH[1]}
  [ "$i" -ge 1 ] && [ "$i" -le "$LAB_MACHINES" ] || usage_error "no machine $name in this lab (m1 .. m$LAB_MACHINES)"
  [ $# -gt 0 ] || usage_error "exec needs a command"
  pid=$(cat "$dir/m$i/machine.pid" 2>/dev/null || true)
  [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || die "machine $name is not running"
  # The pid must still be the machine's: its network namespace is the lab's.
  [ "$(ip netns identify "$pid" 2>/dev/null)" = "${prefix}m$i" ] || die "pid $pid is not machine $name's"
  exec nsenter --target "$pid" --mount --uts --net -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "${machine_env[@]}" "$@"
}

cmd_status() {
  local dir=$1 i pid running=0
  need_root
  check_dir "$dir"
  load_env "$dir"
  for ((i = 1; i <= LAB_MACHINES; i++)); do
    pid=$(cat "$dir/m$i/machine.pid" 2>/dev/null || echo 0)
    if [ "$pid" != 0 ] && kill -0 "$pid" 2>/dev/null; then running=$((running + 1)); fi
  done
  say "lab $LAB_ID: $LAB_MACHINES machines, $running running, $(lab_namespaces | wc -l) namespaces"
  [ "$running" -eq "$LAB_MACHINES" ]
}

case ${1:-} in
  up) [ $# -eq 3 ] || usage_error "up takes N and DIR"; cmd_up "$2" "$3" ;;
  down) [ $# -eq 2 ] || usage_error "down takes DIR"; cmd_down "$2" ;;
  console) [ $# -ge 2 ] || usage_error "console takes DIR and a command"; shift; cmd_console "$@" ;;
  exec) [ $# -ge 3 ] || usage_error "exec takes DIR, a machine and a command"; shift; cmd_exec "$@" ;;
  status) [ $# -eq 2 ] || usage_error "status takes DIR"; cmd_status "$2" ;;
  _machine) shift; machine_inside "$@" ;;
  -h | --help) sed -n '2,/^set -E/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' ;;
  "") usage_error "no command given" ;;
  *) usage_error "unknown command $1" ;;
esac
