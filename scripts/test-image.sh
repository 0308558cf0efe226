#!/usr/bin/env bash
# Runs the driver, integration and session-script suites against the driver image as it ships,
# build/sys/x64/tallix.sys, loaded by the host's image loader (TALLIX_DRIVER_IMAGE), except the
# tests tests/linked_in_only.txt lists with their reasons. Builds the image and the tests first.
#   scripts/test-image.sh [IMAGE]
set -euo pipefail
cd "$(dirname "$0")/.."
image=${1:-build/sys/x64/tallix.sys}
[ $# -ge 1 ] || scripts/build-sys.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j4 >/dev/null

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
exclude=$(IFS='|'; echo "${patterns[*]}")
echo "against $image: the ${run_labels[*]} suites; linked-in only: the ${excluded_labels[*]} suites and ${#patterns[@]} groups of tests (tests/linked_in_only.txt)"
[[ $image == /* ]] || image=$PWD/$image
TALLIX_DRIVER_IMAGE=$image exec ctest --preset default -j4 -L "$include" -E "$exclude"
