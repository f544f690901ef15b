#!/usr/bin/python3
"""Resident memory of corvane with many idle controllers: the simulator plays them on extra addresses of one LAN
host, and one Commands stream to each keeps its Controller (thread, link, sockets) alive. Prints the server's
resident set before and with the controllers, the figure held to the goal (with the controllers, divided by
their number) and the floor under it (the same server without controllers, divided alike), and what each
controller adds.

    bench/memory_bench.py [--build build] [--controllers 100]
"""

import argparse
import pathlib
import queue
import sys
import time

import benchbed

GOAL_KIB = 1024


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def settled_kib(pid, seconds=2.0):
    """The resident set once it has stopped moving for a moment (threads that finished their work let go)."""
    last = resident_kib(pid)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        time.sleep(seconds)
        now = resident_kib(pid)
        if abs(now - last) < 64:
            return now
        last = now
    return last


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(benchbed.ROOT / "build"))
    parser.add_argument("--controllers", type=int, default=100)
    # Taken for the other benchmarks' sake (scripts/bench passes the same to all): memory does not move with load.
    parser.add_argument("--seconds", help=argparse.SUPPRESS)
    parser.add_argument("--runs", help=argparse.SUPPRESS)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    n = args.controllers

    addresses = [benchbed.testbed.lan_host_ip(0, extra) for extra in range(n)]
    with benchbed.server_and_simulator(build, addresses) as (bed, sim, tmp):
        import grpc
        import rpcstubs
        from google.protobuf.empty_pb2 import Empty

        rpcstubs.generate(tmp)
        import corvane_pb2 as pb
        import corvane_pb2_grpc as pb_grpc

        pid = bed.corvane.pid
        with grpc.insecure_channel(bed.server_ip + ":23") as channel:
            grpc.channel_ready_future(channel).result(timeout=20)
            stub = pb_grpc.CorvaneStub(channel)
            # The server as it starts, once a call has been served.
            stub.Version(Empty(), timeout=10)
            before = settled_kib(pid)

            streams = []
            for address in addresses:
                requests = queue.Queue()
                requests.put(pb.CommandRequest())
                call = stub.Commands(iter(requests.get, None), metadata=(("address", address),))
                streams.append((requests, call))
            for requests, call in streams:
                next(call)  # the greeting: this address's Controller exists and its link is open
            connected = sum(1 for address in addresses
                            if stub.Connected(Empty(), metadata=(("address", address),), timeout=10).connected)
            during = settled_kib(pid)

            print("resident memory of corvane, KiB")
            print("  without controllers            %8d" % before)
            print("  with %3d idle controllers       %8d   (%d of them connected)" % (n, during, connected))
            per = during / n
            floor = before / n
            print("  with them, divided by %3d      %8.0f   floor (without them, divided alike) %.0f   "
                  "ratio %.2f" % (n, per, floor, per / floor if floor else 0))
            print("  goal: at most %d KiB each: %s" % (GOAL_KIB, "met" if per <= GOAL_KIB else "NOT met"))
            print("  added by each controller       %8.0f" % ((during - before) / n))

            for requests, call in streams:
                requests.put(None)
                call.cancel()
    return 0 if connected == n else 1


if __name__ == "__main__":
    sys.exit(main())
