#!/usr/bin/python3
"""Real PC/SC clients against Debian's pcscd running the Tallix IFD handler.

    pcsc_test.py BUILD_DIR SCENARIO

Each scenario starts a private pcscd (pcsc_rig.py) with four simulated terminals: a T=1 card,
a T=0 card, a card that speaks both, and an empty slot.
"""

import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcsc_rig import Check, Main, NeedClient, Pcscd, Skip  # noqa: E402

READERS = ["t1-jcop", "t0-beid", "dual-esteid", "none"]
T1, T0, DUAL, EMPTY = 0, 1, 2, 3
ATR = {
    T1: "3B F8 13 00 00 81 31 FE 45 4A 43 4F 50 76 32 34 31 B7",
    T0: "3B 98 13 40 0A A5 03 01 01 01 AD 13 11",
}

SELECT_MF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00]
SELECT_BIG_EF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01]  # EF 0101, 600 bytes
READ_256 = [0x00, 0xB0, 0x00, 0x00, 0x00]
VERIFY_1234 = [0x00, 0x20, 0x00, 0x80, 0x08, 0x31, 0x32, 0x33, 0x34, 0xFF, 0xFF, 0xFF, 0xFF]


def FileByte(fid, offset):
    # The simulated cards' initial file contents.
    return (offset * 7 + (fid >> 8) * 13 + (fid & 0xFF) * 3 + (offset >> 8)) & 0xFF


def Scard():
    # Loaded only after the rig set PCSCLITE_CSOCK_NAME.
    import smartcard.scard as scard
    return scard


class App:
    """One PC/SC application context (a client of pcscd of its own)."""

    def __init__(self):
        self.s = Scard()
        rv, self.context = self.s.SCardEstablishContext(self.s.SCARD_SCOPE_USER)
        Check(rv == self.s.SCARD_S_SUCCESS, "SCardEstablishContext: %x" % rv)

    def Readers(self):
        rv, readers = self.s.SCardListReaders(self.context, [])
        Check(rv == self.s.SCARD_S_SUCCESS, "SCardListReaders: %x" % rv)
        return readers

    def Connect(self, reader, protocols, share=None):
        rv, card, protocol = self.s.SCardConnect(self.context, reader, share or self.s.SCARD_SHARE_SHARED, protocols)
        return rv, card, protocol

    def Close(self):
        self.s.SCardReleaseContext(self.context)


def Transmit(s, card, protocol, apdu):
    rv, answer = s.SCardTransmit(card, protocol, apdu)
    Check(rv == s.SCARD_S_SUCCESS, "SCardTransmit %s: %s" % (bytes(apdu[:5]).hex(), s.SCardGetErrorMessage(rv)))
    return answer


def Hex(data):
    return " ".join("%02X" % b for b in data)


# --- pcsc_scan ------------------------------------------------------------------------------------

def Scan(build):
    NeedClient("pcsc_scan")
    with Pcscd(build, READERS) as rig:
        listed = subprocess.run(["pcsc_scan", "-r"], capture_output=True, text=True, timeout=30).stdout
        for name in rig.names:
            Check(name in listed, "pcsc_scan -r lists %s:\n%s" % (name, listed))
        # -c lists the cards and their ATRs and stops: per reader its name, the card state and
        # (with a card) the ATR.
        cards = subprocess.run(["pcsc_scan", "-c", "-n"], capture_output=True, text=True, timeout=30).stdout
        blocks = {}
        for block in re.split(r"\n\s*Reader \d+: ", cards)[1:]:
            name, _, rest = block.partition("\n")
            blocks[name.strip()] = rest
        for reader in (T1, T0, DUAL, EMPTY):
            block = blocks.get(rig.names[reader], "")
            Check(("Card inserted" in block) == (reader != EMPTY) and ("Card removed" in block) == (reader == EMPTY),
                  "pcsc_scan -c, %s:\n%s" % (rig.names[reader], cards))
            if reader in ATR:
                Check("ATR: " + ATR[reader] in block, "pcsc_scan -c shows the ATR of %s:\n%s" % (rig.names[reader], cards))


# --- opensc-tool ----------------------------------------------------------------------------------

