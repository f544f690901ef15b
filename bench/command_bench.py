#!/usr/bin/python3
"""Runs command_bench in a throw-away test bed: corvane in the server host, the controller simulator playing
eight controllers on a LAN host, and the benchmark client on the LAN as well. Prints the client's figures.

    bench/command_bench.py [--build build] [--seconds 3]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "net"))
sys.path.insert(0, str(ROOT / "tests" / "sim"))

import testbed  # noqa: E402


def wait_for_port(ip, port, timeout=20):
    import socket

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((ip, port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on %s:%d" % (ip, port))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--seconds", default="3")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()

    testbed.enter_private_namespace()
    import simctl

    controllers = [testbed.lan_host_ip(0, extra) for extra in range(8)]
    with testbed.TestBed(lan_hosts=1) as bed, tempfile.TemporaryDirectory() as tmp:
        bed.join_here()
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=tmp)
        bed.popen(bed.server, [str(build / "server" / "rpc" / "corvane")], env=env, stdout=subprocess.DEVNULL)
        with simctl.start_simulator(bed, bed.lan[0], controllers, pathlib.Path(tmp) / "sim.sock"):
            wait_for_port(bed.server_ip, 23)
            return subprocess.call([str(build / "bench" / "command_bench"), "--server", bed.server_ip + ":23",
                                    "--controllers", ",".join(controllers), "--seconds", args.seconds])


if __name__ == "__main__":
    sys.exit(main())
