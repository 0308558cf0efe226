#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into fuzz/corpus/<target>/seed-*.

The input layouts are described at the top of each fuzz/<target>_fuzz.cpp. Reproducers of
faults the fuzzer found live beside the seeds as crash-* files and are not touched here.
Run from anywhere: python3 fuzz/corpus/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as file:
        file.write(bytes(data))


def lrc(data):
    value = 0
    for byte in data:
        value ^= byte
    return value


def with_tck(atr):
    """The ATR with its check byte: the XOR of T0 up to the last byte is then 0."""
    return list(atr) + [lrc(atr[1:])]


def reverse_bits(value):
    return int("{:08b}".format(value)[::-1], 2)


def inverse_raw(atr):
    """Bytes of an inverse-convention ATR as a reader that samples in direct convention sees them."""
    return [reverse_bits(~byte & 0xFF) for byte in atr]


# ---------------------------------------------------------------------------------------------
# Answers-to-reset (TS first)
ATRS = {
    "minimal-t0": [0x3B, 0x00],
    "t0-historical": [0x3B, 0x6E, 0x00, 0x00, 0x80, 0x31, 0x80, 0x66, 0xB0, 0x84, 0x12, 0x01, 0x6E, 0x01, 0x83, 0x00,
                      0x90, 0x00],
    "td-chain-t0-then-t1": with_tck([0x3B, 0x8F, 0x80, 0x01] + list(range(0x41, 0x41 + 15))),
    "t1-ifsc-fe": with_tck([0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45]),
    "last-td-t0": [0x3B, 0x81, 0x81, 0x00, 0x55],
    "fast-t1-ta1-96": with_tck([0x3B, 0xD6, 0x96, 0xFF, 0x81, 0xB1, 0xFE, 0x45, 0x1F, 0x03, 0x80, 0x31, 0xC0, 0x73,
                                0xD6, 0x01]),
    "t0-t1-both": with_tck([0x3B, 0xDA, 0x18, 0xFF, 0x80, 0xB1, 0xFE, 0x75, 0x1F, 0x03, 0x00, 0x31, 0xC0, 0x64,
                            0x08, 0x60, 0x04, 0x00, 0x90, 0x00]),
    "specific-t0": [0x3B, 0x90, 0x11, 0x10, 0x00],
    "specific-t1-implicit": with_tck([0x3B, 0x90, 0x13, 0x11, 0x11]),
    "specific-t14": with_tck([0x3B, 0x90, 0x11, 0x1E, 0x0E]),
    "only-t15": with_tck([0x3B, 0x80, 0x0F]),
    "only-t14": with_tck([0x3B, 0x80, 0x0E]),
    "rfu-fi-di": with_tck([0x3B, 0x90, 0x7F, 0x01]),
    "inverse-3f": [0x3F, 0x65, 0x25, 0x08, 0x36, 0x04, 0x6C, 0x90, 0x00],
    "inverse-raw-03": inverse_raw([0x3F, 0x65, 0x25, 0x08, 0x36, 0x04, 0x6C, 0x90, 0x00]),
    "long-td-chain": with_tck([0x3B, 0x80] + [0x81, 0x8F] * 14 + [0x01]),
    "max-33-bytes": with_tck([0x3B, 0xFF, 0x96, 0x00, 0xFF, 0x81, 0xB1, 0xFE, 0x45, 0xF1, 0xFE, 0x45, 0x01, 0x7F,
                              0x03, 0x00, 0x00] + [0x20] * 15),
}
ATRS_BROKEN = {
    "truncated-historical": [0x3B, 0x8F, 0x80, 0x01, 0x41, 0x42],
    "truncated-interface": [0x3B, 0xF0, 0x11],
    "tck-wrong": [0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45, 0x00],
    "tck-missing": [0x3B, 0xE0, 0x00, 0xFF, 0x81, 0x31, 0xFE, 0x45],
    "bad-ts": [0x3A, 0x00],
    "too-long": with_tck([0x3B, 0x80] + [0x80] * 31 + [0x01]),
    "trailing-bytes": [0x3B, 0x00, 0x11, 0x22],
    "ts-only": [0x3B],
    "all-ff": [0xFF] * 64,
}

for name, atr in ATRS.items():
    write("atr", name, [0x00] + atr)
    write("atr_complete", name, atr)
for name, atr in ATRS_BROKEN.items():
    write("atr", name, [0x00] + atr)
    write("atr_complete", name, atr)
write("atr", "reader-no-rate-list", [0x01] + ATRS["fast-t1-ta1-96"])
write("atr", "reader-no-clock-t1-only", [0x02] + ATRS["t0-t1-both"])
write("atr", "reader-fast-t0-only", [0x03] + ATRS["fast-t1-ta1-96"])
write("atr", "pts-default", [0x04] + ATRS["fast-t1-ta1-96"])
write("atr", "careless-length-200", [0x08, 200] + ATRS["t1-ifsc-fe"])
write("atr", "careless-length-64", [0x08, 64] + [0x3B, 0x0F] + [0x00] * 62)
write("atr_complete", "empty", [])
write("atr_complete", "one-byte", [0x3B])

# ---------------------------------------------------------------------------------------------
# T=1: control, IFSC-1, NAD, prefix, command length, [reply size], [raw header], card blocks


