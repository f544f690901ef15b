"""Unsolicited data from a simulated network controller through the UnsolicitedData stream, and firmware
downloads through the RPC service."""

import concurrent.futures
import re
import struct
import subprocess
import threading
import time

import grpc
import pytest

from conftest import (CONTROLLER_IPS, CommandStream, ProgressReader, StreamFlood, Subscription, empty,
                      meta, proc_status, sanitizer_build)
from simctl import wait_until as wait_for

A, B = CONTROLLER_IPS[:2]


def record(size, fill=b"\x00\x01"):
    """A data record: bit 7 of byte 0 set, its length in bytes 2 (low) and 3 (high), NUL bytes inside."""
    body = (fill * size)[: size - 4]
    return bytes([0x80, 0x07]) + struct.pack("<H", size) + body


def routing_commands(sim, address):
    """The handle and routing commands the controller received, in order."""
    keep = (b"IH", b"CF", b"EI", b"DR", b"MG_DR1")
    return [c for c in sim.commands(address) if c.startswith(keep) and not c.startswith(b"MG_IH")]


def test_refused_without_a_controller(server, stub, rpc):
    with pytest.raises(grpc.RpcError) as failure:
        next(stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=1), metadata=meta(A)))
    assert failure.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert failure.value.details() == "Controller not connected!"