def Opensc(build):
    NeedClient("opensc-tool")
    with Pcscd(build, READERS) as rig:
        listed = subprocess.run(["opensc-tool", "-l"], capture_output=True, text=True, timeout=30).stdout
        for n, name in enumerate(rig.names):
            line = next((l for l in listed.splitlines() if name in l), "")
            Check(("Yes" in line) == (n != EMPTY), "opensc-tool -l, %s: %r" % (name, line))
        atr = subprocess.run(["opensc-tool", "-r", str(rig.positions[T1]), "-a"], capture_output=True, text=True,
                             timeout=30).stdout
        Check(ATR[T1].replace(" ", ":").lower() in atr.lower().replace(" ", ":"), "opensc-tool -a: " + atr)
        for reader in (T1, T0):
            sent = subprocess.run(["opensc-tool", "-r", str(rig.positions[reader]), "-s", "00:A4:00:0C:02:3F:00",
                                   "-s", "00:84:00:00:08"], capture_output=True, text=True, timeout=30)
            out = sent.stdout + sent.stderr
            Check(sent.returncode == 0 and out.count("SW1=0x90, SW2=0x00") == 2,
                  "opensc-tool -s on %s:\n%s" % (rig.names[reader], out))


# --- pyscard: protocols and APDU sizes ------------------------------------------------------------

def Apdus(build):
    with Pcscd(build, READERS, log_categories="info+comm") as rig:
        app = App()
        s = app.s
        cases = [(T1, s.SCARD_PROTOCOL_T1), (T0, s.SCARD_PROTOCOL_T0), (DUAL, s.SCARD_PROTOCOL_T0),
                 (DUAL, s.SCARD_PROTOCOL_T1)]
        # What each card's EF 0101 holds: the cards keep what was written across resets.
        files = {reader: [FileByte(0x0101, i) for i in range(600)] for reader in (T1, T0, DUAL)}
        for reader, asked in cases:
            rv, card, protocol = app.Connect(rig.names[reader], asked)
            Check(rv == s.SCARD_S_SUCCESS, "connect %s: %s" % (rig.names[reader], s.SCardGetErrorMessage(rv)))
            Check(protocol == asked, "%s negotiated %d, asked %d" % (rig.names[reader], protocol, asked))
            what = "%s T=%d" % (rig.names[reader], 0 if protocol == s.SCARD_PROTOCOL_T0 else 1)

            Check(Transmit(s, card, protocol, SELECT_MF) == [0x90, 0x00], what + ": SELECT MF")
            Check(Transmit(s, card, protocol, SELECT_BIG_EF) == [0x90, 0x00], what + ": SELECT EF 0101")
            # A 256-byte answer (Le 00).
            answer = Transmit(s, card, protocol, READ_256)
            Check(answer[-2:] == [0x90, 0x00] and answer[:-2] == files[reader][:256],
                  what + ": READ BINARY of 256 bytes: %d bytes, ends %s" % (len(answer), Hex(answer[-2:])))
            # A 255-byte command: chained I-blocks on T=1 (IFSC 254), one long TPDU on T=0.
            Check(Transmit(s, card, protocol, VERIFY_1234) == [0x90, 0x00], what + ": VERIFY")
            data = [(i * 11 + reader + protocol) & 0xFF for i in range(255)]
            Check(Transmit(s, card, protocol, [0x00, 0xD6, 0x00, 0x10, 0xFF] + data) == [0x90, 0x00],
                  what + ": UPDATE BINARY of 255 bytes")
            files[reader][0x10:0x10 + 255] = data
            answer = Transmit(s, card, protocol, [0x00, 0xB0, 0x00, 0x10, 0xFF])
            Check(answer == data + [0x90, 0x00], what + ": the 255 bytes read back")
            # A case 4 command on T=0 answers 61 xx; the application fetches the answer.
            select_fcp = [0x00, 0xA4, 0x00, 0x00, 0x02, 0x2F, 0x01]
            answer = Transmit(s, card, protocol, select_fcp)
            if protocol == s.SCARD_PROTOCOL_T0:
                Check(answer[0] == 0x61, what + ": SELECT with FCP answers 61 xx: " + Hex(answer))
                answer = Transmit(s, card, protocol, [0x00, 0xC0, 0x00, 0x00, answer[1]])
            Check(answer[0] == 0x62 and answer[-2:] == [0x90, 0x00], what + ": the FCP template: " + Hex(answer))
            s.SCardDisconnect(card, s.SCARD_RESET_CARD)
        # Asked for with log=comm, the handler writes each command and answer in hex into pcscd's log.
        log = rig.Log()
        Check("-> 7 bytes: 00 A4 00 0C 02 3F 00" in log and "<- 2 bytes: 90 00" in log and
              "<- 258 bytes: " + Hex([FileByte(0x0101, i) for i in range(4)]) in log,
              "the frames in hex in pcscd's log:\n" + log[-3000:])
        # A protocol the card does not offer.
        rv, card, protocol = app.Connect(rig.names[T0], s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_E_PROTO_MISMATCH, "T=1 asked of a T=0 card: " + s.SCardGetErrorMessage(rv))
        rv, card, protocol = app.Connect(rig.names[EMPTY], s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1)
        Check(rv in (s.SCARD_E_NO_SMARTCARD, s.SCARD_W_REMOVED_CARD), "connect to an empty slot: "
              + s.SCardGetErrorMessage(rv))
        app.Close()


