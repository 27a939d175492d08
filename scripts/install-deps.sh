#!/usr/bin/env bash
# Installs the Debian packages that building and testing KivoLib needs.
# Idempotent: when everything is present it changes nothing and needs no
# network. Run as root (or through sudo). --lab: also the fleet lab's.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  gsoap libgsoap-dev
  libcurl4-openssl-dev libssl-dev openssl libkrb5-dev
  krb5-kdc krb5-admin-server krb5-user
  libsqlite3-dev libkeyutils-dev libsystemd-dev
  googletest libgtest-dev
  curl iproute2 procps
  jq
  gnuplot-nox
  libtomlplusplus-dev
  clang-14 libclang-rt-14-dev
  python3 python3-cffi python3-pycparser python3-pytest python3-setuptools
  python3-pip python3-venv python3-wheel
  ansible-core openssh-server openssh-client
  man-db groff-base
)
# The fleet lab (scripts/fleet-lab.sh, bench/fleet_bench.py) needs three
# more; only the fleet benchmark asks for them, the build and tests do not.
if [ "${1:-}" = --lab ]; then
  packages+=(vde2 nftables iputils-ping)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then exec sudo "$0" "$@"; fi
  echo "install-deps: missing ${missing[*]}; run as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
