"""Controllers on PCI cards through the RPC service: the real server opens the card devices that drevonix-host
serves for simulated cards (a CardModelB card, whose controller signals its replies, and a CardModelE card, whose
replies only polling finds)."""

import grpc
import pytest

import drevonix
from conftest import CommandStream, ProgressReader, Subscription, empty, meta
from simctl import wait_until as wait_for

GUARD = b"FWGUARD 23130,42405"  # the default firmware guard of the byte-stream links


def high(text):
    return bytes(b | 0x80 for b in text)


@pytest.fixture
def cards(tmp_path):
    host = drevonix.Host(tmp_path / "dev", ["B", "E"])
    yield host
    host.stop()


@pytest.fixture
def pci_stub(start_server, cards, rpc):
    server = start_server(extra_env={"DREVONIX_DEVICE_DIR": str(cards.directory)})
    with server.channel() as channel:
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
    assert cards.commands(1)[:4] == [b"", b"CW,,1", b"DU1", b"MG 0"]

    missing = CommandStream(stub, rpc, "DREVONIX7")
    assert stub.Error(empty(rpc), metadata=meta("DREVONIX7")).error == "Couldn't open pci card: 2"
    assert stub.Type(empty(rpc), metadata=meta("DREVONIX7")).type == 0
    assert not stub.Connected(empty(rpc), metadata=meta("DREVONIX7")).connected
    assert missing.send(b"MG 1", timeout=100) == b""
    assert stub.Error(empty(rpc), metadata=meta("DREVONIX7")).error == "Failed to write!"
    for stream in (signalled, polled, missing):
        assert stream.close() == grpc.StatusCode.CANCELLED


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
    assert got[0] == (1, b"Axis A done")
    assert got[1] == (2, b"\x07")
    # The record comes as the driver reads it from the card's 512-byte window.
    assert got[2][0] == 4 and got[2][1].startswith(record) and len(got[2][1]) == 512
    assert got[3] == (2, b"\x09")
    # A message in the middle of a reply is taken out of it.
    assert cards.command("message 1 homed").startswith("ok")
    assert commands.send(b"MG 4") == b" 4.0000\r\n:"
    assert stream.wait_items(5)[4] == (1, b"homed")

    # When the last stream ends the link is asked for nothing, which it refuses: unsolicited data always flows.
    stream.cancel()
    wait_for(lambda: stub.Error(empty(rpc), metadata=meta("DREVONIX1")).error ==
             "Unsolicited data is always enabled on Pci controllers!")
    commands.close()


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

    taken = cards.commands(1)
    assert taken[3:6] == [b"\x0f\x13", b"EO0", GUARD]
    assert taken[6] == image  # ended by the empty command of the start-up exchange that follows
    # The controller answers after its new firmware: commands go on.
    assert commands.send(b"MG 3") == b" 3.0000\r\n:"
    progress.cancel()
    commands.close()
