"""Controllers on PCI cards through the RPC service: the real server opens the card devices that drevonix-host
serves for simulated cards (a CardModelB card, whose controller signals its replies, and a CardModelE card, whose
replies only polling finds)."""

import concurrent.futures
import os
import subprocess
import sys
import threading
import time

import grpc
import pytest

import drevonix
from conftest import (LATE_DELAYS_MS, LATE_PROGRAM, CommandStream, ProgressReader, Subscription, after_the_late_reply,
                      empty, high, meta, the_next_call)
from simctl import wait_until as wait_for

GUARD = b"FWGUARD 23130,42405"  # the default firmware guard of the byte-stream links
START_UP = [b"", b"CW,,1", b"DU1"]  # the commands that start a card's controller


def in_order(wanted, got):
    """Whether the items of `wanted` stand in `got` in this order, others allowed between them."""
    rest = iter(got)
    return all(any(item == w for item in rest) for w in wanted)


@pytest.fixture
def cards(tmp_path):
    host = drevonix.Host(tmp_path / "dev", ["B", "E"])
    yield host
    host.stop()


@pytest.fixture
def pci_server(start_server, cards):
    return start_server(extra_env={"DREVONIX_DEVICE_DIR": str(cards.directory)})


@pytest.fixture
def pci_stub(pci_server, rpc):
    with pci_server.channel() as channel:
        yield rpc.grpc.CorvaneStub(channel)


def test_commands_on_two_card_models_and_a_missing_device(pci_stub, rpc, cards):
    stub = pci_stub
    signalled = CommandStream(stub, rpc, "DREVONIX1")
    polled = CommandStream(stub, rpc, "drevonix2")  # device names are not case-sensitive
    for i in range(3):
        assert signalled.send(b"MG %d" % i) == b" %d.0000\r\n:" % i
        assert polled.send(b"MG %d" % (i + 10)) == b" %d.0000\r\n:" % (i + 10)
    for address in ("DREVONIX1", "drevonix2"):
        assert stub.Type(empty(rpc), metadata=meta(address)).type == 3
        assert stub.Connected(empty(rpc), metadata=meta(address)).connected
    # The start-up exchange ran on each card before the client's commands.
    for card in (1, 2):
        assert in_order(START_UP + [b"MG %d" % ((card - 1) * 10)], cards.commands(card))

    missing = CommandStream(stub, rpc, "DREVONIX7")
    assert stub.Error(empty(rpc), metadata=meta("DREVONIX7")).error == "Couldn't open pci card: 2"
    assert stub.Type(empty(rpc), metadata=meta("DREVONIX7")).type == 0
    assert not stub.Connected(empty(rpc), metadata=meta("DREVONIX7")).connected
    assert missing.send(b"MG 1", timeout=100) == b""
    assert stub.Error(empty(rpc), metadata=meta("DREVONIX7")).error == "Failed to write!"
    for stream in (signalled, polled, missing):
        assert stream.close() == grpc.StatusCode.CANCELLED


@pytest.mark.parametrize("address", ["DREVONIX1", "DREVONIX2"])
def test_a_late_reply_goes_to_no_later_command(pci_server, pci_stub, rpc, cards, address):
    """A controller held while a command times out answers it once let go, and then sends a message: the late reply
    is dropped before the next command is written (the log says how much went) and the message is delivered, also
    on the card whose replies only polling finds. Every later command gets its own reply."""
    stub, card = pci_stub, int(address[-1])
    commands = CommandStream(stub, rpc, address)
    messages = Subscription(stub, rpc, address, 1)
    messages.wait_open()
    assert cards.command("hold %d on" % card).startswith("ok")
    assert commands.send(b"MG 8", timeout=100) == b""
    assert cards.command("hold %d off" % card).startswith("ok")
    # Once the controller lists the command, its reply is in the card's read FIFO.
    wait_for(lambda: b"MG 8" in cards.commands(card))
    assert cards.command("message %d A1" % card).startswith("ok")
    assert commands.send(b"MG 9") == b" 9.0000\r\n:"
    assert commands.send(b"MG 10") == b" 10.0000\r\n:"
    messages.wait_items(1)
    assert messages.items == [(1, b"A1")]
    pci_server.wait_for_log("%s: dropped 10 late reply bytes" % address)
    messages.cancel()
    commands.close()