def test_each_stream_gets_its_own_kinds_and_the_link_follows_the_union(stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    sim.clear(A)
    messages = Subscription(stub, rpc, A, 1)
    wait_for(lambda: sim.routing(A)["message"] is not None)
    records = Subscription(stub, rpc, A, 4)
    wait_for(lambda: sim.routing(A)["record"] is not None)

    sim.send(A, "message", b"hello\r\n")
    sim.send(A, "interrupt", b"\x00")
    sim.send(A, "record", record(40))
    assert messages.wait_items(1) == [(1, b"hello\r\n")]
    assert records.wait_items(1) == [(4, record(40))]
    # Whatever else the streams got would have come before these.
    sim.send(A, "message", b"end")
    sim.send(A, "record", record(41))
    assert messages.wait_items(2) == [(1, b"hello\r\n"), (1, b"end")]
    assert records.wait_items(2) == [(4, record(40)), (4, record(41))]

    records.cancel()
    wait_for(lambda: sim.routing(A)["record"] is None)
    assert sim.routing(A)["message"] is not None
    messages.cancel()
    wait_for(lambda: sim.routing(A)["message"] is None and not any(
        h["kind"] == "udp" for h in sim.handles(A).values()))

    handle = next(c for c in routing_commands(sim, A) if c.startswith(b"IH"))[2:3]
    number = b"%d" % (handle[0] - ord("A"))
    assert routing_commands(sim, A) == [
        # subscribe 1: open the handle, route messages only
        b"IH" + handle + b"=" + b",".join(b"%d" % int(x) for x in "10.77.0.1".split(".")) + handle_port(sim, A),
        b"CF" + handle, b"EI,,-1", b"DR0",
        # subscribe 5: the handle is kept, records join the messages
        b"CF" + handle, b"EI,,-1", b"DR," + number,
        # back to 1: records are switched off again
        b"CF" + handle, b"EI,,-1", b"DR0",
        # 0: the handle is closed
        b"IH" + handle + b"=>-1",
    ]
    commands.close()


def handle_port(sim, address):
    """The '<port>>1' tail of the handle-opening command, as the controller received it."""
    opening = next(c for c in sim.commands(address) if c.startswith(b"IH") and c.endswith(b">1"))
    return opening[opening.index(b"<"):]


def test_interrupts_records_and_order(stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    everything = Subscription(stub, rpc, A, 7)
    wait_for(lambda: sim.routing(A)["record"] is not None and sim.routing(A)["interrupt"] is not None)
    # An interrupt packet's first status byte has bit 7 set; later ones may be anything, 0 included.
    sent = [("interrupt", b"\xf0\x00", [(2, b"\xf0"), (2, b"\x00")]),
            ("message", b"one", [(1, b"one")]),
            ("record", record(64), [(4, record(64))]),
            ("interrupt", b"\x85", [(2, b"\x85")]),
            ("message", b"two\x00three", [(1, b"two\x00three")])]
    # One at a time: records that wait together are passed on after the rest.
    expected = []
    for kind, data, items in sent:
        sim.send(A, kind, data)
        expected += items
        assert everything.wait_items(len(expected)) == expected
    everything.cancel()
    commands.close()


def test_subscription_survives_a_tcp_reconnection(stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    messages = Subscription(stub, rpc, A, 1)
    # The subscription is in place once its headers have come: the routing commands go out one after another, and
    # a drop between them would refuse the stream instead.
    messages.wait_open()
    assert sim.routing(A)["message"] is not None
    sim.drop(A)
    wait_for(lambda: sim.connections(A)["count"] == 0)
    # The link connects again at the first write after it has seen its connection end; a command that comes
    # before that goes out on the lost connection and fails.
    wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta(A)).connected)
    # The next command reconnects the same link, which checks and restores the subscription.
    assert commands.send(b"MG 3") == b" 3.0000\r\n:"
    sim.send(A, "message", b"after")
    assert messages.wait_items(1) == [(1, b"after")]
    messages.cancel()
    commands.close()


def test_firmware_download_with_progress_to_two_streams(stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    readers = [ProgressReader(stub, rpc, A) for _ in range(2)]
    for reader in readers:
        reader.wait_open()
    # Nine data lines of different lengths and the end record; after the empty line, lines never sent.
    sent = [b":%02X000000" % (i + 1) + b"AB" * (i + 1) for i in range(9)] + [b":00000001FF"]
    never = [b":04000000DEADBEEF" for _ in range(5)]
    image = b"\n".join(sent) + b"\n\n" + b"\n".join(never) + b"\n"
    request = rpc.pb.FirmwareDownloadRequest(firmware=image, enhanced=True)
    assert stub.FirmwareDownload(request, metadata=meta(A), timeout=60).success
    received = [c for c in sim.commands(A) if c.startswith(b"<firmware-line>")]
    assert [c[len(b"<firmware-line>"):] for c in received] == sent
    # A report before each line after the first: the bytes of the lines sent so far, each with its "\n".
    expected, done = [], 0
    for line in sent[:-1]:
        done += len(line) + 1
        expected.append((done, len(image)))
    for reader in readers:
        wait_for(lambda r=reader: len(r.reports) >= len(expected))
        assert reader.cancel() == grpc.StatusCode.CANCELLED
        assert reader.reports == expected
    commands.close()


def test_is_subscribed_tells_what_the_clients_own_streams_want(server, stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)

    def subscribed(types, on=stub):
        return on.IsSubscribed(rpc.pb.IsSubscribedRequest(type=types), metadata=meta(A)).subscribed

    assert subscribed(0) and not subscribed(5)
    records_and_messages = Subscription(stub, rpc, A, 5)
    records_and_messages.call.initial_metadata()
    assert subscribed(5) and not subscribed(1) and not subscribed(0)
    messages = Subscription(stub, rpc, A, 1)
    messages.call.initial_metadata()
    assert subscribed(5)
    # Another client, on a connection of its own, has no stream open.
    with grpc.insecure_channel(server.target, options=[("grpc.use_local_subchannel_pool", 1)]) as channel:
        other = rpc.grpc.CorvaneStub(channel)
        assert subscribed(0, other) and not subscribed(5, other)
    records_and_messages.cancel()
    wait_for(lambda: subscribed(1))
    messages.cancel()
    wait_for(lambda: subscribed(0))
    assert not subscribed(1)
    commands.close()


def test_two_streams_of_one_kind_one_cancelled(server, stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    # Two clients, each on a connection of its own.
    channels = [grpc.insecure_channel(server.target, options=[("grpc.use_local_subchannel_pool", 1)])
                for _ in range(2)]
    stubs = [rpc.grpc.CorvaneStub(channel) for channel in channels]
    first, second = (Subscription(s, rpc, A, 1) for s in stubs)
    first.wait_open()
    second.wait_open()
    sim.send(A, "message", b"both")
    assert first.wait_items(1) == second.wait_items(1) == [(1, b"both")]
    first.cancel()
    # Once the first client no longer counts as subscribed, its stream has been counted out.
    wait_for(lambda: stubs[0].IsSubscribed(rpc.pb.IsSubscribedRequest(type=0), metadata=meta(A)).subscribed)
    assert sim.routing(A)["message"] is not None
    sim.send(A, "message", b"second only")
    assert second.wait_items(2) == [(1, b"both"), (1, b"second only")]
    assert first.items == [(1, b"both")]
    second.cancel()
    for channel in channels:
        channel.close()
    commands.close()


def test_stream_cancelled_while_it_is_opening(stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    # The controller takes its time over the handle report that the subscription starts with.
    sim.reply(A, b"TH", b"C\r\nIHA TCP\r\nIHB AVAILABLE\r\n:", delay_ms=1500, times=1)
    sim.clear(A)
    early = Subscription(stub, rpc, A, 1)
    wait_for(lambda: b"TH" in sim.commands(A))
    early.cancel()
    assert early.error.code() == grpc.StatusCode.CANCELLED
    # The opening's wait for the report ends with the stream: it opens no handle and routes nothing, and the
    # stream's end has nothing to withdraw. The report, still owed, comes later.
    wait_for(lambda: sim.pending(A)["owed"] == 0 and sim.unacked(A) == 0)
    assert not any(c.startswith(b"IH") for c in sim.commands(A))
    assert sim.routing(A)["message"] is None
    assert not any(h["kind"] == "udp" for h in sim.handles(A).values())
    # Nothing of it is left: a new stream subscribes afresh and receives.
    later = Subscription(stub, rpc, A, 4)
    later.wait_open()
    assert sim.routing(A)["message"] is None and sim.routing(A)["record"] is not None
    sim.send(A, "record", record(30))
    assert later.wait_items(1) == [(4, record(30))]
    later.cancel()
    commands.close()


def test_refused_subscription_fails_and_is_counted_out(stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    sim.no_handles(A)
    refused = Subscription(stub, rpc, A, 4)
    error = refused.wait_end()
    assert error.code() == grpc.StatusCode.FAILED_PRECONDITION
    assert error.details() == "Couldn't subscribe to unsolicited data!"
    assert not stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=4), metadata=meta(A)).subscribed
    assert stub.Error(empty(rpc), metadata=meta(A)).error == "No handles available on controller!"
    sim.no_handles(A, False)
    messages = Subscription(stub, rpc, A, 1)
    messages.wait_open()
    # The refused stream's records are no longer wanted: the link ends up routing messages only.
    wait_for(lambda: sim.routing(A)["record"] is None and sim.routing(A)["message"] is not None)
    assert stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=1), metadata=meta(A)).subscribed
    messages.cancel()
    commands.close()


@pytest.mark.parametrize("how", ["silent", "drop"])
def test_enhanced_firmware_download_that_the_controller_abandons(stub, rpc, sim, how):
    """The loader falls silent at the last line, or drops the connection midway: the download fails, and the
    controller is usable again afterwards."""
    commands = CommandStream(stub, rpc, A)
    progress = ProgressReader(stub, rpc, A)
    progress.wait_open()
    lines = [b":%02X000000" % (i + 1) + b"AB" * (i + 1) for i in range(3)] + [b":00000001FF"]
    image = b"\n".join(lines) + b"\n"
    sim.firmware_fail(A, after=len(lines) if how == "silent" else 2, how=how)
    request = rpc.pb.FirmwareDownloadRequest(firmware=image, enhanced=True)
    assert not stub.FirmwareDownload(request, metadata=meta(A), timeout=90).success
    error = stub.Error(empty(rpc), metadata=meta(A)).error
    if how == "drop":
        assert error == "Connection lost during firmware download"
    else:
        assert error != "Unknown error"
        sim.silence(A, False)
    # A report before each line after the first, as far as the transfer went: once the connection is lost, the
    # rest of the image stays unsent.
    sent = [c for c in sim.commands(A) if c.startswith(b"<firmware-line>")]
    assert len(sent) == (len(lines) if how == "silent" else 2)
    wait_for(lambda: len(progress.reports) == len(sent) - 1)
    assert progress.cancel() == grpc.StatusCode.CANCELLED
    assert commands.send(b"MG 4") == b" 4.0000\r\n:"
    commands.close()


def test_a_burst_arrives_whole_and_the_message_after_it_at_once(stub, rpc, sim):
    # Messages that queue up for a slow client go out together; the last one queued must not wait for more.
    commands = CommandStream(stub, rpc, A)
    messages = Subscription(stub, rpc, A, 1)
    wait_for(lambda: sim.routing(A)["message"] is not None)
    sent, _ = sim.send_timed(A, "message", b"burst", count=1000, interval_ms=0.1)
    assert sent == 1000
    sim.send(A, "message", b"last")
    assert messages.wait_items(1001, timeout=20) == [(1, b"burst")] * 1000 + [(1, b"last")]
    messages.cancel()
    commands.close()


# The server's bound on what one stream's unsent messages may take, in bytes (each message counted at its encoded
# size plus 128 bytes).
BACKLOG_LIMIT = 128 << 20


def resident_bytes(pid):
    return proc_status(pid, "VmRSS") * 1024


class PeakMemory:
    """The highest resident set of a process while the block runs, above what it was at the start."""

    def __init__(self, pid):
        self.pid = pid
        self.growth = 0

    def __enter__(self):
        self._base = resident_bytes(self.pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while not self._stop.wait(0.02):
            self.growth = max(self.growth, resident_bytes(self.pid) - self._base)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class CountingReader(Subscription):
    """A Subscription that keeps no items (a flood of them would fill the test's memory): how many arrived, and
    the first few that were not the expected one."""

    def __init__(self, stub, rpc, address, types, expected):
        self.count = 0
        self.unexpected = []
        self._expected = expected
        super().__init__(stub, rpc, address, types)

    def _read(self):
        try:
            for item in self.call:
                if (item.type, item.bytes) != self._expected and len(self.unexpected) < 5:
                    self.unexpected.append((item.type, item.bytes[:40]))
                self.count += 1
        except grpc.RpcError as error:
            self.error = error


# ASan keeps freed memory back for a while (256 MB by default), which would hide what the server holds; a small
# quarantine keeps its resident set close to what is in use. Nothing for the release build.
SMALL_QUARANTINE = {"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=16"}


def memory_allowance():
    """How far the server's resident set may grow while one stream holds the bound's worth of messages: 40 % more
    for gRPC's buffers and the allocator's rounding; on the sanitizer build, whose allocator puts red zones around
    every block and keeps shadow memory besides, twice the bound."""
    return BACKLOG_LIMIT * (2.0 if sanitizer_build() else 1.4)


def wait_back(pid, start):
    """Waits until the server's resident set has come back near `start`, where it was before a backlog grew. Not
    on the sanitizer build: its allocator, not the C library's, decides when freed memory goes back, and keeps
    much of it."""
    if sanitizer_build():
        return
    try:
        wait_for(lambda: resident_bytes(pid) < start + (32 << 20), timeout=10)
    except AssertionError:
        pytest.fail("the server still holds %.0f MB more than before" % ((resident_bytes(pid) - start) / 1e6))


def reader_goes_on(sim, reader, count, commands, channels):
    """A reader that has had `count` messages gets the next one too, and nothing it did not expect; then the
    reader, the commands and the channels close."""
    sim.send(A, "message", b"after")
    wait_for(lambda: reader.count == count + 1)
    assert reader.unexpected == [(1, b"after")]
    reader.cancel()
    commands.close()
    for channel in channels:
        channel.close()


def test_a_subscriber_that_does_not_read_is_ended_and_the_others_lose_nothing(start_server, bed, rpc, sim):
    server = start_server(extra_env=SMALL_QUARANTINE)
    channels = [grpc.insecure_channel(server.target, options=[("grpc.use_local_subchannel_pool", 1)])
                for _ in range(2)]
    stub, idle_stub = (rpc.grpc.CorvaneStub(channel) for channel in channels)
    commands = CommandStream(stub, rpc, A)
    message = bytes(range(256)) * 32
    # The client that does not read, on a connection of its own; another one reads everything.
    idle = idle_stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=1), metadata=meta(A))
    idle.initial_metadata()
    reader = CountingReader(stub, rpc, A, 1, (1, message))
    reader.call.initial_metadata()
    wait_for(lambda: sim.routing(A)["message"] is not None)

    # Twice what the bound lets the server queue for one stream: without the bound it would hold all of it. One
    # burst at a time, each once the reader has had the one before: no more at once than the server's socket
    # holds, so that none is lost on the way in, however busy the machine.
    burst = 256
    sent = 0
    start = resident_bytes(server.proc.pid)
    with PeakMemory(server.proc.pid) as memory:
        while sent < 2 * BACKLOG_LIMIT // len(message):
            sent += sim.send(A, "message", message, count=burst)
            wait_for(lambda: reader.count >= sent)
        line = server.wait_for_log("fell more than %d bytes behind" % BACKLOG_LIMIT)
        # The stream has ended in the server without its client doing anything: it no longer counts among the
        # client's subscriptions.
        wait_for(lambda: idle_stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=0), metadata=meta(A)).subscribed)
    # The log names the stream: its address and its client.
    assert "UnsolicitedData stream of %s for ipv4:%s:" % (A, bed.client_ip) in line
    assert sum("bytes behind" in entry for entry in server.lines) == 1
    assert reader.count == sent and reader.unexpected == []
    # What the server held for the two streams stayed near the bound (the other half went to the reader only).
    assert memory.growth < memory_allowance(), "the server grew by %.0f MB" % (memory.growth / 1e6)

    # When the client reads at last, it gets the messages that had reached it, then the status.
    got = 0
    with pytest.raises(grpc.RpcError) as failure:
        for item in idle:
            assert (item.type, item.bytes) == (1, message)
            got += 1
    assert failure.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    assert failure.value.details() == "Client fell more than %d bytes behind: stream ended" % BACKLOG_LIMIT
    assert 0 < got < sent // 2
    # What it held has gone back to the system.
    wait_back(server.proc.pid, start)

    reader_goes_on(sim, reader, sent, commands, channels)


