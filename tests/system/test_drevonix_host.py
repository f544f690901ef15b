"""drevonix-host through its device sockets: opening, reads, writes and waits of overlapped clients, cancel,
out-of-order completions, and cards removed and added while clients hold their devices."""

import os
import pty
import re
import resource
import select
import signal
import socket
import struct
import threading
import time

import pytest

import drevonix as d


@pytest.fixture
def host(tmp_path):
    hosts = []

    def start(*cards, extra_args=()):
        h = d.Host(tmp_path / "dev", cards, extra_args)
        hosts.append(h)
        return h

    yield start
    for h in hosts:
        h.stop()


def open_when_free(path):
    """A handle of the device, opened as soon as the host has taken the former handle back."""
    dev = d.Device(path)
    deadline = time.monotonic() + 10
    while dev.open() != d.STATUS_SUCCESS:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return dev


def test_every_card_model_comes_up(host, tmp_path):
    # Cards from the command line, then those of a config file: one a line, '#' starts a comment.
    config = tmp_path / "cards.conf"
    config.write_text("# the rest of the models\nC:128\n\nD   # a 512-byte window\nD:128,512\n  E\n")
    h = host("A", "B", "B:128", "C", extra_args=["--config", str(config)])
    assert h.startup[0].startswith("error card 1: start failed 0xC00000BB")  # model A is refused
    listing = h.command("list")
    assert listing[0] == "ok 8 cards"
    assert [line.split()[1] for line in listing[1:]] == ["A", "B", "B:128", "C", "C:128", "D", "D:128,512", "E"]
    names = [line.split()[2] for line in listing[1:]]
    assert names == ["-", "DREVONIX1", "DREVONIX2", "DREVONIX3", "DREVONIX4", "DREVONIX5", "DREVONIX6", "DREVONIX7"]
    # The socket exists exactly while the device does; a card whose start failed has none.
    assert sorted(p.name for p in h.directory.iterdir() if not p.name.startswith(".")) == names[1:]
    for name in names[1:]:
        dev = d.Device(h.path(name))
        assert dev.open() == d.STATUS_SUCCESS
        if name == "DREVONIX4":
            # C:128 has a model code outside the table: it serves no reads or writes.
            assert dev.call(d.WRITE, payload=b"MG 5\r").status == 0xC0000001
            assert dev.call(d.READ, output=512).status == 0xC0000001
            continue
        c = dev.call(d.WRITE, payload=b"MG 5\r")
        assert (c.status, c.information) == (d.STATUS_SUCCESS, 5)
        reply = b""
        deadline = time.monotonic() + 10
        while not reply.endswith(b":") and time.monotonic() < deadline:
            reply += dev.call(d.READ, output=512).data
        assert reply == b" 5.0000\r\n:", name
        dev.close_socket()


def test_open_is_exclusive_until_the_handle_closes(host):
    h = host("B")
    first, second = d.Device(h.path("DREVONIX1")), d.Device(h.path("DREVONIX1"))
    assert second.call(d.READ, output=16).status == d.STATUS_INVALID_HANDLE
    assert first.open() == d.STATUS_SUCCESS
    assert first.open() == d.STATUS_INVALID_DEVICE_STATE
    assert second.open() == d.STATUS_ACCESS_DENIED
    wait = first.control_async(d.IOCTL_WAIT_STATUS_BYTE, -1)
    close = first.send(d.CLOSE)
    # The pending wait is cancelled and reported before the close.
    assert first.wait(wait).status == d.STATUS_CANCELLED
    assert first.wait(close).status == d.STATUS_SUCCESS
    assert first.order.index(wait) < first.order.index(close)
    assert second.open() == d.STATUS_SUCCESS
    # A client that just goes away gives the device back too.
    second.control_async(d.IOCTL_WAIT_STATUS_BYTE, -1)
    second.close_socket()
    open_when_free(h.path("DREVONIX1"))


def test_reads_and_writes_never_wait(host):
    h = host("C")
    dev = d.Device(h.path("DREVONIX1"))
    assert dev.open() == d.STATUS_SUCCESS
    empty = dev.call(d.READ, output=512)
    assert (empty.status, empty.information, empty.data) == (d.STATUS_SUCCESS, 0, b"")
    assert h.command("hold 1 on") == "ok"
    assert dev.call(d.WRITE, payload=b"x" * 600).information == 511
    assert h.written(1) == b"x" * 511  # the held controller has taken none of it
    full = dev.call(d.WRITE, payload=b"y" * 10)
    assert (full.status, full.information) == (d.STATUS_SUCCESS, 0)
    zero = dev.call(d.WRITE)
    assert (zero.status, zero.information) == (d.STATUS_SUCCESS, 0)


