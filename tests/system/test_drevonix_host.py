"""drevonix-host through its device sockets: opening, reads, writes and waits of overlapped clients, cancel,
out-of-order completions, and cards removed and added while clients hold their devices."""

import os
import struct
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
    assert dev.arrived_now(first) is None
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
    # pending in the driver, and the removal below cannot overtake it.
    assert dev.call(d.READ, output=16).status == d.STATUS_SUCCESS
    assert dev.arrived_now(wait) is None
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
    assert other.arrived_now(held) is None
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
