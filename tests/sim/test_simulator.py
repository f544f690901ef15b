"""The controller simulator itself, driven over real sockets from the bed's client host."""

import json
import os
import select
import socket
import struct
import threading
import time

import pytest

import testbed
from conftest import FIRST, SECOND
from simctl import SimError, start_simulator, wait_until

CLIENT = testbed.CLIENT_IP
DISCOVERY_REQUEST = b"\x12\x16;MG{Z10}_BN\rIHS=>-1\r"
IP_PKTINFO = 8        # Linux values the socket module does not name
SO_RCVBUFFORCE = 33


class Port:
    """A TCP connection to a simulated controller's command port."""

    def __init__(self, address=FIRST):
        self.sock = socket.create_connection((address, 23), timeout=5)
        self.local_port = self.sock.getsockname()[1]

    def exchange(self, data):
        """Send bytes and read up to and including the next prompt byte."""
        self.sock.sendall(data)
        return self.read_reply()

    def read_reply(self):
        out = b""
        while not out or out[-1:] not in (b":", b"?", b">"):
            chunk = self.sock.recv(65536)
            assert chunk, "connection closed after %r" % out
            out += chunk
        return out

    def pending(self, wait=0.0):
        """Bytes that arrive within `wait` seconds (b"" when none)."""
        ready, _, _ = select.select([self.sock], [], [], wait)
        return self.sock.recv(65536) if ready else b""

    def close(self):
        self.sock.close()


def th_lines(report):
    assert report.endswith(b"\r\n:")
    return report[:-1].decode().split("\r\n")[:-1]


def test_prompts_defaults_and_echo(sim):
    port = Port()
    cases = [
        (b"\r", b":"),
        (b"\n\r", b":"),                                   # a bare line feed is ignored
        (b'MG "hello"\r', b"hello\r\n:"),
        (b"MG 5\r", b" 5.0000\r\n:"),
        (b"MG 1.5\r", b" 1.5000\r\n:"),
        (b"MG_TC{Z10}\r", b" 1\r\n:"),
        (b"SH ABC\r", b":"),                                # any ordinary command is accepted
        (b"MG 1;MG 2\r", b" 1.0000\r\n 2.0000\r\n:"),
        (b"IHZ=1\r", b"?"),
        (b"EO5\r", b"?"),
    ]
    for sent, expected in cases:
        assert port.exchange(sent) == expected, sent
    sim.error_code(FIRST, 7)
    assert port.exchange(b"MG_TC{Z10}\r") == b" 7\r\n:"
    # Echo: every command byte comes back, '\r' as "\r\n", until EO0.
    sim.echo(FIRST)
    assert port.exchange(b"TP\r") == b"TP\r\n:"
    assert port.exchange(b"EO0\r") == b"EO0\r\n:"
    assert port.exchange(b"TP\r") == b":"
    assert sim.commands(FIRST)[:3] == [b"", b"", b'MG "hello"']
    assert sim.received(FIRST).startswith(b"\r\n\rMG \"hello\"\r")
    sim.clear(FIRST)
    assert sim.commands(FIRST) == [] and sim.received(FIRST) == b""
    # The second controller is a controller of its own.
    other = Port(SECOND)
    assert other.exchange(b"MG_TC{Z10}\r") == b" 1\r\n:"
    assert sim.commands(SECOND) == [b"MG_TC{Z10}"] and sim.commands(FIRST) == []


