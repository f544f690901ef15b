"""Client side of drevonix-host: starts the host with simulated cards and talks to its device sockets.

The wire format is the one documented in driver/include/drevonix/hostprotocol.h, written out again here so
that the tests check the host against the document rather than against its own code.
"""

import os
import pathlib
import re
import resource
import socket
import struct
import subprocess
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", ROOT / "build"))
HOST = BUILD_DIR / "driver" / "drevonix-host"
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer|kmdf: fatal")

OPEN, CLOSE, READ, WRITE, CONTROL, CANCEL = 1, 2, 3, 4, 5, 6
COMPLETION = 0x8000
HEADER = struct.Struct("<IHHQII")

STATUS_SUCCESS = 0
STATUS_INVALID_HANDLE = 0xC0000008
STATUS_INVALID_PARAMETER = 0xC000000D
STATUS_NO_SUCH_DEVICE = 0xC000000E
STATUS_INVALID_DEVICE_REQUEST = 0xC0000010
STATUS_ACCESS_DENIED = 0xC0000022
STATUS_BUFFER_TOO_SMALL = 0xC0000023
STATUS_IO_TIMEOUT = 0xC00000B5
STATUS_CANCELLED = 0xC0000120
STATUS_INVALID_DEVICE_STATE = 0xC0000184

IOCTL_WAIT_DATA_RECORD = 0x222000
IOCTL_WAIT_INTERRUPT_BYTE = 0x222008
IOCTL_GET_QUEUE_COUNT = 0x22200C
IOCTL_WAIT_STATUS_BYTE = 0x222010
IOCTL_FLUSH = 0x222014


class Completion:
    def __init__(self, kind, ident, status, information, data):
        self.kind, self.id, self.status, self.information, self.data = kind, ident, status, information, data

    def __repr__(self):
        return "Completion(kind=%d id=%d status=0x%08X info=%d data=%r)" % (
            self.kind, self.id, self.status, self.information, self.data[:32])


class Device:
    """One connection to a device socket: at most one open handle, requests by id."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.buffer = b""
        self.arrived = {}
        self.order = []
        self.next_id = 1

    def close_socket(self):
        self.sock.close()

    def send(self, kind, code=0, output=0, payload=b"", ident=None):
        if ident is None:
            ident = self.next_id
            self.next_id += 1
        self.sock.sendall(HEADER.pack(24 + len(payload), kind, 0, ident, code, output) + payload)
        return ident

    def _frame(self, deadline):
        while True:
            if len(self.buffer) >= 4:
                size = struct.unpack_from("<I", self.buffer)[0]
                if len(self.buffer) >= size:
                    frame, self.buffer = self.buffer[:size], self.buffer[size:]
                    size, kind, flags, ident, status, info = HEADER.unpack_from(frame)
                    assert kind & COMPLETION and flags == 0, frame
                    c = Completion(kind & ~COMPLETION, ident, status, info, frame[24:])
                    self.order.append(ident)
                    return c
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the host ended the connection")
            self.buffer += chunk

    def wait(self, ident, timeout=10.0):
        deadline = time.monotonic() + timeout
        while ident not in self.arrived:
            c = self._frame(deadline)
            self.arrived[c.id] = c
        return self.arrived.pop(ident)

    def until_end(self, timeout=10.0):
        """Every completion still to come, up to the host's end of the connection."""
        deadline = time.monotonic() + timeout
        got = []
        while True:
            try:
                got.append(self._frame(deadline))
            except ConnectionError:
                return got

    def call(self, kind, code=0, output=0, payload=b""):
        return self.wait(self.send(kind, code, output, payload))

    def open(self):
        return self.call(OPEN).status

    def control(self, code, value=None, output=0):
        payload = b"" if value is None else struct.pack("<i", value)
        return self.call(CONTROL, code, output, payload)

    def control_async(self, code, value, output=1):
        return self.send(CONTROL, code, output, struct.pack("<i", value))


class Host:
    """A running drevonix-host with a private device directory; commands through its standard input."""

    def __init__(self, directory, cards, extra_args=(), nofile=None):
        self.directory = pathlib.Path(directory)
        env = dict(os.environ, DREVONIX_DEVICE_DIR=str(self.directory))
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        args = [str(HOST)] + [a for c in cards for a in ("--card", c)] + list(extra_args)
        if os.geteuid() == 0:
            # The simulated cards stand in for hardware, which answers whatever the machine's load: the host runs
            # ahead of the busy processes of a loaded machine.
            args = ["nice", "-n", "-10"] + args
        limit = None if nofile is None else (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)))
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, preexec_fn=limit)
        self.lines = []
        self.stderr = []
        self._cond = threading.Condition()
        self._pumps = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
                       threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr), daemon=True)]
        for pump in self._pumps:
            pump.start()
        self.startup = self.lines[:self._until(lambda line: line.startswith("ready")) + 1]

    def _pump(self, stream, sink):
        for line in stream:
            with self._cond:
                sink.append(line.rstrip("\n"))
                self._cond.notify_all()

    def _until(self, predicate, start=0, timeout=30.0):
        """Index of the first line from start on that satisfies predicate."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    if predicate(self.lines[i]):
                        return i
                remaining = deadline - time.monotonic()
                assert remaining > 0 and self.proc.poll() is None, (self.lines, self.stderr)
                self._cond.wait(remaining)

    def command(self, line):
        """Sends a command; its answer line (ok or error), and for list the card lines after it."""
        with self._cond:
            start = len(self.lines)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        i = self._until(lambda l: l.startswith("ok") or l.startswith("error"), start)
        answer = self.lines[i]
        if line == "list" and answer.startswith("ok"):
            count = int(answer.split()[1])
            if count:
                self._until(lambda l: True, i + count)
            return self.lines[i:i + 1 + count]
        return answer

    def path(self, name):
        return self.directory / name

    def descriptors(self):
        """How many file descriptors the host has open."""
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def _status(self, field):
        with open("/proc/%d/status" % self.proc.pid) as status:
            return int(re.search(field + r":\s+(\d+)", status.read()).group(1))

    def resident_kib(self):
        return self._status("VmRSS")

    def address_space_kib(self):
        return self._status("VmSize")

    def threads(self):
        return self._status("Threads")

    def _quoted(self, line):
        """The items an ok answer to `line` quotes, as bytes."""
        answer = self.command(line)
        assert answer.startswith("ok"), answer
        return [re.sub(rb"\\x([0-9A-F]{2})", lambda m: bytes([int(m.group(1), 16)]), q.encode())
                for q in re.findall(r'"((?:[^"\\]|\\x[0-9A-F]{2})*)"', answer)]

    def commands(self, card):
        """The commands card number `card` has taken so far, as bytes, oldest first."""
        return self._quoted("commands %d" % card)

    def written(self, card):
        """The bytes written to card number `card` that its controller has not taken yet."""
        return self._quoted("written %d" % card)[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        code = self.proc.wait(timeout=30)
        # Every line the host wrote is taken once its pipes reach their end.
        for pump in self._pumps:
            pump.join(timeout=30)
            assert not pump.is_alive(), "the host's output did not end"
        report = "\n".join(self.stderr)
        assert not SANITIZER_REPORT.search(report), report
        assert code == 0, (code, report)