def t1_input(control=0x00, ifsc=32, nad=0, prefix=0, command=5, reply_size=None, header=None, blocks=()):
    data = [control, (ifsc - 1) % 254, nad, prefix] + list(struct.pack("<H", command))
    if control & 0x10:
        data += list(struct.pack("<H", reply_size))
    if control & 0x08:
        data += list(header)
    for block in blocks:
        data += block
    return data


def block(pcb, information=(), nad=0, spoil=False):
    """A block the harness completes with its error detection code."""
    return [0x81 if spoil else 0x80, nad, pcb, len(information)] + list(information)


def raw(data):
    return [len(data)] + list(data)


IFS_RESPONSE = block(0xE1, [0xFE])
ANSWER = block(0x00, [0x90, 0x00])
MUTE = [0x00]

write("t1", "ifs-then-answer", t1_input(blocks=[IFS_RESPONSE, ANSWER]))
write("t1", "crc-ifs-then-answer", t1_input(control=0x04, blocks=[IFS_RESPONSE, ANSWER]))
write("t1", "chained-command", t1_input(command=100, blocks=[IFS_RESPONSE, block(0x90), block(0x80), block(0x90),
                                                             ANSWER]))
write("t1", "chained-answer", t1_input(blocks=[IFS_RESPONSE, block(0x20, range(32)), block(0x60, range(32)),
                                               block(0x00, [0x90, 0x00])]))
write("t1", "wtx-then-answer", t1_input(blocks=[IFS_RESPONSE] + [block(0xC3, [5])] * 10 + [ANSWER]))
write("t1", "endless-wtx", t1_input(control=0x22, prefix=0x80, blocks=[block(0xC3, [0xFF])]))
write("t1", "endless-chain", t1_input(control=0x22, prefix=0x80, blocks=[block(0x20, [1, 2, 3]),
                                                                         block(0x60, [4, 5, 6])]))
write("t1", "repeating-wtx", t1_input(control=0x22, blocks=[block(0xC3, [0x01])]))
write("t1", "bad-edc", t1_input(blocks=[block(0xE1, [0xFE], spoil=True)] * 12))
write("t1", "card-abort", t1_input(command=100, blocks=[IFS_RESPONSE, block(0x90), block(0xC2), ANSWER]))
write("t1", "unexpected-resynch-response", t1_input(blocks=[block(0xE0), IFS_RESPONSE, ANSWER]))
write("t1", "garbage", t1_input(blocks=[raw([0x00, 0x00, 0xFF, 0x00]), raw([0x00]), raw([0x00, 0x00]),
                                        raw([0x00, 0x00, 0x05, 0x01]), raw([0xFF] * 120)]))
write("t1", "wrong-sequence", t1_input(blocks=[IFS_RESPONSE, block(0x40, [0x90, 0x00])] * 4))
write("t1", "hostile-header-t0", t1_input(control=0x08, header=[1, 0, 0, 0, 8, 0, 0, 0], blocks=[ANSWER]))
write("t1", "hostile-header-long-pci", t1_input(control=0x08, header=[2, 0, 0, 0, 0xFF, 0xFF, 0, 0], blocks=[ANSWER]))
write("t1", "reply-buffer-tiny", t1_input(control=0x10, reply_size=4, blocks=[IFS_RESPONSE, ANSWER]))
write("t1", "reply-buffer-overflow", t1_input(control=0x10, reply_size=12, blocks=[IFS_RESPONSE, block(0x20, range(32)),
                                                                                  block(0x40, [0x90, 0x00])]))
write("t1", "card-ifs-request-mid-chain", t1_input(command=200, ifsc=64, blocks=[IFS_RESPONSE, block(0x90),
                                                                                  block(0xC1, [10])] +
      [block(0x80), block(0x90)] * 4 + [ANSWER]))
write("t1", "mute-card", t1_input())
write("t1", "resynch-next-command", t1_input(control=0xC0, blocks=[MUTE] * 8 + [block(0xE0), IFS_RESPONSE, ANSWER,
                                                                                IFS_RESPONSE, ANSWER]))
write("t1", "prefix-and-long-command", t1_input(prefix=3, ifsc=254, command=1000,
                                                blocks=[IFS_RESPONSE, block(0x90), block(0x80), block(0x90), ANSWER]))
write("t1", "short-command", t1_input(command=2, blocks=[ANSWER]))
write("t1", "information-longer-than-ifsd", t1_input(control=0x02, blocks=[block(0x00, range(40))]))

# ---------------------------------------------------------------------------------------------
# Reader link: operations with the terminal's answers behind their parameters.
# Timeout index (flags bits 2-4): 0 0 ms, 1 10, 2 200, 3 1000, 4 1601, 5 2500, 6 20000, 7 45000.


def read_op(wanted, residual=0x00, atr_mode=False, absent=False, timeout=5):
    flags = (1 if atr_mode else 0) | (2 if absent else 0) | (timeout << 2)
    return [0x00] + list(struct.pack("<H", wanted - 1)) + [residual, flags]


def reply(*data):
    return [len(data)] + list(data)


def data_reply(card_bytes, count=None):
    count = len(card_bytes) if count is None else count
    return reply(0xF1, count, *card_bytes)


def command_op(choice, data_length=0, answer=0):
    return [0x01, choice, data_length, answer]