@pytest.mark.parametrize("address", ["DREVONIX1", "DREVONIX2"])
def test_a_late_reply_is_dropped_before_a_subscription(pci_server, pci_stub, rpc, cards, address):
    """A late reply in the card's read FIFO is dropped before the subscription's command, also on the card whose
    replies only polling finds: that command gets its own reply, and nothing is left for the next command."""
    stub, card = pci_stub, int(address[-1])
    commands = CommandStream(stub, rpc, address)
    assert cards.command("hold %d on" % card).startswith("ok")
    assert commands.send(b"MG 8", timeout=100) == b""
    assert cards.command("hold %d off" % card).startswith("ok")
    wait_for(lambda: b"MG 8" in cards.commands(card))
    messages = Subscription(stub, rpc, address, 1)
    messages.wait_open()
    assert stub.IsSubscribed(rpc.pb.IsSubscribedRequest(type=1), metadata=meta(address)).subscribed
    assert commands.send(b"MG 9") == b" 9.0000\r\n:"
    pci_server.wait_for_log("%s: dropped 10 late reply bytes" % address)
    assert not any("%s: dropped 1 late reply byte " % address in line for line in pci_server.lines)
    messages.cancel()
    commands.close()


@pytest.mark.parametrize("call", ["Commands", "SetProgram"])
@pytest.mark.parametrize("address", ["DREVONIX1", "DREVONIX2"])
def test_a_late_reply_that_comes_during_the_next_call_is_not_its_answer(pci_server, pci_stub, rpc, cards, address,
                                                                        call):
    """The controller is held while a command gives up and let go while the next call, queued behind it, is under
    way: the call gets its own replies (a program download is not cut off), the late reply is dropped and logged,
    and every later command gets its own reply, on both card models."""
    stub, card = pci_stub, int(address[-1])
    stream, other = CommandStream(stub, rpc, address), CommandStream(stub, rpc, address)
    drops = 0
    for delay_ms in LATE_DELAYS_MS[1:]:
        assert cards.command("hold %d on" % card).startswith("ok")
        sent = time.monotonic()
        stream.put(b"MG 1", timeout=100)
        # The command is on the card before the next call is queued; the controller takes both only when let go,
        # and its reply comes then. Nothing else talks to the host meanwhile.
        wait_for(lambda: b"MG 1\r" in cards.written(card))
        release = threading.Timer(max(0.0, delay_ms / 1000 - (time.monotonic() - sent)), cards.command,
                                  ("hold %d off" % card,))
        release.start()
        done = the_next_call(stub, rpc, address, call, other)
        release.join()
        why = "late reply after %d ms" % delay_ms
        assert done, why
        if call == "SetProgram":
            assert b"<program>" + LATE_PROGRAM + b"\r" in cards.commands(card)
        drops = after_the_late_reply(pci_server, address, stream, other, drops, why)
    stream.close()
    other.close()