def test_a_flood_of_one_byte_interrupts_is_bounded_by_what_it_costs(start_server, bed, rpc, sim):
    """Each interrupt is a message of its own that takes next to nothing on the wire but a message's upkeep in the
    server: the bound holds for them as for long messages."""
    server = start_server(extra_env=SMALL_QUARANTINE)
    channel = server.channel()
    stub = rpc.grpc.CorvaneStub(channel)
    commands = CommandStream(stub, rpc, A)
    idle = stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=2), metadata=meta(A))
    idle.initial_metadata()
    wait_for(lambda: sim.routing(A)["interrupt"] is not None)

    # About a million of them fill the bound; a busy link drops some datagrams, so the flood goes on, in bursts of
    # 160,000, until the stream has ended (or far beyond the bound).
    packet = bytes(range(0x80, 0x90))
    sent = 0
    start = resident_bytes(server.proc.pid)
    with PeakMemory(server.proc.pid) as memory:
        while not any("bytes behind" in entry for entry in server.lines):
            assert sent < 5_000_000, "the stream did not end"
            sent += len(packet) * sim.send(A, "interrupt", packet, count=10000, interval_ms=0.1)
        line = server.wait_for_log("bytes behind")
    assert "UnsolicitedData stream of %s for ipv4:%s:" % (A, bed.client_ip) in line
    assert memory.growth < memory_allowance(), "the server grew by %.0f MB" % (memory.growth / 1e6)
    # Nothing routes interrupts any more: the stream has ended in the server, its subscription withdrawn.
    wait_for(lambda: sim.routing(A)["interrupt"] is None)
    assert sim.send(A, "interrupt", packet) == 0
    # The million small messages it held have gone back to the system.
    wait_back(server.proc.pid, start)
    idle.cancel()
    commands.close()
    channel.close()