ATR18 = ATRS["t0-historical"]
write("reader_link", "read-4", read_op(4) + data_reply([0xAA, 0xBB, 0xCC, 0xDD]))
write("reader_link", "read-count-zero-then-data", read_op(3) + reply(0xF1, 0x00) * 3 + data_reply([1, 2, 3]))
write("reader_link", "read-surplus-to-residual", read_op(3) + data_reply([1, 2, 3, 4, 5]) + read_op(2))
write("reader_link", "read-count-61", read_op(100) + data_reply(list(range(61))) + data_reply(list(range(39))))
write("reader_link", "read-count-62", read_op(100) + data_reply(list(range(61)), count=62))
write("reader_link", "read-count-63", read_op(100) + data_reply(list(range(61)), count=63))
write("reader_link", "read-count-ff", read_op(10) + reply(0xF1, 0xFF))
write("reader_link", "read-status-bytes", read_op(10) + reply(0xF1, 0x90) + reply(0xF1, 0xA4) + reply(0xF1, 0xA0) +
      read_op(5) + reply(0xF1, 0xA1) + read_op(5) + reply(0xF1, 0xA2))
write("reader_link", "read-garbage", read_op(10, timeout=1) + reply(0x00, 0x00) + reply(0x12, 0x34) + [0x00] +
      reply(0x1F, 0x05, 1, 2, 3, 4, 5))
write("reader_link", "read-short-transfer", read_op(16) + reply(0xF1, 0x10, 1, 2, 3))
write("reader_link", "read-babble", read_op(10) + [70] + [0xF1, 0x3D] + list(range(68)))
write("reader_link", "read-late-replies", read_op(4) + [0x82, 250, 0xF1, 0x00] + [0x86, 100, 0xF1, 0x04, 9, 8, 7, 6])
write("reader_link", "read-never-answered", read_op(4, timeout=6) + [0xC0, 0xC0] + data_reply([1, 2, 3, 4]))
write("reader_link", "read-transport-errors", read_op(4) + [0xE0] + read_op(4) + [0xE1] + read_op(4) + [0xE2] +
      read_op(4) + [0xE3])
write("reader_link", "read-atr-mode", read_op(63, atr_mode=True) + data_reply(ATR18[:10]) + data_reply(ATR18[10:]) +
      reply(0xF1, 0x00))
write("reader_link", "read-residual-full", read_op(300, residual=0xFF) + data_reply([7] * 12))
write("reader_link", "read-residual-partial", read_op(20, residual=0x83) + data_reply(list(range(20))))
write("reader_link", "read-card-absent", read_op(8, absent=True) + reply(0xF1, 0x00))
write("reader_link", "read-silent-45s", read_op(8, timeout=7))
write("reader_link", "power-on-atr", command_op(0, answer=33) + reply(0xF1, 0x90) + data_reply(ATR18[:7]) +
      data_reply(ATR18[7:]) + reply(0xF1, 0x00))
write("reader_link", "power-on-refused", command_op(0, answer=33) + reply(0xF1, 0xA1))
write("reader_link", "wait-card-answer", command_op(1, answer=1) + reply(0xF1, 0xA4) * 5 + reply(0xF1, 0x60))
write("reader_link", "wait-card-answer-t1-busy", command_op(1, answer=0x41) + reply(0xF1, 0xA4) * 30)
write("reader_link", "command-bad-reply", command_op(3, answer=10) + reply(0x00, 0x90) + command_op(2, 17) +
      [0x01, 0xF5, 0xA7, 16, 0x80] + reply(0xF1, 0x90))
write("reader_link", "read-register", [0x02, 0x01, 0x04] + reply(0xF1, 1, 2, 3, 4, 5) + [0x02, 0x19, 0x05])
write("reader_link", "write-register", [0x03, 0x05, 0x04] + reply(0xF1, 0x90) + [0x03, 0x0B, 0x03] + reply(0xF1, 0xA2))
write("reader_link", "write-card-data", [0x04, 0x1F] + list(struct.pack("<H", 200)) + reply(0xF1, 0x90) * 3 +
      reply(0xF1, 0xA1))
write("reader_link", "firmware-version", [0x05] + reply(0xF1, 0x02, 0x07) + [0x05] + [0x00])
write("reader_link", "program-timing-t1", [0x06, 0x02, 0x11, 0x00, 0x0A, 0x4D] + reply(0xF1, 0x90) * 4)
write("reader_link", "program-timing-t0-rfu-rate", [0x06, 0x01, 0x70, 0xFF, 0xFF, 0xFF] + reply(0xF1, 0x90) * 4)

# ---------------------------------------------------------------------------------------------
# T=0: control, [prefix length], reply buffer size, command length and bytes, [raw header], answer


def t0_input(command, answer, control=0x00, reply_size=300, prefix=None, header=None):
    data = [control]
    if control & 0x08:
        data.append(prefix)
    data += list(struct.pack("<H", reply_size)) + list(struct.pack("<H", len(command))) + list(command)
    if control & 0x04:
        data += list(header)
    return data + list(answer)