def test_messages_interrupts_and_records_from_a_card(pci_stub, rpc, cards):
    stub = pci_stub
    commands = CommandStream(stub, rpc, "DREVONIX1")
    stream = Subscription(stub, rpc, "DREVONIX1", 7)
    stream.wait_open()
    # Subscribing only marks the controller's messages: everything else always flows.
    assert b"CW1" in cards.commands(1)

    record = bytes.fromhex("81000800") + b"\x00\x01\x02\x03"
    assert cards.command("message 1 Axis A done").startswith("ok")
    assert cards.command("status 1 7").startswith("ok")
    assert cards.command("record 1 " + record.hex()).startswith("ok")
    # An interrupt the controller raises while it answers a command.
    assert commands.send(b"UI 9") == b":"
    got = stream.wait_items(4)
    assert (1, b"Axis A done") in got
    # Interrupt status bytes keep their order.
    assert in_order([(2, b"\x07"), (2, b"\x09")], got)
    # The record comes as the driver reads it from the card's 512-byte window.
    records = [item for kind, item in got if kind == 4]
    assert len(records) == 1 and records[0].startswith(record) and len(records[0]) == 512
    # A message in the middle of a reply is taken out of it.
    assert cards.command("message 1 homed").startswith("ok")
    assert commands.send(b"MG 4") == b" 4.0000\r\n:"
    assert (1, b"homed") in stream.wait_items(5)

    # When the last stream ends the link is asked for nothing, which it refuses: unsolicited data always flows.
    stream.cancel()
    wait_for(lambda: stub.Error(empty(rpc), metadata=meta("DREVONIX1")).error ==
             "Unsolicited data is always enabled on Pci controllers!")
    commands.close()


def test_a_wait_without_limit_ends_when_its_client_leaves(pci_stub, rpc, cards):
    """A command without a time-out to a controller that takes nothing from its card, whose client cancels it: the
    wait ends and the link goes at once (its farewell reaches the card), and the next stream opens the card afresh
    and gets its own replies."""
    stub = pci_stub
    commands = CommandStream(stub, rpc, "DREVONIX1")
    assert commands.send(b"MG 1") == b" 1.0000\r\n:"
    assert cards.command("hold 1 on").startswith("ok")
    commands.put(b"MG 2", timeout=-1)
    wait_for(lambda: cards.written(1) == b"MG 2\r")
    commands.call.cancel()
    left = time.monotonic()
    wait_for(lambda: b"CW,,1" in cards.written(1), timeout=5)
    assert time.monotonic() - left < 0.75
    assert cards.command("hold 1 off").startswith("ok")
    again = CommandStream(stub, rpc, "DREVONIX1")
    assert again.send(b"MG 3") == b" 3.0000\r\n:"
    again.close()


@pytest.mark.parametrize("kind", ["UnsolicitedData", "Progress"])
def test_a_card_still_held_by_a_stream_is_taken_back_by_the_next_commands_stream(pci_stub, rpc, cards, kind):
    """The last Commands stream of a card ends while a stream of another kind still holds its Controller: the
    registry lets the Controller go, but its link keeps the card device open. The next Commands stream takes that
    Controller back instead of opening the device a second time: its commands are answered, the link is
    connected, and the other stream goes on delivering, also once the commands' stream has ended again."""
    stub = pci_stub
    first = CommandStream(stub, rpc, "DREVONIX1")
    held = Subscription(stub, rpc, "DREVONIX1", 1) if kind == "UnsolicitedData" else \
        ProgressReader(stub, rpc, "DREVONIX1")
    held.wait_open()
    assert first.close() == grpc.StatusCode.CANCELLED
    # The registry has let the address go: per-controller calls find nothing.
    wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta("DREVONIX1")).connected)

    delivered = 0

    def delivers():
        nonlocal delivered
        if kind == "UnsolicitedData":
            assert cards.command("message 1 A%d" % delivered).startswith("ok")
            delivered += 1
            assert held.wait_items(delivered)[-1] == (1, b"A%d" % (delivered - 1))
        else:
            # A command longer than the card's write window is written in pieces, each one reported.
            before = len(held.reports)
            second.send(b"MG " + b"1" * 1500)
            wait_for(lambda: len(held.reports) >= before + 2)
            assert held.reports[-1][1] == 1504  # the command and its terminator

    for _ in range(2):
        second = CommandStream(stub, rpc, "DREVONIX1")
        assert second.send(b"MG 6") == b" 6.0000\r\n:"
        assert stub.Connected(empty(rpc), metadata=meta("DREVONIX1")).connected
        assert stub.Error(empty(rpc), metadata=meta("DREVONIX1")).error == "Unknown error"
        delivers()
        assert second.close() == grpc.StatusCode.CANCELLED
        wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta("DREVONIX1")).connected)
    # The card was opened once: its controller went through the start-up exchange once.
    assert cards.commands(1).count(b"DU1") == 1
    held.cancel()
    # With nothing holding the Controller any more its link ends, saying goodbye to the controller; the card is then
    # opened afresh and answers.
    wait_for(lambda: cards.commands(1).count(b"CW,,1") == 2)
    third = CommandStream(stub, rpc, "DREVONIX1")
    assert third.send(b"MG 7") == b" 7.0000\r\n:"
    assert cards.commands(1).count(b"DU1") == 2
    third.close()