# A command sent while a controller floods its link is answered within this many seconds: a few batches of
# datagrams and the command's own round trip, on a busy machine (0.1 s typically and 0.31 s at worst in 30 runs
# under a load of 11 to 18 on 8 cores; a link that read until its socket was empty held it back for as long as the
# flood went on, 1.1 to 1.7 s here).
FLOODED_COMMAND_BOUND = 0.75


def test_a_flood_holds_back_neither_commands_nor_the_reader(start_server, rpc, sim):
    """1,000-byte messages as fast as the controller can send them, to a client that reads them: the link hands them
    on while they come, commands sent meanwhile are answered at once, and the server holds no more than what the
    stream's queue holds. Datagrams the server's socket cannot take are lost there, as UDP may lose them."""
    server = start_server(extra_env=SMALL_QUARANTINE)
    channels = [grpc.insecure_channel(server.target, options=[("grpc.use_local_subchannel_pool", 1)])
                for _ in range(2)]
    stub, reader_stub = (rpc.grpc.CorvaneStub(channel) for channel in channels)
    commands = CommandStream(stub, rpc, A)
    message = bytes(range(250)) * 4
    reader = CountingReader(reader_stub, rpc, A, 1, (1, message))
    reader.call.initial_metadata()
    wait_for(lambda: sim.routing(A)["message"] is not None)

    # Fewer than the stream's bound holds (each counted at its encoded size plus 128 bytes): however slowly the
    # client reads, its stream stays open, and what the server holds beyond the stream's queue shows.
    count = 100_000
    assert count * (len(message) + 128 + 8) < BACKLOG_LIMIT
    flood = {}

    def send():
        flood["sent"] = sim.send(A, "message", message, count=count)
        flood["delivered"] = reader.count

    sender = threading.Thread(target=send)
    latencies = []
    with PeakMemory(server.proc.pid) as memory:
        sender.start()
        time.sleep(0.2)
        flooding = sender.is_alive()
        while True:
            sent_at = time.monotonic()
            assert commands.send(b"MG 1") == b" 1.0000\r\n:"
            latencies.append(time.monotonic() - sent_at)
            if not sender.is_alive():
                break
            time.sleep(0.05)
        assert flooding, "the flood was over before the first command"
        sender.join()
        # The reader takes what it was handed at its own pace.
        last, quiet_since = -1, time.monotonic()
        while time.monotonic() - quiet_since < 1.0 and reader.error is None:
            if reader.count != last:
                last, quiet_since = reader.count, time.monotonic()
            time.sleep(0.05)
    summary = "%d sent, %d read by the end of the flood, %d in all; commands took %s s" % (
        flood["sent"], flood["delivered"], reader.count, " ".join("%.3f" % t for t in latencies))
    assert max(latencies) < FLOODED_COMMAND_BOUND, summary
    assert flood["sent"] == count
    assert 0 < flood["delivered"] <= reader.count <= count, summary
    assert reader.error is None, summary
    assert reader.unexpected == []
    assert memory.growth < memory_allowance(), "the server grew by %.0f MB; %s" % (memory.growth / 1e6, summary)

    reader_goes_on(sim, reader, last, commands, channels)


