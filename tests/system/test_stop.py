"""Stopping the real server with a signal, and what it leaves behind on its peers: the simulated controllers (their
handles and serial ports), its clients' open streams and the other hosts on the network (zeroconf)."""

import glob
import os
import signal
import subprocess
import threading
import time

import grpc
import pytest

from conftest import (CONTROLLER_IPS, STOP_BOUND, STOP_OVERRUN, CommandStream, ProgressReader, StreamFlood,
                      Subscription, empty, meta, sanitizer_build)
from simctl import wait_until as wait_for
from test_mdns import peers, stored  # noqa: F401  (a fixture)
from test_serial import line, serial_server, serial_stub  # noqa: F401  (fixtures)

A, B = CONTROLLER_IPS[:2]
# Where serial ports may be locked: the port library takes the first of these that it can write to.
LOCK_DIRS = ("/var/lock", "/etc/locks", "/var/spool/locks", "/var/spool/uucp", "/tmp", "/var/tmp",
             "/var/lock/lockdev", "/run/lock")


def ended_by_the_stop(error):
    return error is not None and error.code() == grpc.StatusCode.UNAVAILABLE and \
        error.details() == "Server is stopping"


def test_stop_ends_every_stream_and_closes_the_controller_handle(server, stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    messages = Subscription(stub, rpc, A, 1)
    messages.wait_open()
    progress = ProgressReader(stub, rpc, A)
    progress.wait_open()
    udp = [letter for letter, handle in sim.handles(A).items() if handle["kind"] == "udp"]
    assert len(udp) == 1, sim.handles(A)

    server.signal()
    assert server.wait_exit(timeout=STOP_BOUND + 10) == 0
    server.wait_for_log("SIGTERM received: stopping")
    assert not any(STOP_OVERRUN in line for line in server.lines)
    # The controller was told to close the handle that carried the messages, and the connection's own handle
    # went with the connection: all eight are free again.
    assert b"IH%s=>-1" % udp[0].encode() in sim.commands(A)
    wait_for(lambda: sim.connections(A)["count"] == 0)
    assert all(handle["kind"] == "free" for handle in sim.handles(A).values()), sim.handles(A)
    # Every client saw its stream end with a status, not a connection that went away.
    assert ended_by_the_stop(messages.wait_end())
    progress.cancel()
    assert progress.call.code() == grpc.StatusCode.UNAVAILABLE
    assert progress.call.details() == "Server is stopping"
    with pytest.raises(grpc.RpcError) as ended:
        commands.send(b"MG 1")
    assert ended_by_the_stop(ended.value)


def lock_files(tty):
    """The lock files of the port at path `tty`: "LCK.." and the path with each "/" as "_"."""
    name = "LCK.." + str(tty).replace("/", "_")
    return sorted({os.path.realpath(path) for directory in LOCK_DIRS for path in glob.glob(os.path.join(directory, name))})


def test_stop_closes_a_serial_port_and_removes_its_lock_file(serial_server, serial_stub, rpc, line):
    commands = CommandStream(serial_stub, rpc, line.tty)
    assert commands.send(b"MG 5") == b" 5.0000\r\n:"
    locks = lock_files(line.tty)
    assert len(locks) == 1, "the open port is locked"

    serial_server.signal()
    status = serial_server.wait_exit(timeout=STOP_BOUND + 10)
    assert not os.path.exists(locks[0])
    assert status == 0
    with pytest.raises(grpc.RpcError) as ended:
        commands.send(b"MG 6")
    assert ended_by_the_stop(ended.value)


def test_stop_withdraws_the_published_service(server, stub, rpc, peers):  # noqa: F811
    browser = peers(0)
    browser.browse()
    stub.SetPublished(rpc.pb.SetPublishedRequest(published=True, name="Leaving"), timeout=10)
    browser.wait(lambda e: e["event"] == "added" and e["name"] == "Leaving")
    start = browser.mark()

    sent = server.signal()
    # A goodbye, not the records running out: the other hosts forget the server at once.
    browser.wait(lambda e: e["event"] == "removed" and e["name"] == "Leaving", start=start,
                 timeout=max(0.0, sent + 2.0 - time.monotonic()))
    assert server.wait_exit(timeout=STOP_BOUND + 10) == 0
    # The stop is no switching off: the next start publishes again.
    assert stored(server) == {"published": "true", "name": b"Leaving"}


def wedge(commands, sim, server, address=A, reaches=True):
    """Sends a command with a long time-out that the silenced controller never answers; returns what the client
    will see: "error" (the call's RpcError) and "running" (whether the server still ran when it came). With
    `reaches` false the command waits behind what holds the link: it is not waited for at the controller."""
    sim.silence(address, True)
    seen = {}

    def send():
        try:
            commands.send(b"MG 1", timeout=60000)
        except grpc.RpcError as error:
            seen["running"] = server.proc.poll() is None
            seen["error"] = error

    seen["thread"] = threading.Thread(target=send, daemon=True)
    seen["thread"].start()
    if reaches:
        wait_for(lambda: b"MG 1" in sim.commands(address))
    return seen


def hold_in_a_firmware_download(stub, rpc, sim, address=A):
    """A firmware download to the silenced controller, which holds its link for a minute: unlike a command, it is
    not cut off when its client leaves, nor by the stop, which ends every client's call."""
    assert stub.SetTimeout(rpc.pb.SetTimeoutRequest(timeout=60000), metadata=meta(address)).success
    sim.silence(address, True)
    download = stub.FirmwareDownload.future(rpc.pb.FirmwareDownloadRequest(firmware=b"image"), metadata=meta(address))
    wait_for(lambda: any(c.startswith(b"FWGUARD") for c in sim.commands(address)))
    return download


def test_a_wedged_controller_holds_the_stop_no_longer_than_the_bound(server, stub, rpc, sim):
    # The link is held by what nobody can cut short; a client's command waits behind it.
    # Another controller, with a subscription: it closes its handle all the same.
    other = CommandStream(stub, rpc, B)
    messages = Subscription(stub, rpc, B, 1)
    messages.wait_open()
    (udp,) = [letter for letter, handle in sim.handles(B).items() if handle["kind"] == "udp"]
    commands = CommandStream(stub, rpc, A)
    hold_in_a_firmware_download(stub, rpc, sim)
    seen = wedge(commands, sim, server, reaches=False)

    sent = server.signal()
    # The stream whose command is stuck ends with a status at once, not when the process goes.
    seen["thread"].join(STOP_BOUND + 10)
    assert ended_by_the_stop(seen.get("error")) and seen["running"]

    # The server takes no new calls while the stop waits for the link.
    def refused():
        with server.channel() as channel:
            try:
                rpc.grpc.CorvaneStub(channel).Version(empty(rpc), timeout=1)
                return False
            except grpc.RpcError as error:
                return error.code() == grpc.StatusCode.UNAVAILABLE

    wait_for(refused, timeout=STOP_BOUND)
    assert server.proc.poll() is None, "the stop waited for the link"

    assert server.wait_exit(timeout=STOP_BOUND + 10) == 0
    took = time.monotonic() - sent
    server.wait_for_log(STOP_OVERRUN)
    # The bound, and some slack for a loaded machine (the download's commands wait 60 s each).
    assert took < STOP_BOUND + 3, took
    assert b"IH%s=>-1" % udp.encode() in sim.commands(B)
    assert ended_by_the_stop(messages.wait_end())
    with pytest.raises(grpc.RpcError):
        other.send(b"MG 2")


def test_a_second_signal_ends_the_stop_at_once(server, stub, rpc, sim):
    commands = CommandStream(stub, rpc, A)
    hold_in_a_firmware_download(stub, rpc, sim)

    server.signal(signal.SIGTERM)
    server.wait_for_log("SIGTERM received: stopping")
    server.signal(signal.SIGINT)
    # Ended by the second signal, the way it ends a program that does not handle it, before the bound ran out.
    assert server.wait_exit(timeout=STOP_BOUND + 10) == -signal.SIGINT
    server.wait_for_log("SIGINT received again: ending at once")
    assert not any(STOP_OVERRUN in line for line in server.lines)


def test_sigint_stops_as_sigterm_does(server, stub, rpc):
    assert stub.Version(empty(rpc)).version == "2.4.0"
    server.signal(signal.SIGINT)
    assert server.wait_exit(timeout=STOP_BOUND + 10) == 0
    server.wait_for_log("SIGINT received: stopping")


def connects_made(bed, ns):
    """How many TCP connections the processes of a namespace have tried to open so far."""
    snmp = bed.run(ns, ["cat", "/proc/net/snmp"], stdout=subprocess.PIPE, text=True).stdout.splitlines()
    names, values = [line.split() for line in snmp if line.startswith("Tcp:")][:2]
    return int(values[names.index("ActiveOpens")])


def test_openings_still_queued_end_at_once_at_the_stop(server, stub, rpc, sim, bed):
    """Commands streams wait to open behind a command on a silent network controller when the server is told to
    stop; they end with the stop's status at once. Then the controller drops the connection and takes no new one:
    the openings are not carried out all the same, each testing the lost link, trying to connect anew and failing,
    one after the other, before the stop can go on."""
    commands = CommandStream(stub, rpc, B)
    seen = wedge(commands, sim, server, B)
    flood = StreamFlood(rpc, server.target, B, 50)
    try:
        connects = connects_made(bed, bed.server)
        sent = server.signal()
        # Every stream has ended with the stop's status while the command still holds the link.
        codes = flood.wait()
        sim.drop(B, refuse=True)
    finally:
        flood.kill()
    assert server.wait_exit(timeout=STOP_BOUND + 10) == 0
    assert time.monotonic() - sent < STOP_BOUND
    assert connects_made(bed, bed.server) == connects
    assert set(codes) == {"UNAVAILABLE"}
    assert ended_by_the_stop(seen["thread"].join(10) or seen.get("error"))


class BusyCores:
    """Every core of the machine kept busy while the block runs, as on a loaded build machine."""

    def __enter__(self):
        self._procs = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count())]
        return self

    def __exit__(self, *exc):
        for proc in self._procs:
            proc.kill()
        for proc in self._procs:
            proc.wait()


