#!/usr/bin/env bash
# Builds the driver as the platform's kernel-mode image for x64 and x86 (sys/CMakeLists.txt):
# build/sys/x64/tallix.sys and build/sys/x86/tallix.sys. The Linux build is left alone.
# Run from the project's root; ./tallix sys installs MinGW-w64 first.
set -euo pipefail
cd "$(dirname "$0")/.."
for arch in x64 x86; do
  tree=build/sys/$arch
  cmake -S sys -B "$tree" -G Ninja --toolchain "$PWD/sys/toolchain-$arch.cmake" >/dev/null
  # The build speaks only when it fails.
  if ! log=$(cmake --build "$tree" 2>&1); then
    echo "$log" >&2
    exit 1
  fi
  echo "$tree/tallix.sys ($(stat -c %s "$tree/tallix.sys") bytes)"
done