# The server's bound on what the unsent messages of all streams together may take, counted as for one stream.
BACKLOG_TOTAL_LIMIT = 256 << 20


class RunReader(Subscription):
    """A Subscription that keeps, of the messages it reads, only their first 4 bytes as runs: [number, count], one
    for each run of messages that begin with the same number, in the order they came."""

    def __init__(self, stub, rpc, address):
        self.count = 0
        self.runs = []
        # Cleared, the reader takes nothing more until it is set again.
        self.gate = threading.Event()
        self.gate.set()
        super().__init__(stub, rpc, address, 1)

    def _read(self):
        try:
            for item in self.call:
                number = struct.unpack("<I", item.bytes[:4])[0] if item.type == 1 else -1
                if self.runs and self.runs[-1][0] == number:
                    self.runs[-1][1] += 1
                else:
                    self.runs.append([number, 1])
                self.count += 1
                self.gate.wait()
        except grpc.RpcError as error:
            self.error = error


def test_streams_that_do_not_read_are_bounded_together_and_the_reader_loses_nothing(start_server, bed, rpc, sim):
    # Ten streams of one client that never reads, each far below its own bound when they reach the bound of all
    # together: the ones furthest behind end first, the stream that reads is never ended for them, and what the
    # ended ones held goes back to the system.
    server = start_server(extra_env=SMALL_QUARANTINE)
    pid = server.proc.pid
    channels = [grpc.insecure_channel(server.target, options=[("grpc.use_local_subchannel_pool", 1)])
                for _ in range(2)]
    stub, idle_stub = (rpc.grpc.CorvaneStub(channel) for channel in channels)
    commands = CommandStream(stub, rpc, A)
    idle = [idle_stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=1), metadata=meta(A)) for _ in range(10)]
    for call in idle:
        call.initial_metadata()
    reader = RunReader(stub, rpc, A)
    reader.call.initial_metadata()
    wait_for(lambda: sim.routing(A)["message"] is not None)
    start = resident_bytes(pid)

    # Bursts of 8 KB messages, each numbered, each once the reader has had the one before (see above), until
    # every idle stream has ended; without a common bound each would hold its own bound's worth.
    filler = bytes(range(256)) * 32
    burst = 256
    sent = []
    ended = lambda: sum("bytes behind" in line for line in server.lines)
    with PeakMemory(pid) as memory:
        while ended() < len(idle):
            assert sum(sent) < 3 * BACKLOG_LIMIT // len(filler), "only %d streams ended" % ended()
            sent.append(sim.send(A, "message", struct.pack("<I", len(sent)) + filler, count=burst))
            wait_for(lambda: reader.count >= sum(sent))
    assert memory.growth < memory_allowance() * BACKLOG_TOTAL_LIMIT / BACKLOG_LIMIT, \
        "the server grew by %.0f MB" % (memory.growth / 1e6)
    lines = [line for line in server.lines if "bytes behind" in line]
    assert len(lines) == len(idle)
    assert all("UnsolicitedData stream of %s for ipv4:%s:" % (A, bed.client_ip) in line for line in lines)
    # The reader got every message, once, in order.
    assert reader.runs == [[number, count] for number, count in enumerate(sent) if count]
    assert reader.error is None

    for call in idle:
        with pytest.raises(grpc.RpcError) as failure:
            for _ in call:
                pass
        assert failure.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        assert re.fullmatch(r"Client fell more than \d+ bytes behind: stream ended", failure.value.details())
    # What the ended streams held is given back.
    wait_back(pid, start)

    # The reader's stream goes on.
    sim.send(A, "message", b"\xff\xff\xff\xffafter")
    wait_for(lambda: reader.count == sum(sent) + 1)
    assert reader.runs[-1] == [0xffffffff, 1]
    reader.cancel()
    commands.close()
    for channel in channels:
        channel.close()


