"""Publishing and browsing by multicast DNS through the real server: ListServers, SetPublished, Published and Name
with grpcio, and Python's zeroconf in the bed's LAN hosts as the other servers and as a browser."""

import codecs

import pytest
import simctl

from conftest import empty
from mdnspeer import MdnsPeer

SETTINGS = (".config", "Velmora", "corvane.conf")


@pytest.fixture
def peers(bed):
    """Starts zeroconf peers in LAN hosts of the bed: peers(0) in the first."""
    started = []

    def start(host):
        peer = MdnsPeer(bed, bed.lan[host])
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.close()


def stored(server):
    """The server's settings as stored: key -> text of the value; a byte array as bytes."""
    path = server.home.joinpath(*SETTINGS)
    values = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if "=" in line and not line.startswith("["):
            key, value = (part.strip() for part in line.split("=", 1))
            if value.startswith("@ByteArray(") and value.endswith(")"):
                value = codecs.escape_decode(value[len("@ByteArray("):-1].encode("latin-1"))[0]
            values[key] = value
    return values


def servers(stub, rpc):
    return {entry.name: entry.address for entry in stub.ListServers(empty(rpc), timeout=10).servers}


def wait_until(condition, timeout=20.0):
    return simctl.wait_until(condition, timeout=timeout, interval=0.1)


def published(stub, rpc):
    return stub.Published(empty(rpc), timeout=10).published, stub.Name(empty(rpc), timeout=10).name


def test_publishing_switched_on_and_off(server, stub, rpc, peers):
    browser = peers(0)
    browser.browse()
    assert published(stub, rpc) == (False, ""), "a fresh server does not publish"

    stub.SetPublished(rpc.pb.SetPublishedRequest(published=True, name="Prüfstand 1"), timeout=10)
    assert published(stub, rpc) == (True, "Prüfstand 1")
    seen = browser.wait(lambda e: e["event"] == "added" and e["name"] == "Prüfstand 1")
    assert seen["port"] == 23
    assert seen["addresses"] == [server.bed.server_ip]
    assert stored(server) == {"published": "true", "name": "Prüfstand 1".encode()}

    start = browser.mark()
    stub.SetPublished(rpc.pb.SetPublishedRequest(published=False, name="Later"), timeout=10)
    assert published(stub, rpc) == (False, "Prüfstand 1"), "switching off keeps the published name"
    browser.wait(lambda e: e["event"] == "removed" and e["name"] == "Prüfstand 1", start=start)
    # Both keys are written on every call, the name as given.
    assert stored(server) == {"published": "false", "name": b"Later"}


def test_same_name_again_is_announced_anew(server, stub, rpc, peers):
    browser = peers(0)
    browser.browse()
    request = rpc.pb.SetPublishedRequest(published=True, name="Twice")
    stub.SetPublished(request, timeout=10)
    browser.wait(lambda e: e["event"] == "added" and e["name"] == "Twice")
    start = browser.mark()
    stub.SetPublished(request, timeout=10)
    browser.wait(lambda e: e["event"] == "removed" and e["name"] == "Twice", start=start)
    browser.wait(lambda e: e["event"] == "added" and e["name"] == "Twice", start=start)
    assert published(stub, rpc) == (True, "Twice")


def test_set_published_without_a_name(server, stub, rpc, peers):
    browser = peers(0)
    browser.browse()
    stub.SetPublished(rpc.pb.SetPublishedRequest(published=True), timeout=10)
    assert stored(server) == {"published": "true", "name": b""}
    assert published(stub, rpc) == (True, "")
    # Announced all the same, under the server's host name.
    seen = browser.wait(lambda e: e["event"] == "added" and e["addresses"] == [server.bed.server_ip])
    assert seen["name"] and seen["port"] == 23


def test_restart_publishes_with_the_stored_settings(start_server, rpc, peers):
    first = start_server()
    with first.channel() as channel:
        rpc.grpc.CorvaneStub(channel).SetPublished(rpc.pb.SetPublishedRequest(published=True, name="Kept"),
                                                  timeout=10)
    first.stop()

    browser = peers(0)
    browser.browse()
    second = start_server(wait=False, home=first.home)
    with second.channel() as channel:
        stub = rpc.grpc.CorvaneStub(channel)
        # The very first call that the server answers finds it published.
        reply = stub.Published(empty(rpc), timeout=20, wait_for_ready=True)
        assert reply.published
        assert stub.Name(empty(rpc), timeout=10).name == "Kept"
    seen = browser.wait(lambda e: e["event"] == "added" and e["name"] == "Kept")
    assert seen["addresses"] == [second.bed.server_ip]


