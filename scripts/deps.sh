#!/usr/bin/env bash
# Installs the Debian packages the station needs to build and run, if any is missing;
# packages named as arguments too (scripts/build-deb adds its packaging tools).
# Labels: libzint draws symbols, libcups reaches print queues; libzxing-dev only
# builds the tests, which read the labels back.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config ccache qt6-base-dev libgl-dev googletest libgtest-dev
          libftdi1-dev libusb-1.0-0-dev libudev-dev fonts-dejavu-core
          libqt6sql6-sqlite libqt6sql6-psql postgresql qt6-charts-dev libqt6opengl6-dev
          libzint-dev libcups2-dev libzxing-dev "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
