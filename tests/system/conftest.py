"""Fixtures of the system tests: a test bed per test, the real corvane in its server host, grpcio clients.

The pytest process moves into a private network namespace of its own before anything starts a thread, and
each test's bed plugs it into the bed's LAN, so clients reach the server over real sockets between
namespaces and nothing touches the machine's own network.
"""

import os
import pathlib
import re
import signal
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "net"))
sys.path.insert(0, str(ROOT / "tests" / "sim"))

import rpcstubs  # noqa: E402
import testbed  # noqa: E402

testbed.enter_private_namespace()
testbed.clean_stale()

import grpc  # noqa: E402
import pytest  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", ROOT / "build"))
CORVANE = BUILD_DIR / "server" / "rpc" / "corvane"


def sanitizer_build():
    """Whether the server under test is the AddressSanitizer build."""
    return b"__asan_init" in CORVANE.read_bytes()
SIMULATOR = ROOT / "tests" / "sim" / "controller_sim.py"
LOG_LINE = re.compile(r"^\[\d\d:\d\d:\d\d\.\d\d\d\] ")
# The server's limit on a stop, in seconds, and what it logs when a stop runs out of it.
STOP_BOUND = 3.0
STOP_OVERRUN = "The stop is not over after"
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer")


@pytest.fixture(scope="session")
def rpc(tmp_path_factory):
    """The generated Python modules: rpc.pb (messages) and rpc.grpc (stubs)."""
    rpcstubs.generate(tmp_path_factory.mktemp("stubs"))
    import corvane_pb2
    import corvane_pb2_grpc

    class Modules:
        pb = corvane_pb2
        grpc = corvane_pb2_grpc

    return Modules


@pytest.fixture
def bed():
    with testbed.TestBed(lan_hosts=2) as b:
        b.join_here()
        yield b


class Server:
    """A running corvane in the bed's server host (or another host of the bed), its output collected line by
    line; `home` holds its settings."""

    def __init__(self, bed, home, extra_env=None, ns=None, address=None, descriptors=None):
        self.bed = bed
        self.home = home
        self.lines = []
        self.stderr = []
        self._cond = threading.Condition()
        env = dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"))
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env.update(extra_env or {})
        # `descriptors`: the (soft, hard) limit on open descriptors the server starts with.
        limits = ["prlimit", "--nofile=%d:%d" % descriptors, "--"] if descriptors else []
        self.proc = bed.popen(ns or bed.server, limits + [str(CORVANE)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env)
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr), daemon=True)]
        for reader in self._readers:
            reader.start()
        self.target = "%s:23" % (address or bed.server_ip)
        # Set by wait_exit() when the test expects the server to end by itself.
        self.expected_exit = None
        self.running_at_stop = None

    def _pump(self, stream, sink):
        for raw in stream:
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def wait_for_log(self, text, timeout=10.0):
        """Wait for a log line whose message contains `text`; return the line."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError("no log line with %r; log:\n%s" % (text, "\n".join(self.lines)))
                self._cond.wait(min(left, 0.1))

    def channel(self):
        return grpc.insecure_channel(self.target)

    def wait_exit(self, timeout=30):
        """Wait for a server that the test expects to end by itself; returns its exit status."""
        self.expected_exit = self.proc.wait(timeout=timeout)
        return self.expected_exit

    def signal(self, number=signal.SIGTERM):
        """Sends a signal to the server (a stop with SIGINT or SIGTERM); the time it was sent, on the monotonic clock."""
        sent = time.monotonic()
        self.proc.send_signal(number)
        return sent

    def stop(self):
        """Stops the server as a person does, with SIGTERM, and collects its end."""
        if self.running_at_stop is None:
            self.running_at_stop = self.proc.poll() is None
        if self.proc.poll() is None:
            self.signal()
            try:
                self.proc.wait(timeout=STOP_BOUND + 10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for reader in self._readers:
            reader.join(timeout=5)

    def check_clean(self):
        """Every line on standard output is a log line; nothing on standard error is a sanitizer report."""
        bad = [line for line in self.lines if not LOG_LINE.match(line)]
        assert not bad, "lines not in the log format: %r" % bad[:5]
        reports = [line for line in self.stderr if SANITIZER_REPORT.search(line)]
        assert not reports, "sanitizer reports:\n" + "\n".join(self.stderr[-200:])

    def check_end(self):
        """A server the test did not expect to end was still running when it was stopped, and the SIGTERM sent
        then stopped it cleanly: status 0, within the bound and not by running out of it. A crash after the
        test's last check, or a stop that hangs or fails, does not go unnoticed."""
        if self.expected_exit is not None:
            return
        tail = "\n".join(self.stderr[-50:] + self.lines[-30:])
        assert self.running_at_stop, "the server had ended by itself (status %s):\n%s" % (self.proc.returncode, tail)
        assert self.proc.returncode == 0, "the stop ended with status %s:\n%s" % (self.proc.returncode, tail)
        assert not any(STOP_OVERRUN in line for line in self.lines), "the stop ran out of time:\n" + tail


