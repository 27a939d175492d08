#!/usr/bin/env bash
# A fleet of emulated devices behind a slow network, on this machine, in
# network namespaces of its own: nothing of it touches the host's network.
#
#   fleet-lab.sh up N [--blackhole K] [--https] [--delay-ms D] [--jitter-ms J]
#   fleet-lab.sh down          removes everything, also after a partial up
#   fleet-lab.sh status        what is up, the devices that serve, a ping
#   fleet-lab.sh blackhole on|off   drops (or again lets through) the K devices' packets
#   fleet-lab.sh console CMD…  runs CMD in the console's namespace
#
# The picture:
#
#   kl-con (console, 10.77.0.1)      kl-br (the lab's bridge)        kl-dI (device I)
#   tap0 ── vde_switch ═ wirefilter ═ vde_switch ── tapbr ─┐
#                                                  br0 ────┼── vdI ═ eth0 10.77.a.b
#                                                          └── …      kivo-device
#
# Every device answers in a namespace of its own, with one kivo-device
# process (its own state file, its own copy of the password, HTTP on 16992
# and with --https HTTPS on 16993 under a certificate of the lab's CA). All
# device links meet on one bridge; the console reaches the bridge through one
# wirefilter, which delays each direction by half of D (the kernel here has
# no netem), so every device is D ms away from the console. wirefilter works
# in whole milliseconds: D is split into ceil(D/2) out and floor(D/2) back,
# and J the same way (each direction's delay varies uniformly by its part
# of J; as each delay is cut to whole milliseconds, jitter lowers the mean
# by about 1 ms). The figures printed by the ping after `up` are the truth:
# D=2 gives 2.2-2.5 ms (the user-space switches add about 0.3 ms).
#
# K devices, spread evenly over the N, are blackholed: nftables in their
# namespace drops every packet to the service ports, with no reset, so a
# client's connect hangs until its own timeout.
#
# What `up` leaves in the lab's folder (KIVO_LAB_DIR, default /run/kivo-lab):
#   urls, urls-https    one service URL per line (kivo --targets-file)
#   devices.toml        a configuration for kivo: the range entry lab (HTTP);
#   devices-https.toml  the same over HTTPS
#   password            the account's password (mode 0600; user admin)
#   tls/ca.pem          the CA that signs every device's certificate (--https)
#   blackholed          the numbers of the blackholed devices
#   lab.env             what was asked for, for status and down
#
# Environment: KIVO_DEVICE (the kivo-device program; default the release
# build of this tree), KIVO_LAB_DIR, KIVO_LAB_CPUS (the cores the devices
# and the network processes run on; default every core but 0 and 1, which
# the benchmark keeps for the client).
#
# Exit status: 0 done; 1 a step failed (the message says which; `down`
# cleans up); 2 bad usage, not root, or a program missing (and which
# Debian package has it).
set -Eeuo pipefail

prog=fleet-lab
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
self=$here/$(basename "${BASH_SOURCE[0]}")
dir=${KIVO_LAB_DIR:-/run/kivo-lab}
device_bin=${KIVO_DEVICE:-$root/build/release/emulator/kivo-device}
prefix=kl-
console_ns=${prefix}con
bridge_ns=${prefix}br
console_ip=10.77.0.1
http_port=16992
https_port=16993
max_devices=2000

say() { printf '%s: %s\n' "$prog" "$*"; }
die() {
  printf '%s: %s\n' "$prog" "$*" >&2
  exit 1
}
usage_error() {
  printf '%s: %s\n' "$prog" "$*" >&2
  printf 'usage: %s up N [--blackhole K] [--https] [--delay-ms D] [--jitter-ms J] | down | status | blackhole on|off | console CMD...\n' "$prog" >&2
  exit 2
}

default_cpus() {
  local n
  n=$(nproc)
  if [ "$n" -ge 4 ]; then echo "2-$((n - 1))"; else echo "0-$((n - 1))"; fi
}
cpus=${KIVO_LAB_CPUS:-$(default_cpus)}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    printf '%s: needs root (it creates network namespaces, a bridge and tap devices); run it as root or with sudo\n' "$prog" >&2
    exit 2
  fi
}

# need PROGRAM PACKAGE: exit 2 naming the Debian package when PROGRAM is missing.
need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    printf '%s: %s is missing: apt-get install -y %s\n' "$prog" "$1" "$2" >&2
    exit 2
  fi
}

