#!/usr/bin/python3
"""APDUs per second through pcscd, in one run:

  - Tallix terminals with the IFD handler and the whole driver stack: the card line modelled
    (bytes take their time at the card's rate, 1 ms per USB transfer), and a terminal that
    answers at once (no transfer latency, no card thinking time, no line time);
  - beside them, the same client against pcscd's virtual smart card reader (vsmartcard-vpcd with
    python3-virtualsmartcard's ISO 7816 card), where it can be installed and run: once as
    shipped, whose rate is bound by TCP's delayed acknowledgement, and once with TCP_NODELAY on
    vpcd's socket (a small preloaded shim this script builds), the fair peer.

    pcsc_bench.py BUILD_DIR [--seconds S] [--table]

Each reader gets the same short command (SELECT MF, 00 A4 00 0C 02 3F 00) for S seconds of wall
time after a warm-up; Tallix readers also answer a 256-byte READ BINARY.

--table measures only the rows of ./tallix bench's performance table: SELECTs a second through
pcscd of a Tallix terminal that answers at once, under T=1 and T=0, against the peer measured in
the same run, printed as the table's rows (the ratio is the peer's rate over Tallix's, so below 1
means ahead). Where pcscd or the peer cannot run, the rows say why instead.
"""

import argparse
import logging
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "pcsc"))
from pcsc_rig import MachineAllows, Pcscd  # noqa: E402

SELECT_MF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00]
SELECT_BIG_EF = [0x00, 0xA4, 0x00, 0x0C, 0x02, 0x01, 0x01]
READ_256 = [0x00, 0xB0, 0x00, 0x00, 0x00]
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
VICC_PATH = "/usr/lib/python3/site-packages/virtualsmartcard"

# Debian's python3-virtualsmartcard imports PyCrypto's names or, failing that, Python 2's "sha"
# module; Debian ships neither. A module of that name on hashlib lets the card start (it uses it
# for no command this benchmark sends).
SHA_SHIM = "import hashlib\nnew = hashlib.sha1\ndigest_size = 20\n"

VICC = r"""
import logging, sys
from virtualsmartcard.VirtualSmartcard import VirtualICC
VirtualICC(None, "iso7816", "127.0.0.1", int(sys.argv[1]), logginglevel=logging.WARNING).run()
"""


# vpcd writes each message in two pieces (its length, then its bytes) on a socket without
# TCP_NODELAY, so every exchange waits for the peer's delayed acknowledgement: the shipped rate
# measures that timer, not the reader. This shim, preloaded into the second pcscd, sets
# TCP_NODELAY on every socket pcscd accepts (other sockets refuse the option, harmlessly); that
# run is the fair peer.
NODELAY_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

static void NoDelay(int fd)
{
    int saved = errno, one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    errno = saved;
}

int accept(int fd, struct sockaddr *address, socklen_t *length)
{
    static int (*real)(int, struct sockaddr *, socklen_t *);
    if (!real) real = (int (*)(int, struct sockaddr *, socklen_t *))dlsym(RTLD_NEXT, "accept");
    int connection = real(fd, address, length);
    NoDelay(connection);
    return connection;
}

int accept4(int fd, struct sockaddr *address, socklen_t *length, int flags)
{
    static int (*real)(int, struct sockaddr *, socklen_t *, int);
    if (!real) real = (int (*)(int, struct sockaddr *, socklen_t *, int))dlsym(RTLD_NEXT, "accept4");
    int connection = real(fd, address, length, flags);
    NoDelay(connection);
    return connection;
}
"""


def BuildShim(workdir):
    """The TCP_NODELAY shim as a shared object, or the reason it cannot be built."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        return None, "no C compiler for the TCP_NODELAY shim"
    source = os.path.join(workdir, "nodelay.c")
    library = os.path.join(workdir, "nodelay.so")
    with open(source, "w") as f:
        f.write(NODELAY_SHIM)
    built = subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", library, source, "-ldl"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        return None, "the TCP_NODELAY shim did not build: " + built.stderr[-500:]
    return library, None