# --- SCardControl: vendor codes and the PIN verify on the keypad ----------------------------------

def Control(build):
    with Pcscd(build, READERS) as rig:
        app = App()
        s = app.s
        rv, card, protocol = app.Connect(rig.names[T1], s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_S_SUCCESS, "connect: " + s.SCardGetErrorMessage(rv))
        # The reader information code, in pcsc-lite's form and in the driver's own value.
        for code in (s.SCARD_CTL_CODE(0x801), 0x312004):
            rv, info = s.SCardControl(card, code, [])
            Check(rv == s.SCARD_S_SUCCESS, "reader information %x: %s" % (code, s.SCardGetErrorMessage(rv)))
            Check(info[:8] == [0x50, 0x01, 0x00, 0x00, 0x02, 0x07, 3, 12] and len(info) == 18 and
                  bytes(info[8:16]) == b"00012345" and info[16:18] == [1, 4],
                  "reader information %x: %s" % (code, Hex(info)))
        rv, _ = s.SCardControl(card, s.SCARD_CTL_CODE(0x123), [])
        Check(rv != s.SCARD_S_SUCCESS, "an unknown control code fails")
        Check("control code 0x42000123 is not served" in rig.Log(), "the unknown code is logged in hex:\n"
              + rig.Log()[-2000:])

        # Part 10: the feature list announces the keypad's PIN verify.
        rv, features = s.SCardControl(card, s.SCARD_CTL_CODE(3400), [])
        Check(rv == s.SCARD_S_SUCCESS and len(features) == 18 and features[0:2] == [0x06, 4] and
              features[6:8] == [0x0A, 4] and features[12:14] == [0x12, 4], "feature list: " + Hex(features))
        verify_code = struct.unpack(">I", bytes(features[2:6]))[0]
        # The PIN properties and the TLV properties, through the codes the list gave.
        rv, properties = s.SCardControl(card, struct.unpack(">I", bytes(features[8:12]))[0], [])
        Check(rv == s.SCARD_S_SUCCESS and properties == [0, 0, 0x02, 0], "PIN properties: " + Hex(properties))
        rv, tlv = s.SCardControl(card, struct.unpack(">I", bytes(features[14:18]))[0], [])
        Check(rv == s.SCARD_S_SUCCESS, "TLV properties: " + s.SCardGetErrorMessage(rv))
        found, at = {}, 0
        while at + 2 <= len(tlv):
            found[tlv[at]] = tlv[at + 2:at + 2 + tlv[at + 1]]
            at += 2 + tlv[at + 1]
        Check(at == len(tlv) and found.get(6) == [4] and found.get(7) == [12] and
              bytes(found.get(8, [])) == b"Tallix 3.12" and found.get(10) == [0, 0, 0, 0],
              "TLV properties: " + Hex(tlv))

        def VerifyStructure(format_string, block_string, length_format, field):
            apdu = [0x00, 0x20, 0x00, 0x80, len(field)] + field
            return (bytes([30, 10, format_string, block_string, length_format, 12, 4, 2, 1, 0x09, 0x04, 0, 0, 0, 0])
                    + struct.pack("<I", len(apdu)) + bytes(apdu))

        ascii_pin = list(VerifyStructure(0x82, 0x08, 0x00, [0xFF] * 8))
        format2 = list(VerifyStructure(0x89, 0x47, 0x04, [0x20] + [0xFF] * 7))
        for structure, pin, expected in [(ascii_pin, "1234", [0x90, 0x00]), (format2, "1234", [0x90, 0x00]),
                                         (ascii_pin, "9999", [0x63, 0xC2])]:
            rig.Control("pin 1 " + pin)
            rv, answer = s.SCardControl(card, verify_code, structure)
            Check(rv == s.SCARD_S_SUCCESS and answer == expected,
                  "PIN verify with %s typed: %s %s" % (pin, s.SCardGetErrorMessage(rv), Hex(answer)))
        rig.Control("cancel 1")
        rv, answer = s.SCardControl(card, verify_code, ascii_pin)
        Check(rv == s.SCARD_S_SUCCESS and answer == [0x64, 0x01], "PIN entry cancelled: " + Hex(answer))
        # A layout the terminal cannot produce (PIN right-justified) is refused, not guessed.
        rv, answer = s.SCardControl(card, verify_code, list(VerifyStructure(0x86, 0x08, 0x00, [0xFF] * 8)))
        Check(rv != s.SCARD_S_SUCCESS, "a right-justified PIN layout is refused")
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        app.Close()