def udp_receive_errors(bed):
    """Datagrams that the server's host dropped because a socket's receive buffer was full."""
    snmp = bed.run(bed.server, ["cat", "/proc/net/snmp"], stdout=subprocess.PIPE, text=True).stdout
    names, values = [line.split() for line in snmp.splitlines() if line.startswith("Udp:")][:2]
    return int(values[names.index("RcvbufErrors")])


def commanding(stub, rpc, stream, k, stop, failures):
    """Commands back to back on `stream`, a program download every 20th, until `stop` is set; how many."""
    n = 0
    while not stop.is_set():
        n += 1
        if n % 20 == 0:
            if not stub.SetProgram(rpc.pb.SetProgramRequest(command=b"DL", program=b"#A\rEN"),
                                   metadata=meta(A)).success:
                failures.append((k, n, "SetProgram"))
        else:
            value = k * 100000 + n
            reply = stream.send(b"MG %d" % value)
            if reply != b" %d.0000\r\n:" % value:
                failures.append((k, n, reply))
    return n


def test_a_reader_that_keeps_up_loses_nothing_while_clients_command(start_server, bed, rpc, sim):
    """A flood of numbered messages to one reader while three clients send commands back to back: the link takes
    datagrams in while it waits for the commands' replies, so none waits in the socket until it overflows. The
    reader gets every message, in order, and every command its own reply. A link that took datagrams in only
    between commands let them wait in the socket for as long as commands came, and lost all but what the socket
    holds (6,553 of 25,600 here). At 32,000 a second: twice that, the bench's figure, is more than a machine whose
    every core is busy gives the server, commands or none."""
    server = start_server()
    channels = [grpc.insecure_channel(server.target, options=[("grpc.use_local_subchannel_pool", 1)])
                for _ in range(4)]
    reader_stub, *stubs = (rpc.grpc.CorvaneStub(channel) for channel in channels)
    streams = [CommandStream(stub, rpc, A) for stub in stubs]
    reader = RunReader(reader_stub, rpc, A)
    reader.call.initial_metadata()
    wait_for(lambda: sim.routing(A)["message"] is not None)
    errors = udp_receive_errors(bed)

    stop = threading.Event()
    failures = []
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        clients = [pool.submit(commanding, stubs[k], rpc, streams[k], k, stop, failures) for k in range(3)]
        time.sleep(0.3)
        count = 25_600
        # The sanitizer build takes each datagram in at a fraction of the speed.
        seconds = 3.2 if sanitizer_build() else 0.8
        sent = sim.send(A, "message", bytes(200), count=count, interval_ms=seconds * 1000 / count, numbered=True)
        try:
            wait_for(lambda: reader.count >= sent, timeout=10)
        except AssertionError:
            pass
        stop.set()
        commands = [client.result(30) for client in clients]
    summary = "%d of %d messages read, %d lost in the server's socket; commands %s" % (
        reader.count, sent, udp_receive_errors(bed) - errors, commands)
    assert sent == count
    assert reader.runs == [[number, 1] for number in range(count)], summary
    assert failures == [], summary
    assert all(n > 20 for n in commands), summary
    reader.cancel()
    for stream in streams:
        stream.close()
    for channel in channels:
        channel.close()