write("t0", "case1", t0_input([0x00, 0xA4, 0x00, 0x00], [0x90, 0x00]))
write("t0", "case2", t0_input([0x00, 0xB0, 0x00, 0x00, 0x10], list(range(16)) + [0x90, 0x00]))
write("t0", "case2-le-256", t0_input([0x00, 0xB0, 0x00, 0x00, 0x00], [0x55] * 256 + [0x90, 0x00]))
write("t0", "case2-answer-too-long", t0_input([0x00, 0xB0, 0x00, 0x00, 0x02], [1, 2, 3, 0x90, 0x00]))
write("t0", "case3", t0_input([0x00, 0xD6, 0x00, 0x00, 0x03, 1, 2, 3], [0x90, 0x00]))
write("t0", "case3-answer-with-data", t0_input([0x00, 0xD6, 0x00, 0x00, 0x01, 1], [7, 0x90, 0x00]))
write("t0", "case4", t0_input([0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00], [0x61, 0x10]))
write("t0", "extended-length", t0_input([0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x00], [0x90, 0x00]))
write("t0", "lc-mismatch", t0_input([0x00, 0xD6, 0x00, 0x00, 0x05, 1, 2], [0x90, 0x00]))
write("t0", "short-command", t0_input([0x00, 0xA4], [0x90, 0x00]))
write("t0", "answer-one-byte", t0_input([0x00, 0xA4, 0x00, 0x00], [0x90]))
write("t0", "reply-buffer-small", t0_input([0x00, 0xB0, 0x00, 0x00, 0x04], [1, 2, 3, 4, 0x90, 0x00], reply_size=9))
write("t0", "reply-buffer-none", t0_input([0x00, 0xA4, 0x00, 0x00], [0x90, 0x00], reply_size=0))
write("t0", "raw-header-t1", t0_input([0x00, 0xA4, 0x00, 0x00], [0x90, 0x00], control=0x04,
                                      header=[2, 0, 0, 0, 8, 0, 0, 0]))
write("t0", "raw-header-pci-beyond", t0_input([0x00, 0xA4, 0x00, 0x00], [0x90, 0x00], control=0x04,
                                              header=[1, 0, 0, 0, 0x00, 0x01, 0, 0]))
write("t0", "prefix-and-lc-255", t0_input([0x00, 0xD6, 0x00, 0x00, 0xFF] + [0xAB] * 255, [0x90, 0x00], control=0x08,
                                          prefix=7))
write("t0", "answer-fills-reply-buffer", t0_input([0x00, 0xB0, 0x00, 0x00, 0x00], [0x33] * 400))

# ---------------------------------------------------------------------------------------------
# USB configuration: flags, first descriptor, [later descriptor], the terminal's answers


def endpoint(address, attributes=0x02, packet=64, length=7):
    return [length, 0x05, address, attributes] + list(struct.pack("<H", packet)) + [0][: length - 6]


def interface(number, endpoints, alternate=0, count=None, length=9):
    count = len(endpoints) if count is None else count
    head = [length, 0x04, number, alternate, count, 0xFF, 0x00, 0x00, 0x00][:length] + [0] * max(0, length - 9)
    return head + [byte for item in endpoints for byte in item]


def configuration(body, total=None, value=1, interfaces=None, length=9):
    total = 9 + len(body) if total is None else total
    count = interfaces if interfaces is not None else 1
    return [length, 0x02] + list(struct.pack("<H", total)) + [count, value, 0x00, 0x80, 50] + [0] * max(0, length - 9) + \
        list(body)


def usb_input(first, later=None, replies=()):
    data = [0x01 if later is not None else 0x00] + list(struct.pack("<H", len(first))) + list(first)
    if later is not None:
        data += list(struct.pack("<H", len(later))) + list(later)
    for item in replies:
        data += item
    return data


TERMINAL = configuration(interface(0, [endpoint(0x82), endpoint(0x01)]))
write("usb_config", "terminal", usb_input(TERMINAL, replies=[data_reply([1, 2, 3, 4])]))
write("usb_config", "empty", usb_input([]))
write("usb_config", "total-length-zero", usb_input(configuration(interface(0, [endpoint(0x82), endpoint(0x01)]), total=0)))
write("usb_config", "total-length-beyond", usb_input(configuration(interface(0, [endpoint(0x82)]), total=0xFFFF)))
write("usb_config", "zero-length-descriptor", usb_input(configuration([0x00, 0x04] + [0] * 20)))
write("usb_config", "more-endpoints-than-given", usb_input(configuration(interface(0, [endpoint(0x82)], count=255))))
write("usb_config", "no-interface-0", usb_input(configuration(interface(1, [endpoint(0x82), endpoint(0x01)]))))
write("usb_config", "pipes-swapped", usb_input(configuration(interface(0, [endpoint(0x01), endpoint(0x82)])),
                                               replies=[data_reply([1, 2, 3, 4])]))
write("usb_config", "interrupt-pipes", usb_input(configuration(interface(0, [endpoint(0x82, 0x03), endpoint(0x01, 0x03)])),
                                                 replies=[data_reply([1, 2, 3, 4])]))
write("usb_config", "no-endpoints", usb_input(configuration(interface(0, []))))
write("usb_config", "one-endpoint", usb_input(configuration(interface(0, [endpoint(0x82)]))))
write("usb_config", "short-endpoint", usb_input(configuration(interface(0, [endpoint(0x82, length=4), endpoint(0x01)]))))
write("usb_config", "grows-between-reads", usb_input(configuration(interface(0, [endpoint(0x82)]), total=40),
                                                     later=configuration(interface(0, [endpoint(0x82), endpoint(0x01)] +
                                                                                   [endpoint(0x83)] * 30))))
write("usb_config", "shrinks-between-reads", usb_input(TERMINAL + [0] * 100, later=configuration([], total=9)))
write("usb_config", "many-interfaces", usb_input(configuration(
    [byte for number in range(20) for byte in interface(number, [endpoint(0x80 | (number % 15 + 1)), endpoint(number % 15 + 1)])],
    interfaces=20), replies=[data_reply([1, 2, 3, 4])]))
write("usb_config", "alternate-settings", usb_input(configuration(interface(0, [endpoint(0x82)], alternate=1) +
                                                                  interface(0, [endpoint(0x82), endpoint(0x01)]))))
