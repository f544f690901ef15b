"""Calls whose clients have gone while they wait in the queue of a controller that does not answer: they end at
once, their connections go, and when their turn comes they leave the controller alone."""

import concurrent.futures
import os
import threading
import time

import grpc

from conftest import CONTROLLER_IPS, CommandStream, empty, meta
from simctl import wait_until as wait_for

A, B = CONTROLLER_IPS[0], CONTROLLER_IPS[1]


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def own_channel(target):
    """A channel on a connection of its own: channels of one process otherwise share their connections."""
    return grpc.insecure_channel(target, options=[("grpc.use_local_subchannel_pool", 1)])


def wedge(stub, rpc, sim, pool, address, reply_after_ms=None):
    """A Commands stream whose command without a time-out holds the controller's queue: the controller never
    answers it, or answers after `reply_after_ms`. Returns the stream and the future of its reply."""
    stream = CommandStream(stub, rpc, address)
    if reply_after_ms is None:
        sim.silence(address, True)
    else:
        sim.reply(address, b"MG 77", b" 77.0000\r\n:", delay_ms=reply_after_ms, times=1)
    pending = pool.submit(stream.send, b"MG 77", timeout=-1)
    wait_for(lambda: b"MG 77" in sim.commands(address))
    return stream, pending


def give_up(target, rpc, how):
    """One client on a connection of its own: a call on controller A that waits behind the wedge, given up by a
    deadline of 0.3 s (or cancelled after 0.3 s), then the channel closed. Returns the call's final status."""
    with own_channel(target) as channel:
        stub = rpc.grpc.CorvaneStub(channel)
        m = meta(A)
        try:
            if how == "Connected":
                stub.Connected(empty(rpc), metadata=m, timeout=0.3)
            elif how == "SetProgram":
                stub.SetProgram(rpc.pb.SetProgramRequest(command=b"DL", program=b"EN"), metadata=m, timeout=0.3)
            elif how == "opening":
                # The opening's connection test waits behind the wedge.
                call = stub.Commands(iter([rpc.pb.CommandRequest()]), metadata=m, timeout=0.3)
                next(call)
            elif how == "UnsolicitedData":
                next(stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=1), metadata=m, timeout=0.3))
            return "OK"
        except grpc.RpcError as error:
            return error.code().name


def test_clients_that_gave_up_on_a_wedged_controller_leave_nothing_behind(start_server, rpc, sim):
    """Under a limit of 512 descriptors, a command without a time-out that the controller never answers holds
    its queue; 160 clients, each on a connection of its own, make a call on that controller that waits behind it
    (a unary call, a stream's opening), give it up after 0.3 s and close their channel, and 32 clients whose
    streams opened before cancel them while their commands wait. Each call ends at once in the server and its
    connection goes: the descriptors come back to where they were, a new client's Version answers at once, and
    another controller goes on answering."""
    server = start_server(descriptors=(512, 512))
    pid = server.proc.pid
    kinds = ["Connected", "SetProgram", "opening", "UnsolicitedData"]
    with server.channel() as channel, concurrent.futures.ThreadPoolExecutor(1) as wedging:
        stub = rpc.grpc.CorvaneStub(channel)
        other = CommandStream(stub, rpc, B)
        before = open_descriptors(pid)
        # Clients whose streams opened before the wedge: each one's command waits behind it.
        opened = [own_channel(server.target) for _ in range(32)]
        streams = [CommandStream(rpc.grpc.CorvaneStub(each), rpc, A) for each in opened]
        stream, pending = wedge(stub, rpc, sim, wedging, A)
        try:
            for each in streams:
                each.put(b"MG 5")
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                codes = list(pool.map(lambda n: give_up(server.target, rpc, kinds[n % len(kinds)]), range(160)))
            assert set(codes) <= {"DEADLINE_EXCEEDED", "CANCELLED"}, codes
            for each, connection in zip(streams, opened):
                each.call.cancel()
                connection.close()
            # Each connection goes once the server has seen its client leave.
            deadline = time.monotonic() + 10
            while open_descriptors(pid) > before + 4 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert open_descriptors(pid) <= before + 4, "%d descriptors open, %d before" % (open_descriptors(pid),
                                                                                              before)
            with own_channel(server.target) as fresh:
                started = time.monotonic()
                assert rpc.grpc.CorvaneStub(fresh).Version(empty(rpc), timeout=5).version == "2.4.0"
                assert time.monotonic() - started < 1.0
            assert other.send(b"MG 3") == b" 3.0000\r\n:"
            assert not pending.done()
            # The controller has seen nothing of the calls given up.
            assert sim.commands(A) == [b"MG 77"]
        finally:
            # The controller drops its connection: the wedged command ends.
            sim.drop(A)
        assert pending.result(30) == b""
        stream.close()
        other.close()


def test_calls_given_up_in_the_queue_never_reach_the_controller(server, stub, rpc, sim):
    """Calls that wait behind a command that the controller answers only after 3 s, given up meanwhile by their
    clients, are done with at once; when their turn comes the controller sees none of them, and a call queued
    after them gets its own reply."""
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        cancelled = CommandStream(stub, rpc, A)
        stream, pending = wedge(stub, rpc, sim, pool, A, reply_after_ms=3000)
        cancelled.put(b"MG 55")
        # Its opening's connection test waits behind the wedge too.
        abandoned = stub.Commands(iter([rpc.pb.CommandRequest(), rpc.pb.CommandRequest(command=b"MG 54")]),
                                  metadata=meta(A))
        live = CommandStream(stub, rpc, A, greet=False)
        started = time.monotonic()
        for call, request in ((stub.SetProgram, rpc.pb.SetProgramRequest(command=b"DL", program=b"EN")),
                              (stub.SetArray, rpc.pb.SetArrayRequest(name=b"arr", array=b"1", start=0, end=0)),
                              (stub.FirmwareDownload, rpc.pb.FirmwareDownloadRequest(firmware=b"image")),
                              (stub.SetBaud, rpc.pb.SetBaudRequest(baudRate=9600))):
            try:
                call(request, metadata=meta(A), timeout=0.2)
                raise AssertionError("%s answered behind the wedge" % call)
            except grpc.RpcError as error:
                assert error.code() == grpc.StatusCode.DEADLINE_EXCEEDED
        cancelled.call.cancel()
        abandoned.cancel()
        assert time.monotonic() - started < 2.5
        answers = pool.submit(lambda: (live.send(b"", b""), live.send(b"MG 56")))
        assert pending.result(10) == b" 77.0000\r\n:"
        assert answers.result(10) == (b"", b" 56.0000\r\n:")
    assert sim.commands(A) == [b"MG 77", b"MG 56"]
    for each in (stream, live):
        each.close()
