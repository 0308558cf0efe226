#!/usr/bin/env bash
# Installs from Debian's archive what a fresh machine lacks for one job of the front door:
#
#   ensure-tools.sh [build]   compiler, CMake, Ninja, GoogleTest, Google Benchmark, CLI11 and
#                             pcsc-lite's IFD handler headers: everything the Linux build compiles
#   ensure-tools.sh test      the build's tools, and what the tests use at run time: MinGW-w64 (the
#                             driver image and its resources), tshark (reading capture files), GDB
#                             (backtraces inside the image), and pcscd with its clients
#                             (scripts/ensure-pcsc.sh)
#   ensure-tools.sh sys       MinGW-w64, for the driver image alone
#   ensure-tools.sh fuzz      the build's tools, and clang with libFuzzer
#
# Each package prints one line ("installing CLI11 ... done"); apt's own output goes to
# build/install.log, whose tail is shown when an install fails. The build's tools are required:
# without them the script fails, naming what it could not install. What only some tests use is
# not: those tests skip at run time and say why.
set -euo pipefail
cd "$(dirname "$0")/.."

job=${1:-build}
case "$job" in build|test|sys|fuzz) ;; *) echo "usage: ensure-tools.sh [build|test|sys|fuzz]" >&2; exit 2 ;; esac

# Wanted packages as "package|what it is|required", in install order.
wanted=()
want() { wanted+=("$1|$2|$3"); }

have_cmake_3_25() {
  command -v cmake >/dev/null 2>&1 || return 1
  local version
  version=$(cmake --version | head -n1 | awk '{print $3}')
  [ "$(printf '%s\n3.25\n' "$version" | sort -V | head -n1)" = "3.25" ]
}

if [ "$job" != sys ]; then
  command -v g++ >/dev/null 2>&1 || want g++ "the C++ compiler" required
  have_cmake_3_25 || want cmake "CMake" required
  command -v ninja >/dev/null 2>&1 || want ninja-build "Ninja" required
  [ -f /usr/include/gtest/gtest.h ] || want libgtest-dev "GoogleTest" required
  [ -f /usr/include/gmock/gmock.h ] || want libgmock-dev "GoogleMock" required
  [ -f /usr/include/benchmark/benchmark.h ] || want libbenchmark-dev "Google Benchmark" required
  [ -f /usr/include/CLI/CLI.hpp ] || want libcli11-dev "CLI11" required
  [ -f /usr/include/PCSC/ifdhandler.h ] || want libpcsclite-dev "pcsc-lite's IFD handler headers" required
fi
if [ "$job" = test ] || [ "$job" = sys ]; then
  # The image build needs the cross compilers of both architectures and binutils' windmc,
  # windres and dlltool; the metapackage brings them all.
  need=required
  [ "$job" = test ] && need=optional
  mingw_ready=true
  for triple in x86_64-w64-mingw32 i686-w64-mingw32; do
    for tool in g++ windmc windres dlltool objdump; do command -v $triple-$tool >/dev/null 2>&1 || mingw_ready=false; done
    [ -f /usr/$triple/include/ddk/wdm.h ] && [ -f /usr/$triple/lib/libntoskrnl.a ] || mingw_ready=false
  done
  $mingw_ready || want mingw-w64 "MinGW-w64" $need
fi
if [ "$job" = test ]; then
  command -v tshark >/dev/null 2>&1 || want tshark "tshark" optional
  # The image's backtrace test and the image-only check run the test programs under GDB.
  command -v gdb >/dev/null 2>&1 || want gdb "GDB" optional
fi
if [ "$job" = fuzz ]; then
  command -v clang++ >/dev/null 2>&1 || want clang "clang" required
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
    want libclang-rt-dev "clang's libFuzzer runtime" required
fi

run_as_root=()
if [ ${#wanted[@]} -gt 0 ] && [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then run_as_root=(sudo -n); else run_as_root=(none); fi
fi

mkdir -p build
log=build/install.log
failed_required=()
updated=false
install_one() {
  local package=$1 label=$2
  if [ "${run_as_root[0]:-}" = none ]; then
    echo "installing $label ... not possible: no root rights (apt-get install $package)" >&2
    return 1
  fi
  printf 'installing %s ... ' "$label" >&2
  {
    echo "== $(date -u '+%F %T') apt-get install $package"
    if ! $updated; then "${run_as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q && updated=true; fi
    # tshark is wanted for reading files only: no setuid question for its capture helper.
    [ "$package" = tshark ] && echo 'wireshark-common wireshark-common/install-setuid boolean false' |
      "${run_as_root[@]}" debconf-set-selections
    DEBIAN_FRONTEND=noninteractive "${run_as_root[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "$package"
  } >>"$log" 2>&1
}
for entry in "${wanted[@]}"; do
  IFS='|' read -r package label need <<<"$entry"
  if install_one "$package" "$label"; then
    echo "done" >&2
  else
    if [ "${run_as_root[0]:-}" != none ]; then
      echo "failed" >&2
      echo "--- the last lines of $log:" >&2
      tail -n 15 "$log" >&2
      echo "---" >&2
    fi
    if [ "$need" = required ]; then failed_required+=("$label ($package)"); fi
  fi
done
if [ ${#failed_required[@]} -gt 0 ]; then
  echo "cannot go on without: ${failed_required[*]}" >&2
  exit 1
fi

# pcscd and its clients are run by the PC/SC tests and the bridge's commands, never compiled.
if [ "$job" = test ]; then scripts/ensure-pcsc.sh; fi
exit 0
