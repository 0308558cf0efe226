#!/usr/bin/env bash
# Configures and builds the default configuration as a machine would that has only the build's
# own tools: every tool that only some tests or jobs use (MinGW-w64, tshark, pcscd and its
# clients, clang) is hidden in a private mount namespace, bound over by /dev/null. The build must
# not notice: no source, test or check may be compiled only where such a tool happens to be.
#
#   scripts/build-without-optional-tools.sh [BUILD_DIR]     (default: build, the default preset's)
#
# Needs root (unshare -m). Nothing outside the namespace changes, so the tools are back the
# moment it ends and a later build in the same tree finds nothing to redo.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

if [ "${TALLIX_TOOLS_HIDDEN:-}" != 1 ]; then
  if ! command -v unshare >/dev/null 2>&1 || ! unshare -m true 2>/dev/null; then
    echo "build-without-optional-tools: needs unshare -m (root) to hide the optional tools" >&2
    exit 1
  fi
  exec env TALLIX_TOOLS_HIDDEN=1 unshare -m --propagation private "$0" "$@"
fi

hidden=()
shopt -s nullglob
for tool in /usr/bin/x86_64-w64-mingw32-* /usr/bin/i686-w64-mingw32-* /usr/bin/windmc /usr/bin/windres \
            /usr/bin/tshark /usr/bin/dumpcap /usr/sbin/pcscd /usr/bin/pcsc_scan /usr/bin/opensc-tool \
            /usr/bin/clang /usr/bin/clang++ /usr/bin/clang-[0-9]* /usr/bin/clang++-[0-9]*; do
  # A name may be a link to another that is hidden already; hide what the name itself resolves to.
  [ -e "$tool" ] || continue
  mount --bind /dev/null "$tool"
  hidden+=("${tool##*/}")
done
echo "hidden for this build: ${#hidden[@]} tools (${hidden[*]:0:6} ...)"
for name in x86_64-w64-mingw32-g++ tshark pcscd clang++; do
  if command -v "$name" >/dev/null 2>&1 && [ -x "$(command -v "$name")" ] && [ -s "$(command -v "$name")" ]; then
    echo "build-without-optional-tools: $name is still usable" >&2
    exit 1
  fi
done

if [ "$build_dir" = build ]; then
  cmake --preset default >/dev/null
else
  cmake --preset default -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir"
echo "the default configuration builds with the optional tools hidden"