write("usb_config", "config-descriptor-short-blength", usb_input(configuration(interface(0, [endpoint(0x82), endpoint(0x01)]),
                                                                               length=4)))

# ---------------------------------------------------------------------------------------------
# Standard requests: start byte, then requests (selector, input length, output length, input,
# then what the card does in the callback)
POWER, GET_ATTRIBUTE, SET_ATTRIBUTE, CONFISCATE, TRANSMIT, EJECT, SWALLOW, IS_PRESENT, IS_ABSENT, \
    SET_PROTOCOL, GET_STATE, GET_LAST_ERROR, PERF, VENDOR = range(14)


def request(selector, data=(), output=64, code=None):
    head = [selector] if code is None else [0xF0] + list(struct.pack("<I", code))
    return head + list(struct.pack("<H", len(data))) + list(struct.pack("<H", output)) + list(data)


def ulong(value):
    return list(struct.pack("<I", value))


def io_header(protocol, length=8):
    return ulong(protocol) + ulong(length)


def card_block(pcb, information=()):
    body = [0x00, pcb, len(information)] + list(information)
    return [0x80 | len(body)] + body


T1_ATR = ATRS["t1-ifsc-fe"]
T0_ATR = ATRS["minimal-t0"]
POWER_T1 = request(POWER, ulong(1), 64) + [len(T1_ATR)] + T1_ATR
POWER_T0 = request(POWER, ulong(1), 64) + [len(T0_ATR)] + T0_ATR
ATTR_ATR = 0x00090303
ATTR_VENDOR_NAME = 0x00010100
ATTR_CURRENT_IFSC = 0x00080207
ATTR_SUPPRESS = 0x7FFF0007

write("device_control", "t1-power-transmit", [0x01] + POWER_T1 + request(TRANSMIT, io_header(2) + [0x00, 0xA4, 0x00, 0x00], 64) +
      card_block(0xE1, [0xFE]) + card_block(0x00, [0x90, 0x00]))
write("device_control", "t0-power-transmit", [0x01] + POWER_T0 + request(TRANSMIT, io_header(1) + [0x00, 0xB0, 0x00, 0x00, 0x04], 20) +
      [6, 1, 2, 3, 4, 0x90, 0x00])
write("device_control", "negotiate-t1", [0x01] + request(POWER, ulong(1), 64) + [len(ATRS["t0-t1-both"])] + ATRS["t0-t1-both"] +
      request(SET_PROTOCOL, ulong(2), 4) + [0x02] + request(GET_ATTRIBUTE, ulong(ATTR_CURRENT_IFSC), 4) +
      request(TRANSMIT, io_header(2) + [0x80, 0xCA, 0x9F, 0x7F, 0x00], 300) + card_block(0xE1, [0xFE]) +
      card_block(0x20, list(range(100))) + card_block(0x40, [0x90, 0x00]))
write("device_control", "negotiate-refused", [0x01] + request(POWER, ulong(2), 64) + [len(ATRS["t0-t1-both"])] +
      ATRS["t0-t1-both"] + request(SET_PROTOCOL, ulong(3), 4) + [0x01] + request(SET_PROTOCOL, ulong(0x80000003), 2))
write("device_control", "attributes", [0x03] + request(GET_ATTRIBUTE, ulong(ATTR_ATR), 4) + request(GET_ATTRIBUTE, ulong(ATTR_ATR), 64) +
      request(GET_ATTRIBUTE, ulong(ATTR_VENDOR_NAME), 0) + request(GET_ATTRIBUTE, ulong(0x00080209), 4) +
      request(GET_ATTRIBUTE, ulong(0x12345678), 4) + request(GET_ATTRIBUTE, [1, 2], 4) +
      request(SET_ATTRIBUTE, ulong(ATTR_SUPPRESS) + ulong(1), 0) + request(SET_ATTRIBUTE, ulong(ATTR_SUPPRESS), 0))
write("device_control", "tracking-pending", [0x00] + request(IS_PRESENT, (), 0) + [0x01] + request(IS_PRESENT, (), 0) +
      request(IS_ABSENT, (), 0))
write("device_control", "tracking-not-kept", [0x00] + request(IS_PRESENT, (), 0) + [0x00] + request(IS_ABSENT, (), 0))
write("device_control", "transmit-hostile-headers", [0x03] + request(TRANSMIT, io_header(2, 0xFFFF) + [0, 0, 0, 0], 64) +
      request(TRANSMIT, io_header(2, 4), 64) + request(TRANSMIT, io_header(1) + [0, 0, 0, 0], 64) +
      request(TRANSMIT, io_header(2) + [0, 0, 0, 0], 9) + request(TRANSMIT, io_header(2) + [0, 0], 64) +
      request(TRANSMIT, io_header(2)[:5], 64))
write("device_control", "power-output-too-small", [0x01] + request(POWER, ulong(1), 3) + [len(T1_ATR)] + T1_ATR +
      request(POWER, ulong(7), 64) + request(POWER, [1], 64) + request(POWER, ulong(0), 0))
write("device_control", "power-bad-atr", [0x01] + request(POWER, ulong(1), 64) + [5, 0x3B, 0xF0, 0x11, 0x22, 0x33] +
      request(TRANSMIT, io_header(1) + [0, 0xA4, 0, 0], 64))
