#!/usr/bin/env bash
# tools/install-deps.sh: installs what building and testing both platforms needs on a fresh
# Debian machine, and nothing when it is all there already.
#
#   tools/install-deps.sh            installs the packages of the list that are missing (root)
#   tools/install-deps.sh --list     prints the list, one package a line, and installs nothing
#   tools/install-deps.sh --missing  prints the missing ones, one a line; exit status 1 if any
#
# This list is the only one: the Makefile's deps, the demo's check and the test that the Linux
# build uses no package outside it (tests/build_packages_test.py) all read it from here.
set -euo pipefail
packages=(g++ cmake ninja-build make libgtest-dev python3 iproute2 procps
          mingw-w64 wine wine64 xvfb xauth xdotool x11-utils imagemagick
          clang libclang-rt-14-dev libfaketime
          tcpdump tshark
          tinc wireguard-go wireguard-tools
          g++-mingw-w64-i686 dpkg-dev lintian man-db
          qemu-user-static
          nftables miniupnpd-nftables miniupnpc conntrack
          libnatpmp-dev
          python3-markdown-it)
mode=${1:-}
case "$mode" in
""|--list|--missing) ;;
*) echo "usage: $0 [--list | --missing]" >&2; exit 2 ;;
esac
if [ "$mode" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "$mode" = --missing ]; then
  if [ ${#missing[@]} -gt 0 ]; then
    printf '%s\n' "${missing[@]}"
    exit 1
  fi
  exit 0
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: not installed here: ${missing[*]}; installing them needs root (sudo make deps)" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # A fresh machine's own upgrades may hold dpkg's lock for a while after it boots: wait for it.
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
fi
