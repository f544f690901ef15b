"""Client of the controller simulator's control socket, and a helper that starts the simulator in a test bed.

    from simctl import SimControl, start_simulator

    with start_simulator(bed, bed.lan[0], ["10.77.0.11"], str(tmp_path / "sim.sock")) as sim:
        sim.reply("10.77.0.11", b"MG 1", b" 1.0000\\r\\n:", segments=[3, 4])
        ...
        assert b"TH" in sim.commands("10.77.0.11")

Bytes go in and come out as Python `bytes`; on the wire they travel as JSON strings of the characters
U+0000..U+00FF (latin-1). A request the simulator refuses raises `SimError`.
"""

import contextlib
import json
import os
import pathlib
import socket
import subprocess
import threading
import time

SIMULATOR = pathlib.Path(__file__).resolve().parent / "controller_sim.py"
PYTHON = "/usr/bin/python3"


class SimError(RuntimeError):
    """The simulator answered {"ok": false} or could not be reached."""


def _to_json(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("latin-1")
    if isinstance(value, (list, tuple)):
        return [_to_json(v) for v in value]
    if isinstance(value, dict):
        return {k: _to_json(v) for k, v in value.items()}
    return value


def _bytes(text):
    return text.encode("latin-1")


def _connect_unix(path, timeout):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        if len(os.fsencode(path)) < 100:
            sock.connect(path)
        else:
            # sockaddr_un holds about 107 bytes: reach a long path through a descriptor of its directory.
            directory, name = os.path.split(os.path.abspath(path))
            dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
            try:
                sock.connect("/proc/self/fd/%d/%s" % (dir_fd, name))
            finally:
                os.close(dir_fd)
    except BaseException:
        sock.close()
        raise
    return sock


class SimControl:
    """One connection to the control socket; thread-safe (requests are serialised)."""

    def __init__(self, path, timeout=10.0):
        self.path = str(path)
        self.timeout = timeout
        self._lock = threading.Lock()
        self._sock = _connect_unix(self.path, timeout)
        self._file = self._sock.makefile("rb")

    def close(self):
        with self._lock:
            if self._sock is not None:
                self._file.close()
                self._sock.close()
                self._sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def request(self, op, **fields):
        """Send one request; returns the answer's fields; raises SimError when it is not ok."""
        message = dict(op=op, **{k: _to_json(v) for k, v in fields.items()})
        line = json.dumps(message).encode() + b"\n"
        with self._lock:
            if self._sock is None:
                raise SimError("control connection closed")
            try:
                self._sock.sendall(line)
                reply = self._file.readline()
            except OSError as err:
                raise SimError("control socket %s: %s" % (self.path, err)) from err
        if not reply:
            raise SimError("the simulator closed the control connection")
        answer = json.loads(reply)
        if not answer.get("ok"):
            raise SimError(answer.get("error", "request refused"))
        return answer

    # -- ops --------------------------------------------------------------------------------------------
    def ping(self):
        self.request("ping")
        return True

    def set(self, address, what, **params):
        self.request("set", address=address, what=what, **params)

    def received(self, address):
        return _bytes(self.request("received", address=address)["bytes"])

    def commands(self, address):
        return [_bytes(c) for c in self.request("commands", address=address)["commands"]]

    def clear(self, address):
        self.request("clear", address=address)

    def pending(self, address):
        """{"owed": replies not yet sent, "overlaps": commands that came while a reply was still owed}"""
        answer = self.request("pending", address=address)
        return {"owed": answer["owed"], "overlaps": [_bytes(c) for c in answer["overlaps"]]}

    def unacked(self, address):
        """Reply bytes the controller wrote out that the host has not acknowledged yet: 0 once everything it sent
        has reached the host's socket."""
        return self.request("pending", address=address)["unacked"]

    def connections(self, address):
        """{"count": open now, "accepted": accepted in all}"""
        answer = self.request("connections", address=address)
        return {"count": answer["count"], "accepted": answer["accepted"]}

    def handles(self, address):
        """{"A": {"kind": "tcp", "host": "10.77.0.254", "port": 41234}, "B": {"kind": "udp", ...}}: taken handles"""
        return self.request("handles", address=address)["handles"]

    def routing(self, address):
        """{"message": letter or None, "interrupt": number or None, "record": number or None}"""
        answer = self.request("routing", address=address)
        return {k: answer[k] for k in ("message", "interrupt", "record")}

    def datagrams(self, address):
        return [_bytes(d) for d in self.request("datagrams", address=address)["datagrams"]]

    def send(self, address, kind, data, count=1, interval_ms=0, numbered=False):
        """Unsolicited data: kind is "message", "interrupt" (data = status bytes), "record" or "raw". Numbered
        messages carry their number in the flood (0 onwards) in their first 4 bytes, little-endian."""
        return self.send_timed(address, kind, data, count, interval_ms, numbered)[0]

    def send_timed(self, address, kind, data, count=1, interval_ms=0, numbered=False):
        """As send, and how long the sending took: (datagrams sent, seconds)."""
        fields = {"numbered": True} if numbered else {}
        answer = self.request("send", address=address, kind=kind, bytes=data, count=count, interval_ms=interval_ms,
                              **fields)
        return answer["sent"], answer["seconds"]

    def discoveries(self):
        return [dict(r, bytes=_bytes(r["bytes"])) for r in self.request("discoveries")["requests"]]

    def bootp(self, mac, take=True, interval_ms=None, interface=None):
        """Starts a controller without an address that asks for one by BOOTP (replacing one with the same MAC)."""
        params = {"mac": mac, "take": take}
        if interval_ms is not None:
            params["interval_ms"] = interval_ms
        if interface is not None:
            params["interface"] = interface
        self.request("bootp", **params)

    def bootp_state(self, mac):
        """{"replies": [{"from": "ip:port", "bytes": ...}], "address": taken address or None, "discovers": sent}"""
        answer = self.request("bootp_state", mac=mac)
        return {"replies": [dict(r, bytes=_bytes(r["bytes"])) for r in answer["replies"]],
                "address": answer["address"], "discovers": answer["discovers"]}

    # -- switches ---------------------------------------------------------------------------------------
    def reply(self, address, command, reply, segments=None, gap_ms=None, delay_ms=None, times=None):
        """A canned reply for one exact command; reply=None removes it."""
        params = {"command": command, "reply": reply}
        for key, value in (("segments", segments), ("gap_ms", gap_ms), ("delay_ms", delay_ms),
                           ("times", times)):
            if value is not None:
                params[key] = value
        self.set(address, "reply", **params)

    def clear_replies(self, address):
        self.set(address, "reply", clear=True)

    def silence(self, address, on=True):
        self.set(address, "silence", on=on)

    def drop(self, address, refuse=None):
        params = {} if refuse is None else {"refuse": refuse}
        self.set(address, "drop", **params)

    def refuse_download(self, address, on=True):
        self.set(address, "refuse_download", on=on)

    def error_code(self, address, code):
        self.set(address, "error_code", code=code)

    def firmware_silent(self, address, on=True):
        self.set(address, "firmware_silent", on=on)

    def firmware_fail(self, address, after, how):
        """In the next line-loader transfer, the `after`-th line makes the controller fall silent or drop."""
        self.set(address, "firmware_fail", after=after, how=how)

    def echo(self, address, on=True):
        self.set(address, "echo", on=on)

    def no_handles(self, address, on=True):
        self.set(address, "no_handles", on=on)

    def discovery(self, address, **params):
        """answer=[bytes, ...] or None, broadcast=bool or address text, silent=bool, model=, serial="""
        self.set(address, "discovery", **params)

    # -- serial controllers -----------------------------------------------------------------------------
    def line(self, address):
        """{"baud", "stop_bits", "hardware_flow", "cts", "tty"}: the host's line settings and the controller's CTS"""
        answer = self.request("line", address=address)
        return {k: answer[k] for k in ("baud", "stop_bits", "hardware_flow", "cts", "tty")}

    def cts(self, address, on=True):
        self.set(address, "cts", on=on)

    def stall(self, address, on=True):
        self.set(address, "stall", on=on)

    def baud(self, address, rate):
        """The speed the controller listens at; None: whatever the host sets."""
        self.set(address, "baud", rate=rate)

    def loader_prompt(self, address, on=True):
        self.set(address, "loader_prompt", on=on)

    def restart(self, address):
        self.set(address, "restart")

    def loader(self, address, reset=False, **script):
        """The binary loader's answers: open=, load=, size= (codes or None), data={"after": n, "codes": [...]},
        end=[[codes], ...], finish=[[codes] x4], final=bytes or None; reset=True restores the defaults first."""
        self.set(address, "loader", reset=reset, **script)


def wait_until(predicate, timeout=5.0, interval=0.02):
    """Poll `predicate` until it gives a true value (returned) or `timeout` passes (AssertionError)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("condition not met within %.1f s" % timeout)
        time.sleep(interval)


def _configured_addresses(ns):
    out = subprocess.run(["ip", "-n", ns, "-o", "-4", "addr", "show"], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    return {line.split()[3].split("/")[0] for line in out.splitlines() if len(line.split()) > 3}


@contextlib.contextmanager
def start_simulator(bed, ns, addresses, control_path, extra_args=(), timeout=20.0):
    """Run the simulator in namespace `ns` of `bed` for the addresses and yield a connected SimControl.

    Addresses not yet configured in `ns` are added to its LAN interface first. The simulator's standard
    error goes to `control_path` + ".log" (the SimControl's `log_path`); the process is its `process`.
    On leaving, the simulator is stopped with SIGTERM (killed if it does not end within 10 s).
    """
    if isinstance(addresses, str):
        addresses = [addresses]
    have = _configured_addresses(ns)
    for address in addresses:
        if address not in have:
            bed.add_address(ns, address)
    options = []
    for address in addresses:
        options += ["--address", address]
    with _run(lambda argv, **kw: bed.popen(ns, argv, **kw), options + list(extra_args), control_path,
              timeout) as control:
        yield control


@contextlib.contextmanager
def start_serial_simulator(ttys, control_path, modem_dir, extra_args=(), timeout=20.0):
    """Run the simulator with one serial controller per path in `ttys` (pseudo-terminals linked at those paths,
    their modem lines in `modem_dir`) in this process's namespaces, and yield a connected SimControl."""
    if isinstance(ttys, str):
        ttys = [ttys]
    options = ["--modem-dir", str(modem_dir)]
    for path in ttys:
        options += ["--tty", str(path)]
    with _run(subprocess.Popen, options + list(extra_args), control_path, timeout) as control:
        yield control


@contextlib.contextmanager
def _run(popen, options, control_path, timeout):
    control_path = str(control_path)
    ready = control_path + ".ready"
    log_path = control_path + ".log"
    for stale in (ready, control_path):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(stale)
    argv = [PYTHON, str(SIMULATOR), "--control", control_path, "--ready-file", ready] + options
    with open(log_path, "wb") as log_file:
        proc = popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log_file)
    control = None
    try:
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready):
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("controller simulator did not start (exit %s):\n%s"
                                   % (proc.poll(), pathlib.Path(log_path).read_text(errors="replace")))
            time.sleep(0.02)
        control = SimControl(control_path)
        control.process = proc
        control.log_path = log_path
        yield control
    finally:
        if control is not None:
            control.close()
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
