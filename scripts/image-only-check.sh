#!/usr/bin/env bash
# Shows that the image suite runs the image's driver and nothing of the driver linked into the
# test programs: each test program of the suite's GoogleTest suites runs its tests (those that
# scripts/test-image.sh runs, tests/linked_in_only.txt left out) against the image under GDB, with
# a breakpoint on every routine of the linked-in driver, set by its address in the program so
# that the image's routines of the same names are not among them. A routine of the linked-in
# driver that runs fails the check, with its name and the test code that called it.
#   scripts/image-only-check.sh [IMAGE]
# Needs GDB and the default build (./tallix test builds it). The session scripts run tallixctl,
# not a GoogleTest program, and are not checked here.
set -euo pipefail
cd "$(dirname "$0")/.."
image=${1:-build/sys/x64/tallix.sys}
[[ $image == /* ]] || image=$PWD/$image
[ -f "$image" ] || { echo "no driver image at $image (./tallix sys builds it)" >&2; exit 1; }
command -v gdb >/dev/null || { echo "image-only check: needs GDB" >&2; exit 1; }
library=build/libtallix_driver.a
[ -f "$library" ] || { echo "no linked-in driver at $library (./tallix test builds it)" >&2; exit 1; }

patterns=()
while IFS= read -r line; do
  entry=${line%%#*}
  entry=$(echo "$entry" | xargs)
  [ -z "$entry" ] && continue
  [[ $entry == label\ * ]] && continue  # a suite left out whole is not in the list below
  patterns+=("$entry")
done < tests/linked_in_only.txt
excluded=$(IFS='|'; echo "${patterns[*]:-}")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The linked-in driver's routines (the compiler's split-off cold parts share their routine's
# entry and are left out).
nm --defined-only "$library" | awk '$2 ~ /^[Tt]$/ && $3 !~ /\./ {print $3}' | sort -u >"$work/routines"

status=0
for label in reader usb driver card vendor integration; do
  if grep -qx "label $label" <(sed 's/#.*//; s/[[:space:]]*$//' tests/linked_in_only.txt); then continue; fi
  program=build/tests/${label}_tests
  [ -x "$program" ] || { echo "$label: no test program at $program" >&2; status=1; continue; }
  list=(ctest --test-dir build -N -L "^$label\$")
  [ -n "$excluded" ] && list+=(-E "$excluded")
  "${list[@]}" | sed -n 's/^ *Test *#[0-9]*: //p' >"$work/tests"
  filter=$(paste -sd: "$work/tests")
  count=$(wc -l <"$work/tests")
  # An empty filter would run every test of the program.
  [ "$count" -gt 0 ] || { echo "$label: no test of the suite runs against the image"; continue; }
  nm --defined-only "$program" |
    awk 'NR == FNR {wanted[$1] = 1; next} $2 ~ /^[Tt]$/ && ($3 in wanted) {print $1}' "$work/routines" - |
    sort -u >"$work/addresses"
  main=$(nm --defined-only "$program" | awk '$2 == "T" && $3 == "main" {print $1}')
  # The program's load address comes from where `main` lies once it is mapped.
  {
    echo "set pagination off"
    echo "set confirm off"
    echo "set print thread-events off"
    echo "starti"
    echo "set \$base = (unsigned long)&main - 0x$main"
    while read -r address; do printf 'break *($base + 0x%s)\n' "$address"; done <"$work/addresses"
    echo "info breakpoints"
    echo "continue"
    echo "backtrace 3"
    echo "kill"
  } >"$work/gdb"
  TALLIX_DRIVER_IMAGE=$image gdb -batch -nx -x "$work/gdb" --args "$program" --gtest_brief=1 "--gtest_filter=$filter" \
    >"$work/log" 2>&1 || true
  routines=$(wc -l <"$work/addresses")
  placed=$(grep -cE '^[0-9]+ +breakpoint +keep +y +0x[0-9a-f]+ in ' "$work/log" || true)
  if [ "$routines" -eq 0 ] || [ "$placed" -ne "$routines" ]; then
    echo "$label: breakpoints on $placed of the $routines routines of the linked-in driver" >&2
    status=1
  elif grep -qE '(hit Breakpoint [0-9.]+, |^Breakpoint [0-9.]+, )' "$work/log"; then
    echo "$label: a routine of the linked-in driver ran against the image:"
    grep -E '^#[0-9]' "$work/log" | sed 's/^/    /'
    status=1
  elif ! grep -qE "^\[  PASSED  \] $count tests?\.$" "$work/log"; then
    echo "$label: the $count tests did not all pass under GDB:" >&2
    grep -E '^\[  (FAILED|PASSED)' "$work/log" | head -n 5 >&2
    status=1
  else
    echo "$label: $count tests against $image; none of the $routines routines of the linked-in driver ran"
  fi
done
exit $status
