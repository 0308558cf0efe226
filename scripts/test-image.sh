#!/usr/bin/env bash
# Runs the driver, card, vendor, integration and session-script suites against the driver image
# as it ships, build/sys/x64/tallix.sys, loaded by the host's image loader (TALLIX_DRIVER_IMAGE),
# except the tests tests/linked_in_only.txt lists with their reasons. Builds the image (unless one
# is named) and the preset's tests first; `--preset asan` or `tsan` runs them from the sanitizer
# builds (the image itself is never instrumented: the sanitizers watch the host around it).
#   scripts/test-image.sh [--preset default|asan|tsan] [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [ "${1:-}" = --preset ]; then
  [ $# -ge 2 ] || { echo "usage: scripts/test-image.sh [--preset default|asan|tsan] [IMAGE]" >&2; exit 2; }
  preset=$2
  shift 2
fi
image=${1:-build/sys/x64/tallix.sys}
[ $# -ge 1 ] || scripts/build-sys.sh >/dev/null
# Without an image every machine would fail to load its driver: say so once, not in every test.
[ -f "$image" ] || { echo "no driver image at $image (./tallix sys builds it)" >&2; exit 1; }
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j4 >/dev/null

labels=(driver card vendor integration scripts)
excluded_labels=()
patterns=()
while IFS= read -r line; do
  entry=${line%%#*}
  entry=$(echo "$entry" | xargs)
  [ -z "$entry" ] && continue
  if [[ $entry == label\ * ]]; then excluded_labels+=("${entry#label }"); else patterns+=("$entry"); fi
done < tests/linked_in_only.txt
run_labels=()
for label in "${labels[@]}"; do
  [[ " ${excluded_labels[*]} " == *" $label "* ]] || run_labels+=("$label")
done
include=$(IFS='|'; echo "^(${run_labels[*]})\$")
filter=(-L "$include")
# An empty exclusion would match every test: it is left out when nothing is linked-in only.
if [ ${#patterns[@]} -gt 0 ]; then filter+=(-E "$(IFS='|'; echo "${patterns[*]}")"); fi
linked_in="${#excluded_labels[@]} suites and ${#patterns[@]} groups of tests"
[ ${#excluded_labels[@]} -gt 0 ] && linked_in="the ${excluded_labels[*]} suites and ${#patterns[@]} groups of tests"
echo "against $image: the ${run_labels[*]} suites; linked-in only: $linked_in (tests/linked_in_only.txt)"
[[ $image == /* ]] || image=$PWD/$image
TALLIX_DRIVER_IMAGE=$image exec ctest --preset "$preset" -j4 "${filter[@]}"
