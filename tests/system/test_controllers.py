"""Controllers behind the RPC service: the Commands stream, the controller registry, the per-controller methods
and the Progress stream, through the real server and a simulated network controller."""

import concurrent.futures
import os
import re
import socket
import threading
import time

import grpc
import pytest

from conftest import (CONTROLLER_IPS, LATE_DELAYS_MS, CommandStream, ProgressReader, StreamFlood, Subscription, empty,
                      meta, proc_status, thread_count, wait_for_drops)
from simctl import wait_until as wait_for

A, B = CONTROLLER_IPS[0], CONTROLLER_IPS[1]


def test_greeting_then_commands_with_replies(stub, rpc, sim):
    stream = CommandStream(stub, rpc, A, greet=False)
    # The first message opens the exchange: answered empty, never sent to the controller.
    assert stream.send(b"MG 7") == b""
    assert stream.send(b"MG 1") == b" 1.0000\r\n:"
    sim.reply(A, b"XQ\x00Z", b"a\x00b\r\n:")
    assert stream.send(b"XQ\x00Z") == b"a\x00b\r\n:"
    assert b"XQ\x00Z\r" in sim.received(A)
    assert b"MG 7" not in sim.received(A)
    assert stream.close() == grpc.StatusCode.CANCELLED


def test_command_time_out_answers_empty_and_error_tells_why(stub, rpc, sim):
    stream = CommandStream(stub, rpc, A)
    sim.reply(A, b"MG 2", b" 2.00")  # never ends in a prompt
    assert stream.send(b"MG 2", timeout=300) == b""
    assert stub.Error(empty(rpc), metadata=meta(A)).error == "Received incomplete response:  2.00"
    # The rest of that reply is owed: with a controller that answers nothing, the link cannot be brought into step
    # before the next command, which is then not sent.
    sim.silence(A, True)
    assert stream.send(b"MG 3", timeout=200) == b""
    assert stub.Error(empty(rpc), metadata=meta(A)).error == \
        "No answer from controller to the command that resynchronises it after a late reply"
    assert b"MG 3" not in sim.commands(A)
    sim.silence(A, False)
    sim.reply(A, b"MG 4", b"", times=1)  # never answered
    assert stream.send(b"MG 4", timeout=200) == b""
    assert stub.Error(empty(rpc), metadata=meta(A)).error.startswith("Read failed: ")
    stream.close()


def test_a_late_reply_goes_to_no_later_command(server, stub, rpc, sim):
    """A reply that comes after its command's time-out is dropped before the next command is written, and the log
    says how much went: every later command, of this client or another, gets its own reply."""
    stream, other = CommandStream(stub, rpc, A), CommandStream(stub, rpc, A)
    sim.reply(A, b"MG 8", b" 8.0000\r\n:", delay_ms=300, times=1)
    assert stream.send(b"MG 8", timeout=100) == b""
    # The late reply has reached the server's side of the connection before the next command.
    wait_for(lambda: sim.pending(A)["owed"] == 0 and sim.unacked(A) == 0)
    assert stream.send(b"MG 9") == b" 9.0000\r\n:"
    assert other.send(b"MG 10") == b" 10.0000\r\n:"
    assert stream.send(b"MG 11") == b" 11.0000\r\n:"
    server.wait_for_log("%s: dropped 10 late reply bytes" % A)
    stream.close()
    other.close()


def owe_a_late_reply(stream, sim, address):
    """`MG 1` times out on the stream and its reply comes later, before anything else is sent: it waits on the
    server's side of the connection."""
    sim.reply(address, b"MG 1", b" 1.0000\r\n:", delay_ms=300, times=1)
    assert stream.send(b"MG 1", timeout=100) == b""
    wait_for(lambda: sim.pending(address)["owed"] == 0 and sim.unacked(address) == 0)


def drops_logged(server, address):
    """The byte counts of the server's drops of late replies on the controller, in order; once the drop of the
    late reply that owe_a_late_reply made has been logged."""
    server.wait_for_log("%s: dropped 10 late reply bytes before the next command" % address)
    return [int(n) for line in server.lines for n in re.findall(re.escape(address) + r": dropped (\d+) late", line)]


def set_program(stub, rpc, m):
    return stub.SetProgram(rpc.pb.SetProgramRequest(command=b"DL", program=b"#A\rMG 2\rEN"), metadata=m).success


def set_array(stub, rpc, m):
    return stub.SetArray(rpc.pb.SetArrayRequest(name=b"a", array=b"1,2", start=0, end=1), metadata=m).success


def download_firmware(stub, rpc, m):
    return stub.FirmwareDownload(rpc.pb.FirmwareDownloadRequest(firmware=b"image"), metadata=m).success


def subscribe(stub, rpc, m):
    messages = Subscription(stub, rpc, m[0][1], 1)
    messages.wait_open()
    subscribed = stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=1), metadata=m).subscribed
    messages.cancel()
    return subscribed


@pytest.mark.parametrize("call", [set_program, set_array, download_firmware, subscribe])
def test_a_late_reply_is_dropped_before_every_call_that_writes_to_the_controller(server, stub, rpc, sim, call):
    """The reply bytes that wait on the link are dropped before the first command of each call that writes to the
    controller: the call's own exchange gets its own replies, and so does the next command."""
    stream = CommandStream(stub, rpc, A)
    owe_a_late_reply(stream, sim, A)
    assert call(stub, rpc, meta(A))
    assert stub.Error(empty(rpc), metadata=meta(A)).error.startswith("Read failed: ")
    assert stream.send(b"MG 9") == b" 9.0000\r\n:"
    assert drops_logged(server, A) == [10]
    stream.close()