def test_a_pending_wait_completes_out_of_order_while_io_goes_on(host):
    h = host("B")
    dev = d.Device(h.path("DREVONIX1"))
    assert dev.open() == d.STATUS_SUCCESS
    # The controller answers nothing for the whole test: no 0xBB of its own can overtake the bytes raised below.
    assert h.command("hold 1 on") == "ok"
    wait = dev.control_async(d.IOCTL_WAIT_STATUS_BYTE, -1)
    interrupt_wait = dev.control_async(d.IOCTL_WAIT_INTERRUPT_BYTE, 5000)
    # Reads and writes complete while both waits pend: later requests, earlier completions.
    write = dev.send(d.WRITE, payload=b"EO0\r")
    read = dev.send(d.READ, output=1)
    assert dev.wait(write).information == 4
    assert dev.wait(read).status == d.STATUS_SUCCESS
    assert wait not in dev.order and interrupt_wait not in dev.order
    assert h.command("status 1 0x41") == "ok"
    got = dev.wait(wait)
    assert (got.status, got.information, got.data) == (d.STATUS_SUCCESS, 1, b"\x41")
    assert dev.wait(interrupt_wait).data == b"\x41"
    count = dev.control(d.IOCTL_GET_QUEUE_COUNT, 1, output=2)
    assert (count.status, count.information, count.data) == (d.STATUS_SUCCESS, 2, b"\0\0")
    # A second wait of a kind is refused while one pends; cancel ends the pending one.
    dev.control(d.IOCTL_FLUSH, 0xF)
    first = dev.control_async(d.IOCTL_WAIT_STATUS_BYTE, -1)
    refused = dev.control(d.IOCTL_WAIT_STATUS_BYTE, -1, output=1)
    assert refused.status == d.STATUS_CANCELLED
    # Still pending when the second was refused, and until the cancel: it ends cancelled, not otherwise.
    assert first not in dev.order
    dev.send(d.CANCEL, ident=first)
    assert dev.wait(first).status == d.STATUS_CANCELLED
    # Records: 0xBC, then the record, at once.
    record = bytes(range(200))
    status_wait = dev.control_async(d.IOCTL_WAIT_STATUS_BYTE, -1)
    assert h.command("record 1 " + record.hex()) == "ok"
    assert dev.wait(status_wait).data == b"\xbc"
    got = dev.control(d.IOCTL_WAIT_DATA_RECORD, -1, output=512)
    assert got.status == d.STATUS_SUCCESS and got.data[:200] == record


def test_hot_removal_with_a_handle_open(host):
    h = host("B", "D")
    dev = d.Device(h.path("DREVONIX1"))
    assert dev.open() == d.STATUS_SUCCESS
    wait = dev.control_async(d.IOCTL_WAIT_STATUS_BYTE, -1)
    # The host takes one connection's requests in order: once a read behind the wait has come back, the wait is
    # pending in the driver (it had not completed before the read), and the removal below cannot overtake it.
    assert dev.call(d.READ, output=16).status == d.STATUS_SUCCESS
    assert wait not in dev.order
    assert h.command("remove 1").endswith("removed")
    assert dev.wait(wait).status == d.STATUS_CANCELLED
    assert not h.path("DREVONIX1").exists()
    assert dev.call(d.READ, output=16).status == d.STATUS_NO_SUCH_DEVICE
    # Its number is free again for the next card, while the old handle is still held.
    assert h.command("add C").split()[3] == "DREVONIX1"
    fresh = d.Device(h.path("DREVONIX1"))
    assert fresh.open() == d.STATUS_SUCCESS
    assert dev.call(d.READ, output=16).status == d.STATUS_NO_SUCH_DEVICE
    # Stopped cards hold requests until they start again.
    other = d.Device(h.path("DREVONIX2"))
    assert other.open() == d.STATUS_SUCCESS
    assert h.command("stop 2").endswith("stopped")
    held = other.send(d.READ, output=16)
    # A zero-length read never reaches the driver and completes at once. The read before it was taken up first,
    # and had it reached the driver, it would have completed at once too, ahead of this one: it is held.
    assert other.call(d.READ, output=0).status == d.STATUS_SUCCESS
    assert held not in other.order
    assert h.command("start 2").endswith("started")
    assert other.wait(held).status == d.STATUS_SUCCESS


