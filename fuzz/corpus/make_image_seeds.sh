#!/usr/bin/env bash
# Writes the image loader's seeds into fuzz/corpus/image_loader/: a small driver image made by
# the platform's toolchain (MinGW-w64) that imports from all four of the platform's modules, its
# x86 build, and copies of it with one fault each. Given the path of tallix.sys it adds that
# image too (without its debug information), and copies of it. Run from the project's root:
#     fuzz/corpus/make_image_seeds.sh [build/sys/x64/tallix.sys]
set -euo pipefail
out=fuzz/corpus/image_loader
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/seed.c" <<'SOURCE'
/* A driver's first steps, with the platform's routines declared here rather than from its
   headers: enough for an image with imports, relocations, data and code. */
typedef long NTSTATUS;
typedef unsigned long ULONG;
typedef struct { unsigned short Length, MaximumLength; unsigned short* Buffer; } UNICODE_STRING;
__declspec(dllimport) void* ExAllocatePoolWithTag(int type, unsigned long long bytes, ULONG tag);
__declspec(dllimport) void ExFreePoolWithTag(void* block, ULONG tag);
__declspec(dllimport) void KeInitializeEvent(void* event, int type, unsigned char state);
__declspec(dllimport) NTSTATUS IoCreateDevice(void* driver, ULONG extension, UNICODE_STRING* name,
                                              ULONG type, ULONG characteristics, unsigned char exclusive,
                                              void** device);
__declspec(dllimport) void* memset(void* destination, int value, unsigned long long length);
__declspec(dllimport) unsigned char KeGetCurrentIrql(void);
__declspec(dllimport) void* USBD_ParseConfigurationDescriptorEx(void* configuration, void* start, long number,
                                                                long alternate, long cls, long subclass,
                                                                long protocol);
__declspec(dllimport) NTSTATUS SmartcardInitialize(void* extension);
static const char* const kNames[] = {"reader", "card", "vendor"};
static long g_event[6];
NTSTATUS DriverEntry(void* driver, UNICODE_STRING* path)
{
    void* device = 0;
    char* block = ExAllocatePoolWithTag(0, 64, 0x34534353);
    if (block == 0) return (NTSTATUS)0xC000009A;
    memset(block, 0, 64);
    KeInitializeEvent(g_event, 0, KeGetCurrentIrql() == 0);
    NTSTATUS status = IoCreateDevice(driver, 64, 0, 0x31, 0, 0, &device);
    if (USBD_ParseConfigurationDescriptorEx(block, block, 0, -1, -1, -1, -1) != 0) status = SmartcardInitialize(block);
    ExFreePoolWithTag(block, 0x34534353);
    return status + (path != 0 ? kNames[path->Length % 3][0] : 0);
}
SOURCE

build() {  # architecture, output
  local prefix=$1-w64-mingw32 at=$2 underscore=""
  [ "$1" = i686 ] && underscore="--kill-at"
  printf 'LIBRARY ntoskrnl.exe\nEXPORTS\nExAllocatePoolWithTag\nExFreePoolWithTag\nKeInitializeEvent\nIoCreateDevice\nmemset\n' >"$work/ntoskrnl.def"
  printf 'LIBRARY HAL.dll\nEXPORTS\nKeGetCurrentIrql\n' >"$work/hal.def"
  printf 'LIBRARY USBD.SYS\nEXPORTS\nUSBD_ParseConfigurationDescriptorEx\n' >"$work/usbd.def"
  printf 'LIBRARY SMCLIB.SYS\nEXPORTS\nSmartcardInitialize\n' >"$work/smclib.def"
  for module in ntoskrnl hal usbd smclib; do
    $prefix-dlltool $underscore -d "$work/$module.def" -l "$work/lib$module-$1.a"
  done
  # The linker names its output .exe unless it is given another extension.
  $prefix-gcc -O2 -ffreestanding -nostdlib -shared -Wl,--subsystem,native -Wl,--entry,DriverEntry -Wl,--no-insert-timestamp \
    -o "$work/$1.sys" "$work/seed.c" "$work/libntoskrnl-$1.a" "$work/libhal-$1.a" "$work/libusbd-$1.a" "$work/libsmclib-$1.a"
  mv "$work/$1.sys" "$at"
}
build x86_64 "$out/seed-driver"
build i686 "$out/seed-driver-x86" 2>/dev/null || echo "no x86 seed: i686-w64-mingw32-gcc could not build it"

python3 - "$out" <<'PATCH'
import struct, sys
out = sys.argv[1]
image = bytearray(open(out + "/seed-driver", "rb").read())
pe = struct.unpack_from("<I", image, 0x3C)[0]
sections = struct.unpack_from("<H", image, pe + 6)[0]
optional = pe + 24
table = optional + struct.unpack_from("<H", image, pe + 20)[0]
def section(name):
    for i in range(sections):
        at = table + 40 * i
        if image[at:at + 8].rstrip(b"\0") == name:
            return struct.unpack_from("<IIII", image, at + 8)  # virtual size, address, raw size, raw offset
    raise SystemExit("no section " + name.decode())
def rva_to_file(rva):
    for i in range(sections):
        at = table + 40 * i
        vsize, va, rsize, raw = struct.unpack_from("<IIII", image, at + 8)
        if va <= rva < va + max(vsize, rsize):
            return raw + rva - va
    raise SystemExit("rva %x in no section" % rva)
def write(name, data):
    open(out + "/seed-" + name, "wb").write(bytes(data))

text = section(b".text")
write("truncated-in-code", image[:text[3] + text[2] // 2])
reloc_rva, reloc_size = struct.unpack_from("<II", image, optional + 112 + 8 * 5)
bad = bytearray(image)
struct.pack_into("<I", bad, rva_to_file(reloc_rva), 0x7FFF0000)
write("relocation-outside", bad)
bad = bytearray(image)
at = bad.find(b"IoCreateDevice\0")
bad[at:at + 14] = b"IoCreateDevicX"
write("import-not-provided", bad)
bad = bytearray(image)
struct.pack_into("<H", bad, pe + 4, 0x14C)
write("machine-x86", bad)
PATCH

if [ $# -ge 1 ]; then
  x86_64-w64-mingw32-strip --strip-debug -o "$out/seed-tallix" "$1"
  # The image with its reads of the shared user data page zeroed (it loads without the loader's
  # rebinding of them), and that copy with one import unknown.
  python3 - "$out" <<'PATCH'
import sys
out = sys.argv[1]
image = open(out + "/seed-tallix", "rb").read()
shared = (0xFFFFF78000000014).to_bytes(8, "little")
loadable = bytearray(image.replace(shared, bytes(8)))
open(out + "/seed-tallix-without-shared-data", "wb").write(loadable)
at = loadable.find(b"SmartcardT1Reply\0")
loadable[at:at + 16] = b"SmartcardT1Repl?"
open(out + "/seed-tallix-import-not-provided", "wb").write(loadable)
PATCH
  fuzz/corpus/make_resource_seeds.py "$out/seed-tallix" "$out"
fi
ls -l "$out"
