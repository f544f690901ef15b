"""Controllers on serial ports through the RPC service: the real server opens a pseudo-terminal whose other side the
controller simulator plays, with the modem-line library of tests/pty preloaded so that the port shows the
controller's clear-to-send."""

import concurrent.futures
import contextlib
import fcntl
import os
import pathlib
import pty
import socket
import stat
import subprocess
import termios
import threading
import time

import grpc
import pytest

import rawh2
from conftest import (BUILD_DIR, LATE_DELAYS_MS, LATE_PROGRAM, CommandStream, ProgressReader, Subscription,
                      after_the_late_reply, empty, high, meta, the_next_call, thread_count)
from simctl import start_serial_simulator, wait_until as wait_for

MODEM_LINES = BUILD_DIR / "tests" / "pty" / "libcorvane_modemlines.so"
# A guard of our own in the server's settings, written as a person would (unquoted, so the settings store reads
# it as a list at the comma); the simulated controller is told to expect it.
GUARD = "FWGUARD 4369,8738"


# Where the server's serial ports take their lock files (LCK..NAME).
LOCK_DIR = pathlib.Path("/var/lock")


@pytest.fixture
def line(tmp_path):
    """The serial controller, and the address (a name holding "tty") by which clients name it."""
    modem = tmp_path / "modem"
    modem.mkdir()
    tty = tmp_path / "ttySIM0"
    with start_serial_simulator([tty], tmp_path / "serial.sock", modem, ["-v", "--firmware-guard", GUARD]) as sim:
        sim.tty = str(tty)
        sim.modem = modem
        yield sim


def start_serial_server(start_server, modem, tmp_path):
    """corvane with the modem-line library, seeing the controllers' lines in `modem`, and our firmware guard."""
    config = tmp_path / "config"
    (config / "Velmora").mkdir(parents=True, exist_ok=True)
    (config / "Velmora" / "corvane.conf").write_text("[General]\nfirmwareGuard=%s\n" % GUARD)
    return start_server(extra_env={
        "LD_PRELOAD": str(MODEM_LINES),
        "CORVANE_MODEM_DIR": str(modem),
        "XDG_CONFIG_HOME": str(config),
        "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0",
    })


@pytest.fixture
def serial_server(start_server, line, tmp_path):
    """The server, with the modem lines of the simulated port and the guard in its settings."""
    return start_serial_server(start_server, line.modem, tmp_path)


@pytest.fixture
def serial_stub(serial_server, rpc):
    with serial_server.channel() as channel:
        yield rpc.grpc.CorvaneStub(channel)


def test_commands_type_and_messages(serial_stub, rpc, line):
    stub, tty = serial_stub, line.tty
    # The controller echoes after power-up: the link switches the echo off and hands back the reply alone.
    commands = CommandStream(stub, rpc, tty)
    assert commands.send(b"MG 5") == b" 5.0000\r\n:"
    assert commands.send(b"MG 6") == b" 6.0000\r\n:"
    assert line.commands(tty)[:3] == [b"MG 5", b"EO0", b"MG 6"]
    assert stub.Type(empty(rpc), metadata=meta(tty)).type == 2
    assert stub.Connected(empty(rpc), metadata=meta(tty)).connected

    # Messages: the link marks them (CW1) and has them sent to its port (CFS); they arrive with bit 7 cleared.
    line.clear(tty)
    got, done = [], threading.Event()

    def read(call):
        try:
            for item in call:
                got.append((item.type, item.bytes))
        except grpc.RpcError:
            done.set()

    messages = stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=1), metadata=meta(tty))
    threading.Thread(target=read, args=(messages,), daemon=True).start()
    wait_for(lambda: line.commands(tty) == [b"CW1", b"CFS"])
    line.send(tty, "message", b"Axis A done\r\n")
    wait_for(lambda: got == [(1, b"Axis A done\r\n")])
    # A data record is a reply like any other, high bytes and all.
    record = commands.send(b"QR")
    assert len(record) == 161 and record[0] == 0x87 and record.endswith(b":")
    assert got == [(1, b"Axis A done\r\n")]

    # Interrupts and data records do not come over a serial line.
    for kinds in (2, 4):
        line.clear(tty)
        with pytest.raises(grpc.RpcError) as failure:
            next(stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=kinds), metadata=meta(tty)))
        assert failure.value.code() == grpc.StatusCode.FAILED_PRECONDITION
        assert failure.value.details() == "Couldn't subscribe to unsolicited data!"
        assert stub.Error(empty(rpc), metadata=meta(tty)).error == \
            "Only messages are supported on serial connections!"
        # Once that stream is done, the link is subscribed again to what the open stream wants.
        wait_for(lambda: line.commands(tty) == [b"CW1", b"CFS"])

    # The messages stream stayed open through all that: it ends now, because its client cancels it.
    messages.cancel()
    assert done.wait(5)
    wait_for(lambda: line.commands(tty)[-2:] == [b"CW1", b"CFA"])
    commands.close()


