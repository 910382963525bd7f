#!/usr/bin/env bash
# tools/install-deps.sh: installs what building and testing both platforms needs on a fresh
# Debian machine, and nothing when it is all there already.
set -euo pipefail
packages=(g++ cmake ninja-build make libgtest-dev python3 iproute2 procps
          mingw-w64 wine wine64 xvfb xauth xdotool x11-utils imagemagick
          clang libclang-rt-14-dev libfaketime
          tcpdump tshark
          tinc wireguard-go wireguard-tools
          g++-mingw-w64-i686 dpkg-dev lintian man-db
          qemu-user-static
          nftables miniupnpd-nftables miniupnpc conntrack
          libminiupnpc-dev libnatpmp-dev
          python3-markdown-it)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: root is needed to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