write("device_control", "state-and-errors", [0x01] + request(GET_STATE, (), 0) + request(GET_STATE, (), 3) +
      request(GET_STATE, (), 4) + request(GET_LAST_ERROR, (), 4) + request(PERF, (), 16) + request(EJECT, (), 0) +
      request(SWALLOW, (), 0) + request(CONFISCATE, (), 0))
write("device_control", "vendor-codes", [0x01] + request(VENDOR, list(range(100)), 10) +
      request(0, list(range(8)), 599, code=0x00310803) + request(0, [1, 2, 3], 3, code=0x0031091A) +
      request(0, [], 0, code=0))
write("device_control", "card-absent", [0x00] + request(POWER, ulong(1), 64) + request(TRANSMIT, io_header(1) + [0] * 4, 64) +
      request(SET_PROTOCOL, ulong(1), 4) + request(GET_ATTRIBUTE, ulong(ATTR_ATR), 64))
write("device_control", "raw-protocol", [0x01] + POWER_T1 + request(SET_PROTOCOL, ulong(0x10000), 4) + [0x04] +
      request(TRANSMIT, io_header(0x10000) + [9, 8, 7], 64) + [3, 1, 2, 3])

# ---------------------------------------------------------------------------------------------
# Vendor codes: requests (selector, input length, input, output length, state byte) with the
# terminal's answers to what each sends (chunks: length byte below 0x80, then the reply).
# State: bits 0-1 protocol (0 none, 1 T=0, 2 T=1, 3 raw), bit 2 no card, bit 3 negotiable,
# bits 4-6 ReadTimeout index.
(READER_INFO, WRITE_REGISTER, READ_REGISTER, SEND_CARD_DATA, READ_CARD_DATA, KEYPAD_3F, KEYPAD_4F, KEYPAD_5F,
 PIPE_WRITE, PIPE_READ, READER_COMMAND, CARD_EXCHANGE, SET_PTS_DL, RESERVED, WRITE_DATA_9A, WRITE_DATA_9B) = range(16)


def vendor(selector, data=(), output=64, state=0x00):
    return ([selector] + list(struct.pack("<H", len(data))) + list(data) + list(struct.pack("<H", output)) +
            [state])


def answer(*data):
    return [len(data)] + list(data)


def keypad_answer(channel, status, data=()):
    body = [((channel << 4) | (channel >> 4)) & 0xFF, status] + list(data)
    return answer(*(body + [lrc(body)]))


OK = answer(0xF1, 0x90)


def card_bytes(*data):
    return answer(0xF1, len(data), *data)


write("vendor_requests", "reader-info", vendor(READER_INFO, (), 20) +
      keypad_answer(0x5F, 0x90, [0x12] + list(b"00012345") + [1, 4] + list(b"TLX-PT40")))
write("vendor_requests", "keypad-rows", vendor(KEYPAD_4F, [0x89, 0, 0], 3) + keypad_answer(0x4F, 0x90, [1, 0]) +
      vendor(KEYPAD_5F, [0x80, 0, 0], 4) + vendor(KEYPAD_5F, [0x8F, 1, 2, 0x41, 0x42], 2) +
      keypad_answer(0x5F, 0x6D, [0]) + vendor(KEYPAD_3F, [0x88, 0, 0], 2))
write("vendor_requests", "block-read", vendor(KEYPAD_5F, [0x86, 0, 100], 102) +
      keypad_answer(0x5F, 0x90, [59] + list(range(59))) + keypad_answer(0x5F, 0x90, [41] + list(range(41))))
write("vendor_requests", "card-bound-t0", vendor(KEYPAD_3F, [0x86, 0x05, 0x05, 0x00, 0x20, 0x00, 0x80, 0x08], 3, 0x01) +
      keypad_answer(0x3F, 0x90, [4]) + OK + OK + card_bytes(0x20) + OK + OK + card_bytes(0x90) + card_bytes(0x00) +
      keypad_answer(0x3F, 0x90, [1]))
write("vendor_requests", "card-bound-refused", vendor(KEYPAD_3F, [0x87, 0x00, 0x05, 0x00, 0x20, 0x00, 0x80, 0x08], 21, 0x02) +
      keypad_answer(0x3F, 0x64, [1]) + keypad_answer(0x3F, 0x90, [0]))
write("vendor_requests", "pass-through", vendor(CARD_EXCHANGE, [0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00], 64, 0x01) +
      OK + OK + answer(0xF1, 0x02) + card_bytes(0x6F, 0x01, 0x90, 0x00))
write("vendor_requests", "pass-through-silent-t1", vendor(CARD_EXCHANGE, [0x00, 0xB0, 0x00, 0x00, 0x00], 258, 0x02) +
      OK + OK + answer(0xF1, 0xA4))
write("vendor_requests", "pipes", vendor(PIPE_WRITE, list(range(150)), 4) + vendor(PIPE_READ, (), 68) +
      answer(*range(10)) + vendor(PIPE_READ, (), 67))
write("vendor_requests", "write-data", vendor(WRITE_DATA_9B, list(range(60)), 0) + answer(0xF1, 0xA1) +
      vendor(WRITE_DATA_9A, (), 0) + OK)
write("vendor_requests", "registers-and-card-data", vendor(WRITE_REGISTER, [5, 4, 0, 1, 2, 3], 1) + OK +
      vendor(READ_REGISTER, [3, 2], 2) + answer(0xF1, 0x82, 0x0E) + vendor(SEND_CARD_DATA, [2, 0xA1, 0xA2], 1) + OK + OK +
      vendor(READ_CARD_DATA, [3], 3, 0x10) + card_bytes(1, 2, 3) + vendor(READER_COMMAND, [2, 0x48, 0x69], 0) + OK +
      vendor(RESERVED, (), 2))
