#!/usr/bin/env bash
# ./tallix demo skips the build only while nothing in the tree changed since the build that made
# tallixctl. Runs the real ./tallix in a copy of the front door whose cmake is a stand-in that
# logs each build and makes a tallixctl, with every file time set explicitly (touch -d): no
# sleeps, and the real build tree is never touched.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/reader" "$tree/platform/host" "$tree/build/tools" "$tree/bin"
cp "$root/tallix" "$tree/tallix"
cp "$root/scripts/build-stamp.sh" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/ensure-tools.sh"
chmod +x "$tree/scripts/ensure-tools.sh"
: >"$tree/build/build.ninja"
: >"$tree/build/CMakeCache.txt"
echo 'cmake_minimum_required(VERSION 3.25)' >"$tree/CMakeLists.txt"
echo 'int x;' >"$tree/reader/command.cpp"
echo 'int y;' >"$tree/platform/host/machine.cpp"
# The stand-in build: one line in the log per build, and a tallixctl that says it ran. It can
# fail, or have a file edited while it runs.
cat >"$tree/bin/cmake" <<EOF
#!/bin/sh
echo "cmake \$*" >>"$work/builds.log"
[ "\${TALLIX_TEST_BUILD:-}" = fails ] && { echo "compile error"; exit 1; }
# Overtaken: the build started (its stamp) on the 2nd, and the file was saved on the 3rd.
[ "\${TALLIX_TEST_BUILD:-}" = overtaken ] && touch -d "2020-01-02 00:00:00" "$tree/build/.tallixctl.stamp.pending."* &&
  touch -d "2020-01-03 00:00:00" "$tree/reader/command.cpp"
printf '#!/bin/sh\\necho "session \$*"\\n' >"$tree/build/tools/tallixctl"
chmod +x "$tree/build/tools/tallixctl"
EOF
chmod +x "$tree/bin/cmake"

# Every file and folder of the tree at one time in the past.
age_tree() { find "$tree" -exec touch -h -d "$1" {} +; }
builds() { [ -f "$work/builds.log" ] && grep -c -- '--build' "$work/builds.log" || echo 0; }

# demo EXPECTED_BUILDS WHAT: runs ./tallix demo --flag and checks the output and the builds so
# far; TALLIX_TEST_BUILD=fails|overtaken changes what the stand-in build does.
demo() {
  local expected=$1 what=$2 output status
  output=$(PATH="$tree/bin:$PATH" "$tree/tallix" demo --flag 2>&1 </dev/null)
  status=$?
  if [ "${TALLIX_TEST_BUILD:-}" = fails ]; then
    [ $status -ne 0 ] || fail "$what: a failed build exited with status 0"
    grep -q "compile error" <<<"$output" || fail "$what: the failed build's output is not shown: '$output'"
  else
    [ $status = 0 ] && [ "$output" = "session --flag" ] || fail "$what: the demo printed '$output' (status $status)"
  fi
  [ "$(builds)" = "$expected" ] || fail "$what: $(builds) builds, expected $expected"
}
# The state after a build: everything before the stamp, which dates from the build's start.
settle() {
  find "$tree" ! -path "$tree/build/.tallixctl.stamp" -exec touch -h -d "2020-01-01 00:00:00" {} +
  touch -d "2020-01-02 00:00:00" "$tree/build/.tallixctl.stamp"
}

age_tree "2020-01-01 00:00:00"
demo 1 "no stamp yet"
settle
demo 1 "nothing changed"
demo 1 "nothing changed, again"

# Each change that must rebuild, from the same current state.
while IFS='|' read -r what change; do
  eval "$change"
  demo $(( $(builds) + 1 )) "$what"
  settle
  demo "$(builds)" "$what, then nothing more"
done <<'CASES'
a source file edited|touch -d "2020-01-03 00:00:00" "$tree/reader/command.cpp"
a file deep in the tree edited|touch -d "2020-01-02 00:00:01" "$tree/platform/host/machine.cpp"
a CMake file edited|touch -d "2020-01-03 00:00:00" "$tree/CMakeLists.txt"
a file added|echo 'int z;' >"$tree/reader/timing.cpp"
a file removed|rm "$tree/platform/host/machine.cpp"
the build reconfigured|touch -d "2020-01-03 00:00:00" "$tree/build/CMakeCache.txt"
the program removed|rm "$tree/build/tools/tallixctl"
the stamp removed|rm "$tree/build/.tallixctl.stamp"
CASES

# What the build writes, what git keeps and the fuzz targets' inputs are not the source tree.
mkdir -p "$tree/build-asan" "$tree/.git" "$tree/fuzz/corpus/t1" "$tree/fuzz/findings"
touch -d "2020-01-01 00:00:00" "$tree/build-asan" "$tree/.git" "$tree" "$tree/fuzz"
echo seed >"$tree/fuzz/corpus/t1/seed-1"
touch -d "2020-01-03 00:00:00" "$tree/build/tools/tallixctl" "$tree/build-asan" "$tree/.git" "$tree/fuzz/findings"
demo "$(builds)" "only build output, .git and fuzz corpora newer"
echo 'int f;' >"$tree/fuzz/t1_fuzz.cpp"
demo $(( $(builds) + 1 )) "a fuzz target's source added"

# A file edited while the build runs is newer than the stamp, which dates from the build's start:
# the next run builds again.
settle
touch -d "2020-01-03 00:00:00" "$tree/CMakeLists.txt"
before=$(builds)
TALLIX_TEST_BUILD=overtaken demo $((before + 1)) "a file edited during the build"
demo $((before + 2)) "the run after a build that a change overtook"
demo $((before + 2)) "the run after that"

# A failed build keeps no stamp: every run builds until one succeeds.
settle
touch -d "2020-01-03 00:00:00" "$tree/reader/command.cpp"
TALLIX_TEST_BUILD=fails demo $((before + 3)) "a failed build"
TALLIX_TEST_BUILD=fails demo $((before + 4)) "the run after a failed build"
pending=$(find "$tree/build" -name '.tallixctl.stamp.pending*' | wc -l)
[ "$pending" = 0 ] || fail "failed builds left $pending pending stamps behind"
demo $((before + 5)) "the build that succeeds"
demo $((before + 5)) "the run after it"

[ $failed = 0 ] && echo "the front door rebuilds exactly when the tree changed"
exit $failed