def test_a_broken_frame_ends_the_connection(host):
    h = host("B")
    dev = d.Device(h.path("DREVONIX1"))
    assert dev.open() == d.STATUS_SUCCESS
    dev.sock.sendall(struct.pack("<IHHQII", 8, d.READ, 0, 9, 0, 16))
    with pytest.raises(ConnectionError):
        dev.wait(9)
    open_when_free(h.path("DREVONIX1"))


def test_host_commands_it_does_not_know_are_answered_as_such(host):
    h = host("B")
    for line in ("frobnicate", "frobnicate 1", "frobnicate 7", "lsit"):
        assert h.command(line).startswith("error unknown command"), line
    assert h.command("remove 7") == "error no card 7"


def test_the_protocols_rules_on_requests(host):
    """Each case on a connection of its own that holds the device open with a wait pending: a frame that breaks
    the rules ends that connection only, after the completions of what it had taken up; a request that keeps
    them is answered and the connection goes on."""
    h = host("B")
    header = struct.Struct("<IHHQII")
    broken = {
        "unknown kind 0": header.pack(24, 0, 0, 50, 0, 0),
        "unknown kind 7": header.pack(24, 7, 0, 50, 0, 0),
        "a completion's kind": header.pack(24, d.READ | d.COMPLETION, 0, 50, 0, 16),
        "flags set": header.pack(24, d.READ, 1, 50, 0, 16),
        "payload on Open": header.pack(25, d.OPEN, 0, 50, 0, 0) + b"x",
        "payload on Read": header.pack(25, d.READ, 0, 50, 0, 16) + b"x",
        "payload on Close": header.pack(25, d.CLOSE, 0, 50, 0, 0) + b"x",
        "payload on Cancel": header.pack(25, d.CANCEL, 0, 2, 0, 0) + b"x",
        "Read with an id already pending": header.pack(24, d.READ, 0, 2, 0, 16),
        "Open with an id already pending": header.pack(24, d.OPEN, 0, 2, 0, 0),
        "Close with an id already pending": header.pack(24, d.CLOSE, 0, 2, 0, 0),
        "size below the header": header.pack(8, d.READ, 0, 50, 0, 16),
        "size above the largest frame": header.pack(24 + 65536 + 1, d.WRITE, 0, 50, 0, 0),
    }
    kept = {
        "Read output above the limit": (header.pack(24, d.READ, 0, 50, 0, 65537), d.STATUS_INVALID_PARAMETER),
        "DeviceControl output above the limit": (
            header.pack(28, d.CONTROL, 0, 50, d.IOCTL_GET_QUEUE_COUNT, 65537) + struct.pack("<i", 0),
            d.STATUS_INVALID_PARAMETER),
        "Read output at the limit": (header.pack(24, d.READ, 0, 50, 0, 65536), d.STATUS_SUCCESS),
    }
    bystander = d.Device(h.path("DREVONIX1"))
    for what, frame in list(broken.items()) + [(w, f) for w, (f, _) in kept.items()]:
        dev = d.Device(h.path("DREVONIX1"))
        assert dev.open() == d.STATUS_SUCCESS, what
        wait = dev.control_async(d.IOCTL_WAIT_STATUS_BYTE, -1)
        assert wait == 2
        assert dev.call(d.READ, output=1).status == d.STATUS_SUCCESS  # the wait pends in the driver
        dev.sock.sendall(frame)
        if what in broken:
            rest = dev.until_end()
            assert [(c.id, c.status) for c in rest] == [(wait, d.STATUS_CANCELLED)], what
        else:
            answer = dev.wait(50)
            assert answer.status == kept[what][1], what
            assert dev.call(d.READ, output=1).status == d.STATUS_SUCCESS, what
            dev.send(d.CANCEL, ident=wait)
            assert dev.wait(wait).status == d.STATUS_CANCELLED, what
            dev.close_socket()
        # Other connections go on; the handle of the one that ended is closed.
        assert bystander.call(d.READ, output=1).status == d.STATUS_INVALID_HANDLE, what
        deadline = time.monotonic() + 10
        while (status := bystander.open()) != d.STATUS_SUCCESS:
            assert status == d.STATUS_ACCESS_DENIED and time.monotonic() < deadline, what
            time.sleep(0.01)
        assert bystander.call(d.CLOSE).status == d.STATUS_SUCCESS, what