write("vendor_requests", "set-pts", vendor(SET_PTS_DL, [2], 4, 0x08) + OK + OK + card_bytes(0xFF, 0x11, 0x12, 0xFC) +
      OK + OK + answer(0xF1, 0x82, 0x0E) + OK + OK + vendor(SET_PTS_DL, [6], 4))
write("vendor_requests", "unknown-codes", [0xF0, 0x02] + list(struct.pack("<H", 3)) + [1, 2, 3] +
      list(struct.pack("<H", 8)) + [0] + [0xF0, 0x83] + list(struct.pack("<H", 0)) + list(struct.pack("<H", 0)) + [0])


# machine: byte 0 the card (0 t1-jcop, 1 t0-beid, 2 dual-esteid, 3 none; +4 a modelled card line),
# then steps (fuzz/machine_fuzz.cpp).
def m_known(which):
    return [0x03, which]


def m_any(selector, data=(), output=64, keep=False):
    sizes = 0x80 | 0x10
    return [0x00, selector, sizes, max(len(data) - 8, 0)] + list(data) + list(struct.pack("<H", output)) + \
        [0x00 if keep else 0x01]


def m_line(fault, skip=0, count=1, position=0, mask=0xFF):
    return [0x05, fault, skip, count, position, mask]


ALL_KNOWN = sum((m_known(which) for which in range(5)), [])
DROP_REPLY, DELAY_REPLY, CUT_REPLY, CORRUPT_REPLY, STALE_REPLY, DROP_FRAME = 3, 2, 1, 0, 6, 7
IS_ABSENT, IS_PRESENT, GET_STATE = 8, 7, 10
for card in range(4):
    write("machine", "clean-card-%d" % card, [card] + ALL_KNOWN + [0x08, 0x20] + ALL_KNOWN)
    write("machine", "clean-modelled-card-%d" % card, [card | 4] + ALL_KNOWN)
write("machine", "sleep-and-wake", [0] + ALL_KNOWN + [0x0B, 2, 0x0B, 0] + ALL_KNOWN + [0x0B, 3, 0x0B, 0] + ALL_KNOWN)
write("machine", "rebalance", [0] + ALL_KNOWN + [0x0A, 0] + ALL_KNOWN + [0x0A, 1, 0x0A, 3] + ALL_KNOWN)
write("machine", "stop-and-start", [0] + m_known(0) + [0x0A, 1, 0x0A, 2, 0x0A, 4] + ALL_KNOWN)
write("machine", "unplug-and-replug", [0] + ALL_KNOWN + [0x0A, 9] + ALL_KNOWN + [0x0A, 8, 0x0A, 10] + ALL_KNOWN)
write("machine", "eject", [0] + m_known(0) + [0x0A, 7, 0x0A, 10] + ALL_KNOWN)
write("machine", "tracking-pending", [0] + m_any(IS_ABSENT, keep=True) + [0x09, 1, 0x07, 0, 0x20] +
      m_any(IS_PRESENT, keep=True) + [0x09, 0, 0x07, 0, 0x20] + m_any(IS_ABSENT, keep=True) + [0x06, 0] + ALL_KNOWN)
write("machine", "cleanup-with-pending", [0] + m_any(IS_ABSENT, keep=True) + [0x0C, 0, 0x0C, 1] + ALL_KNOWN)
write("machine", "card-out-and-in", [0] + ALL_KNOWN + [0x09, 1, 0x08, 0x40] + ALL_KNOWN + [0x09, 0, 0x08, 0x40] + ALL_KNOWN)
write("machine", "faults-then-quiet", [0] + m_known(0) + m_known(1) + m_line(DELAY_REPLY, 0, 1, 3) + m_known(2) +
      m_line(CORRUPT_REPLY, 1, 1, 1, 0x40) + m_known(4) + m_line(CUT_REPLY, 0, 1, 1) + m_known(3) + [0x0D, 0x08, 0x40])
write("machine", "any-requests", [0] + m_any(GET_STATE, output=4) + m_any(13, [2], 20) +
      m_any(4, list(struct.pack("<II", 2, 8)) + [0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00], 300) + m_any(0xF8, [1, 2, 3], 16))


# ifd_entry: steps of an opcode, a LUN choice (0 1 2: LUN 0, 0x10000, 0x20000) and parameters
# (fuzz/ifd_entry_fuzz.cpp).
def i_create(lun, card=0, settings=(), modelled=False):
    return [0, lun, 1, card | (len(settings) << 3) | (4 if modelled else 0)] + list(settings)


def i_power(lun, action=0):
    return [6, lun, action]


def i_protocol(lun, t1=True, flags=0, pts1=0x11):
    return [5, lun, 1 if t1 else 0, flags, pts1, 0, 0]


def i_transmit(lun, apdu, t1=True):
    return [8, lun, 1 if t1 else 0, len(apdu)] + list(apdu)


def i_control(lun, choice, function, data=(), room=64):
    return [9, lun, choice, function, len(data)] + list(data) + list(struct.pack("<H", room))


def i_getcap(lun, tag_index, room=32):
    return [3, lun, tag_index, room]


SELECT_MF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00]
write("ifd_entry", "t1-session", i_create(1) + i_power(1) + i_protocol(1) + i_transmit(1, SELECT_MF) +
      i_getcap(1, 0) + i_getcap(1, 10, 1) + [10, 1] + i_power(1, 2) + [2, 1])