def health_check(channel, timeout=10.0):
    """Ask the standard health-checking service about the whole server; returns the status name."""
    request = b""  # HealthCheckRequest with service "" encodes to nothing
    call = channel.unary_unary("/grpc.health.v1.Health/Check", request_serializer=None,
                               response_deserializer=None)
    reply = call(request, timeout=timeout, wait_for_ready=True)
    # HealthCheckResponse: field 1 (status, enum) as a varint; absent means UNKNOWN (0).
    status = reply[1] if len(reply) >= 2 and reply[0] == 0x08 else 0
    return {0: "UNKNOWN", 1: "SERVING", 2: "NOT_SERVING", 3: "SERVICE_UNKNOWN"}[status]


@pytest.fixture
def start_server(bed, tmp_path):
    """Start corvane in the bed's server host; stopped and checked for clean output after the test.

    `home` reuses the settings of an earlier start; `ns` and `address` run it in another host of the bed."""
    started = []

    def start(wait=True, extra_env=None, home=None, ns=None, address=None, descriptors=None):
        if home is None:
            home = tmp_path / ("home%d" % len(started))
            home.mkdir()
        server = Server(bed, home, extra_env, ns, address, descriptors)
        started.append(server)
        if wait:
            with server.channel() as channel:
                assert health_check(channel, timeout=20) == "SERVING"
        return server

    yield start
    for server in started:
        server.stop()
    for server in started:
        server.check_clean()
        server.check_end()


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture
def stub(server, rpc):
    with server.channel() as channel:
        yield rpc.grpc.CorvaneStub(channel)


# Controllers played by the simulator on the first LAN host: its own address and further ones.
CONTROLLER_IPS = [testbed.lan_host_ip(0, extra) for extra in range(0, 8)]


@pytest.fixture
def sim(bed, tmp_path):
    """The controller simulator playing eight network controllers on the bed's first LAN host."""
    import simctl

    with simctl.start_simulator(bed, bed.lan[0], CONTROLLER_IPS, tmp_path / "sim.sock") as control:
        yield control


class CommandStream:
    """A Commands stream driven one message at a time: send() writes one request and returns the reply bytes."""

    def __init__(self, stub, rpc, address, greet=True, timeout=None):
        import queue

        self._pb = rpc.pb
        self._requests = queue.Queue()
        metadata = (("address", address),) if address is not None else None
        self.call = stub.Commands(iter(self._requests.get, None), metadata=metadata, timeout=timeout)
        if greet:
            assert self.send(b"", b"") == b""

    def put(self, command, terminator=b"\r", timeout=2000):
        """Sends one request without waiting for its reply."""
        self._requests.put(self._pb.CommandRequest(command=command, terminator=terminator, timeout=timeout))

    def send(self, command, terminator=b"\r", timeout=2000):
        self.put(command, terminator, timeout)
        return next(self.call).response

    def close(self):
        """Half-close; the server ends the stream with CANCELLED. Returns the final status code."""
        self._requests.put(None)
        try:
            for _ in self.call:
                pass
        except grpc.RpcError:
            pass
        return self.call.code()


