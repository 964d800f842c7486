#!/usr/bin/env bash
# Every libudev call the real layer makes must be one the emulator defines:
# a call it left out would hand an emulator-made object to the real libudev.
# Usage: check-udev-symbols.sh <libvarnel_real.a> <libvarnel-usbemu.so>
set -euo pipefail
used=$(nm -u --format=posix "$1" | awk '$1 ~ /^udev_/ {print $1}' | sort -u)
defined=$(nm -D --defined-only --format=posix "$2" | awk '$1 ~ /^udev_/ {print $1}' | sort -u)
if [ -z "$used" ]; then
  echo "the real layer makes no libudev call: nothing watches the bus" >&2
  exit 1
fi
missing=$(comm -23 <(echo "$used") <(echo "$defined"))
if [ -n "$missing" ]; then
  echo "libudev calls of the real layer the emulator does not define:" >&2
  echo "$missing" >&2
  exit 1
fi
echo "$(echo "$used" | wc -l) libudev calls, all defined by the emulator"