# in_range VALUE MIN MAX: VALUE is a whole number from MIN to MAX.
in_range() {
  [[ $1 =~ ^[0-9]{1,6}$ ]] || return 1
  [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}

# Device I's address: 250 devices per /24 of 10.77.0.0/16, host bytes 1..250.
device_ip() {
  local j=$(($1 - 1))
  echo "10.77.$((1 + j / 250)).$((j % 250 + 1))"
}

# Whether device I of N is one of the K blackholed ones (spread evenly).
is_blackholed() {
  local i=$1 n=$2 k=$3
  [ "$k" -gt 0 ] && [ $((i * k / n)) -gt $(((i - 1) * k / n)) ]
}

lab_namespaces() {
  ip netns list 2>/dev/null | awk -v p="$prefix" 'index($1, p) == 1 { print $1 }'
}

# ---------------------------------------------------------------- down

# Every process in the lab's namespaces is one the lab started; wirefilter
# and the switches run there too, so this finds everything, pid files or
# not, after any partial up.
stop_processes() {
  local ns pids round
  for round in 1 2 3 4 5 6 7 8 9 10; do
    pids=()
    for ns in $(lab_namespaces); do
      # shellcheck disable=SC2207
      pids+=($(ip netns pids "$ns" 2>/dev/null || true))
    done
    [ ${#pids[@]} -eq 0 ] && return 0
    if [ "$round" -lt 8 ]; then kill -TERM "${pids[@]}" 2>/dev/null || true; else kill -KILL "${pids[@]}" 2>/dev/null || true; fi
    sleep 0.3
  done
  say "warning: processes still running in the lab's namespaces: ${pids[*]}"
}

cmd_down() {
  need_root
  need ip iproute2
  local count
  count=$(lab_namespaces | wc -l)
  stop_processes
  if [ "$count" -gt 0 ]; then
    lab_namespaces | sed 's/^/netns del /' | ip -force -batch - 2>/dev/null || true
  fi
  # Only a folder this script made (it holds the marker) is removed whole.
  if [ -f "$dir/.kivo-lab" ]; then
    rm -rf "$dir"
  elif [ -e "$dir" ]; then
    say "left $dir alone: it was not made by $prog"
  fi
  say "down: removed $count namespaces and the lab's folder"
}

# ---------------------------------------------------------------- up

# The blackhole: every packet to the service ports is dropped, no reset
# goes back, so a connect hangs until the client gives up.
blackhole_rules() {
  cat <<EOF
table inet kivo_lab {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport { $http_port, $https_port } drop
  }
}
EOF
}

# Runs inside device I's namespace (the script calls itself there): the
# link, the blackhole, the emulator.
device_inside() {
  local i=$1 ip=$2 blackhole=$3 https=$4
  local d=$dir/dev/$i
  echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6
  echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6
  ip link set lo up
  ip addr add "$ip/16" dev eth0
  ip link set eth0 up
  if [ "$blackhole" = 1 ]; then blackhole_rules | nft -f -; fi
  local args=(--listen "$ip" --http-port "$http_port" --local-sockets none
    --state "$d/state.db" --password-file "$d/password" --ready-file "$d/ready"
    --client-connections 0)
  if [ "$https" = 1 ]; then
    args+=(--https-port "$https_port" --cert "$d/cert.pem" --key "$dir/tls/server.key")
  fi
  # The device's own session: the lab's shell going away does not stop it.
  setsid taskset -c "$cpus" "$device_bin" "${args[@]}" </dev/null >"$d/log" 2>&1 &
  echo $! >"$d/pid"
}

make_ca() {
  local t=$dir/tls
  mkdir -p "$t"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$t/ca.key" -out "$t/ca.pem" -days 7 \
    -subj "/CN=kivo fleet lab CA" -addext basicConstraints=critical,CA:true \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  # One key for every device (a lab has no reason to pay 250 key
  # generations); each device has its own certificate for its own address.
  openssl genrsa -out "$t/server.key" 2048 2>/dev/null
  openssl req -new -key "$t/server.key" -subj "/CN=kivo lab device" -out "$t/server.csr" 2>/dev/null
  chmod 600 "$t/ca.key" "$t/server.key"
}

make_cert() {
  local i=$1 ip=$2 t=$dir/tls
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -set_serial "$((1000 + i))" \
    -days 7 -out "$dir/dev/$i/cert.pem" \
    -extfile <(printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$ip") 2>/dev/null
}

# jobs_wait: waits for background jobs, failing when one failed.
jobs_wait() {
  local pid failed=0
  for pid in $(jobs -p); do wait "$pid" || failed=1; done
  return $failed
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
  die "$what did not come up (see $dir; run: $self down)"
}

# all_ready N: every device up to N has written its ready file.
all_ready() {
  local i
  for ((i = ${ready_from:-1}; i <= $1; i++)); do
    if [ ! -s "$dir/dev/$i/ready" ]; then
      ready_from=$i
      # A device that stopped will never serve: say why at once.
      if ! kill -0 "$(cat "$dir/dev/$i/pid" 2>/dev/null || echo 0)" 2>/dev/null; then
        die "device $i stopped before it served: $(tail -n 3 "$dir/dev/$i/log" 2>/dev/null | tr '\n' ' ')(clean up with: $self down)"
      fi
      return 1
    fi
  done
}

up_interrupted() {
  trap - ERR
  local job
  for job in $(jobs -p); do kill "$job" 2>/dev/null || true; done
  say "up interrupted; clean up with: $self down" >&2
  exit 130
}

cmd_up() {
  local n="" k=0 https=0 delay=2 jitter=0
  while [ $# -gt 0 ]; do
    case $1 in
      --blackhole) [ $# -ge 2 ] || usage_error "--blackhole needs a number"; k=$2; shift 2 ;;
      --https) https=1; shift ;;
      --delay-ms) [ $# -ge 2 ] || usage_error "--delay-ms needs a number"; delay=$2; shift 2 ;;
      --jitter-ms) [ $# -ge 2 ] || usage_error "--jitter-ms needs a number"; jitter=$2; shift 2 ;;
      -*) usage_error "unknown option $1" ;;
      *) [ -z "$n" ] || usage_error "one device count, not $n and $1"; n=$1; shift ;;
    esac
  done
  in_range "$n" 1 $max_devices || usage_error "N must be a number of devices from 1 to $max_devices"
  in_range "$k" 0 "$n" || usage_error "--blackhole K must be a number from 0 to N ($n)"
  in_range "$delay" 0 10000 || usage_error "--delay-ms must be whole milliseconds (0..10000): wirefilter has no finer steps"
  in_range "$jitter" 0 "$delay" || usage_error "--jitter-ms must be whole milliseconds, at most the delay"

  need_root
  need ip iproute2
  need vde_switch vde2
  need wirefilter vde2
  need taskset util-linux
  need ping iputils-ping
  [ "$k" -eq 0 ] || need nft nftables
  [ "$https" -eq 0 ] || need openssl openssl
  [ -x "$device_bin" ] || die "no kivo-device at $device_bin: build the tree (cmake --build build/release) or set KIVO_DEVICE"

  if [ -n "$(lab_namespaces)" ] || [ -e "$dir/lab.env" ]; then
    if [ -f "$dir/lab.env" ]; then
      # shellcheck disable=SC1091
      (. "$dir/lab.env" && say "the lab is already up ($LAB_DEVICES devices, $LAB_BLACKHOLED blackholed, ${LAB_DELAY_MS} ms): run $self down first") >&2
    else
      say "a lab (or what is left of one) is up: run $self down first" >&2
    fi
    exit 1
  fi
  [ ! -e "$dir" ] || die "$dir exists and is not a lab: remove it or set KIVO_LAB_DIR"
  trap 'say "up failed at line $LINENO; clean up with: $self down" >&2' ERR
  # Stopped halfway: no device job may start a device after this shell is
  # gone, where down would no longer find it.
  trap up_interrupted INT TERM

  local started=$SECONDS i ip
  (umask 077 && mkdir -p "$dir/dev")
  touch "$dir/.kivo-lab"
  {
    echo "LAB_DEVICES=$n"
    echo "LAB_BLACKHOLED=$k"
    echo "LAB_HTTPS=$https"
    echo "LAB_DELAY_MS=$delay"
    echo "LAB_JITTER_MS=$jitter"
    echo "LAB_CPUS=$cpus"
  } >"$dir/lab.env"
  (umask 077 && head -c 18 /dev/urandom | base64 >"$dir/password")

  # Namespaces, the bridge and every device's link, each in one batch.
  {
    echo "netns add $console_ns"
    echo "netns add $bridge_ns"
    for ((i = 1; i <= n; i++)); do echo "netns add ${prefix}d$i"; done
  } | ip -batch -
  {
    echo "link set lo up"
    echo "link add br0 type bridge"
    echo "link set br0 up"
    for ((i = 1; i <= n; i++)); do
      echo "link add vd$i type veth peer name eth0 netns ${prefix}d$i"
      echo "link set vd$i master br0 up"
    done
  } | ip -n "$bridge_ns" -batch -
  for ns in "$console_ns" "$bridge_ns"; do
    ip netns exec "$ns" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6'
  done

  if [ "$https" -eq 1 ]; then make_ca; fi
  : >"$dir/blackholed"
  local bh
  for ((i = 1; i <= n; i++)); do
    mkdir -p "$dir/dev/$i"
    install -m 600 "$dir/password" "$dir/dev/$i/password"
    if is_blackholed "$i" "$n" "$k"; then echo "$i" >>"$dir/blackholed"; fi
  done
  if [ "$https" -eq 1 ]; then
    for ((i = 1; i <= n; i++)); do
      make_cert "$i" "$(device_ip "$i")" &
      if ((i % 16 == 0)); then jobs_wait; fi
    done
    jobs_wait
  fi

  # The devices, set up and started from inside their namespaces, 32 at once.
  for ((i = 1; i <= n; i++)); do
    bh=0
    if is_blackholed "$i" "$n" "$k"; then bh=1; fi
    ip netns exec "${prefix}d$i" "$self" _device "$i" "$(device_ip "$i")" "$bh" "$https" &
    if ((i % 32 == 0)); then jobs_wait; fi
  done
  jobs_wait

  # The wire: a switch on each side, wirefilter between them.
  ip netns exec "$bridge_ns" taskset -c "$cpus" vde_switch -t tapbr -s "$dir/sw-bridge" \
    --daemon --pidfile "$dir/sw-bridge.pid" </dev/null >/dev/null 2>&1
  ip netns exec "$console_ns" taskset -c "$cpus" vde_switch -t tap0 -s "$dir/sw-console" \
    --daemon --pidfile "$dir/sw-console.pid" </dev/null >/dev/null 2>&1
  wait_for "the bridge's tap" 50 ip -n "$bridge_ns" link show tapbr >/dev/null
  wait_for "the console's tap" 50 ip -n "$console_ns" link show tap0 >/dev/null
  ip -n "$bridge_ns" link set tapbr master br0 up
  ip -n "$console_ns" link set lo up
  ip -n "$console_ns" addr add "$console_ip/16" dev tap0
  ip -n "$console_ns" link set tap0 up
  local out=$((delay - delay / 2)) back=$((delay / 2))
  local jout=$((jitter - jitter / 2)) jback=$((jitter / 2))
  local dout=LR$out dback=RL$back
  [ "$jout" -eq 0 ] || dout+="+${jout}U"
  [ "$jback" -eq 0 ] || dback+="+${jback}U"
  ip netns exec "$bridge_ns" taskset -c "$cpus" wirefilter -v "$dir/sw-console:$dir/sw-bridge" \
    -d "$dout" -d "$dback" --daemon --pidfile "$dir/wirefilter.pid" </dev/null >/dev/null 2>&1

  wait_for "the devices" 600 all_ready "$n"

  # What kivo needs: URL lists, a configuration, the password (0600).
  local scheme_lines=("http:$http_port:urls")
  [ "$https" -eq 0 ] || scheme_lines+=("https:$https_port:urls-https")
  local entry scheme port file
  for entry in "${scheme_lines[@]}"; do
    IFS=: read -r scheme port file <<<"$entry"
    for ((i = 1; i <= n; i++)); do
      echo "$scheme://$(device_ip "$i"):$port/StorageService"
    done >"$dir/$file"
  done
  write_config "$n" "$https"

  # The console's view of the network: each device D ms away.
  ip netns exec "$console_ns" ping -c 3 -i 0.2 -q "$(device_ip 1)" >/dev/null 2>&1 || true
  local rtt
  rtt=$(ip netns exec "$console_ns" ping -c 20 -i 0.05 -q "$(device_ip "$n")" | sed -n 's/^rtt //p')
  [ -n "$rtt" ] || die "the console cannot ping device $n ($(device_ip "$n"))"
  echo "LAB_PING='$rtt'" >>"$dir/lab.env"
  trap - ERR INT TERM
  say "up: $n devices ($k blackholed) on 10.77.0.0/16, $( [ "$https" -eq 1 ] && echo "HTTP and HTTPS" || echo HTTP), in $((SECONDS - started)) s"
  say "console $console_ip in namespace $console_ns; wirefilter ${out}+${back} ms (jitter ${jout}/${jback} ms); ping $rtt"
  say "URLs: $dir/urls$( [ "$https" -eq 1 ] && echo " and $dir/urls-https"); config: $dir/devices.toml$( [ "$https" -eq 1 ] && echo " and $dir/devices-https.toml"); password: $dir/password (user admin)"
  say "try: $self console kivo --targets-file $dir/urls --user admin --password-file $dir/password df"
}

# devices.toml (and devices-https.toml): one range entry, "lab", with a
# range per /24 of addresses. A host belongs to one entry of a file, so the
# HTTPS road of the same hosts has a file of its own.
write_config() {
  local n=$1 https=$2 ranges="" j last
  for ((j = 0; j * 250 < n; j++)); do
    last=$((n - j * 250))
    [ "$last" -le 250 ] || last=250
    [ -z "$ranges" ] || ranges+=","
    ranges+="10.77.$((j + 1)).[1-$last]"
  done
  config_file "$ranges" http "$http_port" "" >"$dir/devices.toml"
  if [ "$https" -eq 1 ]; then
    config_file "$ranges" https "$https_port" "$dir/tls/ca.pem" >"$dir/devices-https.toml"
  fi
}

# config_file RANGES SCHEME PORT CA_FILE
config_file() {
  echo "# The fleet lab's devices over ${2^^} (written by scripts/fleet-lab.sh; removed by down)."
  echo "[defaults]"
  echo "user = \"admin\""
  echo "password_file = \"$dir/password\""
  [ -z "$4" ] || echo "ca_file = \"$4\""
  echo
  echo "[devices.lab]"
  echo "hosts = \"$1\""
  echo "url = \"$2://{host}:$3/StorageService\""
}

# ---------------------------------------------------------------- status

cmd_status() {
  need_root
  need ip iproute2
  local count
  count=$(lab_namespaces | wc -l)
  if [ ! -f "$dir/lab.env" ]; then
    if [ "$count" -gt 0 ]; then
      say "not up, but $count namespaces are left from a partial up: run $self down"
      return 1
    fi
    say "down"
    return 3
  fi
  # shellcheck disable=SC1091
  . "$dir/lab.env"
  if [ -z "${LAB_PING:-}" ]; then
    say "not up: an up of $LAB_DEVICES devices did not finish ($count namespaces left): run $self down"
    return 1
  fi
  local i serving=0 dead=()
  for ((i = 1; i <= LAB_DEVICES; i++)); do
    if [ -s "$dir/dev/$i/pid" ] && kill -0 "$(cat "$dir/dev/$i/pid")" 2>/dev/null; then
      serving=$((serving + 1))
    else
      dead+=("$i")
    fi
  done
  say "up: $LAB_DEVICES devices, $LAB_BLACKHOLED blackholed$( [ "$LAB_BLACKHOLED" -eq 0 ] || echo " ($(paste -sd, "$dir/blackholed"))"), https $([ "$LAB_HTTPS" = 1 ] && echo yes || echo no), delay ${LAB_DELAY_MS} ms, jitter ${LAB_JITTER_MS} ms, device cores $LAB_CPUS"
  say "namespaces: $count; device processes running: $serving of $LAB_DEVICES${dead:+ (stopped: ${dead[*]})}"
  say "ping at up: $LAB_PING"
  local rtt
  rtt=$(ip netns exec "$console_ns" ping -c 10 -i 0.05 -q "$(device_ip 1)" 2>/dev/null | sed -n 's/^rtt //p')
  say "ping now: ${rtt:-no answer from $(device_ip 1)}"
  say "folder: $dir"
  [ ${#dead[@]} -eq 0 ]
}

# Switches the blackhole of the K devices on or off without a new lab, so
# one lab measures a fleet with and without dead devices.
cmd_blackhole() {
  need_root
  case "$*" in
    on | off) ;;
    *) usage_error "blackhole takes on or off" ;;
  esac
  [ -f "$dir/lab.env" ] || die "the lab is not up"
  need nft nftables
  local i count=0
  while read -r i; do
    ip netns exec "${prefix}d$i" nft delete table inet kivo_lab 2>/dev/null || true
    if [ "$1" = on ]; then blackhole_rules | ip netns exec "${prefix}d$i" nft -f -; fi
    count=$((count + 1))
  done <"$dir/blackholed"
  say "blackhole $1: $count devices"
}

cmd_console() {
  need_root
  [ $# -gt 0 ] || usage_error "console needs a command"
  [ -f "$dir/lab.env" ] || die "the lab is not up"
  exec ip netns exec "$console_ns" "$@"
}

case ${1:-} in
  up) shift; cmd_up "$@" ;;
  down) shift; [ $# -eq 0 ] || usage_error "down takes no arguments"; cmd_down ;;
  status) shift; [ $# -eq 0 ] || usage_error "status takes no arguments"; cmd_status ;;
  blackhole) shift; cmd_blackhole "$@" ;;
  console) shift; cmd_console "$@" ;;
  _device) shift; device_inside "$@" ;;
  -h | --help) sed -n '2,/^set -E/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' ;;
  "") usage_error "no command given" ;;
  *) usage_error "unknown command $1" ;;
esac