write("ifd_entry", "t0-session", i_create(1, 1) + i_power(1) + i_protocol(1, False) + i_transmit(1, SELECT_MF, False) +
      i_power(1, 1) + [2, 1])
write("ifd_entry", "two-channels", i_create(1) + i_create(2, 2, [8]) + [10, 2] + i_power(2) + i_power(1) + [2, 1] +
      [10, 2] + [2, 2])
write("ifd_entry", "vendor-codes", i_create(1) + i_control(1, 0, 0x01, (), 20) + i_control(1, 1, 0x01, (), 20) +
      i_control(1, 2, 0, (), 64) + i_control(1, 0, 0x85, [0x89, 0, 0], 40) + i_control(1, 4, 0, [], 4) + [0, 0] + [2, 1])
write("ifd_entry", "capabilities", i_create(1) + sum((i_getcap(1, index, 8) for index in range(20)), []) +
      [4, 1, 1, 1, 0] + [4, 1, 0, 0] + [2, 1])
write("ifd_entry", "polling-and-unplug", i_create(1) + [11, 1, 1 | (10 << 2)] + [11, 1, 3] + [11, 1, 2] + [10, 1] +
      i_power(1) + [2, 1])
write("ifd_entry", "closed-luns", i_power(1) + [10, 0] + i_transmit(2, SELECT_MF) + [2, 1] + i_getcap(0, 0))
write("ifd_entry", "bad-device-names", [0, 1, 1, 0xF0, 7] + list(b"tallix:") + [0, 1, 1, 5 | (2 << 3), 10, 13] +
      [0, 1, 0, 3] + [10, 1] + [2, 1])
write("ifd_entry", "pts-rate", i_create(1, 3) + i_power(1) + i_protocol(1, True, 1, 0x13) + i_protocol(1, False, 1, 0x96) +
      i_protocol(1, True, 2) + [2, 1])


# control_socket: connections, each a length byte and the bytes the client sends.
def connection(text):
    data = text.encode("latin-1")
    if len(data) < 0xF0:
        return [len(data)] + list(data)
    return [0xF0] + list(struct.pack("<H", len(data))) + list(data)


write("control_socket", "commands", connection("list\n") + connection("remove 1\nlist\n") +
      connection("insert 1 t0-beid\ninsert 2\n") + connection("pin 1 1234\ncancel 1\n") + connection("remove 2"))
write("control_socket", "refusals", connection("insert 1 \x01\n\n   \nfrobnicate\nremove\nremove 99\nremove 1 2\n") +
      connection("pin 1\ninsert 1 nonsense\n") + connection("remove 01\ninsert 0002 t1-generic\n"))
write("control_socket", "long-line", connection("list\n" + "x" * 600) + connection("y" * 512 + "\nlist\n") + connection("z" * 20 + "\n"))


# standard_requests: requests (selector, layout byte and values, output length, state byte) with
# the terminal's answers (as for the vendor codes).
(S_POWER, S_GET_ATTRIBUTE, S_SET_ATTRIBUTE, S_CONFISCATE, S_TRANSMIT, S_EJECT, S_SWALLOW, S_IS_PRESENT, S_IS_ABSENT,
 S_SET_PROTOCOL, S_GET_STATE, S_GET_LAST_ERROR, S_GET_PERF_CNTR) = range(13)


def standard(selector, layout, extra=(), output=64, state=0x00):
    return [selector, layout] + list(extra) + list(struct.pack("<H", output)) + [state]


JCOP_ATR = [0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34, 0x31, 0xB7]
write("standard_requests", "power-cold", standard(S_POWER, 1, output=64, state=0x20) + OK + card_bytes(*JCOP_ATR[:10]) +
      card_bytes(*JCOP_ATR[10:]))
write("standard_requests", "power-silent-card", standard(S_POWER, 1, output=64, state=0x20) + OK + answer(0xF1, 0x00))
write("standard_requests", "power-down-and-state", standard(S_POWER, 0, output=0, state=0x02) + OK +
      standard(S_GET_STATE, 0, output=4, state=0x02) + standard(S_GET_ATTRIBUTE, 0, output=33, state=0x02))
write("standard_requests", "protocol", standard(S_SET_PROTOCOL, 3, output=4, state=0x08) + OK + OK +
      card_bytes(0xFF, 0x10, 0x13, 0xFC) + OK + OK)
write("standard_requests", "transmit-t0", standard(S_TRANSMIT, 0x02, [5, 0x00, 0xB0, 0x00, 0x00, 0x02], 300, 0x01) +
      OK + OK + card_bytes(0xB0) + card_bytes(0x01, 0x02, 0x90, 0x00))
write("standard_requests", "transmit-t1", standard(S_TRANSMIT, 0x03, [7, 0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00], 300,
      0x02) + OK + OK + card_bytes(0x00, 0x00, 0x02, 0x90, 0x00, 0x92))
write("standard_requests", "tracking-and-bad-layouts", standard(S_IS_ABSENT, 0, output=0) +
      standard(S_IS_PRESENT, 0, output=0, state=0x04) + standard(S_TRANSMIT, 0x80, [3, 1, 2, 3], 10, 0x02) +
      standard(S_POWER, 0x80, [0], 64) + standard(S_SET_ATTRIBUTE, 0x07, [1, 2, 3, 4, 5, 6, 7], 0))