def test_a_late_reply_is_dropped_before_the_subscription_is_withdrawn(server, stub, rpc, sim):
    stream = CommandStream(stub, rpc, A)
    messages = Subscription(stub, rpc, A, 1)
    messages.wait_open()
    owe_a_late_reply(stream, sim, A)
    messages.cancel()
    wait_for(lambda: not any(h["kind"] == "udp" for h in sim.handles(A).values()))
    assert stream.send(b"MG 9") == b" 9.0000\r\n:"
    assert drops_logged(server, A) == [10]
    stream.close()


def test_calls_that_only_look_at_the_link_leave_a_late_reply_to_the_client(stub, rpc, sim):
    """Calls that write nothing to the controller drop nothing: the client collects the late reply with an empty
    read, and the next command gets its own reply."""
    stream = CommandStream(stub, rpc, A)
    owe_a_late_reply(stream, sim, A)
    m = meta(A)
    assert stub.Connected(empty(rpc), metadata=m).connected
    assert stub.Type(empty(rpc), metadata=m).type == 1
    assert stub.Error(empty(rpc), metadata=m).error.startswith("Read failed: ")
    assert stub.SetTimeout(rpc.pb.SetTimeoutRequest(timeout=2000), metadata=m).success
    assert not stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=1), metadata=m).subscribed
    assert stream.send(b"", b"") == b" 1.0000\r\n:"
    assert stream.send(b"MG 9") == b" 9.0000\r\n:"
    stream.close()


def reply_late_during_the_next_call(stream, sim, address, delay_ms, command=b"MG 1"):
    """`command` gives up after 100 ms on the stream, and its reply comes `delay_ms` after the controller took it:
    in the middle of the call queued behind it. Returns once the controller has the command."""
    sim.reply(address, command, b" 1.0000\r\n:", delay_ms=delay_ms, times=1)
    stream.put(command, timeout=100)
    wait_for(lambda: command in sim.commands(address))


def with_commands(stub, rpc, m, other, sim):
    return other.send(b"MG 5") == b" 5.0000\r\n:"


def with_program(stub, rpc, m, other, sim):
    return set_program(stub, rpc, m) and b"<program>#A\rMG 2\rEN\r" in sim.commands(m[0][1])


def with_array(stub, rpc, m, other, sim):
    return set_array(stub, rpc, m) and b"<array>1,2" in sim.commands(m[0][1])


def with_firmware(stub, rpc, m, other, sim):
    return download_firmware(stub, rpc, m) and b"<firmware>image" in sim.commands(m[0][1])


def with_subscription(stub, rpc, m, other, sim):
    return subscribe(stub, rpc, m)


@pytest.mark.parametrize("call", [with_commands, with_program, with_array, with_firmware, with_subscription])
def test_a_late_reply_that_comes_during_the_next_call_is_not_its_answer(server, stub, rpc, sim, call):
    """Client A's command gives up, and its reply comes while the next call (another client's, queued behind it)
    is under way: the call does what it was asked and gets its own replies, the late reply is dropped (and
    logged), and every later command of every client gets its own reply."""
    stream, other = CommandStream(stub, rpc, A), CommandStream(stub, rpc, A)
    drops = 0
    for delay_ms in LATE_DELAYS_MS:
        sim.clear(A)
        reply_late_during_the_next_call(stream, sim, A, delay_ms)
        assert call(stub, rpc, meta(A), other, sim), "late reply after %d ms" % delay_ms
        # A reply that made it in time on a loaded machine (a few ms before the time-out) is no late one.
        mine = next(stream.call).response
        assert mine in (b"", b" 1.0000\r\n:")
        drops += mine == b""
        assert other.send(b"MG 7") == b" 7.0000\r\n:", "late reply after %d ms" % delay_ms
        assert stream.send(b"MG 8") == b" 8.0000\r\n:"
        wait_for_drops(server, A, drops)
    # The controller took nothing for a download or an image that it was not meant to.
    assert not any(c.startswith((b"<program>", b"<array>", b"<firmware>")) and b"MG 7" in c for c in sim.commands(A))
    stream.close()
    other.close()


def test_replies_owed_without_a_command_that_gave_up_shift_no_later_reply(server, stub, rpc, sim):
    """A reply that never comes (the controller dropped the command) leaves nothing to wait for, and the reply to
    the second command of a request that carried two comes during the next call: neither is taken for another
    command's reply, nor shifts the replies after it."""
    stream, other = CommandStream(stub, rpc, A), CommandStream(stub, rpc, A)
    sim.reply(A, b"MG 2", b"", times=1)  # never answered
    assert stream.send(b"MG 2", timeout=100) == b""
    reply_late_during_the_next_call(stream, sim, A, 150)
    assert other.send(b"MG 5") == b" 5.0000\r\n:"
    assert next(stream.call).response == b""
    for n in (6, 7, 8):
        assert stream.send(b"MG %d" % n) == b" %d.0000\r\n:" % n
        assert other.send(b"MG %d" % (n + 10)) == b" %d.0000\r\n:" % (n + 10)

    sim.reply(A, b"MG 3", b" 3.0000\r\n:", delay_ms=150, times=1)
    stream.put(b"MG 4\rMG 3")
    assert next(stream.call).response == b" 4.0000\r\n:"
    assert other.send(b"MG 5") == b" 5.0000\r\n:"
    assert stream.send(b"MG 6") == b" 6.0000\r\n:"
    wait_for_drops(server, A, 2)
    stream.close()
    other.close()


