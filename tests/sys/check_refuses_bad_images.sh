#!/usr/bin/env bash
# The image check fails an image for each rule it knows, naming the rule: images made here with
# MinGW-w64 that break them all (bad_image.c, then a wrong header checksum). Skipped (77) where
# MinGW-w64 is not installed.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
# bash's command -v names a file it cannot run when nothing runnable has the name: ask for a
# regular file that can be run.
runnable() { local path; path=$(command -v "$1") && [ -f "$path" ] && [ -x "$path" ]; }
runnable x86_64-w64-mingw32-gcc && runnable i686-w64-mingw32-gcc ||
  { echo "skipped: MinGW-w64 is not installed"; exit 77; }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
for arch in x64:x86_64 x86:i686; do
  mkdir -p "$work/${arch%%:*}"
  ${arch##*:}-w64-mingw32-gcc -O1 -Wl,--disable-dynamicbase -Wl,--disable-reloc-section -o "$work/${arch%%:*}/tallix.sys" \
    "$root/tests/sys/bad_image.c" || { echo "could not build the bad image"; exit 1; }
  # And a header checksum that is not the image's.
  image="$work/${arch%%:*}/tallix.sys"
  pe_offset=$(od -An -tu4 -j 60 -N 4 "$image" | tr -d ' ')
  printf '\x01\x02\x03\x04' | dd of="$image" bs=1 seek=$((pe_offset + 88)) conv=notrunc status=none
done
output=$(TALLIX_SYS_DIR=$work "$root/scripts/check-sys-image" 2>&1); status=$?
echo "$output"
failed=0
[ $status != 0 ] || { echo "FAILED: the check passed bad images"; failed=1; }
for expected in "subsystem 3, not native" "is not DriverEntry" "is not _DriverEntry@8" "imports from KERNEL32.dll" \
    "writable and executable: .wx" "no relocations" "no resource directory" "checksum 67305985, the image's is" \
    "privileged instructions:" \
    "passing the image check: 0 of 2"; do
  grep -qF -- "$expected" <<<"$output" || { echo "FAILED: no \"$expected\" in the check's output"; failed=1; }
done
grep -q 'privileged instructions: .*%cr8' <<<"$output" || { echo "FAILED: the CR8 read is not named"; failed=1; }
grep -q 'privileged instructions: .*%gs:0x188' <<<"$output" || { echo "FAILED: the gs-relative read is not named"; failed=1; }
grep -q 'privileged instructions: .*%fs:0x124' <<<"$output" || { echo "FAILED: the fs-relative read is not named"; failed=1; }
[ $failed = 0 ] && echo "the image check refuses both bad images for every rule"
exit $failed