def test_a_late_reply_goes_to_no_later_command(serial_server, serial_stub, rpc, line):
    """A reply that comes after its command's time-out, with the controller's messages mixed in, is dropped before
    the next command is written (the log says how much went), and the messages are delivered: every later command
    gets its own reply."""
    stub, tty = serial_stub, line.tty
    line.echo(tty, False)
    commands = CommandStream(stub, rpc, tty)
    messages = Subscription(stub, rpc, tty, 1)
    messages.wait_open()
    line.reply(tty, b"MG 8", b" 8.0" + high(b"A1\r\n") + b"000\r\n:" + high(b"B2\r\n"), delay_ms=300, times=1)
    assert commands.send(b"MG 8", timeout=100) == b""
    # The last message has come through the server: all of the late reply is there before the next command.
    messages.wait_items(2)
    assert commands.send(b"MG 9") == b" 9.0000\r\n:"
    assert commands.send(b"MG 10") == b" 10.0000\r\n:"
    assert messages.items == [(1, b"A1\r\n"), (1, b"B2\r\n")]
    serial_server.wait_for_log("%s: dropped 10 late reply bytes" % tty)
    messages.cancel()
    commands.close()


@pytest.mark.parametrize("call", ["SetProgram", "SetBaud"])
def test_a_late_reply_is_dropped_before_a_call_that_writes_to_the_controller(serial_server, serial_stub, rpc, line,
                                                                              call):
    """A late reply waiting on the line is dropped before the first command of a call that writes to the
    controller: a program download is not cut off by it, and the probe after a new baud rate is not answered by
    it."""
    stub, tty = serial_stub, line.tty
    line.echo(tty, False)
    commands = CommandStream(stub, rpc, tty)
    messages = Subscription(stub, rpc, tty, 1)
    messages.wait_open()
    line.reply(tty, b"MG 1", b" 1.0000\r\n:" + high(b"A1\r\n"), delay_ms=300, times=1)
    assert commands.send(b"MG 1", timeout=100) == b""
    # The message behind the reply has come through the server: the late reply waits on the link.
    messages.wait_items(1)
    if call == "SetProgram":
        program = rpc.pb.SetProgramRequest(command=b"DL", program=b"#A\rMG 2\rEN")
        assert stub.SetProgram(program, metadata=meta(tty)).success
    else:
        # The controller stays at its speed: nothing answers the probe at the new one.
        line.baud(tty, 115200)
        assert not stub.SetBaud(rpc.pb.SetBaudRequest(baudRate=19200), metadata=meta(tty)).success
        assert stub.Error(empty(rpc), metadata=meta(tty)).error == \
            "No response from controller after setting baud rate"
        assert stub.SetBaud(rpc.pb.SetBaudRequest(baudRate=115200), metadata=meta(tty)).success
    assert commands.send(b"MG 9") == b" 9.0000\r\n:"
    serial_server.wait_for_log("%s: dropped 10 late reply bytes" % tty)
    messages.cancel()
    commands.close()