def test_commands_without_address_are_refused(server, stub, rpc):
    for metadata in (None, (("address", ""),)):
        call = stub.Commands(iter([rpc.pb.CommandRequest()]), metadata=metadata)
        with pytest.raises(grpc.RpcError) as failure:
            list(call)
        assert failure.value.code() == grpc.StatusCode.INVALID_ARGUMENT
        assert failure.value.details() == "Address not found in metadata!"
    server.wait_for_log("No address in context!")


def test_two_streams_share_one_link_and_never_overlap(stub, rpc, sim):
    first, second = CommandStream(stub, rpc, A), CommandStream(stub, rpc, A)
    assert sim.connections(A)["accepted"] == 1
    sim.clear(A)
    sim.reply(A, b"MG 10", b" 10.0000\r\n:", delay_ms=1000)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        slow = pool.submit(first.send, b"MG 10")
        wait_for(lambda: b"MG 10" in sim.commands(A))
        fast = pool.submit(second.send, b"MG 11")
        assert slow.result(5) == b" 10.0000\r\n:"
        assert fast.result(5) == b" 11.0000\r\n:"
    # The second command reached the controller only once the reply to the first had gone out: one command at a
    # time on the link.
    assert sim.pending(A)["overlaps"] == []
    assert sim.commands(A) == [b"MG 10", b"MG 11"]

    first.close()
    assert stub.Connected(empty(rpc), metadata=meta(A)).connected
    second.close()
    wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta(A)).connected)
    wait_for(lambda: sim.connections(A)["count"] == 0)


def test_dropped_link_is_replaced_and_progress_stays_on_the_old_link(stub, rpc, sim):
    first = CommandStream(stub, rpc, A)
    old_link = ProgressReader(stub, rpc, A)
    old_link.wait_open()
    # The link's connection is open once the controller has taken it: a drop before that would drop nothing.
    wait_for(lambda: sim.connections(A)["count"] == 1)
    sim.drop(A)
    wait_for(lambda: sim.connections(A)["count"] == 0)
    # Only a link that has seen its connection end is replaced; until then a new stream still takes it.
    wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta(A)).connected)
    second = CommandStream(stub, rpc, A)
    # The new link's connection is open on its side once the controller's system has it; the controller takes it
    # up a moment later.
    wait_for(lambda: sim.connections(A)["accepted"] == 2)
    # The first stream's next command already goes to the new link.
    assert first.send(b"MG 5") == b" 5.0000\r\n:"
    assert sim.connections(A)["accepted"] == 2
    # A long command on the new link reports progress to a stream of the new link, not to the one of the old.
    new_link = ProgressReader(stub, rpc, A)
    new_link.wait_open()
    command = b"MG " + b"9" * 2000
    assert second.send(command) != b""
    wait_for(lambda: len(new_link.reports) == len(range(450, len(command) + 1, 450)))
    assert new_link.cancel() == grpc.StatusCode.CANCELLED
    # The old link's stream was open all along (not refused at once) and got nothing.
    assert old_link.cancel() == grpc.StatusCode.CANCELLED
    assert old_link.reports == []
    first.close()
    second.close()


def test_stream_cancelled_during_a_command(stub, rpc, sim):
    """The command runs to its end on the link, the stream ends, and its hold on the controller goes with it."""
    stream = CommandStream(stub, rpc, A)
    sim.reply(A, b"MG 9", b" 9.0000\r\n:", delay_ms=1000)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        pending = pool.submit(stream.send, b"MG 9")
        wait_for(lambda: b"MG 9" in sim.commands(A))
        stream.call.cancel()
        with pytest.raises(grpc.RpcError) as failure:
            pending.result(10)
    assert failure.value.code() == grpc.StatusCode.CANCELLED
    wait_for(lambda: sim.connections(A)["count"] == 0)
    assert sim.pending(A) == {"owed": 0, "overlaps": []}
    again = CommandStream(stub, rpc, A)
    assert again.send(b"MG 1") == b" 1.0000\r\n:"
    again.close()


# How soon a controller is let go, its connection closed, once the client of a command that waits on it without limit
# has left: the wait ends within about 100 ms, then the registry lets the controller go (a few tens of ms more).
LEFT_WAIT_BOUND = 0.75


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def leave(way, stream, channel):
    """The client of `stream` (on its own `channel`) leaves: it cancels the call, lets its deadline pass or drops
    its connection. Returns when it has left, on the monotonic clock."""
    if way == "cancel":
        stream.call.cancel()
    elif way == "deadline":
        assert stream.call.code() == grpc.StatusCode.DEADLINE_EXCEEDED
    else:
        channel.close()
    return time.monotonic()


