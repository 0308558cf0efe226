#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the stack: a C++20 compiler,
# CMake 3.25+, Ninja, GoogleTest, Google Benchmark and CLI11 (tallixctl's argument parser).
set -euo pipefail

missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
if ! command -v cmake >/dev/null 2>&1; then
  missing+=(cmake)
else
  version=$(cmake --version | head -n1 | awk '{print $3}')
  if [ "$(printf '%s\n3.25\n' "$version" | sort -V | head -n1)" != "3.25" ]; then missing+=(cmake); fi
fi
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || missing+=(libbenchmark-dev)
[ -f /usr/include/CLI/CLI.hpp ] || missing+=(libcli11-dev)
# The libFuzzer build (./tallix fuzz) needs clang and its runtime as well.
# The capture test reads tallixctl's --pcap files with Debian's tshark.
if [ "${1:-}" = "--tshark" ]; then
  command -v tshark >/dev/null 2>&1 || missing+=(tshark)
  # Capturing is not needed, only reading: keep dumpcap without its setuid question.
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | debconf-set-selections 2>/dev/null || true
fi
# The platform's image (./tallix sys) needs MinGW-w64 for x64 and x86: compilers, binutils
# (windmc, windres, dlltool, objdump) and the DDK headers and import libraries.
if [ "${1:-}" = "--mingw" ]; then
  for triple in x86_64-w64-mingw32:x86-64 i686-w64-mingw32:i686; do
    arch=${triple#*:}; triple=${triple%%:*}
    command -v $triple-g++ >/dev/null 2>&1 || missing+=(g++-mingw-w64-$arch-win32)
    command -v $triple-windmc >/dev/null 2>&1 || missing+=(binutils-mingw-w64-$arch)
    [ -f /usr/$triple/include/ddk/wdm.h ] && [ -f /usr/$triple/lib/libntoskrnl.a ] || missing+=(mingw-w64-$arch-dev)
  done
fi
if [ "${1:-}" = "--fuzz" ]; then
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing+=(libclang-rt-dev)
fi

if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo_cmd=(sudo); else
    echo "missing packages (${missing[*]}) and no root rights to install them" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