# --- the stop -------------------------------------------------------------------------------------

TGKILL = {"x86_64": 234, "aarch64": 131}  # the system call's number


def ThreadTakingSigint(pid):
    """The newest thread of pcscd other than its main one that does not block SIGINT."""
    for tid in sorted((int(t) for t in os.listdir("/proc/%d/task" % pid)), reverse=True):
        if tid == pid:
            continue
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            blocked = int(re.search(r"^SigBlk:\s*([0-9a-f]+)", f.read(), re.M).group(1), 16)
        if not blocked & (1 << (signal.SIGINT - 1)):
            return tid
    return None


def Stop(build):
    # On a loaded machine pcscd's main loop can be back in its wait before its signal thread has
    # noted a SIGINT, and then sleeps on until the next client. A SIGINT sent to another of its
    # threads leaves the loop asleep in the same way, every time: the rig still ends pcscd in
    # order, with every reader closed (the rig checks that at the end).
    import ctypes
    import platform
    number = TGKILL.get(platform.machine())
    if number is None:
        Skip("no tgkill number known for " + platform.machine())
    with Pcscd(build, READERS[:2]) as rig:
        pid = rig.process.pid
        tid = ThreadTakingSigint(pid)
        Check(tid is not None, "pcscd has a thread besides its main one that takes SIGINT")
        logged_before = os.path.getsize(rig.log_path)
        libc = ctypes.CDLL(None, use_errno=True)
        Check(libc.syscall(number, pid, tid, signal.SIGINT) == 0, "tgkill: errno %d" % ctypes.get_errno())
        rig.WakeMainLoop(logged_before, deadline=time.monotonic() + 20)
        try:
            rig.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise AssertionError("pcscd did not end on a SIGINT that its main loop slept through")


# --- removal and insertion ------------------------------------------------------------------------

def WaitState(s, context, reader, wanted, seconds=10):
    """Waits for the reader's state to hold `wanted`; its state and ATR."""
    states = [(reader, s.SCARD_STATE_UNAWARE)]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        rv, states = s.SCardGetStatusChange(context, 1000, [(reader, states[0][1])])
        if rv not in (s.SCARD_S_SUCCESS, s.SCARD_E_TIMEOUT):
            raise AssertionError("SCardGetStatusChange: " + s.SCardGetErrorMessage(rv))
        if states[0][1] & wanted:
            return states[0][1], states[0][2]
    raise AssertionError("%s did not reach state %x" % (reader, wanted))


def Removal(build):
    # pcscd ends on SIGTERM without closing its readers: the handler still ends its machine
    # cleanly (the rig checks pcscd's exit status and log).
    with Pcscd(build, READERS, stop_signal=signal.SIGTERM) as rig:
        app = App()
        s = app.s
        reader = rig.names[T1]
        rv, card, protocol = app.Connect(reader, s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_S_SUCCESS, "connect: " + s.SCardGetErrorMessage(rv))
        Check(Transmit(s, card, protocol, SELECT_MF) == [0x90, 0x00], "SELECT before the removal")

        rig.Control("remove 1")
        WaitState(s, app.context, reader, s.SCARD_STATE_EMPTY)
        rv, _ = s.SCardTransmit(card, protocol, SELECT_MF)
        Check(rv in (s.SCARD_W_REMOVED_CARD, s.SCARD_E_NO_SMARTCARD), "transmit after the removal: "
              + s.SCardGetErrorMessage(rv))
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        listed = rig.Control("list")
        Check("1 card=none" in listed, "list after the removal: %r" % listed)

        # Another card goes in: the reader shows it with its own ATR and it can be used.
        rig.Control("insert 1 t0-beid")
        state, atr = WaitState(s, app.context, reader, s.SCARD_STATE_PRESENT)
        Check(Hex(atr) == ATR[T0], "ATR after the insertion: " + Hex(atr))
        rv, card, protocol = app.Connect(reader, s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_S_SUCCESS and protocol == s.SCARD_PROTOCOL_T0, "connect to the new card")
        Check(Transmit(s, card, protocol, SELECT_MF) == [0x90, 0x00], "SELECT on the new card")
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)

        # The empty slot receives a card from outside too.
        rig.Control("insert 4 t1-generic")
        WaitState(s, app.context, rig.names[EMPTY], s.SCARD_STATE_PRESENT)
        app.Close()


# --- two applications and one reader --------------------------------------------------------------