def test_a_wait_without_limit_ends_when_its_client_leaves(server, stub, rpc, sim):
    """Commands without a time-out on a silent controller, whose clients leave in the middle (a cancel, a deadline,
    a dropped connection), round after round: each time the command's wait ends, the controller is let go and its
    connection closed at once, the next opening gets a fresh link, and the server holds no more than before."""
    pid = server.proc.pid
    used = []
    for round, way in enumerate(["cancel", "deadline", "connection"] * 2):
        sim.silence(A, False)
        accepted = sim.connections(A)["accepted"]
        channel = server.channel()
        stream = CommandStream(rpc.grpc.CorvaneStub(channel), rpc, A, timeout=2 if way == "deadline" else None)
        assert stream.send(b"MG %d" % round) == b" %d.0000\r\n:" % round
        assert sim.connections(A) == {"count": 1, "accepted": accepted + 1}
        sim.silence(A, True)
        stream.put(b"MG 1000", timeout=-1)
        wait_for(lambda: sim.commands(A)[-1:] == [b"MG 1000"])
        left = leave(way, stream, channel)
        wait_for(lambda: sim.connections(A)["count"] == 0, timeout=5)
        assert time.monotonic() - left < LEFT_WAIT_BOUND
        assert sim.commands(A)[-1:] == [b"MG 1000"]
        channel.close()
        used.append((descriptors(pid), proc_status(pid, "VmRSS")))
    server.wait_for_log("%s: the client has gone" % A)
    # The first round sets the server up (its first link, thread and allocator arenas); from then on nothing
    # stays behind from one round to the next (a link stuck in its wait kept a thread, its descriptors and some
    # 1.7 MB a round).
    assert used[-1][0] - used[0][0] <= 1, used
    assert used[-1][1] - used[0][1] < 4096, used
    sim.silence(A, False)
    stream = CommandStream(stub, rpc, A)
    assert stream.send(b"MG 7") == b" 7.0000\r\n:"
    stream.close()


def test_a_firmware_download_is_not_cut_off_when_its_client_leaves(stub, rpc, sim):
    """The client of a firmware download leaves while the controller takes the image: the download goes on as if
    the client were still there, every wait in full, and the link goes only once it is over."""
    stream = CommandStream(stub, rpc, A)
    assert stub.SetTimeout(rpc.pb.SetTimeoutRequest(timeout=1500), metadata=meta(A)).success
    sim.firmware_silent(A, True)
    download = stub.FirmwareDownload.future(rpc.pb.FirmwareDownloadRequest(firmware=b"image"), metadata=meta(A))
    wait_for(lambda: b"<firmware>image" in sim.commands(A))
    taken = time.monotonic()
    download.cancel()
    stream.close()
    # The image's reply is waited for in full (1.5 s from its write), then the probe asks for the prompt.
    wait_for(lambda: sim.commands(A)[-1:] == [b""], timeout=5)
    assert time.monotonic() - taken > 1.2
    wait_for(lambda: sim.connections(A)["count"] == 0)


def test_unary_methods_without_a_controller_give_defaults(server, stub, rpc):
    for metadata in (None, meta(A)):
        assert stub.Type(empty(rpc), metadata=metadata).type == 0
        assert stub.Connected(empty(rpc), metadata=metadata).connected is False
        assert stub.SetBaud(rpc.pb.SetBaudRequest(baudRate=9600), metadata=metadata).success is False
        assert stub.SetTimeout(rpc.pb.SetTimeoutRequest(timeout=10), metadata=metadata).success is False
        assert stub.Error(empty(rpc), metadata=metadata).error == ""
        assert stub.SetProgram(rpc.pb.SetProgramRequest(command=b"DL"), metadata=metadata).success is False
        assert stub.SetArray(rpc.pb.SetArrayRequest(name=b"a"), metadata=metadata).success is False
        assert stub.FirmwareDownload(rpc.pb.FirmwareDownloadRequest(), metadata=metadata).success is False
        assert stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=0), metadata=metadata).subscribed is False


def test_unary_methods_with_a_controller(stub, rpc, sim):
    stream = CommandStream(stub, rpc, A)
    m = meta(A)
    assert stub.Type(empty(rpc), metadata=m).type == 1
    assert stub.Connected(empty(rpc), metadata=m).connected is True
    assert stub.Error(empty(rpc), metadata=m).error == "Unknown error"
    # An Ethernet link has no baud rate, whatever the value.
    assert stub.SetBaud(rpc.pb.SetBaudRequest(baudRate=4294967295), metadata=m).success is False
    assert stub.SetTimeout(rpc.pb.SetTimeoutRequest(timeout=3000), metadata=m).success is True
    assert stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=0), metadata=m).subscribed is True
    assert stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=1), metadata=m).subscribed is False

    sim.clear(A)
    program = b"#A\r\nMG\x00 1\nEN"
    assert stub.SetProgram(rpc.pb.SetProgramRequest(command=b"DL", program=program), metadata=m).success
    assert sim.received(A) == b"DL\r#A\rMG\x00 1\rEN\r\\"
    sim.clear(A)
    request = rpc.pb.SetArrayRequest(name=b"arr", array=b"1,2\x00,3", start=0, end=2)
    assert stub.SetArray(request, metadata=m).success
    assert sim.received(A) == b"QDarr[],0,2\r1,2\x00,3\r\\"
    sim.clear(A)
    image = b"\x00\x01firmware\x00"
    assert stub.FirmwareDownload(rpc.pb.FirmwareDownloadRequest(firmware=image), metadata=m).success
    assert image + b"\r" in sim.received(A)

    # A refused download names the controller's error code.
    sim.refuse_download(A, True)
    sim.error_code(A, 6)
    assert not stub.SetProgram(rpc.pb.SetProgramRequest(command=b"DL", program=b"EN"), metadata=m).success
    assert stub.Error(empty(rpc), metadata=m).error == "Unable to download program: controller error 6"
    stream.close()