def test_a_reader_that_keeps_up_is_not_ended_for_many_small_backlogs_of_another_controller(start_server, rpc, sim):
    # One client holds 2,000 streams of controller B that it never reads, each with a small share of the bound of
    # all backlogs, far smaller than what the reader of controller A is behind during one of its bursts. The streams
    # that have gone longest without taking anything end, one after the other; the reader never does, nor does a
    # reader of B that keeps up.
    server = start_server(extra_env=SMALL_QUARANTINE)
    # The readers' client takes no more than its first window while it does not read.
    channel = grpc.insecure_channel(server.target, options=[("grpc.use_local_subchannel_pool", 1),
                                                            ("grpc.http2.bdp_probe", 0)])
    stub = rpc.grpc.CorvaneStub(channel)
    commands = [CommandStream(stub, rpc, address) for address in (A, B)]
    idle = StreamFlood(rpc, server.target, B, 2000, greet=True, unsolicited=1)
    try:
        assert idle.outcomes == ["open"] * 2000, [o for o in idle.outcomes if o != "open"][:3]
        reader, b_reader = RunReader(stub, rpc, A), RunReader(stub, rpc, B)
        for subscription in (reader, b_reader):
            subscription.call.initial_metadata()
        wait_for(lambda: sim.routing(A)["message"] is not None and sim.routing(B)["message"] is not None)

        ended = lambda: [line for line in server.lines if "bytes behind" in line]
        b_sent = []

        def fill(message):
            # B's messages, each queued 2,001 times, one at a time (once B's reader has had the one before, so
            # that none is lost on its way however slow the server is), until the backlogs together have reached
            # their bound: one more of B's streams has ended for it. Returns how many it took.
            before, first = len(ended()), len(b_sent)
            deadline = time.monotonic() + 120
            while len(ended()) == before:
                assert time.monotonic() < deadline, "the backlogs never reached their bound"
                b_sent.append(sim.send(B, "message", struct.pack("<I", len(b_sent)) + message))
                wait_for(lambda: b_reader.count >= sum(b_sent) or b_reader.error is not None, timeout=20)
                assert b_reader.error is None, b_reader.error
            return len(b_sent) - first

        filler = bytes(range(256)) * 32
        short = filler[:1024]
        fill(filler)
        # For a while after, gRPC goes on moving up to a window's worth of each idle stream's messages into its
        # client's buffers, which gives their room back: top up (with short messages, each about 2 MB for all of
        # B's streams, a few streams ending each time) until that is over, when one message is enough each time.
        singles = 0
        while singles < 4:
            singles = singles + 1 if fill(short) == 1 else 0
            time.sleep(0.25)
        # Bursts of numbered 8 KB messages on A, each once the reader has had the one before, and each sent whole
        # before the reader takes any of it: during each, the reader is about 2 MB behind, several times what any
        # of B's streams holds, and its oldest message is the youngest of all. Before each, B's streams are
        # brought back to the bound, so that the burst takes the total past it.
        burst = 256
        sent = []
        by_bursts = 0
        for _ in range(16):
            fill(short)
            time.sleep(0.2)
            before = len(ended())
            reader.gate.clear()
            sent.append(sim.send(A, "message", struct.pack("<I", len(sent)) + filler, count=burst))
            reader.gate.set()
            wait_for(lambda: reader.count >= sum(sent) or reader.error is not None, timeout=20)
            assert reader.error is None, "the reader ended after %d of %d messages: %s; %d streams of B had ended" \
                % (reader.count, sum(sent), reader.error, len(ended()))
            time.sleep(0.1)
            by_bursts += len(ended()) - before
        # The bursts took the backlogs past their bound, and ended B's streams for it.
        assert by_bursts >= len(sent), by_bursts
        assert reader.runs == [[number, count] for number, count in enumerate(sent) if count]
        assert b_reader.runs == [[number, count] for number, count in enumerate(b_sent) if count]
        assert b_reader.error is None
        lines = ended()
        assert all("UnsolicitedData stream of %s for" % B in line for line in lines), lines[:3]
        assert len(lines) < 2000
        codes = idle.cancel()
    finally:
        idle.kill()
    # A client that cancels without reading learns no other status.
    assert set(codes) <= {"CANCELLED", "RESOURCE_EXHAUSTED"}
    # The reader's stream goes on.
    sim.send(A, "message", b"\xff\xff\xff\xffafter")
    wait_for(lambda: reader.count == sum(sent) + 1)
    assert reader.runs[-1] == [0xffffffff, 1]
    reader.cancel()
    b_reader.cancel()
    for stream in commands:
        stream.close()
    channel.close()