def VpcdEntry(port):
    return ('FRIENDLYNAME "Virtual PCD"\nDEVICENAME   /dev/null:%d\nLIBPATH      %s\nCHANNELID    %d\n'
            % (port, VPCD_DRIVER, port))


def WaitForVirtualCard(s, context, seconds=20):
    """vicc connects to vpcd's port once pcscd listens; whether its card appeared."""
    deadline = time.monotonic() + seconds
    state = [("Virtual PCD 00 00", s.SCARD_STATE_UNAWARE)]
    while time.monotonic() < deadline:
        rv, state = s.SCardGetStatusChange(context, 500, [("Virtual PCD 00 00", state[0][1])])
        if state and state[0][1] & s.SCARD_STATE_PRESENT:
            return True
    return False


def FreePort():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def Measure(s, context, reader, protocols, apdu, seconds):
    rv, card, protocol = s.SCardConnect(context, reader, s.SCARD_SHARE_SHARED, protocols)
    if rv != s.SCARD_S_SUCCESS:
        return None, "connect: " + s.SCardGetErrorMessage(rv)
    try:
        for command in ([SELECT_BIG_EF] if apdu is READ_256 else []) + [apdu] * 10:
            rv, answer = s.SCardTransmit(card, protocol, command)
            if rv != s.SCARD_S_SUCCESS or answer[-2:] != [0x90, 0x00]:
                return None, "warm-up: %s %s" % (s.SCardGetErrorMessage(rv), bytes(answer[-2:]).hex())
        count = 0
        start = time.perf_counter()
        end = start + seconds
        while time.perf_counter() < end:
            rv, answer = s.SCardTransmit(card, protocol, apdu)
            if rv != s.SCARD_S_SUCCESS:
                return None, "transmit: " + s.SCardGetErrorMessage(rv)
            count += 1
        elapsed = time.perf_counter() - start
        return (count, elapsed, "T=%d" % (0 if protocol == s.SCARD_PROTOCOL_T0 else 1)), None
    finally:
        s.SCardDisconnect(card, s.SCARD_LEAVE_CARD)


def StartVicc(port, workdir):
    """The virtual card for vpcd, or the reason it cannot run."""
    if not os.path.exists(VPCD_DRIVER) or not os.path.isdir(VICC_PATH):
        return None, "vsmartcard-vpcd or python3-virtualsmartcard is not installed"
    shim = os.path.join(workdir, "shim")
    os.makedirs(shim, exist_ok=True)
    with open(os.path.join(shim, "sha.py"), "w") as f:
        f.write(SHA_SHIM)
    env = dict(os.environ, PYTHONPATH=shim + ":" + VICC_PATH)
    with open(os.path.join(workdir, "vicc.log"), "w") as log:
        vicc = subprocess.Popen([sys.executable, "-c", VICC, str(port)], env=env, stdout=log, stderr=subprocess.STDOUT)
    return vicc, None


def NoDelayPeer(build, seconds, workdir):
    """vpcd + vicc in a pcscd whose accepted sockets have TCP_NODELAY: prints one PEER line."""
    shim, why_not = BuildShim(workdir)
    if shim is None:
        print("PEER failed " + why_not)
        return 0
    port = FreePort()
    with Pcscd(build, [], extra=[VpcdEntry(port)], log_categories="critical", env={"LD_PRELOAD": shim}):
        import smartcard.scard as s
        vicc, why_not = StartVicc(port, workdir)
        rv, context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
        try:
            if vicc is None:
                print("PEER failed " + why_not)
            elif not WaitForVirtualCard(s, context):
                print("PEER failed vicc's card did not appear (see %s)" % workdir)
            else:
                measured, error = Measure(s, context, "Virtual PCD 00 00", s.SCARD_PROTOCOL_T0 | s.SCARD_PROTOCOL_T1,
                                          SELECT_MF, seconds)
                if measured is None:
                    print("PEER failed " + error)
                else:
                    print("PEER ok %d %f %s" % measured)
        finally:
            s.SCardReleaseContext(context)
            if vicc is not None:
                vicc.terminate()
                vicc.wait(timeout=10)
    return 0


