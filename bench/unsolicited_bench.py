#!/usr/bin/python3
"""Unsolicited data from a simulated network controller through corvane's UnsolicitedData stream to one client
(bench/unsolicited_client, a C++ gRPC client that only counts): delivery latency of single messages, sustained
rates with the count of messages lost, the rate at which loss begins, and the floor: how many messages a second
one bare gRPC stream of the same library carries (command_echo) and how fast the simulator sends. The ramp runs
twice: with the link otherwise idle, and while three clients send commands to the same controller back to back
(each a program download every 20 commands), which keep the link's thread waiting for replies.

    bench/unsolicited_bench.py [--build build] [--seconds 3] [--runs 1]

A rate counts as lossless when every message sent arrived; the ramp goes on past the goal until messages are
lost (twice in a row) or the simulator cannot send any faster.
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import threading
import time

import benchbed

ECHO_PORT = 50051
GOAL_RATE = 50000
RATES = (10000, 25000, 50000, 75000, 100000, 150000, 200000, 300000, 400000, 600000)
MESSAGE = b"M" * 40


class Receiver:
    """The counting client, driven over its standard input."""

    def __init__(self, build, server, address):
        self.proc = subprocess.Popen([str(build / "bench" / "unsolicited_client"), "--server", server,
                                      "--address", address, "--type", "1"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the unsolicited-data stream did not open")

    def count(self):
        """(messages so far, arrival time of the last one on the monotonic clock)."""
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        n, last = self.proc.stdout.readline().split()
        return int(n), float(last)

    def wait_for(self, total, quiet=1.0, limit=30.0):
        """Waits until `total` messages have come, or none came for `quiet` seconds; returns count()."""
        deadline = time.monotonic() + limit
        seen, since = self.count(), time.monotonic()
        while seen[0] < total and time.monotonic() < deadline:
            time.sleep(0.01)
            now = self.count()
            if now[0] != seen[0]:
                seen, since = now, time.monotonic()
            elif time.monotonic() - since > quiet:
                break
        return seen

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(timeout=10)


def grpc_ceiling(build, echo, count):
    """Messages a second that one bare gRPC stream carries to the same client."""
    out = subprocess.run([str(build / "bench" / "unsolicited_client"), "--server", echo, "--address", "-",
                          "--expect", str(count)], check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    return int(out[0]) / float(out[1])


def latency(sim, receiver, address):
    """Milliseconds from asking the simulator for one message to its arrival (the control round trip to the
    simulator included, so these are upper bounds)."""
    times = []
    for i in range(300):
        base = receiver.count()[0]
        t0 = time.monotonic()
        sim.send(address, "message", b"ping %d\r\n" % i)
        n, last = receiver.wait_for(base + 1, quiet=2.0)
        if n > base:
            times.append((last - t0) * 1000)
    times.sort()
    return times


def sustained(sim, receiver, address, rate, seconds):
    """(sent, received, rate the simulator achieved, rate the client received at)."""
    count = int(rate * seconds)
    base = receiver.count()[0]
    t0 = time.monotonic()
    sent, send_seconds = sim.send_timed(address, "message", MESSAGE, count=count, interval_ms=1000.0 / rate)
    got, last = receiver.wait_for(base + sent)
    got -= base
    return sent, got, sent / send_seconds if send_seconds > 0 else 0, got / (last - t0) if got else 0


class Commanders:
    """Three clients, each on a connection of its own, sending commands to the controller back to back, a program
    download every 20th; while they run, the link's thread mostly waits for replies."""

    def __init__(self, target, address):
        import grpc
        import queue
        import corvane_pb2 as pb
        import corvane_pb2_grpc as pb_grpc

        self.pb, self.address = pb, address
        self.stop = threading.Event()
        self.latencies, self.failures, self.counts = [], [], [0, 0, 0]
        self.channels, self.threads = [], []
        for k in range(3):
            channel = grpc.insecure_channel(target, options=[("grpc.use_local_subchannel_pool", 1)])
            self.channels.append(channel)
            stub = pb_grpc.CorvaneStub(channel)
            requests = queue.Queue()
            requests.put(pb.CommandRequest())
            replies = stub.Commands(iter(requests.get, None), metadata=(("address", address),))
            next(replies)
            self.threads.append(threading.Thread(target=self._command, args=(k, stub, requests, replies)))
        for thread in self.threads:
            thread.start()

    def _command(self, k, stub, requests, replies):
        n = 0
        while not self.stop.is_set():
            n += 1
            started = time.monotonic()
            if n % 20 == 0:
                got = stub.SetProgram(self.pb.SetProgramRequest(command=b"DL", program=b"#A\rEN"),
                                      metadata=(("address", self.address),)).success
                ok = got
            else:
                value = k * 1000000 + n
                requests.put(self.pb.CommandRequest(command=b"MG %d" % value, terminator=b"\r", timeout=2000))
                got = next(replies).response
                ok = got == b" %d.0000\r\n:" % value
                self.latencies.append((time.monotonic() - started) * 1000)
            if not ok:
                self.failures.append((k, n, got, round(time.monotonic() - started, 3)))
            self.counts[k] = n
        requests.put(None)
        replies.cancel()

    def close(self):
        self.stop.set()
        for thread in self.threads:
            thread.join()
        for channel in self.channels:
            channel.close()
        times = sorted(self.latencies)
        if times:
            print("commands meanwhile: %d, %d failed; latency ms median %.2f  p99 %.2f" % (
                sum(self.counts), len(self.failures), statistics.median(times), times[int(len(times) * 0.99) - 1]))
        for k, n, got, seconds in self.failures[:5]:
            print("  client %d, command %d: got %r after %.3f s" % (k, n, got, seconds))
        return not self.failures


