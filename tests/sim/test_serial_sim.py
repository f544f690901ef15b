"""The simulator's serial controller, driven over its pseudo-terminal from this process."""

import os
import select
import termios
import time
import tty

import pytest

from simctl import start_serial_simulator, wait_until

GUARD = b"FWGUARD 23130,42405"


class Line:
    """The host's side of the serial line: the pty slave, raw."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)

    def settings(self, speed=termios.B115200, two_stop_bits=False):
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = speed
        attrs[2] = (attrs[2] | termios.CSTOPB) if two_stop_bits else (attrs[2] & ~termios.CSTOPB)
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def read(self, count=None, until=None, wait=5.0):
        """Bytes until `count` have come or the last one is in `until` (a prompt); what came within `wait`."""
        out = b""
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if count is not None and len(out) >= count:
                break
            if until is not None and out[-1:] and out[-1:] in until:
                break
            ready, _, _ = select.select([self.fd], [], [], 0.02)
            if ready:
                out += os.read(self.fd, 4096)
        return out

    def exchange(self, data):
        os.write(self.fd, data)
        return self.read(until=(b":", b"?", b">"))

    def quiet(self, wait=0.3):
        return self.read(wait=wait)

    def close(self):
        os.close(self.fd)


@pytest.fixture
def serial(tmp_path):
    modem = tmp_path / "modem"
    modem.mkdir()
    path = str(tmp_path / "ttySIM0")
    with start_serial_simulator([path], tmp_path / "sim.sock", modem, ["-v"]) as sim:
        sim.path, sim.modem = path, modem
        line = Line(path)
        yield sim, line
        line.close()
    assert not os.path.lexists(path) and not list(modem.iterdir())


def test_commands_echo_messages_and_line_state(serial):
    sim, line = serial
    assert line.exchange(b"MG 5\r") == b"MG 5\r\n 5.0000\r\n:"
    assert line.exchange(b"EO0\r") == b"EO0\r\n:"
    assert line.exchange(b"MG 5\r") == b" 5.0000\r\n:"
    assert line.exchange(b"\x0f\x13\r") == b":"          # the reset turns the echo back on
    assert line.exchange(b"TP\r") == b"TP\r\n:"
    assert line.exchange(b"EO0\r") == b"EO0\r\n:"
    record = line.exchange(b"QR\r")
    assert len(record) == 161 and record[:4] == b"\x87\x00\xa0\x00"

    assert sim.send(sim.path, "message", b"hi") == 1
    assert line.read(count=2) == b"\xe8\xe9"                # marked by bit 7
    assert line.exchange(b"CFA\r") == b":"
    assert sim.send(sim.path, "message", b"hi") == 0        # messages go elsewhere now

    line.settings(termios.B9600, two_stop_bits=True)
    state = sim.line(sim.path)
    assert (state["baud"], state["stop_bits"], state["cts"]) == (9600, 2, True)
    pts = "pts" + state["tty"].rsplit("/", 1)[1]
    assert (sim.modem / pts).read_text().split() == ["cts", "dsr", "dcd"]
    sim.cts(sim.path, False)
    assert (sim.modem / pts).read_text().split() == ["dsr", "dcd"]


def test_speed_and_stop_bits(serial):
    sim, line = serial
    sim.echo(sim.path, False)
    sim.baud(sim.path, 115200)
    line.settings(termios.B9600)
    os.write(line.fd, b"MG 1\r")
    wait_until(lambda: sim.received(sim.path) == b"MG 1\r")
    assert line.quiet() == b"" and sim.commands(sim.path) == []   # lost at the wrong speed

    # The line loader takes lines at two stop bits only.
    line.settings(termios.B115200)
    os.write(line.fd, GUARD + b"\rS0030000FC\n")
    wait_until(lambda: sim.received(sim.path).endswith(b"S0030000FC\n"))
    line.settings(termios.B115200, two_stop_bits=True)
    os.write(line.fd, b"S1030000FC\nS9030000FC\n")
    assert line.read(until=(b":",)) == b"OK\r\n:"
    assert sim.commands(sim.path) == [GUARD, b"<firmware-line>S1030000FC", b"<firmware-line>S9030000FC"]


def test_binary_loader(serial):
    sim, line = serial
    sim.echo(sim.path, False)
    line.settings(termios.B115200)                          # the loader takes size and image at this speed only

    def request(data, count=2):
        os.write(line.fd, data)
        return line.read(count=count)

    os.write(line.fd, GUARD + b"\r")
    assert line.quiet() == b""                              # the guard is not answered
    assert request(b"\x80") == b"\x00\x00"
    assert request(b"\x01") == b"\x00\x00"
    assert request(b"\x00\x00\x05") == b"\x00\x00"
    assert request(b"ABCDE", 4) == b"\x00\x01\x00\x00"      # busy, then done
    assert request(b"\x82") == b"\xff\xfb"                  # -5: not the opcode it waits for
    assert line.quiet() == b""                              # a failed loader takes nothing more

    sim.restart(sim.path)
    sim.echo(sim.path, False)
    sim.loader(sim.path, open=[0, -4])
    os.write(line.fd, GUARD + b"\r")
    assert request(b"\x80", 4) == b"\x00\x00\xff\xfc"
    assert request(b"\x01") == b""

    sim.restart(sim.path)
    sim.echo(sim.path, False)
    sim.clear(sim.path)
    os.write(line.fd, GUARD + b"\r")
    for data, count in ((b"\x80", 2), (b"\x01", 2), (b"\x00\x00\x02", 2), (b"XY", 4)):
        request(data, count)
    for opcode in (b"\x81", b"\x82", b"\x83", b"\x84"):
        assert request(opcode) == b"\x00\x00"
    assert line.read(count=3) == b"\r\n:"                  # the controller is back
    assert sim.commands(sim.path)[1:] == [b"<loader-open>", b"<loader-load>", b"<loader-size>2", b"<binary>XY",
                                          b"<loader-finish-81>", b"<loader-finish-82>", b"<loader-finish-83>",
                                          b"<loader-finish-84>"]