def test_canned_segmented_reply_and_control_during_a_reply(sim):
    port = Port()
    sim.reply(FIRST, b"MG 1", b"1.2\r\n5:", segments=[3], gap_ms=300, times=1)
    port.sock.sendall(b"MG 1\r")
    assert port.sock.recv(100) == b"1.2"                 # the first segment alone
    assert port.read_reply() == b"1.2\r\n5:"[3:]
    assert port.exchange(b"MG 1\r") == b" 1.0000\r\n:"   # used up: back to the default answer
    # A reply on its way does not hold up the control socket, and later replies keep their order.
    sim.reply(FIRST, b"SLOW", b"late:", delay_ms=1500)
    port.sock.sendall(b"SLOW\rMG 2\r")
    assert sim.ping() and sim.connections(FIRST)["count"] == 1
    assert port.pending() == b""
    # Both replies are owed, and MG 2 came before the reply to SLOW had gone out.
    assert sim.pending(FIRST) == {"owed": 2, "overlaps": [b"MG 2"]}
    # Both replies may come in one segment: what counts is that the delayed one comes first.
    both = port.read_reply()
    if both == b"late:":
        both += port.read_reply()
    assert both == b"late: 2.0000\r\n:"
    wait_until(lambda: sim.pending(FIRST)["owed"] == 0)
    # A command sent once the reply is in is no overlap; echoed bytes are no reply.
    sim.echo(FIRST)
    assert port.exchange(b"MG 3\r") == b"MG 3\r\n 3.0000\r\n:"
    assert port.exchange(b"EO0\r") == b"EO0\r\n:"
    assert sim.pending(FIRST) == {"owed": 0, "overlaps": [b"MG 2"]}
    sim.reply(FIRST, b"SLOW", None)
    assert port.exchange(b"SLOW\r") == b":"


def test_unacknowledged_reply_bytes(sim):
    """`pending` counts the reply bytes that the host has not acknowledged: written out to a host that does not
    read, they wait; once it has read them, there are none."""
    port = Port()
    port.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    big = b"x" * 4000000 + b":"
    sim.reply(FIRST, b"BIG", big)
    port.sock.sendall(b"BIG\r")
    wait_until(lambda: sim.pending(FIRST)["owed"] == 0)
    assert sim.unacked(FIRST) > 0
    assert port.read_reply() == big
    wait_until(lambda: sim.unacked(FIRST) == 0)


def test_silence(sim):
    port = Port()
    sim.silence(FIRST)
    port.sock.sendall(b"MG 2\r")
    assert port.pending(0.5) == b""
    assert sim.commands(FIRST) == [b"MG 2"]
    sim.silence(FIRST, on=False)
    assert port.exchange(b"MG 3\r") == b" 3.0000\r\n:"   # the silenced command stays unanswered


def test_drop_keeps_handles_and_th_reports_them(sim):
    first = Port()
    assert first.exchange(b"\r") == b":"
    sim.drop(FIRST)
    assert first.sock.recv(10) == b""                     # closed by the controller
    second = Port()
    lines = th_lines(second.exchange(b"TH\r"))
    assert lines[0] == "CONTROLLER IP ADDRESS 10,77,0,11 ETHERNET ADDRESS 02-56-4D-00-00-0B"
    assert lines[1] == "IHA TCP PORT 23 TO IP ADDRESS 10,77,0,254 PORT %d" % first.local_port
    assert lines[2] == "IHB TCP PORT 23 TO IP ADDRESS 10,77,0,254 PORT %d" % second.local_port
    assert lines[3:] == ["IH%s AVAILABLE" % c for c in "CDEFGH"]
    report = "\r\n".join(lines)
    assert report[report.index("AVAILABLE") - 2] == "C"
    assert lines[1].split(" ")[3] == "23"
    assert sim.handles(FIRST) == {"A": {"kind": "tcp", "host": CLIENT, "port": first.local_port},
                                  "B": {"kind": "tcp", "host": CLIENT, "port": second.local_port}}
    # The host clears the stale handle as after a reconnection.
    assert second.exchange(b"IHA=>-2\r") == b":"
    assert "A" not in sim.handles(FIRST)
    # A connection that the host closes gives its handle back.
    third = Port()
    wait_until(lambda: sim.handles(FIRST).get("A", {}).get("port") == third.local_port)
    third.close()
    wait_until(lambda: "A" not in sim.handles(FIRST))
    # Closing the handle of a live connection drops that connection.
    fourth = Port()
    wait_until(lambda: sim.handles(FIRST).get("A", {}).get("port") == fourth.local_port)
    assert second.exchange(b"IHA=>-1\r") == b":"
    assert fourth.sock.recv(10) == b""
    # Refusing: nobody gets in until the refusal is lifted; the connections so far are dropped.
    sim.drop(FIRST, refuse=True)
    assert second.sock.recv(10) == b""
    with pytest.raises(ConnectionRefusedError):
        Port()
    sim.drop(FIRST, refuse=False)
    fifth = Port()
    assert fifth.exchange(b"MG 1\r") == b" 1.0000\r\n:"
    assert sim.connections(FIRST) == {"count": 1, "accepted": 5}
    sim.no_handles(FIRST)
    assert b"AVAILABLE" not in Port().exchange(b"TH\r")