OTHER_APP = r"""
import os, sys
import smartcard.scard as s
rv, context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
rv, card, protocol = s.SCardConnect(context, sys.argv[1], s.SCARD_SHARE_EXCLUSIVE if sys.argv[2] == "exclusive"
                                    else s.SCARD_SHARE_SHARED, s.SCARD_PROTOCOL_T1)
assert rv == s.SCARD_S_SUCCESS, s.SCardGetErrorMessage(rv)
if sys.argv[2] == "transaction":
    assert s.SCardBeginTransaction(card) == s.SCARD_S_SUCCESS
print("holding", flush=True)
sys.stdin.readline()
rv, answer = s.SCardTransmit(card, protocol, [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00])
assert rv == s.SCARD_S_SUCCESS and answer == [0x90, 0x00]
if sys.argv[2] == "transaction":
    assert s.SCardEndTransaction(card, s.SCARD_LEAVE_CARD) == s.SCARD_S_SUCCESS
s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
print("released", flush=True)
"""


def StartOther(reader, mode):
    other = subprocess.Popen([sys.executable, "-c", OTHER_APP, reader, mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    Check(other.stdout.readline().strip() == "holding", "the other application holds the reader")
    return other


def Release(other):
    other.stdin.write("go\n")
    other.stdin.flush()
    Check(other.stdout.readline().strip() == "released", "the other application released the reader")
    Check(other.wait(timeout=30) == 0, "the other application ended well")


def Contention(build):
    with Pcscd(build, READERS) as rig:
        app = App()
        s = app.s
        reader = rig.names[T1]
        # Exclusive use by another application keeps this one out until it lets go.
        other = StartOther(reader, "exclusive")
        rv, card, protocol = app.Connect(reader, s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_E_SHARING_VIOLATION, "shared connect beside an exclusive one: "
              + s.SCardGetErrorMessage(rv))
        Release(other)
        rv, card, protocol = app.Connect(reader, s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_S_SUCCESS, "connect once the other let go: " + s.SCardGetErrorMessage(rv))

        # Shared use: a transaction of the other application holds this one's transaction back.
        other = StartOther(reader, "transaction")
        began = threading.Event()

        def Begin():
            Check(s.SCardBeginTransaction(card) == s.SCARD_S_SUCCESS, "SCardBeginTransaction")
            began.set()

        waiter = threading.Thread(target=Begin)
        waiter.start()
        Check(not began.wait(1.0), "a transaction waits while the other application holds one")
        Release(other)
        Check(began.wait(20), "the transaction begins once the other one ended")
        waiter.join()
        Check(Transmit(s, card, protocol, SELECT_MF) == [0x90, 0x00], "SELECT inside the transaction")
        Check(s.SCardEndTransaction(card, s.SCARD_LEAVE_CARD) == s.SCARD_S_SUCCESS, "SCardEndTransaction")
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        app.Close()


# --- a card swapped within one poll ---------------------------------------------------------------

def Swap(build):
    # The card goes out and another goes in within one of the driver's polls, under a connected
    # application. pcscd must drop the old card and power the new one: its ATR shows, the old
    # handle reads the card as removed, and new connections reach the new card.
    with Pcscd(build, ["t1-jcop", "t0-beid"]) as rig:
        app = App()
        s = app.s
        for slot, protocol, new_card, new_atr, new_protocol in [
                (1, s.SCARD_PROTOCOL_T1, "t0-beid", ATR[T0], s.SCARD_PROTOCOL_T0),
                (2, s.SCARD_PROTOCOL_T0, "t1-jcop", ATR[T1], s.SCARD_PROTOCOL_T1)]:
            reader = rig.names[slot - 1]
            rv, card, got = app.Connect(reader, protocol)
            Check(rv == s.SCARD_S_SUCCESS and got == protocol, "connect %s: %s" % (reader, s.SCardGetErrorMessage(rv)))
            Check(Transmit(s, card, protocol, SELECT_MF) == [0x90, 0x00], reader + ": SELECT before the swap")
            began = time.monotonic()
            rig.Control("remove %d" % slot)
            rig.Control("insert %d %s" % (slot, new_card))
            Check(time.monotonic() - began < 0.2, "the swap took %.3f s, more than a poll" % (time.monotonic() - began))
            time.sleep(1.2)  # the driver's poll has run
            rv, _ = s.SCardTransmit(card, protocol, SELECT_MF)
            Check(rv != s.SCARD_S_SUCCESS, reader + ": the old card's handle reaches no card after the swap")
            state, atr = WaitState(s, app.context, reader, s.SCARD_STATE_PRESENT)
            deadline = time.monotonic() + 10
            while Hex(atr) != new_atr and time.monotonic() < deadline:
                state, atr = WaitState(s, app.context, reader, s.SCARD_STATE_PRESENT)
            Check(Hex(atr) == new_atr, reader + ": the new card's ATR after the swap: " + Hex(atr))
            rv, _ = s.SCardTransmit(card, protocol, SELECT_MF)
            Check(rv == s.SCARD_W_REMOVED_CARD, reader + ": the old handle after the swap: " + s.SCardGetErrorMessage(rv))
            s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
            rv, card, got = app.Connect(reader, s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1)
            Check(rv == s.SCARD_S_SUCCESS and got == new_protocol,
                  reader + ": connect to the new card: " + s.SCardGetErrorMessage(rv))
            Check(Transmit(s, card, got, SELECT_MF) == [0x90, 0x00], reader + ": SELECT on the new card")
            s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        log = rig.Log()
        Check(log.count("the card was swapped: reported absent once") == 2, "each swap logged once:\n" + log[-3000:])
        app.Close()


# --- attributes and a warm reset ------------------------------------------------------------------

def Attributes(build):
    with Pcscd(build, READERS[:2]) as rig:
        app = App()
        s = app.s
        reader = rig.names[T1]
        rv, card, protocol = app.Connect(reader, s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_S_SUCCESS, "connect: " + s.SCardGetErrorMessage(rv))
        # pcscd answers the names itself when the handler does not know the tag.
        for attribute in (s.SCARD_ATTR_DEVICE_FRIENDLY_NAME_A, s.SCARD_ATTR_DEVICE_SYSTEM_NAME_A):
            rv, value = s.SCardGetAttrib(card, attribute)
            Check(rv == s.SCARD_S_SUCCESS and bytes(value).rstrip(b"\0").decode() == reader,
                  "attribute %x: %s %r" % (attribute, s.SCardGetErrorMessage(rv), value))
        rv, value = s.SCardGetAttrib(card, s.SCARD_ATTR_ICC_INTERFACE_STATUS)
        Check(rv == s.SCARD_S_SUCCESS and value == [1], "interface status of a connected card: %r" % value)
        # SCardReconnect with a reset: pcscd's IFD_RESET (a warm reset, whose frames the
        # in-process tests check), then the protocol again, and the card answers.
        for disposition in (s.SCARD_RESET_CARD, s.SCARD_UNPOWER_CARD):
            rv, protocol = s.SCardReconnect(card, s.SCARD_SHARE_SHARED, s.SCARD_PROTOCOL_T1, disposition)
            Check(rv == s.SCARD_S_SUCCESS, "reconnect %d: %s" % (disposition, s.SCardGetErrorMessage(rv)))
            Check(Transmit(s, card, protocol, SELECT_MF) == [0x90, 0x00], "SELECT after reconnect %d" % disposition)
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        app.Close()


# --- who may send the raw vendor codes ------------------------------------------------------------

def Raw(build):
    # A reader refuses the codes that reach the terminal raw unless its DEVICENAME says raw=on:
    # the keypad channel that reads back what was typed for the next PIN entry is one of them.
    with Pcscd(build, ["t1-jcop", "t1-jcop,raw=on"]) as rig:
        app = App()
        s = app.s
        cards = []
        for reader in rig.names:
            rv, card, protocol = app.Connect(reader, s.SCARD_PROTOCOL_T1)
            Check(rv == s.SCARD_S_SUCCESS, "connect %s: %s" % (reader, s.SCardGetErrorMessage(rv)))
            cards.append(card)
        keypad_3f, keypad_5f, pipe_write = s.SCARD_CTL_CODE(0x883), s.SCARD_CTL_CODE(0x885), s.SCARD_CTL_CODE(0x904)
        for code, data in ((keypad_3f, [0x84, 0x00, 0x00]), (keypad_5f, [0x80, 0x00, 0x00]),
                           (pipe_write, [0x1F, 0x89, 0x01]), (0x310000 + 4 * 0x883, [0x89, 0x00, 0x00])):
            rv, answer = s.SCardControl(cards[0], code, data)
            Check(rv == s.SCARD_E_UNSUPPORTED_FEATURE and answer == [],
                  "code %x without raw=on: %s %s" % (code, s.SCardGetErrorMessage(rv), Hex(answer)))
        Check("IOCTL_VENDOR_KEYPAD_3F refused: vendor codes that reach the terminal raw need raw=on" in rig.Log(),
              "the refusal says why in pcscd's log:\n" + rig.Log()[-3000:])
        # Open to every reader: the reader information and the part 10 feature list.
        rv, info = s.SCardControl(cards[0], s.SCARD_CTL_CODE(0x801), [])
        Check(rv == s.SCARD_S_SUCCESS and len(info) == 18, "reader information without raw=on")
        rv, features = s.SCardControl(cards[0], s.SCARD_CTL_CODE(3400), [])
        Check(rv == s.SCARD_S_SUCCESS and len(features) > 0, "feature list without raw=on")
        # With raw=on the keypad channel answers: its firmware row.
        rv, answer = s.SCardControl(cards[1], keypad_5f, [0x80, 0x00, 0x00])
        Check(rv == s.SCARD_S_SUCCESS and answer == [0x90, 0x02, 3, 12],
              "keypad 5F with raw=on: %s %s" % (s.SCardGetErrorMessage(rv), Hex(answer)))
        for card in cards:
            s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        app.Close()


# --- the keypad during a PIN entry ----------------------------------------------------------------

def VerifyStructure(format_string, block_string, length_format, field, timeout=30):
    apdu = [0x00, 0x20, 0x00, 0x80, len(field)] + field
    return list(bytes([timeout, 10, format_string, block_string, length_format, 12, 4, 2, 1, 0x09, 0x04, 0, 0, 0, 0])
                + struct.pack("<I", len(apdu)) + bytes(apdu))


def Keypad(build):
    with Pcscd(build, ["t1-jcop"]) as rig:
        app = App()
        s = app.s
        rv, card, protocol = app.Connect(rig.names[0], s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_S_SUCCESS, "connect: " + s.SCardGetErrorMessage(rv))
        rv, features = s.SCardControl(card, s.SCARD_CTL_CODE(3400), [])
        Check(rv == s.SCARD_S_SUCCESS, "feature list")
        listed = {features[i]: bytes(features[i + 2:i + 2 + features[i + 1]]) for i in range(0, len(features), 6)}
        verify_code = struct.unpack(">I", listed[0x06])[0]
        ascii_pin = VerifyStructure(0x82, 0x08, 0x00, [0xFF] * 8)

        # The digits are typed while the keypad waits, a second into the entry.
        outcome = {}

        def Verify():
            outcome["rv"], outcome["answer"] = s.SCardControl(card, verify_code, ascii_pin)

        waiting = threading.Thread(target=Verify)
        began = time.monotonic()
        waiting.start()
        time.sleep(1.0)
        rig.Control("pin 1 1234")
        waiting.join(30)
        Check(outcome.get("rv") == s.SCARD_S_SUCCESS and outcome.get("answer") == [0x90, 0x00],
              "PIN typed during the wait: %r" % outcome)
        Check(time.monotonic() - began < 3.5, "answered at Enter, not at the entry's time-out")

        # pyscard's pinpad sample pads the ASCII PIN with 0x30: refused, saying why, and the
        # digits typed for it verify no later entry.
        rig.Control("pin 1 1234")
        rv, answer = s.SCardControl(card, verify_code, VerifyStructure(0x82, 0x08, 0x00, [0x30] * 8))
        Check(rv != s.SCARD_S_SUCCESS, "a 0x30-filled PIN field is refused")
        Check("the PIN field is filled with 0x30, where the terminal fills with 0xFF only" in rig.Log(),
              "the reason in pcscd's log:\n" + rig.Log()[-3000:])
        rv, answer = s.SCardControl(card, verify_code, ascii_pin)
        Check(rv == s.SCARD_S_SUCCESS and answer == [0x64, 0x00],
              "nobody typed for this entry: it times out: %s %s" % (s.SCardGetErrorMessage(rv), Hex(answer)))
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        app.Close()


# --- the cable and the terminal's faults from the control socket ----------------------------------

def Cable(build):
    with Pcscd(build, ["t1-jcop"]) as rig:
        app = App()
        s = app.s
        reader = rig.names[0]
        rv, card, protocol = app.Connect(reader, s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_S_SUCCESS, "connect: " + s.SCardGetErrorMessage(rv))
        # The terminal refuses the next power-on: the application's reset fails, and the next one
        # works.
        rig.Control("fault 1 refuse 0x1F 0x83 0xA5")
        rv, _ = s.SCardReconnect(card, s.SCARD_SHARE_SHARED, s.SCARD_PROTOCOL_T1, s.SCARD_RESET_CARD)
        Check(rv != s.SCARD_S_SUCCESS, "a reset with the power-on refused fails")
        rv, protocol = s.SCardReconnect(card, s.SCARD_SHARE_SHARED, s.SCARD_PROTOCOL_T1, s.SCARD_RESET_CARD)
        Check(rv == s.SCARD_S_SUCCESS, "the next reset works: " + s.SCardGetErrorMessage(rv))
        Check(Transmit(s, card, protocol, SELECT_MF) == [0x90, 0x00], "SELECT after the reset")
        Check("control: fault 1 refuse 0x1F 0x83 0xA5" in rig.Log(), "the fault is logged")
        # The cable pulled: the reader is unavailable to the application.
        rig.Control("unplug 1")
        rv, _ = s.SCardTransmit(card, protocol, SELECT_MF)
        Check(rv == s.SCARD_E_READER_UNAVAILABLE, "transmit with the cable out: " + s.SCardGetErrorMessage(rv))
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        # Plugged back, the card that stayed in the slot is powered anew and answers. Until
        # pcscd's next presence poll it still takes the card for the one it had powered, as after
        # a swap within one poll: a connection made in that moment may see its first command
        # fail, and the next one finds the card powered anew.
        rig.Control("replug 1")
        deadline = time.monotonic() + 10
        answer = []
        while time.monotonic() < deadline:
            rv, card, protocol = app.Connect(reader, s.SCARD_PROTOCOL_T1)
            if rv == s.SCARD_S_SUCCESS:
                rv, answer = s.SCardTransmit(card, protocol, SELECT_MF)
                s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
                if rv == s.SCARD_S_SUCCESS:
                    break
            time.sleep(0.2)
        Check(rv == s.SCARD_S_SUCCESS and answer == [0x90, 0x00],
              "SELECT after the replug: %s %s" % (s.SCardGetErrorMessage(rv), Hex(answer)))
        app.Close()


# --- the driver image that ships, through pcscd -----------------------------------------------------

SHIPPED_IMAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "sys", "x64", "tallix.sys")


def WaitLogged(rig, text, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in rig.Log():
            return True
        time.sleep(0.05)
    return False


def Image(build):
    NeedClient("pcsc_scan")
    NeedClient("opensc-tool")
    image = os.path.normpath(SHIPPED_IMAGE)
    if not os.path.isfile(image):
        Skip("the driver image %s is not built (./tallix sys builds it)" % image)
    # A path that does not load refuses the reader with the loader's message; pcscd runs on.
    missing = os.path.join(os.path.dirname(image), "no-such-image.sys")
    with Pcscd(build, ["t1-jcop,image=" + missing], listed=0, log_categories="critical+info") as rig:
        refusal = "the driver image did not load: %s: cannot open the image: No such file or directory" % missing
        Check(WaitLogged(rig, refusal), "pcscd's log gives the loader's message:\n" + rig.Log()[-3000:])
        Check(rig.process.poll() is None, "pcscd runs on after the refusal")
        listed = subprocess.run(["pcsc_scan", "-r"], capture_output=True, text=True, timeout=30).stdout
        Check("Tallix Terminal" not in listed, "no reader for the refused image:\n" + listed)

    with Pcscd(build, [reader + ",image=" + image for reader in ("t1-jcop", "t0-beid", "none")]) as rig:
        Check("the driver runs from the image " + image in rig.Log(), "the handler says it runs the image:\n" +
              rig.Log()[-3000:])
        cards = subprocess.run(["pcsc_scan", "-c", "-n"], capture_output=True, text=True, timeout=30).stdout
        for reader in (T1, T0):
            Check("ATR: " + ATR[reader] in cards, "pcsc_scan -c shows the ATR of %s:\n%s" % (rig.names[reader], cards))
        for reader in (T1, T0):
            sent = subprocess.run(["opensc-tool", "-r", str(rig.positions[reader]), "-s", "00:A4:00:0C:02:3F:00",
                                   "-s", "00:84:00:00:08"], capture_output=True, text=True, timeout=30)
            out = sent.stdout + sent.stderr
            Check(sent.returncode == 0 and out.count("SW1=0x90, SW2=0x00") == 2,
                  "opensc-tool -s on %s:\n%s" % (rig.names[reader], out))
        app = App()
        s = app.s
        rv, card, protocol = app.Connect(rig.names[T1], s.SCARD_PROTOCOL_T1)
        Check(rv == s.SCARD_S_SUCCESS, "connect: " + s.SCardGetErrorMessage(rv))
        Check(Transmit(s, card, protocol, SELECT_BIG_EF) == [0x90, 0x00], "SELECT EF 0101")
        answer = Transmit(s, card, protocol, READ_256)
        Check(answer == [FileByte(0x0101, i) for i in range(256)] + [0x90, 0x00], "READ BINARY of 256 bytes")
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)
        app.Close()


if __name__ == "__main__":
    try:
        import smartcard.scard  # noqa: F401
    except ImportError:
        Skip("pyscard is not installed (python3-pyscard)")
    Main({"scan": Scan, "opensc": Opensc, "apdus": Apdus, "control": Control, "removal": Removal,
          "contention": Contention, "stop": Stop, "swap": Swap, "attributes": Attributes, "raw": Raw, "keypad": Keypad, "cable": Cable,
          "image": Image})