@pytest.mark.parametrize("count", [10, 1000])
def test_a_stop_with_every_backlog_full_keeps_its_bound_on_a_busy_machine(start_server, rpc, sim, count):
    """Streams of one client that never reads hold the bound of all backlogs between them when the server is told
    to stop while every core is busy: every stream ends, the controller's handle is closed, and the process is gone
    well within the bound."""
    server = start_server()
    with server.channel() as channel:
        commands = CommandStream(rpc.grpc.CorvaneStub(channel), rpc, A)
        idle = StreamFlood(rpc, server.target, A, count, greet=True, unsolicited=1)
        try:
            assert idle.outcomes == ["open"] * count, [o for o in idle.outcomes if o != "open"][:3]
            (udp,) = [letter for letter, handle in sim.handles(A).items() if handle["kind"] == "udp"]
            # 8 KB messages until the backlogs together have reached their bound: a stream has ended for it.
            filler = bytes(range(256)) * 32
            for _ in range(20000 // count + 100):
                if any("bytes behind" in line for line in server.lines):
                    break
                sim.send(A, "message", filler, count=max(1, 2560 // count))
                time.sleep(0.02)
            server.wait_for_log("bytes behind")
            with BusyCores():
                time.sleep(0.5)
                before = len(sim.commands(A))
                sent = server.signal()
                status = server.wait_exit(timeout=STOP_BOUND + 10)
                took = time.monotonic() - sent
        finally:
            idle.kill()
    assert status == 0
    assert not any(STOP_OVERRUN in line for line in server.lines), "the stop took %.2f s" % took
    # Well within the bound; on the sanitizer build, several times slower in everything it does, within it.
    assert took < (STOP_BOUND if sanitizer_build() else STOP_BOUND * 0.8), took
    # Streams that the stop ends leave the controller alone while the kinds subscribed stay the same; only those ended
    # by the bound just before the signal may still check the routing.
    checks = [command for command in sim.commands(A)[before:] if command.startswith(b"MG_IH")]
    assert len(checks) <= 10, len(checks)
    # The controller was told to close the handle that carried the messages; the connection's own went with it.
    assert b"IH%s=>-1" % udp.encode() in sim.commands(A)
    wait_for(lambda: sim.connections(A)["count"] == 0)
    assert all(handle["kind"] == "free" for handle in sim.handles(A).values()), sim.handles(A)
