#!/usr/bin/env bash
# Builds one layer probe and checks the outcome: "allowed" must build, "refused"
# must fail because the window's header is not found (not for any other reason).
set -u
build_dir=$1 target=$2 expect=$3
out=$(cmake --build "$build_dir" --target "$target" 2>&1)
rc=$?
if [ "$expect" = allowed ]; then
  [ $rc -eq 0 ] && exit 0
  printf '%s\n' "$out"; echo "$target did not build"; exit 1
fi
if [ $rc -ne 0 ] && grep -q 'app/SDIMain.h: No such file' <<<"$out"; then
  exit 0
fi
printf '%s\n' "$out"; echo "$target was expected to fail on the window's header"; exit 1