def test_link_that_is_not_connected(stub, rpc, sim):
    sim.drop(A, refuse=True)
    stream = CommandStream(stub, rpc, A)
    m = meta(A)
    assert stub.Type(empty(rpc), metadata=m).type == 0
    assert stub.Connected(empty(rpc), metadata=m).connected is False
    assert stub.Error(empty(rpc), metadata=m).error.startswith("Error opening connection: ")
    assert stream.send(b"MG 1") == b""
    assert stub.Error(empty(rpc), metadata=m).error == "Failed to write!"
    stream.close()


def test_unknown_address_kind_never_uses_a_link(stub, rpc, server):
    address = "no-such-controller.invalid"
    stream = CommandStream(stub, rpc, address)
    m = meta(address)
    assert stream.send(b"MG 1") == b""
    assert stub.Type(empty(rpc), metadata=m).type == 0
    assert stub.Connected(empty(rpc), metadata=m).connected is False
    assert stub.Error(empty(rpc), metadata=m).error == "Unknown controller address"
    assert stub.SetTimeout(rpc.pb.SetTimeoutRequest(timeout=5), metadata=m).success is False
    with pytest.raises(grpc.RpcError) as failure:
        next(stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=1), metadata=m))
    assert failure.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    stream.close()


def test_a_long_transfer_delays_only_its_own_controller(stub, rpc, sim):
    streams = [CommandStream(stub, rpc, A), CommandStream(stub, rpc, B)]
    sim.silence(A, True)
    assert stub.SetTimeout(rpc.pb.SetTimeoutRequest(timeout=1000), metadata=meta(A)).success
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        # Several slow calls at once on the silent controller: each waits for the one before it. Together they
        # outnumber the threads gRPC runs its callbacks on.
        slow = [pool.submit(stub.FirmwareDownload, rpc.pb.FirmwareDownloadRequest(firmware=b"x"), metadata=meta(A))
                for _ in range(5)]
        wait_for(lambda: any(c.startswith(b"FWGUARD") for c in sim.commands(A)))
        assert stub.Connected(empty(rpc), metadata=meta(B)).connected
        assert stub.Version(empty(rpc)).version == "2.4.0"
        # Both answered while the first download on the silent controller (seconds of waiting) still ran.
        assert not any(call.done() for call in slow)
        for call in slow:
            assert call.result(60).success is False
    for stream in streams:
        stream.close()


def test_a_busy_controller_holds_up_only_what_waits_for_it(stub, rpc, sim):
    """While one controller works on a long command, a new stream to it waits for it; everything else goes on:
    commands to another controller, new Commands and Progress streams to that one, server-wide calls."""
    busy_stream, other = CommandStream(stub, rpc, A), CommandStream(stub, rpc, B)
    sim.reply(A, b"MG 77", b" 77.0000\r\n:", delay_ms=5000)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        busy = pool.submit(busy_stream.send, b"MG 77", timeout=10000)
        wait_for(lambda: b"MG 77" in sim.commands(A))
        opening = pool.submit(CommandStream, stub, rpc, A)
        # A stream given up by its client while it still waits to open.
        abandoned = stub.Commands(iter([rpc.pb.CommandRequest()]), metadata=meta(A))
        abandoned.cancel()
        rounds_while_busy = 0
        while True:
            n = rounds_while_busy + 100
            assert other.send(b"MG %d" % n) == b" %d.0000\r\n:" % n
            assert stub.Version(empty(rpc)).version == "2.4.0"
            fresh = CommandStream(stub, rpc, B)
            assert fresh.send(b"MG 5") == b" 5.0000\r\n:"
            fresh.close()
            progress = stub.Progress(empty(rpc), metadata=meta(B))
            progress.initial_metadata()
            progress.cancel()
            # Read in this order: while the controller still owes the reply, the new stream to it cannot have
            # opened, since its connection test waits for the command.
            opened = opening.done()
            if not sim.pending(A)["owed"]:
                break
            assert not opened
            rounds_while_busy += 1
        assert busy.result(10) == b" 77.0000\r\n:"
        late = opening.result(10)
    # Round after round went through while the controller was busy, not one that waited for it.
    assert rounds_while_busy >= 3
    assert late.send(b"MG 8") == b" 8.0000\r\n:"
    for stream in (late, busy_stream, other):
        stream.close()
    # The abandoned opening was counted out again: once the others are closed, the controller is let go.
    wait_for(lambda: sim.connections(A)["count"] == 0 and sim.connections(B)["count"] == 0)


def test_progress_needs_a_controller(server, stub, rpc):
    for metadata in (None, meta(A)):
        with pytest.raises(grpc.RpcError) as failure:
            next(stub.Progress(empty(rpc), metadata=metadata))
        assert failure.value.code() == grpc.StatusCode.INVALID_ARGUMENT
        assert failure.value.details() == "Controller not connected!"


