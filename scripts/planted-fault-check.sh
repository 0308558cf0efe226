#!/usr/bin/env bash
# Shows that the image suite tests the image: for each fault below, a copy of the driver's
# sources gets that one fault, only the x64 image is rebuilt from the copy, and the driver's
# suites run against that image with the test programs of the unchanged tree
# (scripts/test-image.sh). Each fault must fail the suite. A fault whose edit no longer applies,
# or that leaves the image's bytes unchanged, fails the check too, so it cannot pass vacuously;
# and the image built from the copy without a fault must pass first.
#   scripts/planted-fault-check.sh          every fault of the table
# Needs MinGW-w64 (./tallix sys) and the default build (./tallix test builds it).
set -euo pipefail
cd "$(dirname "$0")/.."

# file | the text replaced | its replacement | what the fault does
faults=(
  "card/t0.cpp|(procedure \& 0x90) == 0x90|(procedure \& 0x90) == 0x10|a T=0 card's 9x status byte is taken for a procedure byte"
  "reader/card_data.cpp|(LONGLONG)reader->ReadTimeout \* RDR_SYSTEM_TIME_PER_MS|(LONGLONG)reader->ReadTimeout|the card data receive's deadline is read in 100 ns units instead of milliseconds"
  "reader/usb_transport.cpp|if (reader != nullptr) reader->UnansweredFrames = 0;|if (reader == nullptr) reader->UnansweredFrames = 0;|a newly selected configuration still owes the answers the old one left unread"
  "reader/usb_transport.cpp|ioControlCode, TRUE, argument2, TRUE|ioControlCode, FALSE, argument2, TRUE|a call to the bus driver drops its second argument"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One copy of the sources and one build tree for every fault: each fault recompiles its file only.
copy=$work/src
mkdir -p "$copy/platform/smclib"
cp -r sys reader card vendor driver "$copy/"
cp -r platform/smclib/include "$copy/platform/smclib/"
tree=$work/build
cmake -S "$copy/sys" -B "$tree" -G Ninja --toolchain "$copy/sys/toolchain-x64.cmake" >/dev/null
build_copy() {
  local log
  if ! log=$(cmake --build "$tree" 2>&1); then
    echo "$log" >&2
    return 1
  fi
}
# The copy without a fault passes, so a failure below is the fault's, not the copy's.
build_copy || { echo "the copy of the driver's sources does not build" >&2; exit 1; }
cp "$tree/tallix.sys" "$work/clean.sys"
if ! scripts/test-image.sh "$work/clean.sys" >"$work/suite.log" 2>&1; then
  tail -n 20 "$work/suite.log" >&2
  echo "the image built from the unchanged copy fails the image suite" >&2
  exit 1
fi
status=0
for entry in "${faults[@]}"; do
  IFS='|' read -r file from to what <<<"$entry"
  sed "s/$from/$to/" "$file" >"$copy/$file"
  if cmp -s "$file" "$copy/$file"; then
    echo "planted fault in $file: the edit no longer applies ($what)" >&2
    status=1
  elif ! build_copy; then
    echo "planted fault in $file: the image does not build" >&2
    status=1
  elif cmp -s "$tree/tallix.sys" "$work/clean.sys"; then
    echo "planted fault in $file: the image is the same as without it ($what)" >&2
    status=1
  elif scripts/test-image.sh "$tree/tallix.sys" >"$work/suite.log" 2>&1; then
    echo "planted fault in $file NOT caught: $what"
    status=1
  else
    summary=$(grep -E 'tests passed' "$work/suite.log" || echo "the suite did not finish")
    echo "planted fault in $file caught ($summary): $what"
    # The first three failures (awk reads the whole log: a pipe cut short would end the script).
    awk '/^[[:space:]]+[0-9]+ - / && shown++ < 3 { sub(/^[[:space:]]+/, ""); print "    failed: " $0 }' "$work/suite.log"
  fi
  cp "$file" "$copy/$file"
done
exit $status
