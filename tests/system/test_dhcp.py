"""Address assignment through the server: pending BOOTP/DHCP requests of controllers on the LAN, IpRequests and
AssignIp. busybox udhcpc plays a VX188 (a MAC with the vendor prefix and fourth octet 88); the simulator's BOOTP
client plays the other products."""

import os
import pathlib
import subprocess
import time

import pytest

from conftest import ROOT, empty
from simctl import wait_until

UDHCPC_SCRIPT = ROOT / "tests" / "net" / "udhcpc.script"
VX188_MAC = "02:56:4d:58:00:07"


def pending(stub, rpc):
    return [(r.mac, r.product, r.serial, r.interfaceName, r.interfaceIp)
            for r in stub.IpRequests(empty(rpc)).ipRequests]


def macs(stub, rpc):
    return [entry[0] for entry in pending(stub, rpc)]


@pytest.fixture
def udhcpc(bed, tmp_path):
    """busybox udhcpc as a VX188 on the second LAN host; yields (process, events file)."""
    bed.set_mac(bed.lan[1], VX188_MAC)
    events = tmp_path / "udhcpc.events"
    env = dict(os.environ, UDHCPC_EVENTS=str(events))
    # Many discovers 2 s apart, so one exchange keeps one xid for the whole test; leaves once it has a lease.
    proc = bed.popen(bed.lan[1], ["udhcpc", "-f", "-q", "-i", "eth0", "-s", str(UDHCPC_SCRIPT), "-t", "100",
                                  "-T", "2"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    yield proc, events
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def addresses(bed, ns):
    out = subprocess.run(["ip", "-n", ns, "-o", "-4", "addr", "show", "dev", "eth0"], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return {line.split()[3].split("/")[0] for line in out.splitlines()}


def bound(events):
    path = pathlib.Path(events)
    return [line.split() for line in path.read_text().splitlines()
            if line.startswith("bound")] if path.exists() else []


def test_udhcpc_vx188_is_listed_and_gets_its_address(stub, rpc, bed, udhcpc):
    proc, events = udhcpc
    wait_until(lambda: pending(stub, rpc), timeout=15)
    assert pending(stub, rpc) == [(VX188_MAC.encode(), "VX188", 7, "eth0", bed.server_ip)]

    started = time.monotonic()
    # Offer, the controller's request, the ack, a second for the controller to take it, then the ARP check.
    assert stub.AssignIp(rpc.pb.AssignIpRequest(mac=VX188_MAC, ip="10.77.0.123"), timeout=20).success
    took = time.monotonic() - started
    assert 1.0 <= took < 5.0
    assert pending(stub, rpc) == []
    assert bound(events) == [["bound", "10.77.0.123", "24", bed.server_ip, "86400"]]
    assert "10.77.0.123" in addresses(bed, bed.lan[1])
    assert proc.wait(timeout=10) == 0


PRODUCT_MAC = "02:56:4d:10:01:02"


def test_other_product_gets_one_plain_reply_and_the_arp_answer_decides(stub, rpc, bed, sim):
    silent = "02:56:4d:20:00:03"
    sim.bootp(PRODUCT_MAC)
    sim.bootp(silent, take=False)
    wait_until(lambda: len(pending(stub, rpc)) == 2, timeout=15)
    assert pending(stub, rpc) == [(PRODUCT_MAC.encode(), "VX116", 258, "eth0", bed.server_ip),
                                  (silent.encode(), "VX132", 3, "eth0", bed.server_ip)]

    assert stub.AssignIp(rpc.pb.AssignIpRequest(mac=PRODUCT_MAC, ip="10.77.0.130"), timeout=20).success
    assert macs(stub, rpc) == [silent.encode()]
    state = sim.bootp_state(PRODUCT_MAC)
    assert state["address"] == "10.77.0.130"
    assert len(state["replies"]) == 1
    reply = state["replies"][0]
    assert reply["from"] == bed.server_ip + ":67"
    assert len(reply["bytes"]) == 326
    assert reply["bytes"][0] == 2 and reply["bytes"][16:20] == bytes([10, 77, 0, 130])
    assert reply["bytes"][240:] == bytes(86)

    # A controller that does not take the address: nobody answers the ARP request.
    started = time.monotonic()
    assert not stub.AssignIp(rpc.pb.AssignIpRequest(mac=silent, ip="10.77.0.131"), timeout=20).success
    assert time.monotonic() - started < 1.0
    assert macs(stub, rpc) == []
    assert len(sim.bootp_state(silent)["replies"]) == 1


def test_mac_not_pending_gets_a_one_off_reply_on_a_local_subnet_only(stub, rpc, bed, sim):
    sim.bootp(PRODUCT_MAC)
    wait_until(lambda: pending(stub, rpc), timeout=15)
    before = pending(stub, rpc)

    # Outside every local subnet: false, and nothing is sent.
    assert not stub.AssignIp(rpc.pb.AssignIpRequest(mac=PRODUCT_MAC.upper(), ip="192.168.99.5"),
                             timeout=20).success
    # Upper case is another key: a one-off reply with xid 0, while the pending request stays as it was.
    assert stub.AssignIp(rpc.pb.AssignIpRequest(mac=PRODUCT_MAC.upper(), ip="10.77.0.132"), timeout=20).success
    assert pending(stub, rpc) == before
    replies = sim.bootp_state(PRODUCT_MAC)["replies"]
    assert len(replies) == 1
    assert replies[0]["bytes"][4:8] == bytes(4)
    assert replies[0]["bytes"][16:20] == bytes([10, 77, 0, 132])
    assert sim.bootp_state(PRODUCT_MAC)["address"] == "10.77.0.132"


def test_taken_dhcp_ports_are_logged_and_the_server_goes_on(bed, start_server, rpc):
    # Another program holds UDP ports 67 and 68 of the server host without sharing them.
    blocker = bed.popen(bed.server, ["/usr/bin/python3", "-c",
                                     "import socket,time\n"
                                     "a=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(('0.0.0.0',67))\n"
                                     "b=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(('0.0.0.0',68))\n"
                                     "print('ready', flush=True); time.sleep(600)"],
                        stdout=subprocess.PIPE)
    assert blocker.stdout.readline().strip() == b"ready"
    server = start_server()
    for port in (67, 68):
        line = server.wait_for_log("Couldn't bind to port %d!" % port)
        assert line.endswith('] Couldn\'t bind to port %d! "The bound address is already in use"' % port)
    with server.channel() as channel:
        stub = rpc.grpc.CorvaneStub(channel)
        assert len(stub.IpRequests(empty(rpc), timeout=10).ipRequests) == 0


# Sends 64-byte datagrams that are no BOOTP packet to port 67 of the given address as fast as it can, for the given
# seconds; prints how many it sent.
JUNK_SENDER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end = time.monotonic() + float(sys.argv[2])
sent = 0
while time.monotonic() < end:
    for _ in range(1000):
        s.sendto(b"x" * 64, (sys.argv[1], 67))
    sent += 1000
print(sent)
"""
# A call that runs in the server's main thread is answered within this many seconds while a host floods port 67
# (a few hundredths of a second typically, 0.19 s at worst in 15 runs under a load of 12 to 14 on 8 cores; reading
# the port until it was empty kept such calls waiting 0.7 to 2.8 s here).
FLOODED_CALL_BOUND = 0.5


def test_a_host_flooding_port_67_holds_up_no_call(server, stub, rpc, bed):
    # Three senders on a LAN host, each as fast as it can, together quicker than the server takes the datagrams.
    senders = [bed.popen(bed.lan[0], ["/usr/bin/python3", "-c", JUNK_SENDER, bed.server_ip, "4"],
                         stdout=subprocess.PIPE) for _ in range(3)]
    time.sleep(0.3)
    latencies = []
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        asked = time.monotonic()
        assert pending(stub, rpc) == []
        latencies.append(time.monotonic() - asked)
        time.sleep(0.05)
    sent = [int(sender.communicate(timeout=30)[0]) for sender in senders]
    assert max(latencies) < FLOODED_CALL_BOUND, "%d datagrams sent; IpRequests took %s s" % (
        sum(sent), " ".join("%.3f" % t for t in latencies))
