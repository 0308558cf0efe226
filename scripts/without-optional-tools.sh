#!/usr/bin/env bash
# Runs a command as a machine would that has only the build's own tools: every tool that only
# some tests or jobs use (MinGW-w64, tshark, pcscd and its clients, clang) is hidden in a private
# mount namespace, bound over by /dev/null. Without a command it configures and builds the default
# configuration, which must not notice: no source, test or check may be compiled only where such
# a tool happens to be. With one (a test run, say), the tests that need a hidden tool must skip,
# saying why.
#
#   scripts/without-optional-tools.sh [COMMAND [ARGS...]]
#
# Needs root (unshare -m). Nothing outside the namespace changes, so the tools are back the
# moment it ends and a later build in the same tree finds nothing to redo.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${TALLIX_TOOLS_HIDDEN:-}" != 1 ]; then
  if ! command -v unshare >/dev/null 2>&1 || ! unshare -m true 2>/dev/null; then
    echo "without-optional-tools: needs unshare -m (root) to hide the optional tools" >&2
    exit 1
  fi
  exec env TALLIX_TOOLS_HIDDEN=1 unshare -m --propagation private "$0" "$@"
fi

hidden=()
shopt -s nullglob
for tool in /usr/bin/x86_64-w64-mingw32-* /usr/bin/i686-w64-mingw32-* /usr/bin/windmc /usr/bin/windres \
            /usr/bin/tshark /usr/bin/dumpcap /usr/sbin/pcscd /usr/bin/pcsc_scan /usr/bin/opensc-tool \
            /usr/bin/clang /usr/bin/clang++ /usr/bin/clang-[0-9]* /usr/bin/clang++-[0-9]*; do
  # A link is followed: what it names is hidden, for every name that leads there.
  [ -e "$tool" ] || continue
  mount --bind /dev/null "$tool"
  hidden+=("${tool##*/}")
done
echo "hidden: ${#hidden[@]} tools (${hidden[*]:0:6} ...)"
for name in x86_64-w64-mingw32-g++ tshark pcscd clang++; do
  if command -v "$name" >/dev/null 2>&1 && [ -x "$(command -v "$name")" ] && [ -s "$(command -v "$name")" ]; then
    echo "without-optional-tools: $name is still usable" >&2
    exit 1
  fi
done

if [ $# -gt 0 ]; then exec "$@"; fi
cmake --preset default >/dev/null
cmake --build --preset default
echo "the default configuration builds with the optional tools hidden"
