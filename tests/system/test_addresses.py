"""Addresses through the real server: the controllers it can reach, Ethernet first, then serial ports, then PCI
card devices."""

import ipaddress

import drevonix
from conftest import CONTROLLER_IPS, empty

ETHERNET, SERIAL, PCI = 0, 1, 2


def kind(address):
    if "DREVONIX" in address.upper():
        return PCI
    try:
        ipaddress.IPv4Address(address)
        return ETHERNET
    except ValueError:
        return SERIAL


def test_addresses_in_order_with_every_field(start_server, rpc, sim, tmp_path):
    # Two PCI cards, served by drevonix-host; the device that a removed card leaves free is not listed.
    cards = drevonix.Host(tmp_path / "dev", ["B", "E", "B"])
    try:
        assert cards.command("remove 2").startswith("ok")
        server = start_server(extra_env={"DREVONIX_DEVICE_DIR": str(cards.directory)})
        with server.channel() as channel:
            check_addresses(server, rpc.grpc.CorvaneStub(channel), rpc, sim)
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

    for record in records:
        if kind(record.address) == SERIAL:
            assert "tty" in record.address or "COM" in record.address
            assert record.reachable
        if kind(record.address) == PCI:
            assert record.reachable and not record.model and record.serial == 0
            assert not record.adapterName and not record.adapterAddress
    assert [record.address for record in records if kind(record.address) == PCI] == ["DREVONIX1", "DREVONIX3"]
