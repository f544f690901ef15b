#!/usr/bin/python3
"""Unsolicited data from a simulated network controller to a grpcio client through corvane's UnsolicitedData
stream: delivery latency of single messages, and sustained rates with the count of messages lost.

    bench/unsolicited_bench.py [--build build] [--seconds 3]
"""

import argparse
import os
import pathlib
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "net"))
sys.path.insert(0, str(ROOT / "tests" / "sim"))

import testbed  # noqa: E402


def stubs(out_dir):
    proto = ROOT / "server" / "rpc"
    subprocess.run(["protoc", "--proto_path=%s" % proto, "--python_out=%s" % out_dir,
                    "--grpc_python_out=%s" % out_dir,
                    "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin", str(proto / "corvane.proto")],
                   check=True)
    sys.path.insert(0, str(out_dir))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--seconds", type=float, default=3)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()

    testbed.enter_private_namespace()
    import grpc
    import simctl

    address = testbed.lan_host_ip(0)
    with testbed.TestBed(lan_hosts=1) as bed, tempfile.TemporaryDirectory() as tmp:
        bed.join_here()
        stubs(tmp)
        import corvane_pb2 as pb
        import corvane_pb2_grpc as pb_grpc

        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=tmp)
        bed.popen(bed.server, [str(build / "server" / "rpc" / "corvane")], env=env, stdout=subprocess.DEVNULL)
        with simctl.start_simulator(bed, bed.lan[0], [address], pathlib.Path(tmp) / "sim.sock") as sim, \
                grpc.insecure_channel(bed.server_ip + ":23") as channel:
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