@pytest.mark.parametrize("call", ["Commands", "SetProgram"])
def test_a_late_reply_that_comes_during_the_next_call_is_not_its_answer(serial_server, serial_stub, rpc, line, call):
    """A command gives up, and its reply comes while the next call, queued behind it, is under way: the call gets
    its own replies (a program download is not cut off), the late reply is dropped and logged, and every later
    command gets its own reply."""
    stub, tty = serial_stub, line.tty
    line.echo(tty, False)
    stream, other = CommandStream(stub, rpc, tty), CommandStream(stub, rpc, tty)
    drops = 0
    for delay_ms in LATE_DELAYS_MS:
        line.clear(tty)
        line.reply(tty, b"MG 1", b" 1.0000\r\n:", delay_ms=delay_ms, times=1)
        stream.put(b"MG 1", timeout=100)
        wait_for(lambda: b"MG 1" in line.commands(tty))
        why = "late reply after %d ms" % delay_ms
        assert the_next_call(stub, rpc, tty, call, other), why
        if call == "SetProgram":
            assert b"<program>" + LATE_PROGRAM + b"\r" in line.commands(tty)
        drops = after_the_late_reply(serial_server, tty, stream, other, drops, why)
    stream.close()
    other.close()


def test_a_port_still_held_by_a_subscription_is_taken_back_by_the_next_commands_stream(serial_stub, rpc, line):
    """The last Commands stream of a port ends while a subscription still holds its Controller, whose link keeps
    the port open: the next Commands stream takes that Controller back instead of opening the port a second time.
    Its commands are answered and the subscription goes on delivering, also after the commands' stream ends."""
    stub, tty = serial_stub, line.tty
    line.echo(tty, False)
    first = CommandStream(stub, rpc, tty)
    messages = Subscription(stub, rpc, tty, 1)
    messages.wait_open()
    assert first.close() == grpc.StatusCode.CANCELLED
    wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta(tty)).connected)

    second = CommandStream(stub, rpc, tty)
    assert second.send(b"MG 6") == b" 6.0000\r\n:"
    assert stub.Connected(empty(rpc), metadata=meta(tty)).connected
    assert stub.Error(empty(rpc), metadata=meta(tty)).error == "Unknown error"
    line.send(tty, "message", b"Axis A done\r\n")
    messages.wait_items(1)
    assert second.close() == grpc.StatusCode.CANCELLED
    line.send(tty, "message", b"Axis B done\r\n")
    assert messages.wait_items(2) == [(1, b"Axis A done\r\n"), (1, b"Axis B done\r\n")]
    messages.cancel()
    third = CommandStream(stub, rpc, tty)
    assert third.send(b"MG 7") == b" 7.0000\r\n:"
    third.close()


def test_baud_rate_program_and_array(serial_stub, rpc, line):
    stub, tty = serial_stub, line.tty
    line.echo(tty, False)
    commands = CommandStream(stub, rpc, tty)

    assert stub.SetBaud(rpc.pb.SetBaudRequest(baudRate=9600), metadata=meta(tty)).success
    assert line.line(tty)["baud"] == 9600
    line.baud(tty, 9600)
    assert not stub.SetBaud(rpc.pb.SetBaudRequest(baudRate=19200), metadata=meta(tty)).success
    assert stub.Error(empty(rpc), metadata=meta(tty)).error == "No response from controller after setting baud rate"
    line.baud(tty, None)

    line.clear(tty)
    program = rpc.pb.SetProgramRequest(command=b"DL", program=b"#A\r\nMG 1\nEN")
    assert stub.SetProgram(program, metadata=meta(tty)).success
    array = rpc.pb.SetArrayRequest(name=b"speeds", array=b"1,2,3", start=0, end=2)
    assert stub.SetArray(array, metadata=meta(tty)).success
    # The probe at 19200 went unanswered: its reply is owed, and the next call that writes puts it behind it first.
    resync, *rest = line.commands(tty)
    assert resync.startswith(b'MG "SYNC')
    assert rest == [b"DL", b"<program>#A\rMG 1\rEN\r", b"QDspeeds[],0,2", b"<array>1,2,3"]
    commands.close()


