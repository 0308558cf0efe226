#!/usr/bin/env bash
# Shows that the image suite tests the image: for each fault below, a copy of the driver's
# sources gets that one fault, only the x64 image is rebuilt from the copy, and the driver's
# suites run against that image with the test programs of the unchanged tree
# (scripts/test-image.sh). Each fault must fail the suite. A fault whose edit no longer applies,
# or that leaves the image's bytes unchanged, fails the check too, so it cannot pass vacuously.
#   scripts/planted-fault-check.sh          every fault of the table
# Needs MinGW-w64 (./tallix sys) and the default build (./tallix test builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
shipped=build/sys/x64/tallix.sys
[ -f "$shipped" ] || scripts/build-sys.sh >/dev/null

# file | the text replaced | its replacement | what the fault does
faults=(
  "card/t0.cpp|(procedure \& 0x90) == 0x90|(procedure \& 0x90) == 0x10|a T=0 card's 9x status byte is taken for a procedure byte"
  "reader/card_data.cpp|(LONGLONG)reader->ReadTimeout \* RDR_SYSTEM_TIME_PER_MS|(LONGLONG)reader->ReadTimeout|the card data receive's deadline is read in 100 ns units instead of milliseconds"
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for entry in "${faults[@]}"; do
  IFS='|' read -r file from to what <<<"$entry"
  copy=$work/src
  rm -rf "$copy"
  mkdir -p "$copy/platform/smclib"
  cp -r sys reader card vendor driver "$copy/"
  cp -r platform/smclib/include "$copy/platform/smclib/"
  sed -i "s/$from/$to/" "$copy/$file"
  if cmp -s "$file" "$copy/$file"; then
    echo "planted fault in $file: the edit no longer applies ($what)" >&2
    status=1
    continue
  fi
  tree=$work/build
  rm -rf "$tree"
  cmake -S "$copy/sys" -B "$tree" -G Ninja --toolchain "$copy/sys/toolchain-x64.cmake" >/dev/null
  if ! log=$(cmake --build "$tree" 2>&1); then
    echo "$log" >&2
    echo "planted fault in $file: the image does not build" >&2
    status=1
    continue
  fi
  if cmp -s "$tree/tallix.sys" "$shipped"; then
    echo "planted fault in $file: the image is the same as the shipped one ($what)" >&2
    status=1
    continue
  fi
  log=$work/suite.log
  if scripts/test-image.sh "$tree/tallix.sys" >"$log" 2>&1; then
    echo "planted fault in $file NOT caught: $what"
    status=1
  else
    summary=$(grep -E 'tests passed' "$log" || echo "the suite did not finish")
    echo "planted fault in $file caught ($summary): $what"
    grep -E '^\s+[0-9]+ - ' "$log" | head -n 3 | sed 's/^ */    failed: /'
  fi
done
exit $status
