#!/usr/bin/env python3
"""Writes copies of a driver image with one fault each in its resource section (the directory
tree down to the message table, and the table's blocks and entries) into a corpus directory:
each loads, with an empty message table and the reason.

    fuzz/corpus/make_resource_seeds.py IMAGE OUT_DIR
"""
import struct
import sys

image_path, out = sys.argv[1], sys.argv[2]
image = bytearray(open(image_path, "rb").read())
pe = struct.unpack_from("<I", image, 0x3C)[0]
optional = pe + 24
count = struct.unpack_from("<H", image, pe + 6)[0]
table = optional + struct.unpack_from("<H", image, pe + 20)[0]
directory_rva, directory_size = struct.unpack_from("<II", image, optional + 112 + 8 * 2)


def file_offset(rva):
    for i in range(count):
        vsize, va, rsize, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        if va <= rva < va + max(vsize, rsize):
            return raw + rva - va
    raise SystemExit("rva %x lies in no section" % rva)


base = file_offset(directory_rva)


def child(directory, key):
    """The offset field's file position and value of the entry `key` of a directory."""
    named, ids = struct.unpack_from("<HH", image, base + directory + 12)
    for i in range(named + ids):
        at = base + directory + 16 + 8 * i
        name, target = struct.unpack_from("<II", image, at)
        if name == key or (key is None and not name & 0x80000000):
            return at, target
    raise SystemExit("no resource entry %r" % key)


type_entry, names = child(0, 11)
id_entry, languages = child(names & 0x7FFFFFFF, 1)
language_entry, leaf = child(languages & 0x7FFFFFFF, None)
data_rva, data_size = struct.unpack_from("<II", image, base + leaf)
messages = file_offset(data_rva)
first_entry = messages + struct.unpack_from("<I", image, messages + 12)[0]


def write(name, patches):
    bad = bytearray(image)
    for at, fmt, value in patches:
        struct.pack_into(fmt, bad, at, value)
    open(out + "/seed-tallix-resources-" + name, "wb").write(bytes(bad))


write("root-entries-past-the-section", [(base + 12, "<H", 0x7FFF)])
write("type-directory-outside", [(type_entry + 4, "<I", 0x80000000 | 0x00FFFFF0)])
write("language-entry-a-directory", [(language_entry + 4, "<I", names)])
write("data-outside-the-image", [(base + leaf, "<I", 0xFFFFFF00)])
write("blocks-past-the-table", [(messages, "<I", 0x10000000)])
write("block-ends-before-it-begins", [(messages + 8, "<I", 0)])
write("entry-of-length-zero", [(first_entry, "<H", 0)])
write("entry-of-unknown-flags", [(first_entry + 2, "<H", 0x1234)])
write("directory-outside-the-image", [(optional + 112 + 16, "<I", 0xFFFFFFF0)])