def MeasurePeer(build, seconds, workdir):
    """The fair peer: vpcd in a pcscd of its own whose accepted sockets have TCP_NODELAY. PC/SC's
    client library keeps the first daemon's socket for the process, so another process measures
    it. (count, elapsed, protocol) and None, or None and why not."""
    peer = subprocess.run([sys.executable, os.path.abspath(__file__), build, "--seconds", str(seconds),
                           "--nodelay-peer", workdir], capture_output=True, text=True, timeout=120)
    found = [line.split() for line in peer.stdout.splitlines() if line.startswith("PEER ")]
    if found and found[0][1] == "ok":
        return (int(found[0][2]), float(found[0][3]), found[0][4]), None
    if found:
        return None, "TCP_NODELAY run: " + " ".join(found[0][2:])
    return None, "TCP_NODELAY run failed: " + (peer.stdout + peer.stderr)[-400:]


def TableRow(what, measured, bound, ratio):
    print("| %s | %s | %s | %s |" % (what, measured, bound, ratio))
    sys.stdout.flush()


def Rate(measured):
    count, elapsed, protocol = measured
    return count / elapsed


def Table(build, seconds):
    """The pcscd rows of the performance table, measured in this one run."""
    rows = [("SELECT through pcscd, terminal answering at once, T=1", "t1-jcop,line=instant", "T=1"),
            ("SELECT through pcscd, terminal answering at once, T=0", "t0-beid,line=instant", "T=0")]
    why_not = MachineAllows(build)
    if why_not:
        for what, _, _ in rows:
            TableRow(what, "not measured: " + why_not, "vpcd + vicc with TCP_NODELAY, same run", "-")
        return 0
    measured = []
    with Pcscd(build, [reader for _, reader, _ in rows], log_categories="critical") as rig:
        import smartcard.scard as s
        rv, context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
        try:
            for (what, _, protocol), name in zip(rows, rig.names):
                wanted = s.SCARD_PROTOCOL_T1 if protocol == "T=1" else s.SCARD_PROTOCOL_T0
                measured.append(Measure(s, context, name, wanted, SELECT_MF, seconds))
        finally:
            s.SCardReleaseContext(context)
    peer, peer_why_not = None, None
    if not os.path.exists(VPCD_DRIVER) or not os.path.isdir(VICC_PATH):
        peer_why_not = "vsmartcard-vpcd or python3-virtualsmartcard is not installed"
    else:
        workdir = tempfile.mkdtemp(prefix="tallix-bench-")
        peer, peer_why_not = MeasurePeer(build, seconds, workdir)
        shutil.rmtree(workdir, ignore_errors=True)
    failed = False
    for (what, _, _), (tallix, error) in zip(rows, measured):
        if tallix is None:
            TableRow(what, "failed: " + error, "vpcd + vicc with TCP_NODELAY, same run", "-")
            failed = True
            continue
        text = "%s a second (%.3f ms)" % (format(round(Rate(tallix)), ","), 1000 / Rate(tallix))
        if peer is None:
            TableRow(what, text, "vpcd + vicc with TCP_NODELAY: not measured: " + peer_why_not, "-")
            continue
        bound = "vpcd + vicc with TCP_NODELAY, same run: %s a second (%.3f ms, %s)" % (
            format(round(Rate(peer)), ","), 1000 / Rate(peer), peer[2])
        TableRow(what, text, bound, "%.2f" % (Rate(peer) / Rate(tallix)))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=3.0, help="wall time per measurement (default 3)")
    parser.add_argument("--table", action="store_true", help="only the performance table's rows, as its rows")
    parser.add_argument("--nodelay-peer", metavar="WORKDIR", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    logging.basicConfig(level=logging.WARNING)
    if args.nodelay_peer:
        return NoDelayPeer(build, args.seconds, args.nodelay_peer)
    if args.table:
        return Table(build, args.seconds)

    port = FreePort()
    vpcd = VpcdEntry(port)
    readers = ["t1-jcop", "t1-jcop,line=instant", "t0-beid", "t0-beid,line=instant"]
    extra = [vpcd] if os.path.exists(VPCD_DRIVER) else []
    workdir = tempfile.mkdtemp(prefix="tallix-bench-")
    keep_workdir = False  # only to show why vicc did not come up
    with Pcscd(build, readers, extra=extra, log_categories="critical") as rig:
        import smartcard.scard as s
        vicc, why_not = StartVicc(port, workdir) if extra else (None, "vsmartcard-vpcd is not installed")
        rv, context = s.SCardEstablishContext(s.SCARD_SCOPE_USER)
        rows = []
        try:
            t1, t0 = s.SCARD_PROTOCOL_T1, s.SCARD_PROTOCOL_T0
            plan = [
                ("Tallix, card line modelled", rig.names[0], t1, SELECT_MF),
                ("Tallix, terminal answers at once", rig.names[1], t1, SELECT_MF),
                ("Tallix, card line modelled", rig.names[2], t0, SELECT_MF),
                ("Tallix, terminal answers at once", rig.names[3], t0, SELECT_MF),
                ("Tallix, card line modelled, 256-byte answer", rig.names[0], t1, READ_256),
                ("Tallix, terminal answers at once, 256-byte answer", rig.names[1], t1, READ_256),
            ]
            if vicc is not None:
                if WaitForVirtualCard(s, context):
                    plan.append(("vpcd + vicc as shipped (delayed-ACK bound)", "Virtual PCD 00 00", t0 | t1, SELECT_MF))
                else:
                    why_not = "vicc's card did not appear in vpcd's reader (see %s)" % os.path.join(workdir, "vicc.log")
                    keep_workdir = True
            for label, reader, protocols, apdu in plan:
                measured, error = Measure(s, context, reader, protocols, apdu, args.seconds)
                rows.append((label, reader, apdu, measured, error))
        finally:
            s.SCardReleaseContext(context)
            if vicc is not None:
                vicc.terminate()
                vicc.wait(timeout=10)

    # The fair peer: vpcd in a pcscd of its own whose accepted sockets have TCP_NODELAY. PC/SC's
    # client library keeps the first daemon's socket for the process, so another process
    # measures it.
    if extra and why_not is None:
        peer, why_not = MeasurePeer(build, args.seconds, workdir)
        if peer is not None:
            rows.append(("vpcd + vicc, TCP_NODELAY (the peer)", "Virtual PCD 00 00", SELECT_MF, peer, None))
    if not keep_workdir:
        shutil.rmtree(workdir, ignore_errors=True)

    print("APDUs per second through pcscd (%.1f s each, one client, shared connection)" % args.seconds)
    print("%-52s %-24s %-5s %-10s %8s %10s %10s" % ("reader", "name", "proto", "command", "APDUs", "APDU/s", "ms/APDU"))
    failed = False
    for label, reader, apdu, measured, error in rows:
        command = "READ 256" if apdu is READ_256 else "SELECT MF"
        if measured is None:
            print("%-52s %-24s %s" % (label, reader, "failed: " + error))
            failed = True
            continue
        count, elapsed, protocol = measured
        print("%-52s %-24s %-5s %-10s %8d %10.0f %10.3f" % (label, reader, protocol, command, count,
                                                           count / elapsed, 1000 * elapsed / count))
    if why_not:
        print("vsmartcard-vpcd: not measured: " + why_not)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
