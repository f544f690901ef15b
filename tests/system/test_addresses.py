"""Addresses through the real server: the controllers it can reach, Ethernet first, then serial ports, then PCI
card devices."""

import ipaddress
import os
import pathlib
import stat

import drevonix
from conftest import CONTROLLER_IPS, CommandStream, empty

ETHERNET, SERIAL, PCI = 0, 1, 2


def kind(address):
    if "DREVONIX" in address.upper():
        return PCI
    try:
        ipaddress.IPv4Address(address)
        return ETHERNET
    except ValueError:
        return SERIAL


def host_serial_ports():
    """The host's serial ports as the kernel shows them: the terminals in /sys/class/tty with a device behind them,
    and among those the ones whose UART is there (a legacy 8250 port without one reads "uart:unknown" in
    /proc/tty/driver/serial, and the listing may leave it out)."""
    with_device = {p.name for p in pathlib.Path("/sys/class/tty").iterdir() if (p / "device").exists()}
    absent = set()
    try:
        for line in pathlib.Path("/proc/tty/driver/serial").read_text().splitlines():
            number, _, rest = line.partition(":")
            if number.strip().isdigit() and "uart:unknown" in rest:
                absent.add("ttyS" + number.strip())
    except OSError:
        pass
    return with_device, with_device - absent


def own_terminals(pid):
    """The devices of a process's own terminals: its controlling terminal (from the number in its stat, major in
    bits 8 to 19, minor in bits 0 to 7 and 20 to 31) and the character devices on its standard input, output and
    error."""
    with open("/proc/%d/stat" % pid) as status:
        number = int(status.read().rsplit(")", 1)[1].split()[4])
    devices = {os.makedev((number >> 8) & 0xFFF, (number & 0xFF) | ((number >> 12) & 0xFFF00))} if number else set()
    for descriptor in range(3):
        try:
            held = os.stat("/proc/%d/fd/%d" % (pid, descriptor))
        except OSError:
            continue
        if stat.S_ISCHR(held.st_mode):
            devices.add(held.st_rdev)
    return devices


def test_addresses_in_order_with_every_field(start_server, rpc, sim, tmp_path):
    # Nine PCI cards, served by drevonix-host: the device that a removed card leaves free is not listed, and only
    # DREVONIX1 to DREVONIX8 are looked for.
    cards = drevonix.Host(tmp_path / "dev", ["B", "E"] + ["B"] * 7)
    try:
        assert cards.command("remove 2").startswith("ok")
        server = start_server(extra_env={"DREVONIX_DEVICE_DIR": str(cards.directory)})
        with server.channel() as channel:
            stub = rpc.grpc.CorvaneStub(channel)
            check_addresses(server, stub, rpc, sim)
            # A client that names DREVONIX9 still reaches its controller.
            commands = CommandStream(stub, rpc, "DREVONIX9")
            assert commands.send(b"MG 5") == b" 5.0000\r\n:"
            commands.close()
    finally:
        cards.stop()


def check_addresses(server, stub, rpc, sim):
    sim.discovery(CONTROLLER_IPS[3], model="VX7000", serial="4294967295")
    records = list(stub.Addresses(empty(rpc), timeout=30).addresses)
    kinds = [kind(record.address) for record in records]
    assert kinds == sorted(kinds), "Ethernet controllers, then serial ports, then PCI devices: %r" % kinds

    ethernet = [record for record in records if kind(record.address) == ETHERNET]
    assert [record.address for record in ethernet] == sorted(CONTROLLER_IPS), "in string order"
    for record in ethernet:
        assert (record.adapterName, record.adapterAddress, record.reachable) == ("eth0", server.bed.server_ip, True)
        if record.address == CONTROLLER_IPS[3]:
            assert (record.model, record.serial) == ("VX7000", 4294967295)
        else:
            assert (record.model, record.serial) == ("VX4000", int(record.address.rsplit(".", 1)[1]))

    # The host's serial ports, by the device names that clients give back as addresses.
    serial = {record.address for record in records if kind(record.address) == SERIAL}
    with_device, present = host_serial_ports()
    # A serial port that is the server's own terminal (a serial console it was started from) is not offered.
    own = own_terminals(server.proc.pid)
    theirs = {name for name in with_device if os.path.exists("/dev/" + name) and os.stat("/dev/" + name).st_rdev in own}
    assert present - theirs <= serial <= with_device - theirs
    for record in records:
        if kind(record.address) == SERIAL:
            assert stat.S_ISCHR(os.stat("/dev/" + record.address).st_mode)
            assert record.reachable
        if kind(record.address) == PCI:
            assert record.reachable and not record.model and record.serial == 0
            assert not record.adapterName and not record.adapterAddress
    assert [record.address for record in records if kind(record.address) == PCI] == \
        ["DREVONIX1", "DREVONIX3", "DREVONIX4", "DREVONIX5", "DREVONIX6", "DREVONIX7", "DREVONIX8"]