def test_firmware_download_with_progress(pci_stub, rpc, cards):
    stub = pci_stub
    commands = CommandStream(stub, rpc, "DREVONIX1")
    progress = ProgressReader(stub, rpc, "DREVONIX1")
    progress.wait_open()
    got = progress.reports

    image = bytes(b"F" * 2000)
    request = rpc.pb.FirmwareDownloadRequest(firmware=image, enhanced=True)
    assert stub.FirmwareDownload(request, metadata=meta("DREVONIX1"), timeout=60).success
    # The card takes at most 511 bytes a write: progress after every piece but the last.
    wait_for(lambda: len(got) >= 3)
    currents = [current for current, _ in got]
    assert currents == sorted(set(currents)) and 0 < currents[0] <= 511 and currents[-1] < 2000
    assert all(total == 2000 for _, total in got)

    # Reset, echo off, the guard, the image (ended by the start-up's empty command), the rest of the start-up
    # exchange, and the final probe.
    wait_for(lambda: in_order([b"\x0f\x13", b"EO0", GUARD, image] + START_UP[1:] + [b""], cards.commands(1)))
    # The controller answers after its new firmware: commands go on.
    assert commands.send(b"MG 3") == b" 3.0000\r\n:"
    progress.cancel()
    commands.close()


def busy_loops(count):
    """Processes that keep a core busy each, at the priority of everything else."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


@pytest.mark.parametrize("slow", ["held", "loaded"])
def test_every_reply_belongs_to_its_command_after_a_slow_start_up(pci_stub, rpc, cards, slow):
    """A controller slow to answer the start-up commands, once held while the link opens and let go once the
    start-up's first command waits for it, once on a machine with more busy processes than cores: the start-up
    waits for each answer, and no answer of its ever opens the reply to a client's command."""
    stub = pci_stub
    burners = busy_loops(os.cpu_count() + 2) if slow == "loaded" else []
    try:
        rounds = 1 if slow == "held" else 5
        for i in range(rounds):
            for address in ("DREVONIX1", "DREVONIX2"):
                card = int(address[-1])
                if slow == "held":
                    assert cards.command("hold %d on" % card).startswith("ok")
                with concurrent.futures.ThreadPoolExecutor(1) as pool:
                    opening = pool.submit(CommandStream, stub, rpc, address)
                    if slow == "held":
                        # The start-up's first command (a lone CR) has reached the held controller, and the
                        # opening waits for its answer: nothing more is written, the opening has not finished.
                        wait_for(lambda: cards.written(card), timeout=10)
                        assert cards.written(card) == b"\r"
                        assert not opening.done()
                        assert cards.command("hold %d off" % card).startswith("ok")
                    stream = opening.result(30)
                for n in range(10):
                    value = i * 100 + n
                    assert stream.send(b"MG %d" % value, timeout=10000) == b" %d.0000\r\n:" % value
                assert stub.Error(empty(rpc), metadata=meta(address)).error == "Unknown error"
                assert stream.close() == grpc.StatusCode.CANCELLED
                # The link is let go, and the next round opens the card again.
                wait_for(lambda: not stub.Connected(empty(rpc), metadata=meta(address)).connected, timeout=10)
    finally:
        for burner in burners:
            burner.kill()
            burner.wait()