def test_binary_firmware_with_progress(serial_stub, rpc, line):
    stub, tty = serial_stub, line.tty
    commands = CommandStream(stub, rpc, tty)
    progress = ProgressReader(stub, rpc, tty)
    got = progress.reports
    progress.wait_open()
    # A long command shows the progress stream is hooked up: its chunks are reported.
    long_command = b"MG " + b"1" * 996
    commands.send(long_command)
    wait_for(lambda: len(got) == 3)
    assert got == [(0, 1000), (450, 1000), (900, 1000)]
    del got[:]

    line.clear(tty)
    image = bytes((i * 37 + 11) & 0xFF for i in range(1000))
    request = rpc.pb.FirmwareDownloadRequest(firmware=image, enhanced=True)
    assert stub.FirmwareDownload(request, metadata=meta(tty), timeout=60).success
    # The guard is the one in the server's settings.
    assert line.commands(tty)[3:7] == [GUARD.encode(), b"<loader-open>", b"<loader-load>", b"<loader-size>1000"]
    assert b"<binary>" + image in line.commands(tty)
    wait_for(lambda: len(got) == 3)
    assert got == [(384, 1004), (768, 1004), (1000, 1004)]
    assert progress.cancel() == grpc.StatusCode.CANCELLED
    commands.close()


def test_addresses_that_are_not_text_name_no_controller(server, stub, rpc):
    """An address with a NUL or another control character, or bytes that are not UTF-8, names no controller: the
    stream opens and answers empty, Error says why, and no port is opened or locked. A stale lock file of a dead
    process under the name before the NUL once made the serial port's locking recurse until the server died."""
    name = "ttyZ%d" % os.getpid()
    dead = subprocess.Popen(["true"])
    dead.wait()
    stale = LOCK_DIR / ("LCK.." + name)
    stale.write_text("%d\ncorvane\n%s\n" % (dead.pid, socket.gethostname()))
    try:
        raw = rawh2.Connection(server.target)
        greeting = rpc.pb.CommandRequest().SerializeToString()
        command = rpc.pb.CommandRequest(command=b"MG 1", terminator=b"\r", timeout=200).SerializeToString()
        for address in (name.encode() + b"\x00", name.encode() + b"\x00x", b"tty\x1bZ", name.encode() + b"\xff",
                        b"tty\xc3("):
            metadata = [(b"address", address)]
            stream = raw.start("/Rpc.Corvane/Commands", metadata, [greeting], end=False)
            assert raw.messages(stream, 1) == [b""]
            raw.send(stream, command)
            assert raw.messages(stream, 2) == [b"", b""]
            error = raw.unary("/Rpc.Corvane/Error", metadata, b"")
            assert rpc.pb.ErrorResponse.FromString(error).error == "Unknown controller address"
            connected = raw.unary("/Rpc.Corvane/Connected", metadata, b"")
            assert not rpc.pb.ConnectedResponse.FromString(connected).connected
            raw.half_close(stream)
            raw.wait(stream, lambda s: s.ended)
        raw.close()
        # The server goes on, and left no lock file of its own; the stale one is as it was.
        assert stub.Version(empty(rpc)).version == "2.4.0"
        assert sorted(p.name for p in LOCK_DIR.iterdir() if p.name.startswith("LCK.." + name)) == [stale.name]
        assert not any("Broken filename" in line for line in server.lines)
    finally:
        stale.unlink()


