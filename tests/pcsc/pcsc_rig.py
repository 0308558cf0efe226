"""A private pcscd with the Tallix IFD handler, for the tests and the benchmark.

pcscd keeps its socket at /run/pcscd, one per machine. Each rig runs its own pcscd in a mount
namespace of its own where /run/pcscd is a fresh directory, so it runs beside the machine's
pcscd and beside other rigs; its clients find it through PCSCLITE_CSOCK_NAME, which this module
sets for its own process before pyscard is loaded.

Where the machine does not allow it (not root, no mount namespace, pcscd or pyscard missing,
a sanitizer build whose handler cannot be loaded into pcscd), Skip() ends the test with
ctest's skip code and the reason.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP_CODE = 77
PCSCD = shutil.which("pcscd") or "/usr/sbin/pcscd"
READY_SECONDS = 30  # pcscd starts every reader (plug, start, open) before it answers
STOP_SECONDS = 20  # and closes every reader before it exits


def Skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP_CODE)


def NeedClient(name):
    """Skips the scenario, saying why, where the client program it drives cannot be run."""
    path = shutil.which(name)
    if path is None or not os.access(path, os.X_OK) or not os.path.isfile(path):
        Skip("%s is not installed or cannot be run (scripts/ensure-pcsc.sh installs it as root)" % name)


def Check(condition, what):
    if not condition:
        raise AssertionError(what)


def MachineAllows(build):
    """The reason this machine cannot run the rig, or None."""
    handler = os.path.join(build, "tools", "ifd", "libtallix_ifd.so")
    if not os.path.exists(handler):
        return "the IFD handler was not built"
    if os.environ.get("TALLIX_SANITIZED"):
        return "sanitizer build: its handler cannot be loaded into Debian's uninstrumented pcscd"
    if not (os.path.isfile(PCSCD) and os.access(PCSCD, os.X_OK)):
        return "pcscd is not installed or cannot be run (scripts/ensure-pcsc.sh installs it as root)"
    # pcscd loads the USB reader drivers it finds there by itself; the tests run it with none.
    bundles = [name for name in os.listdir("/usr/lib/pcsc/drivers") if name.endswith(".bundle")] \
        if os.path.isdir("/usr/lib/pcsc/drivers") else []
    if bundles:
        return "another reader driver is installed for pcscd (%s); the tests do not run pcscd beside it" % ", ".join(bundles)
    if os.geteuid() != 0:
        return "pcscd needs root: its socket directory /run/pcscd is one per machine"
    if subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return "no private mount namespace (unshare -m) for a pcscd of the test's own"
    return None


class Pcscd:
    """pcscd in the foreground with one Tallix terminal per entry of `readers` (DEVICENAME
    settings after "tallix:"), plus `extra` reader.conf entries of other drivers."""

    def __init__(self, build, readers, extra=(), log_categories="info", env=None, stop_signal=signal.SIGINT,
                 listed=None):
        """`listed`: how many of `readers` pcscd is to list (all by default; fewer where the
        handler is to refuse some)."""
        self.stop_signal = stop_signal
        self.logs_info = any(word in log_categories.split("+") for word in ("info", "all"))
        reason = MachineAllows(build)
        if reason:
            Skip(reason)
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="tallix-pcscd-")
        self.run = os.path.join(self.dir, "run")
        self.conf = os.path.join(self.dir, "reader.conf.d")
        control = os.path.join(self.dir, "control")
        for d in (self.run, self.conf):
            os.makedirs(d)
        os.makedirs(control, mode=0o700)
        self.control = os.path.join(control, "socket")
        self.socket = os.path.join(self.run, "pcscd.comm")
        self.names = []      # pcscd's names of the Tallix readers, in the order of `readers`
        self.positions = []  # their places in pcscd's list (opensc-tool -r N)
        handler = os.path.join(build, "tools", "ifd", "libtallix_ifd.so")
        # One file, as tallix-pcscd writes it: pcscd lists the readers of a file in its order.
        with open(os.path.join(self.conf, "tallix"), "w") as f:
            for n, reader in enumerate(readers, start=1):
                name = "Tallix Terminal %d" % n
                settings = reader if "slot=" in reader else reader + ",slot=%d" % n
                f.write('FRIENDLYNAME "%s"\nDEVICENAME   "tallix:%s,log=%s"\nLIBPATH      %s\nCHANNELID    %d\n\n'
                        % (name, settings, log_categories, handler, n))
        for n, text in enumerate(extra):
            with open(os.path.join(self.conf, "other-%d" % n), "w") as f:
                f.write(text)
        child_env = dict(os.environ)
        child_env["TALLIX_IFD_CONTROL"] = self.control
        child_env.update(env or {})
        # The handler logs its frames and polls at pcscd's debug level, as pcscd's own drivers do.
        level = "--debug" if any(w in log_categories.split("+") for w in ("comm", "periodic", "all")) else "--info"
        self.log_path = os.path.join(self.dir, "pcscd.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mkdir -p /run/pcscd && mount --bind "$1" /run/pcscd && shift && exec "$@"', "sh", self.run,
             PCSCD, "--foreground", level, "--config", self.conf],
            stdout=self.log, stderr=subprocess.STDOUT, env=child_env)
        os.environ["PCSCLITE_CSOCK_NAME"] = self.socket
        listed_readers = len(readers) if listed is None else listed
        self.WaitUntilReady(listed_readers + len(extra))
        # pcscd appends its own reader number and the slot ("Tallix Terminal 2 01 00"), in the
        # order it read the configuration files.
        listed = subprocess.run(["pcsc_scan", "-r"], capture_output=True, text=True, timeout=20).stdout
        for n in range(1, listed_readers + 1):
            found = [line.split(": ", 1) for line in listed.splitlines() if ": Tallix Terminal %d " % n in line]
            Check(len(found) == 1, "pcscd lists Tallix Terminal %d once:\n%s" % (n, listed))
            self.positions.append(int(found[0][0]))
            self.names.append(found[0][1])

    def WaitUntilReady(self, count):
        deadline = time.monotonic() + READY_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.Fail("pcscd ended at start (status %d)" % self.process.returncode)
            if os.path.exists(self.socket):
                listed = subprocess.run(["pcsc_scan", "-r"], capture_output=True, text=True,
                                        env=dict(os.environ), timeout=20).stdout
                if listed.count("Tallix Terminal") + listed.count("Virtual PCD") >= count:
                    return
            time.sleep(0.1)
        self.Fail("pcscd did not list its %d readers within %d s" % (count, READY_SECONDS))

    def Fail(self, what):
        self.Stop()
        print(self.Log()[-6000:])
        raise AssertionError(what)

    def Log(self):
        with open(self.log_path) as f:
            return f.read()

    def Control(self, line):
        """One command to the handler's control socket; the answer's lines."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.control)
            s.sendall((line + "\n").encode())
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        lines = data.decode().splitlines()
        Check(lines and lines[0].startswith("ok"), "control '%s' answered %r" % (line, lines))
        return lines

    def Stop(self, sig=signal.SIGINT):
        """Ends pcscd: SIGINT lets it close every reader (IFDHCloseChannel) before it exits;
        SIGTERM makes it exit at once with the readers still open."""
        if self.process.poll() is None:
            logged_before = os.path.getsize(self.log_path)
            self.process.send_signal(sig)
            try:
                if sig == signal.SIGINT:
                    self.WakeMainLoop(logged_before, deadline=time.monotonic() + STOP_SECONDS)
                self.process.wait(timeout=STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()

    def WakeMainLoop(self, logged_before, deadline):
        """pcscd's main loop waits in select() with no time-out. A signal wakes it, and it then
        gives its signal thread 1 ms to note the stop before it waits again; on a loaded machine
        that is too little, and pcscd would wait until the next client. Once the signal thread
        has noted the stop, a connection to the socket wakes the loop, which then sees it. (A
        second SIGINT would do too, but a third ends pcscd without closing its readers.)"""
        noted, cleaning = "Preparing for suicide", "entering cleaning function"
        seen = ""  # what pcscd logged since the stop
        next_wake = None  # two seconds after the stop was noted (the loop's own end takes one), then each second
        with open(self.log_path) as log:
            log.seek(logged_before)
            while self.process.poll() is None and time.monotonic() < deadline:
                seen += log.read()
                if cleaning in seen:
                    return
                now = time.monotonic()
                if next_wake is None and noted in seen:
                    next_wake = now + 2.0
                if next_wake is not None and now >= next_wake:
                    try:
                        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                            s.connect(self.socket)
                    except OSError:
                        pass
                    next_wake = now + 1.0
                time.sleep(0.05)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        self.Stop(self.stop_signal)
        if kind is None:
            # The handler's machine checks at its end that nothing was left behind (pool
            # blocks, requests, threads); a stop there ends pcscd with a signal.
            # pcscd's own exit status is 1 after SIGINT (its main loop's end) and 0 after SIGTERM.
            log = self.Log()
            expected = 1 if self.stop_signal == signal.SIGINT else 0
            Check("VERIFIER STOP" not in log and self.process.returncode == expected,
                  "pcscd ended with status %d:\n%s" % (self.process.returncode, log[-4000:]))
            # pcscd's threads still ask after the readers the exit closed: no reader is
            # reported "not open" for that.
            Check(" is not open" not in log, "a reader reported not open:\n" + log[-4000:])
            if self.stop_signal == signal.SIGINT and self.logs_info:
                Check(log.count(": closed") == len(self.names), "every reader was closed:\n" + log[-4000:])
        if kind is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print("pcscd's log is kept in " + self.log_path)
        return False


def Main(scenarios):
    """Runs the scenario named by argv[2] with the build directory argv[1]."""
    if len(sys.argv) != 3 or sys.argv[2] not in scenarios:
        print("usage: %s BUILD_DIR %s" % (sys.argv[0], "|".join(sorted(scenarios))))
        sys.exit(2)
    build = os.path.abspath(sys.argv[1])
    scenarios[sys.argv[2]](build)
    print("PASS: " + sys.argv[2])
