#!/usr/bin/python3
"""A scripted BOOTP/DHCP peer for tests, run in a LAN host of the test bed: sends crafted datagrams, listens for
replies, or plays a DHCP client that takes one offer.

    dhcppeer.py send HEX...                     send each datagram (hexadecimal) from port 68 to the broadcast
                                                address, port 67, in the given order
    dhcppeer.py listen [--count N] [--timeout S]
                                                print every datagram that reaches port 68 as a JSON line
                                                {"from": "ip:port", "to": "header destination", "hex": ...},
                                                after a line "ready"
    dhcppeer.py client --mac MAC [--xid HEX] [--take] [--no-request]
                                                send one DHCPDISCOVER, wait for the DHCPOFFER to that MAC, send a
                                                DHCPREQUEST, wait for the DHCPACK and, with --take, configure the
                                                acknowledged address on eth0; prints the offer and ack as `listen`
                                                does; --no-request stops after the offer
    dhcppeer.py reflect [--timeout S]           answer every datagram that reaches port 68 with a BOOTREPLY to
                                                port 68 of its sender (as a DHCP server answers a probe), and print
                                                it as `listen` does, after a line "ready"

Standard library only. Real programs (udhcpc, dnsmasq) play the controllers and servers wherever they can; this
script sends what no real peer sends (short, long or foreign datagrams) and times what a controller does.
"""

import argparse
import json
import select
import socket
import struct
import subprocess
import sys
import time

SERVER_PORT = 67
CLIENT_PORT = 68
IP_PKTINFO = 8


def socket_on(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    sock.bind(("0.0.0.0", port))
    return sock


def receive(sock, timeout):
    """One datagram as a record, or None when none came within `timeout` seconds."""
    if not select.select([sock], [], [], max(timeout, 0))[0]:
        return None
    data, ancillary, _flags, sender = sock.recvmsg(65535, socket.CMSG_SPACE(12))
    to = ""
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
            to = socket.inet_ntoa(value[8:12])
    return {"from": "%s:%d" % sender, "to": to, "hex": data.hex(), "bytes": data}


def show(record):
    print(json.dumps({k: v for k, v in record.items() if k != "bytes"}), flush=True)


def message(op, xid, mac, kind, extra=b""):
    """A BOOTP request of 300 bytes with option 53 first, as controllers send it."""
    packet = bytearray(300)
    packet[0:4] = bytes([op, 1, 6, 0])
    packet[4:8] = xid
    packet[10] = 0x80
    packet[28:34] = mac
    packet[236:240] = b"\x63\x82\x53\x63"
    options = bytes([53, 1, kind]) + extra + b"\xff"
    packet[240:240 + len(options)] = options
    return bytes(packet)


def cmd_send(args):
    sock = socket_on(CLIENT_PORT)
    for text in args.hex:
        sock.sendto(bytes.fromhex(text), (args.to, SERVER_PORT))
    return 0


def cmd_listen(args):
    sock = socket_on(CLIENT_PORT)
    print("ready", flush=True)
    deadline = time.monotonic() + args.timeout
    seen = 0
    while args.count is None or seen < args.count:
        record = receive(sock, deadline - time.monotonic())
        if record is None:
            break
        show(record)
        seen += 1
    return 0


def cmd_reflect(args):
    sock = socket_on(CLIENT_PORT)
    print("ready", flush=True)
    deadline = time.monotonic() + args.timeout
    while True:
        record = receive(sock, deadline - time.monotonic())
        if record is None:
            return 0
        sender = record["from"].rsplit(":", 1)[0]
        sock.sendto(message(2, record["bytes"][4:8], record["bytes"][28:34], 2), (sender, CLIENT_PORT))
        show(record)


def wait_for(sock, mac, kind, deadline):
    while True:
        record = receive(sock, deadline - time.monotonic())
        if record is None:
            return None
        data = record["bytes"]
        if len(data) > 242 and data[0] == 2 and data[28:34] == mac and data[242] == kind:
            return record


def cmd_client(args):
    mac = bytes.fromhex(args.mac.replace(":", ""))
    xid = bytes.fromhex(args.xid)
    sock = socket_on(CLIENT_PORT)
    sock.sendto(message(1, xid, mac, 1), (args.to, SERVER_PORT))
    print("ready", flush=True)
    deadline = time.monotonic() + args.timeout
    offer = wait_for(sock, mac, 2, deadline)
    if offer is None:
        return 1
    show(offer)
    if args.no_request:
        return 0
    yiaddr = offer["bytes"][16:20]
    sock.sendto(message(1, xid, mac, 3, bytes([50, 4]) + yiaddr), (args.to, SERVER_PORT))
    ack = wait_for(sock, mac, 5, deadline)
    if ack is None:
        return 1
    if args.take:
        subprocess.run(["ip", "addr", "add", "%s/32" % socket.inet_ntoa(yiaddr), "dev", "eth0"], check=True)
    show(ack)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--to", default="255.255.255.255", help="destination of requests")
    sub = parser.add_subparsers(dest="verb", required=True)
    p_send = sub.add_parser("send")
    p_send.add_argument("hex", nargs="+")
    p_listen = sub.add_parser("listen")
    p_listen.add_argument("--count", type=int)
    p_listen.add_argument("--timeout", type=float, default=30.0)
    p_client = sub.add_parser("client")
    p_client.add_argument("--mac", required=True)
    p_client.add_argument("--xid", default="0badf00d")
    p_client.add_argument("--take", action="store_true")
    p_client.add_argument("--no-request", action="store_true")
    p_client.add_argument("--timeout", type=float, default=30.0)
    p_reflect = sub.add_parser("reflect")
    p_reflect.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    return {"send": cmd_send, "listen": cmd_listen, "client": cmd_client, "reflect": cmd_reflect}[args.verb](args)


if __name__ == "__main__":
    sys.exit(main())