def test_two_progress_streams_get_every_report_in_order(stub, rpc, sim):
    stream = CommandStream(stub, rpc, A)
    readers = [ProgressReader(stub, rpc, A) for _ in range(2)]
    for reader in readers:
        reader.wait_open()
    program = b"".join(b"MG %05d\r" % i for i in range(2000))  # 18000 bytes
    assert stub.SetProgram(rpc.pb.SetProgramRequest(command=b"DL", program=program), metadata=meta(A)).success
    total = len(program) + 1  # the program and its terminator
    expected_offsets = list(range(450, total, 450))
    wait_for(lambda: all(len(r.reports) >= len(expected_offsets) for r in readers), timeout=10)
    for reader in readers:
        assert reader.cancel() == grpc.StatusCode.CANCELLED
    for got in (reader.reports for reader in readers):
        assert len(got) == len(expected_offsets)
        assert all(m == total for _, m in got)
        currents = [c for c, _ in got]
        assert currents == sorted(currents)
        # Each report is the chunk offset less what the socket still held: never more than the offset.
        assert all(c <= o for c, o in zip(currents, expected_offsets))
    stream.close()


def test_cancelling_progress_streams_during_a_long_write(stub, rpc, sim, server):
    """Streams cancelled while the link is emitting progress: no report may touch a finished stream."""
    stream = CommandStream(stub, rpc, A)
    program = b"".join(b"MG %05d\r" % i for i in range(20000))  # 180 kB: hundreds of reports
    done = threading.Event()

    def churn():
        while not done.is_set():
            call = stub.Progress(empty(rpc), metadata=meta(A))
            time.sleep(0.005)
            call.cancel()

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        churners = [pool.submit(churn) for _ in range(4)]
        for _ in range(3):
            assert stub.SetProgram(rpc.pb.SetProgramRequest(command=b"DL", program=program),
                                   metadata=meta(A)).success
        done.set()
        for c in churners:
            c.result(30)
    assert stub.Version(empty(rpc)).version == "2.4.0"
    stream.close()


def test_stress_many_clients_streams_and_drops(server, rpc, sim):
    """Many clients at once open and cancel Commands and Progress streams on eight controllers, two of which keep
    dropping their connections. Every reply reaches the stream that asked for it; the server answers throughout."""
    stable, dropping = CONTROLLER_IPS[:6], CONTROLLER_IPS[6:]
    stop = threading.Event()
    errors = []
    counts = {"commands": 0, "streams": 0, "progress": 0}
    lock = threading.Lock()

    def client(worker):
        import random

        rnd = random.Random(worker)
        with server.channel() as channel:
            stub = rpc.grpc.CorvaneStub(channel)
            n = 0
            while not stop.is_set():
                address = rnd.choice(stable + dropping)
                progress = stub.Progress(empty(rpc), metadata=meta(address)) if rnd.random() < 0.3 else None
                stream = CommandStream(stub, rpc, address)
                for _ in range(rnd.randint(1, 8)):
                    n += 1
                    value = worker * 100000 + n
                    reply = stream.send(b"MG %d" % value, timeout=1000)
                    expected = b" %d.0000\r\n:" % value
                    if reply != expected and not (address in dropping and reply == b""):
                        errors.append((address, value, reply))
                    with lock:
                        counts["commands"] += 1
                if progress is not None:
                    progress.cancel()
                    with lock:
                        counts["progress"] += 1
                if rnd.random() < 0.5:
                    stream.call.cancel()
                else:
                    assert stream.close() == grpc.StatusCode.CANCELLED
                with lock:
                    counts["streams"] += 1

    def dropper():
        while not stop.wait(0.3):
            for address in dropping:
                sim.drop(address)

    with concurrent.futures.ThreadPoolExecutor(17) as pool:
        futures = [pool.submit(client, w) for w in range(16)] + [pool.submit(dropper)]
        deadline = time.monotonic() + 8
        with server.channel() as channel:
            watcher = rpc.grpc.CorvaneStub(channel)
            while time.monotonic() < deadline:
                # The server keeps answering while all this goes on.
                assert watcher.Version(empty(rpc), timeout=2).version == "2.4.0"
                time.sleep(0.2)
        stop.set()
        for future in futures:
            future.result(60)

    assert errors == []
    assert counts["commands"] > 200 and counts["streams"] > 50
    # Once every stream is gone, the registry lets every controller go.
    with server.channel() as channel:
        watcher = rpc.grpc.CorvaneStub(channel)
        for address in stable + dropping:
            wait_for(lambda a=address: not watcher.Connected(empty(rpc), metadata=meta(a)).connected)


def test_a_released_controller_goes_promptly_while_the_main_thread_is_busy(server, stub, rpc, sim):
    """After an address's last Commands stream, its Controller, still held by a subscription, leaves the registry
    within about 100 ms, however busy the main thread is meanwhile with listings of the available controllers."""
    commands = CommandStream(stub, rpc, A)
    messages = Subscription(stub, rpc, A, 1)
    messages.wait_open()
    stop, started = threading.Event(), threading.Barrier(5)

    def list_addresses():
        with server.channel() as channel:
            lister = rpc.grpc.CorvaneStub(channel)
            lister.Addresses(empty(rpc))
            started.wait()
            while not stop.is_set():
                lister.Addresses(empty(rpc))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        loops = [pool.submit(list_addresses) for _ in range(4)]
        try:
            started.wait(20)
            assert stub.Connected(empty(rpc), metadata=meta(A)).connected
            commands.close()
            closed = time.monotonic()
            wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta(A)).connected, timeout=30)
            took = time.monotonic() - closed
        finally:
            stop.set()
        for loop in loops:
            loop.result(30)
    assert took < 0.5, took
    messages.cancel()