def test_accepting_goes_on_after_the_host_ran_out_of_descriptors(host, tmp_path):
    if b"__asan_init" in d.HOST.read_bytes():
        # UBSan checks an object's dynamic type by reading its memory through a pipe of its own (and reads its
        # suppressions only when it first reports): in a process with no descriptor left it reports a type
        # mismatch that is none and ends the host. The release build runs this test.
        pytest.skip("the sanitizers' runtime needs descriptors of its own")
    limit = 64
    h = d.Host(tmp_path / "limited", ["B"], nofile=limit)
    try:
        # Connections until the host has used every descriptor it may; then a few more wait in the backlog,
        # which the host cannot take from.
        held = []
        while h.descriptors() < limit:
            assert len(held) < limit
            before = h.descriptors()
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(str(h.path("DREVONIX1")))
            held.append(s)
            deadline = time.monotonic() + 10
            while h.descriptors() == before:
                assert time.monotonic() < deadline, "a connection was not taken"
                time.sleep(0.001)
        for _ in range(3):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(str(h.path("DREVONIX1")))
            held.append(s)
        deadline = time.monotonic() + 10
        while not any("cannot take a connection" in line for line in h.stderr):
            assert time.monotonic() < deadline, h.stderr
            time.sleep(0.01)
        for s in held:
            s.close()
        # Once descriptors are free again, the device is served as before.
        dev = d.Device(h.path("DREVONIX1"))
        assert dev.open() == d.STATUS_SUCCESS
        assert dev.call(d.READ, output=16).status == d.STATUS_SUCCESS
    finally:
        h.stop()


def test_a_connection_the_host_has_no_thread_for_is_refused_and_the_others_go_on(tmp_path):
    h = d.Host(tmp_path / "dev", ["B"])
    try:
        # Once a command is answered, every thread of an idle host runs (the one for commands starts last).
        assert h.command("list")[0] == "ok 1 cards"
        idle = h.threads()
        # Each connection takes two threads, each thread address space for its stack: a cap a little above what
        # the host uses now leaves room for a few connections only.
        cap = (h.address_space_kib() << 10) + (256 << 20)
        resource.prlimit(h.proc.pid, resource.RLIMIT_AS, (cap, cap))
        served = []
        while True:
            assert len(served) < 1000, "the cap was never reached"
            dev = d.Device(h.path("DREVONIX1"))
            try:
                status = dev.call(d.READ, output=16).status
            except ConnectionError:
                break  # the host closed it without an answer
            assert status == d.STATUS_INVALID_HANDLE
            served.append(dev)
        deadline = time.monotonic() + 10
        while not any("cannot serve a connection" in line and "refused" in line for line in h.stderr):
            assert time.monotonic() < deadline and h.proc.poll() is None, h.stderr
            time.sleep(0.01)
        # The connections served before go on, and the device opens and answers on one of them.
        for dev in served:
            assert dev.call(d.READ, output=16).status == d.STATUS_INVALID_HANDLE
        assert served and served[0].open() == d.STATUS_SUCCESS
        assert served[0].call(d.READ, output=16).status == d.STATUS_SUCCESS
        # Once connections have ended and their threads with them, later connections are served again.
        for dev in served[1:]:
            dev.close_socket()
        deadline = time.monotonic() + 10
        while h.threads() > idle + 2:
            assert time.monotonic() < deadline, "the ended connections' threads are still there"
            time.sleep(0.01)
        later = d.Device(h.path("DREVONIX1"))
        assert later.call(d.READ, output=16).status == d.STATUS_INVALID_HANDLE
        assert served[0].call(d.READ, output=16).status == d.STATUS_SUCCESS
    finally:
        h.stop()


def test_a_client_that_reads_no_answers_is_no_longer_read_from(host):
    h = host("B", "C")
    flood = d.Device(h.path("DREVONIX1"))
    assert flood.open() == d.STATUS_SUCCESS
    before = h.resident_kib()
    # Zero-length reads, each answered at once: 24 bytes of request, 24 of answer.
    frames = 4096
    ident = 100
    sent = 0
    flood.sock.setblocking(False)
    chunk, offset = b"", 0
    while sent < 48 << 20:
        if offset == len(chunk):
            chunk = b"".join(d.HEADER.pack(24, d.READ, 0, ident + i, 0, 0) for i in range(frames))
            ident += frames
            offset = 0
        try:
            n = flood.sock.send(chunk[offset:])
        except BlockingIOError:
            # The host has stopped reading: nothing more goes in for a good while.
            if not select.select([], [flood.sock], [], 3)[1]:
                break
            continue
        offset += n
        sent += n
    assert sent < 8 << 20, "the host took %d bytes of requests whose answers were not read" % sent
    assert h.resident_kib() - before < 32 << 10
    # Other cards are served meanwhile.
    other = d.Device(h.path("DREVONIX2"))
    assert other.open() == d.STATUS_SUCCESS
    assert other.call(d.READ, output=16).status == d.STATUS_SUCCESS
    # Reading the answers lets the host go on: every request is answered once, in order.
    flood.sock.setblocking(True)
    expected = (sent + 23) // 24
    remainder = chunk[offset:offset + (-sent) % 24]
    sender = threading.Thread(target=flood.sock.sendall, args=(remainder,))
    sender.start()
    ids = [flood.wait(100 + i, timeout=60).id for i in range(expected)]
    sender.join()
    assert ids == list(range(100, 100 + expected))
    assert flood.order[1:] == ids  # after the open