class UdpSink:
    """The host's UDP socket of a handle, with a reader thread that collects what arrives."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
        self.sock.bind((CLIENT, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.got = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                self.got.append(self.sock.recvfrom(65536))
            except socket.timeout:
                pass

    def take(self, n=1, timeout=5.0):
        wait_until(lambda: len(self.got) >= n, timeout)
        taken, self.got[:] = self.got[:n], self.got[n:]
        return taken

    def close(self):
        self._stop = True
        self._thread.join()
        self.sock.close()


def test_udp_handle_routing_and_unsolicited_data(sim):
    port = Port()
    sink = UdpSink()
    try:
        open_c = b"IHC=10,77,0,254<%d>1\r" % sink.port
        assert port.exchange(open_c) == b":"
        assert port.exchange(open_c) == b"?"                # not free any more
        lines = th_lines(port.exchange(b"TH\r"))
        assert lines[3] == "IHC UDP PORT 60002 TO IP ADDRESS 10,77,0,254 PORT %d" % sink.port
        assert port.exchange(b"MG_IHC 0;MG_IHC 1; MG_IHC 2\r") == (
            b" 172818686.0000\r\n %d.0000\r\n 2.0000\r\n:" % sink.port)
        assert port.exchange(b"MG_IHA 2;MG_IHD 2\r") == b" 1.0000\r\n 0.0000\r\n:"
        sink.sock.sendto(b"\n", (FIRST, 60002))
        wait_until(lambda: sim.datagrams(FIRST) == [b"\n"])
        # Nothing goes out before it is routed.
        assert sim.send(FIRST, "message", b"early") == 0
        for cmd in (b"CFC\r", b"EI,,2\r", b"DR,2\r"):
            assert port.exchange(cmd) == b":"
        assert sim.routing(FIRST) == {"message": "C", "interrupt": 2, "record": 2}
        assert port.exchange(b"CF?\r") == b"C\r\n:"
        assert port.exchange(b"MG_DR1\r") == b" 2.0000\r\n:"
        record = bytes([0x80, 0]) + struct.pack("<H", 30) + bytes(range(26))
        for kind, data, expected in (("message", b"hello", b"hello"),
                                     ("interrupt", b"\x85\x86", b"\x01\x85\x86\x04"),
                                     ("record", record, record),
                                     ("raw", b"\x01\x02", b"\x01\x02")):
            assert sim.send(FIRST, kind, data) == 1
            assert sink.take() == [(expected, (FIRST, 60002))], kind
        # A flood through count/interval arrives whole.
        assert sim.send(FIRST, "message", b"m", count=5000) == 5000
        assert len(sink.take(5000, timeout=20)) == 5000
        assert sim.send(FIRST, "interrupt", b"\x81", count=20, interval_ms=2) == 20
        assert len(sink.take(20)) == 20
        # Routing off again, then the handle closed.
        for cmd in (b"CFS\r", b"EI,,-1\r", b"DR0\r"):
            assert port.exchange(cmd) == b":"
        assert sim.routing(FIRST) == {"message": None, "interrupt": None, "record": None}
        assert port.exchange(b"CF?\r") == b"S\r\n:"
        assert port.exchange(b"MG_DR1\r") == b" -1.0000\r\n:"
        assert sim.send(FIRST, "message", b"x") == 0
        assert port.exchange(b"CFC\r") == b":"
        assert port.exchange(b"IHC=>-1\r") == b":"
        assert sim.handles(FIRST).keys() == {"A"}
        assert sim.routing(FIRST)["message"] is None
        assert sim.send(FIRST, "raw", b"x") == 0
        with pytest.raises(SimError):
            sim.send(FIRST, "interrupt", b"\x81" * 17)
    finally:
        sink.close()


def _discovery_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(CLIENT))
    sock.bind(("0.0.0.0", 50000))
    return sock


def _answers(sock, wait=1.0):
    """(data, sender address, destination address) of every datagram within `wait` seconds."""
    got = []
    deadline = time.monotonic() + wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return got
        data, ancillary, _, sender = sock.recvmsg(2048, 64)
        destination = next(socket.inet_ntoa(d[8:12]) for level, kind, d in ancillary if kind == IP_PKTINFO)
        got.append((data, sender[0], destination))


def test_discovery_answers(sim):
    sock = _discovery_socket()
    try:
        sock.sendto(DISCOVERY_REQUEST, ("239.255.19.56", 50000))
        assert sorted(_answers(sock)) == [(b"VX4000:11:\r\n", FIRST, CLIENT), (b"VX4000:12:\r\n", SECOND, CLIENT)]
        assert sim.discoveries()[0] == {"from": CLIENT, "bytes": DISCOVERY_REQUEST}
        # Split in two datagrams; a silent controller; anything but the exact request is not answered.
        sim.discovery(FIRST, answer=[b"VX9:", b"42:\r\n"])
        sim.discovery(SECOND, silent=True)
        sock.sendto(DISCOVERY_REQUEST, ("239.255.19.56", 50000))
        assert _answers(sock) == [(b"VX9:", FIRST, CLIENT), (b"42:\r\n", FIRST, CLIENT)]
        sock.sendto(DISCOVERY_REQUEST + b"x", ("239.255.19.56", 50000))
        assert _answers(sock, 0.5) == []
        assert len(sim.discoveries()) == 3
        sim.discovery(FIRST, answer=None, broadcast=True)
        sock.sendto(DISCOVERY_REQUEST, ("239.255.19.56", 50000))
        assert _answers(sock) == [(b"VX4000:11:\r\n", FIRST, "255.255.255.255")]
    finally:
        sock.close()


def test_program_and_array_download(sim):
    port = Port()
    # "DL" gets no answer; the program up to the backslash gets one prompt.
    assert port.exchange(b"DL\r" + b"A=1\rB=2\r\\") == b":"
    assert port.exchange(b"QDarr[],0,2\r" + b"1,2\r3\r\\") == b":"
    assert port.exchange(b"MG 1\r") == b" 1.0000\r\n:"    # nothing extra was left behind
    assert sim.commands(FIRST) == [b"DL", b"<program>A=1\rB=2\r", b"QDarr[],0,2", b"<array>1,2\r3", b"MG 1"]
    sim.refuse_download(FIRST)
    sim.error_code(FIRST, 9)
    assert port.exchange(b"DL\r") == b"?"
    assert port.exchange(b"MG_TC{Z10}\r") == b" 9\r\n:"


def test_firmware_plain_and_enhanced(sim):
    port = Port()
    assert port.exchange(b"FWGUARD 1,2\r") == b"?"
    # Plain: the image (which may hold '\r' of its own) as one command.
    assert port.exchange(b"FWGUARD 4660,43981\r") == b":"
    assert port.exchange(b"IM\rAGE\r") == b":"
    assert sim.commands(FIRST)[-1] == b"<firmware>IM\rAGE"
    sim.firmware_silent(FIRST)
    assert port.exchange(b"FWGUARD 4660,43981\r") == b":"
    port.sock.sendall(b"IMAGE\r")
    assert port.pending(0.6) == b""
    assert port.exchange(b"\r") == b":"
    # Enhanced: line mode, each line acknowledged, the end record followed by the result.
    assert port.exchange(b"FWGUARD 4660,43981,1\r") == b":"
    port.sock.sendall(b":10000000AA\n")
    assert port.sock.recv(10) == b".\r\n"
    assert port.exchange(b":00000001FF\n") == b".\r\nOK\r\n:"
    assert port.exchange(b"MG 1\r") == b" 1.0000\r\n:"
    assert sim.commands(FIRST)[-4:] == [b"FWGUARD 4660,43981,1", b"<firmware-line>:10000000AA",
                                        b"<firmware-line>:00000001FF", b"MG 1"]
    # A dropped connection leaves line mode.
    assert port.exchange(b"FWGUARD 4660,43981,1\r") == b":"
    port.close()
    port = Port()
    assert port.exchange(b"MG 2\r") == b" 2.0000\r\n:"
    # A loader that gives up at a line: falls silent there, or drops the connection; once.
    sim.firmware_fail(FIRST, after=2, how="silent")
    assert port.exchange(b"FWGUARD 4660,43981,1\r") == b":"
    port.sock.sendall(b":10000000AA\n")
    assert port.sock.recv(10) == b".\r\n"
    port.sock.sendall(b":00000001FF\n")
    assert port.pending(0.5) == b""
    sim.silence(FIRST, on=False)
    assert port.exchange(b"MG 3\r") == b" 3.0000\r\n:"
    sim.firmware_fail(FIRST, after=1, how="drop")
    assert port.exchange(b"FWGUARD 4660,43981,1\r") == b":"
    port.sock.sendall(b":10000000AA\n")
    assert port.sock.recv(10) == b""
    port = Port()
    assert port.exchange(b"FWGUARD 4660,43981,1\r") == b":"
    assert port.exchange(b":00000001FF\n") == b".\r\nOK\r\n:"


def test_many_connections_and_bad_control_requests(sim):
    ports = [Port() for _ in range(30)]
    for i, port in enumerate(ports):
        port.sock.sendall(b"MG %d\r" % i)
    for i, port in enumerate(ports):
        assert port.read_reply() == b" %d.0000\r\n:" % i
    assert sim.connections(FIRST)["count"] == 30
    assert sorted(sim.handles(FIRST)) == list("ABCDEFGH")   # the first eight took the handles
    bad = [b"not json", b"[1]", b'{"op": "nope"}', b'{"op": "received", "address": "10.9.9.9"}',
           b'{"op": "set", "address": "%s", "what": "bogus"}' % FIRST.encode(),
           b'{"op": "set", "address": "%s", "what": "silence", "on": "yes"}' % FIRST.encode(),
           b'{"op": "send", "address": "%s", "kind": "message", "bytes": "\\u0100"}' % FIRST.encode(),
           b'{"op": "send", "address": "%s", "kind": "other", "bytes": ""}' % FIRST.encode()]
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.settimeout(5)
    control.connect(sim.path)
    reader = control.makefile("rb")
    for line in bad:
        control.sendall(line + b"\n")
        answer = json.loads(reader.readline())
        assert answer["ok"] is False and answer["error"], line
    control.sendall(b'{"op": "ping"}\n')
    assert json.loads(reader.readline())["ok"] is True
    control.close()


def test_exits_cleanly_on_sigterm(bed, tmp_path):
    path = str(tmp_path / "sim.sock")
    with start_simulator(bed, bed.lan[0], [FIRST], path) as control:
        assert control.ping()
        control.process.terminate()
        assert control.process.wait(timeout=10) == 0
    assert not os.path.exists(path)