class StreamFlood:
    """Thousands of Commands streams (or UnsolicitedData streams of type `unsolicited` that are never read) on one
    connection, opened by streamflood.py in a process of its own (see there). `outcomes` once they are open; then cancel() or wait() gives the final status names of all."""

    def __init__(self, rpc, target, address, count, greet=False, first=0, unsolicited=None):
        import json

        self._json = json
        stubs = os.path.dirname(rpc.pb.__file__)
        self.proc = subprocess.Popen(["/usr/bin/python3", str(pathlib.Path(__file__).with_name("streamflood.py")),
                                      stubs, target, address, str(count), "--first=%d" % first]
                                     + (["--greet"] if greet else [])
                                     + (["--unsolicited=%d" % unsolicited] if unsolicited is not None else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.outcomes = self._answer()["outcomes"]

    def _answer(self):
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(10)
            raise AssertionError("the stream flood ended (status %s)" % self.proc.returncode)
        return self._json.loads(line)

    def _end(self, what):
        self.proc.stdin.write(what + "\n")
        self.proc.stdin.flush()
        codes = self._answer()["codes"]
        self.proc.wait(30)
        return codes

    def cancel(self):
        return self._end("cancel")

    def wait(self):
        return self._end("wait")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def collect_progress(call, got):
    """Appends (current, max) of each Progress report to `got` as it arrives, until the stream ends. How it ended
    is the call's code(): look at it, a stream refused at once gives no reports either."""
    try:
        for report in call:
            got.append((report.current, report.max))
    except grpc.RpcError:
        pass


class ProgressReader:
    """A Progress stream read in the background: its reports as (current, max), and how it ended."""

    def __init__(self, stub, rpc, address):
        self.call = stub.Progress(empty(rpc), metadata=meta(address))
        self.reports = []
        self._thread = threading.Thread(target=collect_progress, args=(self.call, self.reports), daemon=True)
        self._thread.start()

    def wait_open(self):
        """Returns once the server has the stream in place (its headers have come), or the stream has ended."""
        self.call.initial_metadata()

    def cancel(self):
        """Cancels the stream and returns its final status code: CANCELLED when it was open until now."""
        self.call.cancel()
        self._thread.join(5)
        return self.call.code()


class Subscription:
    """An UnsolicitedData stream read in the background."""

    def __init__(self, stub, rpc, address, types):
        self.call = stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=types), metadata=meta(address))
        self.items = []
        self.error = None
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            for item in self.call:
                self.items.append((item.type, item.bytes))
        except grpc.RpcError as error:
            self.error = error

    def wait_items(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self.items) < count:
            assert time.monotonic() < deadline, "got %r; stream ended: %r" % (self.items, self.error)
            time.sleep(0.01)
        return self.items

    def wait_open(self):
        """Returns once the subscription is in place (the stream's headers have come), or the stream has ended."""
        self.call.initial_metadata()

    def cancel(self):
        self.call.cancel()
        self._thread.join(5)

    def wait_end(self, timeout=10.0):
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "the stream did not end"
        return self.error


def proc_status(pid, field):
    """A number from the process's /proc status: "Threads", or "VmRSS" in KiB, say."""
    with open("/proc/%d/status" % pid) as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))


def thread_count(pid):
    return proc_status(pid, "Threads")


def empty(rpc):
    return rpc.pb.google_dot_protobuf_dot_empty__pb2.Empty()


def meta(address):
    return (("address", address),)


def high(text):
    """Text as a controller sends it unasked over its one byte stream (a serial line, a card's FIFO): bit 7 set on
    every byte."""
    return bytes(b | 0x80 for b in text)


# When a command's late reply comes, counted from when the controller took the command, which gives up after 100 ms:
# spread over the first 100 ms of the call queued behind it.
LATE_DELAYS_MS = (105, 120, 140, 160, 180, 200)


def wait_for_drops(server, address, count):
    """Waits until the server's log has told `count` drops of a 10-byte late reply on the controller."""
    import simctl

    line = "%s: dropped 10 late reply bytes before the next command" % address
    simctl.wait_until(lambda: sum(line in text for text in list(server.lines)) >= count, timeout=5)


LATE_PROGRAM = b"#A\rMG 2\rEN"


def the_next_call(stub, rpc, address, call, other):
    """The call queued behind a command that gives up: `MG 5` on another stream of the controller, or a program
    download. Whether it did what it was asked."""
    if call == "Commands":
        return other.send(b"MG 5") == b" 5.0000\r\n:"
    program = rpc.pb.SetProgramRequest(command=b"DL", program=LATE_PROGRAM)
    return stub.SetProgram(program, metadata=meta(address)).success


def after_the_late_reply(server, address, stream, other, drops, why):
    """The command that gave up got nothing, or its reply when that made it in time on a loaded machine; the next
    command gets its own reply, and the log tells every drop. Returns the drops so far."""
    mine = next(stream.call).response
    assert mine in (b"", b" 1.0000\r\n:"), why
    drops += mine == b""
    assert other.send(b"MG 7") == b" 7.0000\r\n:", why
    wait_for_drops(server, address, drops)
    return drops