@pytest.mark.parametrize("settings, expected", [
    ("[General]\npublished=true\n", (True, "")),
    ("[General]\npublished=false\nname=@ByteArray(Hidden)\n", (False, "")),
])
def test_start_with_settings_written_beforehand(start_server, rpc, tmp_path, settings, expected):
    home = tmp_path / "prepared"
    path = home.joinpath(*SETTINGS)
    path.parent.mkdir(parents=True)
    path.write_text(settings, encoding="utf-8")
    server = start_server(home=home)
    with server.channel() as channel:
        assert published(rpc.grpc.CorvaneStub(channel), rpc) == expected


def test_list_servers_fills_addresses_once_resolved_and_drops_removed(server, stub, rpc, peers):
    other = peers(0)
    lan = server.bed.lan_ips[0]
    # The host of "Late" has no address on the network yet; "Six" has an IPv6 address only.
    other.register("Late", [], "late-host.local.")
    other.register("Six", ["fd00::21"], "six-host.local.")
    wait_until(lambda: servers(stub, rpc) == {"Late": "", "Six": ""})

    # Another service of the same host brings its IPv4 address.
    other.register("Helper", [lan], "late-host.local.")
    wait_until(lambda: servers(stub, rpc) == {"Helper": lan, "Late": lan, "Six": ""})
    listed = stub.ListServers(empty(rpc), timeout=10).servers
    assert [entry.name for entry in listed] == ["Helper", "Late", "Six"], "in name order"

    other.unregister("Late")
    wait_until(lambda: "Late" not in servers(stub, rpc))
    assert servers(stub, rpc) == {"Helper": lan, "Six": ""}


def test_a_server_that_moves_to_another_host_is_listed_at_the_new_one(server, stub, rpc, peers):
    other = peers(0)
    first, second = server.bed.lan_ips[0], server.bed.lan_ips[1]
    other.register("Mover", [first], "mover-a.local.")
    wait_until(lambda: servers(stub, rpc) == {"Mover": first})
    # The same name, now announced for another host: listed at that host's address, not at the old one's.
    other.update("Mover", [second], "mover-b.local.")
    wait_until(lambda: servers(stub, rpc) == {"Mover": second})


def test_a_name_no_longer_announced_belongs_to_whoever_announces_it(server, stub, rpc, peers):
    other = peers(0)
    browser = peers(1)
    browser.browse()
    stub.SetPublished(rpc.pb.SetPublishedRequest(published=True, name="Lab"), timeout=10)
    browser.wait(lambda e: e["event"] == "added" and e["name"] == "Lab")
    start = browser.mark()
    stub.SetPublished(rpc.pb.SetPublishedRequest(published=False, name="Lab"), timeout=10)
    browser.wait(lambda e: e["event"] == "removed" and e["name"] == "Lab", start=start)

    # Another host takes up the name: it is listed, as it would be by a server started with publishing off.
    lan = server.bed.lan_ips[0]
    other.register("Lab", [lan], "lab-host.local.")
    wait_until(lambda: servers(stub, rpc) == {"Lab": lan})
    assert published(stub, rpc) == (False, "Lab")


def test_two_servers_list_each_other(bed, start_server, rpc):
    first = start_server()
    second = start_server(ns=bed.lan[1], address=bed.lan_ips[1])
    with first.channel() as one, second.channel() as two:
        stubs = rpc.grpc.CorvaneStub(one), rpc.grpc.CorvaneStub(two)
        stubs[0].SetPublished(rpc.pb.SetPublishedRequest(published=True, name="First"), timeout=10)
        stubs[1].SetPublished(rpc.pb.SetPublishedRequest(published=True, name="Second"), timeout=10)
        wait_until(lambda: servers(stubs[0], rpc) == {"Second": bed.lan_ips[1]})
        wait_until(lambda: servers(stubs[1], rpc) == {"First": bed.server_ip})


def test_name_too_long_to_announce_is_kept_and_logged(server, stub, rpc):
    name = "n" * 64  # one byte more than a DNS label holds
    stub.SetPublished(rpc.pb.SetPublishedRequest(published=True, name=name), timeout=10)
    assert published(stub, rpc) == (True, name)
    server.wait_for_log("Cannot announce service")
    assert stored(server)["name"] == name.encode()