def test_a_network_controller_still_held_by_a_subscription_is_taken_back(stub, rpc, sim):
    """As a card or a serial port, a network controller whose Controller the registry let go while a subscription
    still holds it is taken back by the next Commands stream: no second connection, no second set of handles, and
    the subscription goes on delivering."""
    first = CommandStream(stub, rpc, A)
    messages = Subscription(stub, rpc, A, 1)
    messages.wait_open()
    handles = sim.handles(A)
    assert first.close() == grpc.StatusCode.CANCELLED
    wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta(A)).connected)

    second = CommandStream(stub, rpc, A)
    assert second.send(b"MG 6") == b" 6.0000\r\n:"
    assert stub.Connected(empty(rpc), metadata=meta(A)).connected
    assert sim.connections(A) == {"count": 1, "accepted": 1}
    assert sim.handles(A) == handles
    sim.send(A, "message", b"still here")
    assert messages.wait_items(1) == [(1, b"still here")]
    messages.cancel()
    second.close()


def controller_threads(pid):
    """The server's threads of its own (the Controllers', the service's), as against the RPC library's."""
    tasks, count = "/proc/%d/task" % pid, 0
    for task in os.listdir(tasks):
        try:
            with open("%s/%s/comm" % (tasks, task)) as comm:
                count += comm.read().strip() == "QThread"
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile
    return count


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_distinct_addresses_beyond_what_the_server_can_hold_are_refused(start_server, rpc, sim):
    """With a limit of 1024 descriptors, Commands streams open on 3,000 distinct addresses that name nothing. The
    server opens as many as the room its few client connections leave holds and refuses the rest with
    RESOURCE_EXHAUSTED; it lives on, and a controller opened before answers throughout. Once the streams are
    cancelled its threads and descriptors come back to about where they were, and an address that was refused
    opens."""
    server = start_server(descriptors=(1024, 1024))
    pid = server.proc.pid
    with server.channel() as channel:
        stub = rpc.grpc.CorvaneStub(channel)
        commands = CommandStream(stub, rpc, A)
        assert commands.send(b"MG 1") == b" 1.0000\r\n:"
        threads, descriptors, controllers = thread_count(pid), open_descriptors(pid), controller_threads(pid)
        flooding, answers = threading.Event(), []

        def keep_asking():
            n = 0
            while not flooding.is_set():
                n += 1
                answers.append(commands.send(b"MG %d" % n, timeout=5000) == b" %d.0000\r\n:" % n)

        asker = threading.Thread(target=keep_asking)
        asker.start()
        flood = None
        try:
            flood = StreamFlood(rpc, server.target, "ttyNONE%d", 3000, greet=True)
            outcomes = flood.outcomes
            threads_open, descriptors_open = thread_count(pid), open_descriptors(pid)
            assert set(flood.cancel()) == {"CANCELLED", "RESOURCE_EXHAUSTED"}
        finally:
            flooding.set()
            asker.join(30)
            if flood:
                flood.kill()
        opened = outcomes.count("open")
        refused = [outcome for outcome in outcomes if outcome != "open"]
        assert 0 < opened < 1024 and len(refused) == 3000 - opened
        assert {code for code, _ in refused} == {"RESOURCE_EXHAUSTED"}
        assert {details for _, details in refused} == {"No descriptors left for another controller"}
        # Every Controller (the one of A too) takes the room of 4 descriptors; the test's few connections take one
        # each.
        assert (1024 - OWN_DESCRIPTORS - 8) // 4 <= opened + 1 <= (1024 - OWN_DESCRIPTORS) // 4
        assert answers and all(answers)
        # A thread for each Controller, and some more of the RPC library for the burst of calls.
        assert threads_open <= threads + opened + 64 and descriptors_open < 1024
        # The Controllers' threads have ended; the RPC library keeps some of the threads it added for the burst.
        wait_for(lambda: controller_threads(pid) == controllers and thread_count(pid) <= threads + 32
                 and open_descriptors(pid) <= descriptors + 4, timeout=30)
        again = CommandStream(stub, rpc, "ttyNONE2999")
        assert again.send(b"MG 1") == b""
        again.close()
        assert commands.send(b"MG 2") == b" 2.0000\r\n:"
        commands.close()