def test_a_wedged_controller_holds_up_only_its_own_callers(start_server, rpc, tmp_path):
    """A command without a time-out on a silent controller wedges its link, and a thousand calls queue up behind
    it; meanwhile the other controller's streams and calls, and the server-wide ones, are answered as ever, and the
    server takes no thread for a waiting call. When the wedged controller's port goes away, its link's wait ends and
    every waiting caller gets its answer."""
    modem = tmp_path / "modem"
    modem.mkdir()
    wedged_tty, other_tty = str(tmp_path / "ttyWEDGED"), str(tmp_path / "ttyOTHER")
    with contextlib.ExitStack() as stack:
        wedged_sim = stack.enter_context(start_serial_simulator([wedged_tty], tmp_path / "wedged.sock", modem))
        other_sim = stack.enter_context(start_serial_simulator([other_tty], tmp_path / "other.sock", modem))
        server = start_serial_server(start_server, modem, tmp_path)
        channel = stack.enter_context(server.channel())
        stub = rpc.grpc.CorvaneStub(channel)
        wedged, other = CommandStream(stub, rpc, wedged_tty), CommandStream(stub, rpc, other_tty)
        assert other.send(b"MG 1") == b" 1.0000\r\n:"
        wedged_sim.silence(wedged_tty, True)
        pool = stack.enter_context(concurrent.futures.ThreadPoolExecutor(1))
        # However the test ends, the device goes and the client gives the wedged command up.
        stack.callback(wedged_sim.process.kill)
        stack.callback(wedged.call.cancel)
        stuck = pool.submit(wedged.send, b"MG 2", timeout=-1)
        wait_for(lambda: b"MG 2" in wedged_sim.commands(wedged_tty))
        threads = thread_count(server.proc.pid)

        # The waiting calls go over a connection of their own; a call behind them on it is answered once the
        # server has taken them all in.
        waiting_channel = stack.enter_context(server.channel())
        waiting_stub = rpc.grpc.CorvaneStub(waiting_channel)
        waiting = [waiting_stub.Connected.future(empty(rpc), metadata=meta(wedged_tty), timeout=120)
                   for _ in range(1000)]
        assert waiting_stub.Version(empty(rpc), timeout=30).version == "2.4.0"

        other_meta = meta(other_tty)
        for n in range(3):
            assert other.send(b"MG %d" % (n + 10)) == b" %d.0000\r\n:" % (n + 10)
            fresh = stub.Commands(iter([rpc.pb.CommandRequest(), rpc.pb.CommandRequest(
                command=b"MG 5", terminator=b"\r", timeout=1000)]), metadata=other_meta, timeout=1)
            replies = []
            with pytest.raises(grpc.RpcError) as end:
                for reply in fresh:
                    replies.append(reply.response)
            # The stream ends with CANCELLED after the client's half-close, not with the deadline.
            assert end.value.code() == grpc.StatusCode.CANCELLED
            assert replies == [b"", b" 5.0000\r\n:"]
            assert stub.Connected(empty(rpc), metadata=other_meta, timeout=1).connected
            assert stub.Type(empty(rpc), metadata=other_meta, timeout=1).type == 2
            assert stub.Error(empty(rpc), metadata=other_meta, timeout=1).error == "Unknown error"
            assert stub.SetTimeout(rpc.pb.SetTimeoutRequest(timeout=1000), metadata=other_meta, timeout=1).success
            assert stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=0), metadata=other_meta, timeout=1).subscribed
            assert stub.Version(empty(rpc), timeout=1).version == "2.4.0"
        # All of that while the wedged controller still held every one of its callers, on no thread of their own.
        assert not stuck.done() and not any(call.done() for call in waiting)
        assert thread_count(server.proc.pid) <= threads + 8

        # The wedged controller's device is unplugged: its name goes, then its line hangs up (the other end of its
        # pseudo-terminal closes). Without the name gone first, the pseudo-terminal's number could be handed to
        # another terminal at once, and the waiting connection tests would reopen that one.
        os.unlink(wedged_tty)
        wedged_sim.process.kill()
        assert stuck.result(30) == b""
        assert all(not call.result().connected for call in waiting)
        assert other.send(b"MG 3") == b" 3.0000\r\n:"


