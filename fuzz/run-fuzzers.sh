#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset) and fuzzes each of them for a while, all at
# once. New inputs collect in build-fuzz/fuzz-work/<target>/, faults in
# build-fuzz/fuzz-artifacts/<target>/ (crash-*, timeout-*, leak-*), the log beside them.
#   fuzz/run-fuzzers.sh [seconds per target, default 60] [target ...]
# Exits non-zero when any target found something. A reproducer worth keeping goes into
# fuzz/corpus/<target>/ so that the corpus test replays it on every test run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for binary in build-fuzz/fuzz/fuzz_*; do
    [ -x "$binary" ] && targets+=("${binary##*/fuzz_}")
  done
fi

pids=()
for target in "${targets[@]}"; do
  mkdir -p "build-fuzz/fuzz-work/$target" "build-fuzz/fuzz-artifacts/$target"
  # A driver image is larger than the other targets' inputs.
  max_len=1024
  [ "$target" = image_loader ] && max_len=262144
  "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len=$max_len -print_final_stats=1 \
    -artifact_prefix="build-fuzz/fuzz-artifacts/$target/" \
    "build-fuzz/fuzz-work/$target" "fuzz/corpus/$target" >"build-fuzz/fuzz-artifacts/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for index in "${!targets[@]}"; do
  target=${targets[$index]}
  if wait "${pids[$index]}"; then result=clean; else result=FOUND; failed=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/fuzz-artifacts/$target.log" | grep -o '[0-9]*$' || true)
  echo "fuzz_$target: $result (${runs:-?} runs; log build-fuzz/fuzz-artifacts/$target.log)"
done
exit $failed