def ramp(sim, receiver, address, seconds, ceiling):
    """Sustained rates up the ramp; the highest lossless one below the first loss, and whether the goal was met."""
    print("sustained rate   sent   received   lost   simulator sent/s   client got/s   got/sent")
    goal = None
    loss_begins = None
    lossy = 0
    results = {}
    for rate in RATES:
        sent, got, send_rate, got_rate = sustained(sim, receiver, address, rate, seconds)
        lost = sent - got
        results[rate] = (sent, got, send_rate, got_rate)
        print("%8d/s   %7d   %8d   %6d   %16.0f   %12.0f   %8.3f" % (
            rate, sent, got, lost, send_rate, got_rate, got / sent if sent else 0))
        if rate == GOAL_RATE:
            goal = (lost, send_rate)
        if lost > 0:
            lossy += 1
            if loss_begins is None:
                loss_begins = rate
        else:
            lossy = 0
        if lossy >= 2 or send_rate < 0.9 * rate:
            break
    if goal is not None:
        lost, send_rate = goal
        print("\n%d messages/s to one client with nothing lost: %d lost (%.0f/s sent) -> goal %s" % (
            GOAL_RATE, lost, send_rate, "met" if lost == 0 and send_rate >= 0.9 * GOAL_RATE else "NOT met"))
    lossless = [r for r in results if results[r][0] == results[r][1] and (loss_begins is None or r < loss_begins)]
    best = max(lossless, default=0)
    if loss_begins is not None:
        print("loss begins at %d messages/s; highest lossless rate below it %d/s, %.2f of the floor" % (
            loss_begins, best, best / ceiling if ceiling else 0))
    elif best:
        print("no loss up to %d messages/s asked (the simulator sent %.0f/s, %.2f of the floor); loss begins "
              "above that" % (best, results[best][2], results[best][2] / ceiling if ceiling else 0))
    return best, goal is not None and goal[0] == 0


def run(sim, receiver, address, build, echo, seconds, target):
    ceiling = grpc_ceiling(build, echo, 200000)
    times = latency(sim, receiver, address)
    print("latency of one message, ms: median %.2f  p99 %.2f  max %.2f  (%d of 300 arrived)" % (
        statistics.median(times), times[int(len(times) * 0.99) - 1], times[-1], len(times)))
    print("\nfloor: one bare gRPC stream carries %.0f messages/s" % ceiling)
    print()
    idle, met = ramp(sim, receiver, address, seconds, ceiling)
    print("\nwith three clients commanding the same controller back to back:")
    commanders = Commanders(target, address)
    busy, _ = ramp(sim, receiver, address, seconds, ceiling)
    answered = commanders.close()
    print("\nhighest lossless rate, one reader: %d/s alone, %d/s with three clients commanding%s" % (
        idle, busy, "" if answered else " (some commands FAILED)"))
    return met and answered


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(benchbed.ROOT / "build"))
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()

    address = benchbed.testbed.lan_host_ip(0)
    with benchbed.server_and_simulator(build, [address]) as (bed, sim, tmp):
        import grpc
        import queue
        import rpcstubs
        import simctl

        bed.popen(bed.server, [str(build / "bench" / "command_echo"), "--listen", "0.0.0.0:%d" % ECHO_PORT])
        benchbed.wait_for_port(bed.server_ip, ECHO_PORT)
        rpcstubs.generate(tmp)
        import corvane_pb2 as pb
        import corvane_pb2_grpc as pb_grpc

        with grpc.insecure_channel(bed.server_ip + ":23") as channel:
            grpc.channel_ready_future(channel).result(timeout=20)
            stub = pb_grpc.CorvaneStub(channel)
            greeting = queue.Queue()
            greeting.put(pb.CommandRequest())
            commands = stub.Commands(iter(greeting.get, None), metadata=(("address", address),))
            next(commands)  # the greeting: the controller exists from here on

            receiver = Receiver(build, bed.server_ip + ":23", address)
            simctl.wait_until(lambda: sim.routing(address)["message"] is not None, timeout=10)
            met = []
            for i in range(args.runs):
                print("== run %d of %d\n" % (i + 1, args.runs))
                met.append(run(sim, receiver, address, build, "%s:%d" % (bed.server_ip, ECHO_PORT), args.seconds,
                               bed.server_ip + ":23"))
                print()
            if args.runs > 1:
                print("%d messages/s with nothing lost: met in %d of %d runs" % (GOAL_RATE, sum(met), args.runs))
            receiver.close()
            greeting.put(None)
            commands.cancel()
    return 0


if __name__ == "__main__":
    sys.exit(main())
