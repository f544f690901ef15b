#!/usr/bin/python3
"""Unsolicited data from a simulated network controller to a grpcio client through corvane's UnsolicitedData
stream: delivery latency of single messages, and sustained rates with the count of messages lost.

    bench/unsolicited_bench.py [--build build] [--seconds 3]
"""

import argparse
import pathlib
import queue
import statistics
import sys
import threading
import time

import benchbed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(benchbed.ROOT / "build"))
    parser.add_argument("--seconds", type=float, default=3)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()

    address = benchbed.testbed.lan_host_ip(0)
    with benchbed.server_and_simulator(build, [address]) as (bed, sim, tmp):
        import grpc
        import rpcstubs
        import simctl

        rpcstubs.generate(tmp)
        import corvane_pb2 as pb
        import corvane_pb2_grpc as pb_grpc

        with grpc.insecure_channel(bed.server_ip + ":23") as channel:
            grpc.channel_ready_future(channel).result(timeout=20)
            stub = pb_grpc.CorvaneStub(channel)
            metadata = (("address", address),)
            greeting = queue.Queue()
            greeting.put(pb.CommandRequest())
            commands = stub.Commands(iter(greeting.get, None), metadata=metadata)
            next(commands)  # the greeting: the controller exists from here on

            arrivals = []
            cond = threading.Condition()
            stream = stub.UnsolicitedData(pb.UnsolicitedDataRequest(type=1), metadata=metadata)

            def read():
                try:
                    for _ in stream:
                        with cond:
                            arrivals.append(time.monotonic())
                            cond.notify_all()
                except grpc.RpcError:
                    pass

            threading.Thread(target=read, daemon=True).start()
            simctl.wait_until(lambda: sim.routing(address)["message"] is not None, timeout=10)

            def wait_count(n, timeout):
                deadline = time.monotonic() + timeout
                with cond:
                    while len(arrivals) < n and time.monotonic() < deadline:
                        cond.wait(deadline - time.monotonic())
                    return len(arrivals)

            # Latency: one message at a time, from the request to the simulator to its arrival at the client
            # (the control round trip to the simulator is included, so these are upper bounds).
            latencies = []
            for i in range(300):
                base = len(arrivals)
                t0 = time.monotonic()
                sim.send(address, "message", b"ping %d\r\n" % i)
                if wait_count(base + 1, 2) > base:
                    latencies.append((arrivals[base] - t0) * 1000)
            latencies.sort()
            print("latency of one message, ms: median %.2f  p99 %.2f  max %.2f  (%d of 300 arrived)" % (
                statistics.median(latencies), latencies[int(len(latencies) * 0.99) - 1], latencies[-1],
                len(latencies)))

            print("\nsustained rate   sent   received   lost   achieved/s")
            for rate in (1000, 5000, 10000):
                count = int(rate * args.seconds)
                base = len(arrivals)
                t0 = time.monotonic()
                sim.send(address, "message", b"M" * 40, count=count, interval_ms=1000.0 / rate)
                got = wait_count(base + count, args.seconds + 5) - base
                elapsed = (arrivals[-1] if got else time.monotonic()) - t0
                print("%8d/s   %6d   %8d   %4d   %10.0f" % (rate, count, got, count - got, got / elapsed))
            stream.cancel()
            greeting.put(None)
            commands.cancel()
    return 0


if __name__ == "__main__":
    sys.exit(main())
