#!/bin/sh
# Runs a command in a network namespace of its own whose loopback lends only
# eight local ports and, as some machines do, does not recycle a port held
# in TIME_WAIT for a new connection: a program that spends a local port per
# connection runs out there within a few connections, where on a busy
# machine it ran out after some thousands.
#
#   few_ports.sh COMMAND [ARG...]
#
# Exits 77 (CTest's "skipped") where no namespace can be made (no
# privilege for it) or the tools that set it up (ip, sysctl) are missing.
set -eu
if [ "${KIVO_IN_FEW_PORTS:-}" != 1 ]; then
  # Checked here, before the namespace: missing inside it, they would end
  # the run with 127 as if the command had failed.
  for tool in ip sysctl; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "few_ports: no $tool here to set up the namespace; skipped" >&2
      exit 77
    fi
  done
  if ! unshare -n true 2>/dev/null; then
    echo "few_ports: cannot make a network namespace here; skipped" >&2
    exit 77
  fi
  KIVO_IN_FEW_PORTS=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="40000 40007"
sysctl -qw net.ipv4.tcp_tw_reuse=0
exec "$@"