def test_calls_given_up_before_their_turn_leave_the_controller_alone(serial_stub, rpc, line):
    """Calls, a command, an opening and a subscription queue behind a long command; their clients give them up
    (a deadline that passes, a cancel) before their turn comes. None of them reaches the controller when the turn
    comes: the line keeps its speed, and the controller is sent nothing after the long command."""
    stub, tty = serial_stub, line.tty
    at = meta(tty)
    line.echo(tty, False)
    commands = CommandStream(stub, rpc, tty)
    # A stream whose deadline passes while its command waits behind the long one.
    second = CommandStream(stub, rpc, tty, timeout=3)
    assert second.send(b"MG 1") == b" 1.0000\r\n:"
    line.silence(tty, True)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        busy = pool.submit(commands.send, b"MG 2", timeout=4000)
        wait_for(lambda: line.commands(tty)[-1:] == [b"MG 2"])
        second.put(b"MG 3")
        late = [
            stub.SetBaud.future(rpc.pb.SetBaudRequest(baudRate=9600), metadata=at, timeout=1),
            stub.SetTimeout.future(rpc.pb.SetTimeoutRequest(timeout=5), metadata=at, timeout=1),
            stub.SetProgram.future(rpc.pb.SetProgramRequest(command=b"DL", program=b"#A\rEN"), metadata=at,
                                   timeout=1),
            stub.SetArray.future(rpc.pb.SetArrayRequest(name=b"a", array=b"1", start=0, end=0), metadata=at,
                                 timeout=1),
            stub.FirmwareDownload.future(rpc.pb.FirmwareDownloadRequest(firmware=b"\x01" * 10), metadata=at,
                                         timeout=1),
        ]
        streams = [stub.Commands(iter([rpc.pb.CommandRequest()]), metadata=at, timeout=1),
                   stub.UnsolicitedData(rpc.pb.UnsolicitedDataRequest(type=1), metadata=at, timeout=1)]
        cancelled = stub.SetBaud.future(rpc.pb.SetBaudRequest(baudRate=19200), metadata=at)
        # A call behind them on the same connection is answered once the server has taken them in.
        assert stub.Version(empty(rpc)).version == "2.4.0"
        cancelled.cancel()
        for call in late:
            assert call.exception().code() == grpc.StatusCode.DEADLINE_EXCEEDED
        for call in streams + [second.call]:
            with pytest.raises(grpc.RpcError) as gone:
                list(call)
            assert gone.value.code() == grpc.StatusCode.DEADLINE_EXCEEDED
        line.silence(tty, False)
        # The long command times out; everything behind it has had its turn once a call queued last is answered.
        assert busy.result(10) == b""
    assert stub.Connected(empty(rpc), metadata=at).connected
    assert line.commands(tty)[-1] == b"MG 2"
    assert line.line(tty)["baud"] == 115200
    assert commands.send(b"MG 4") == b" 4.0000\r\n:"
    commands.close()


def holds(pid, path):
    """Whether the process has `path` open."""
    for fd in os.listdir("/proc/%d/fd" % pid):
        with contextlib.suppress(OSError):
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
    return False


def test_a_wait_without_limit_ends_when_its_client_leaves(serial_server, serial_stub, rpc, line):
    """A command without a time-out on a silent controller whose client cancels it: the wait ends, the port is
    let go at once, and the next stream opens it afresh."""
    stub, tty = serial_stub, line.tty
    port = line.line(tty)["tty"]
    commands = CommandStream(stub, rpc, tty)
    assert commands.send(b"MG 1") == b" 1.0000\r\n:"
    assert holds(serial_server.proc.pid, port)
    line.silence(tty, True)
    commands.put(b"MG 2", timeout=-1)
    wait_for(lambda: line.commands(tty)[-1:] == [b"MG 2"])
    commands.call.cancel()
    left = time.monotonic()
    wait_for(lambda: not holds(serial_server.proc.pid, port), timeout=5)
    assert time.monotonic() - left < 0.75
    line.silence(tty, False)
    again = CommandStream(stub, rpc, tty)
    assert again.send(b"MG 3") == b" 3.0000\r\n:"
    again.close()