def connect_until_full(server, free, limit):
    """Client connections to the server (plain TCP, nothing sent on them) until at most `free` of its `limit`
    descriptors are left, or until it takes no more of them. Those it has not taken go again. Returns the open ones
    it has taken."""
    pid = server.proc.pid
    host, port = server.target.rsplit(":", 1)
    taken = []
    while True:
        before = open_descriptors(pid)
        batch = []
        for _ in range(max(0, limit - free - before) // 2 or 1):
            try:
                batch.append(socket.create_connection((host, int(port)), timeout=1))
            except OSError:
                break
        deadline = time.monotonic() + 0.3
        while open_descriptors(pid) < before + len(batch) and time.monotonic() < deadline:
            time.sleep(0.01)
        grown = max(0, min(len(batch), open_descriptors(pid) - before))
        taken += batch[:grown]
        for connection in batch[grown:]:
            connection.close()
        if grown < len(batch) or open_descriptors(pid) >= limit - free:
            break
    return taken


# The descriptors that the server holds back for itself: no client connection or Controller takes them.
OWN_DESCRIPTORS = 128
# The texts with which a server refuses a Commands stream that it has no room for.
NO_ROOM = {"Too many controllers open (at most 1024)", "No descriptors left for another controller",
           "No thread left for another controller"}


def test_openings_and_connections_never_take_the_descriptors_the_server_needs(start_server, rpc):
    """Client connections take the server's descriptors until about a dozen are left, or as many as it lets them,
    which leaves the server its own share; then half of them go, and 150 Commands streams open at once on distinct
    addresses that answer nothing (network addresses where no host is, or serial ports that are not there), while
    the server finds the connections gone. Round after round, each with a fresh server: the server lives on, every
    stream opens or is refused with RESOURCE_EXHAUSTED and a text that says why, and the server still answers
    afterwards."""
    cases = [(512, "10.77.0.%d", 100), (320, "ttyNONE%d", 0)]
    rounds, started = 0, time.monotonic()
    deaths, crowded = [], []
    while rounds < 30 and (rounds < 6 or time.monotonic() - started < 60):
        limit, address, first = cases[rounds % len(cases)]
        rounds += 1
        server = start_server(descriptors=(limit, limit))
        own = open_descriptors(server.proc.pid)
        held = connect_until_full(server, 12, limit)
        left = limit - open_descriptors(server.proc.pid)
        if left < OWN_DESCRIPTORS - own:
            crowded.append((rounds, limit, own, left))
        for connection in held[::2]:
            connection.close()
        flood = StreamFlood(rpc, server.target, address, 150, greet=True, first=first)
        try:
            outcomes = flood.outcomes
        finally:
            flood.kill()
            for connection in held[1::2]:
                connection.close()
        if server.proc.poll() is not None:
            deaths.append((rounds, limit, server.proc.returncode, [line for line in server.stderr if line][-1:]))
            server.wait_exit(5)
            continue
        refused = [tuple(outcome) for outcome in outcomes if outcome != "open"]
        assert {code for code, _ in refused} <= {"RESOURCE_EXHAUSTED"}, refused
        assert {details for _, details in refused} <= NO_ROOM, refused
        assert outcomes.count("open") > 0
        with server.channel() as channel:
            assert rpc.grpc.CorvaneStub(channel).Version(empty(rpc), timeout=10).version == "2.4.0"
        server.stop()
    assert not deaths, "the server died in %d of %d rounds: %r" % (len(deaths), rounds, deaths)
    assert not crowded, "client connections took the server's own share (round, limit, own, left): %r" % crowded


def test_client_connections_beyond_the_bound_wait_and_leave_the_server_its_descriptors(start_server, rpc):
    """Under a limit of 512 descriptors, a client that is connected already sees hundreds more connections come
    (plain TCP, nothing sent on them). The server takes them until the room its Controllers would share with them is
    spent, and keeps its own share: the connected client's calls go on, and a Commands stream is refused with a
    text that says why. Once the crowd has gone, the server takes new clients, and the stream opens."""
    server = start_server(descriptors=(512, 512))
    pid = server.proc.pid
    own = open_descriptors(pid)
    host, port = server.target.rsplit(":", 1)
    with server.channel() as channel:
        stub = rpc.grpc.CorvaneStub(channel)
        assert stub.Version(empty(rpc), timeout=10).version == "2.4.0"
        crowd = []
        try:
            # Connections that the server does not take wait in its port's backlog, or their client's system tries
            # again: whatever becomes of them, none waits here.
            for _ in range(600):
                crowd.append(socket.socket())
                crowd[-1].setblocking(False)
                crowd[-1].connect_ex((host, int(port)))
            wait_for(lambda: open_descriptors(pid) >= 512 - OWN_DESCRIPTORS, timeout=10)
            time.sleep(0.5)
            assert 512 - open_descriptors(pid) >= OWN_DESCRIPTORS - own
            assert stub.Version(empty(rpc), timeout=10).version == "2.4.0"
            commands = CommandStream(stub, rpc, "ttyNONE1", greet=False, timeout=10)
            with pytest.raises(grpc.RpcError) as refused:
                commands.send(b"")
            assert (refused.value.code(), refused.value.details()) == (
                grpc.StatusCode.RESOURCE_EXHAUSTED, "No descriptors left for another controller")
        finally:
            for connection in crowd:
                connection.close()
    with server.channel() as channel:
        stub = rpc.grpc.CorvaneStub(channel)
        assert stub.Version(empty(rpc), timeout=20).version == "2.4.0"
        # The room comes back as the server finds the crowd's connections closed, which the RPC library does as it
        # reads their ends.
        def opens():
            commands = CommandStream(stub, rpc, "ttyNONE1", greet=False, timeout=10)
            try:
                return commands.send(b"") == b"" and commands.send(b"MG 1") == b""
            except grpc.RpcError as error:
                assert error.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
                return False
            finally:
                commands.close()

        wait_for(opens, timeout=10)