class Terminal:
    """An interactive shell on a pseudo-terminal of its own, with job control, as a person types into it."""

    def __init__(self, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.output = b""
        self._cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            with self._cond:
                if not chunk:
                    self._cond.notify_all()
                    return
                self.output += chunk
                self._cond.notify_all()

    def type(self, line):
        """Types a line; the position in the output from which its effects show."""
        with self._cond:
            start = len(self.output)
        os.write(self.fd, line.encode() + b"\n")
        return start

    def expect(self, pattern, start=0, timeout=30.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not re.search(pattern.encode(), self.output[start:]):
                remaining = deadline - time.monotonic()
                assert remaining > 0, (pattern, self.output.decode(errors="replace"))
                self._cond.wait(remaining)

    def close(self):
        os.close(self.fd)  # the terminal hangs up
        for _ in range(100):
            if os.waitpid(self.pid, os.WNOHANG)[0]:
                return
            time.sleep(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)


def hosts_serving(directory):
    """The processes whose device directory is this one."""
    mark = ("DREVONIX_DEVICE_DIR=%s\0" % directory).encode()
    pids = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if mark in environ.read() + b"\0":
                    pids.append(int(entry))
        except (OSError, ValueError):
            pass
    return pids


@pytest.mark.parametrize("way", ["own terminal", "fifo"])
def test_trying_a_pci_card_as_the_readme_says(tmp_path, way):
    """The README's commands for the device host, typed into an interactive shell as they stand (with this run's
    device directory and build tree in place of theirs): the host serves its cards and takes its commands."""
    readme = (d.ROOT / "README.md").read_text()
    section = readme.split("## Trying a PCI card", 1)[1].split("\n## ", 1)[0]
    here = lambda text: text.replace("/tmp/drevonix", str(tmp_path / "drevonix")).replace(
        "build/", str(d.BUILD_DIR) + "/")
    blocks, block = [], []
    for line in section.splitlines() + [""]:
        if line.startswith("    "):
            block.append(here(line[4:]))
        elif block:
            blocks.append(block)
            block = []
    hosts = [line for b in blocks for line in b if "drevonix-host" in line]
    directory = tmp_path / "drevonix"
    env = dict(os.environ, PS1="$ ", TERM="dumb")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    shell = Terminal(env)
    try:
        if way == "own terminal":
            start = shell.type(hosts[0])
            shell.expect(r"ready ", start)
            dev = d.Device(directory / "DREVONIX1")
            dev.sock.settimeout(10)
            assert dev.open() == d.STATUS_SUCCESS
            shell.expect(r"ok 2 cards", shell.type("list"))
            shell.expect(r"error unknown command", shell.type("frobnicate 1"))
            shell.type("quit")
        else:
            lines = next(b for b in blocks if any("mkfifo" in line for line in b))
            start = len(shell.output)
            for line in lines:
                if "corvane" not in line:
                    shell.type(line)
            shell.expect(r"ready ", start)
            dev = d.Device(directory / "DREVONIX1")
            dev.sock.settimeout(10)
            assert dev.open() == d.STATUS_SUCCESS
            echoes = [here(e) for e in re.findall(r"`(echo [^`]*)`", section)]
            assert any("quit" in e for e in echoes)
            for echo in echoes:
                if "quit" not in echo:
                    shell.expect(r"\bok\r?\n", shell.type(echo))  # perhaps after the shell's next prompt
            shell.type(next(e for e in echoes if "quit" in e))
        deadline = time.monotonic() + 30
        while hosts_serving(directory):
            assert time.monotonic() < deadline, "the host did not quit"
            time.sleep(0.05)
    finally:
        for pid in hosts_serving(directory):
            os.kill(pid, signal.SIGKILL)
        shell.close()