# What of a terminal's settings the serial link would change when it opened it as a port.
def terminal_settings(fd):
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    return {"speed": (ispeed, ospeed), "canonical": bool(lflag & termios.ICANON), "echo": bool(lflag & termios.ECHO),
            "rtscts": bool(cflag & termios.CRTSCTS), "all": [iflag, oflag, cflag, lflag, ispeed, ospeed, cc]}


@pytest.mark.parametrize("held_as", ["controlling terminal", "standard input"])
def test_the_servers_own_terminal_is_no_port(start_server, bed, monkeypatch, rpc, line, tmp_path, held_as):
    """The server started on a terminal of its own (a pseudo-terminal, as a person's shell has): whatever name leads
    to that terminal (a link, a directory link, a device node of its own) it is refused as a port that does not
    exist, and its settings stay as they were; the controller's port beside it opens as ever."""
    master, slave = pty.openpty()
    settings = terminal_settings(slave)
    assert settings["canonical"] and settings["echo"] and not settings["rtscts"]
    assert termios.B115200 not in settings["speed"]
    own = os.ttyname(slave)
    device = os.stat(own).st_rdev

    def on_terminal(ns, argv, **options):
        if held_as == "controlling terminal":
            # A session of its own whose controlling terminal is the pty, which it has on no descriptor.
            options.update(stdin=subprocess.DEVNULL,
                           preexec_fn=lambda: (os.setsid(), fcntl.ioctl(slave, termios.TIOCSCTTY, 0)))
        else:
            # A session of its own without a controlling terminal, the pty on its standard input.
            options.update(stdin=slave, start_new_session=True)
        return popen(ns, argv, **options)

    popen = bed.popen
    with monkeypatch.context() as patch:
        patch.setattr(bed, "popen", on_terminal)
        server = start_serial_server(start_server, line.modem, tmp_path)
    try:
        # The server's start put it where the test wanted it.
        with open("/proc/%d/stat" % server.proc.pid) as status:
            tty_nr = int(status.read().rsplit(")", 1)[1].split()[4])
        assert (tty_nr == device) == (held_as == "controlling terminal")
        assert os.path.samestat(os.stat("/proc/%d/fd/0" % server.proc.pid), os.stat(own)) == \
            (held_as == "standard input")

        (tmp_path / "ttyOWN").symlink_to(own)
        (tmp_path / "ttyCHAIN").symlink_to(tmp_path / "ttyOWN")
        (tmp_path / "ttyPTS").symlink_to(os.path.dirname(own))
        os.mknod(tmp_path / "ttyNODE", 0o600 | stat.S_IFCHR, device)
        names = [str(tmp_path / "ttyOWN"), str(tmp_path / "ttyCHAIN"),
                 str(tmp_path / "ttyPTS" / os.path.basename(own)), str(tmp_path / "ttyNODE")]
        with server.channel() as channel:
            stub = rpc.grpc.CorvaneStub(channel)
            streams = [CommandStream(stub, rpc, name) for name in names]
            for name in names:
                assert not stub.Connected(empty(rpc), metadata=meta(name)).connected, name
                assert stub.Error(empty(rpc), metadata=meta(name)).error == "No such file or directory", name
            # The controller's port, another pty, opens in the same server.
            commands = CommandStream(stub, rpc, line.tty)
            assert commands.send(b"MG 5") == b" 5.0000\r\n:"
            # Past a round of the port watch, which tries to open a port that did not open.
            time.sleep(1.5)
            for name, stream in zip(names, streams):
                assert stream.send(b"MG 1", timeout=200) == b"", name
                assert stub.Error(empty(rpc), metadata=meta(name)).error == "Failed to write!", name
                assert not stub.Connected(empty(rpc), metadata=meta(name)).connected, name
                assert not (LOCK_DIR / ("LCK.." + name.replace("/", "_"))).exists(), name
            assert terminal_settings(slave) == settings
            assert commands.send(b"MG 6") == b" 6.0000\r\n:"
            for stream in streams + [commands]:
                stream.close()
    finally:
        # The server goes before its terminal does: a session whose terminal hangs up is sent SIGHUP.
        server.stop()
        os.close(slave)
        os.close(master)
