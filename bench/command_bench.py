#!/usr/bin/python3
"""Runs command_bench in a throw-away test bed: corvane in the server host, beside it command_echo (the bare gRPC
echo that gives the floor), the controller simulator playing eight controllers on a LAN host, and the benchmark
client on the LAN as well. Prints the client's figures; fails when any round trip or stream failed.

    bench/command_bench.py [--build build] [--seconds 3]
"""

import argparse
import pathlib
import subprocess
import sys

import benchbed

ECHO_PORT = 50051


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(benchbed.ROOT / "build"))
    parser.add_argument("--seconds", default="3")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()

    controllers = [benchbed.testbed.lan_host_ip(0, extra) for extra in range(8)]
    with benchbed.server_and_simulator(build, controllers) as (bed, _, _):
        bed.popen(bed.server, [str(build / "bench" / "command_echo"), "--listen", "0.0.0.0:%d" % ECHO_PORT])
        benchbed.wait_for_port(bed.server_ip, ECHO_PORT)
        return subprocess.call([str(build / "bench" / "command_bench"), "--server", bed.server_ip + ":23",
                                "--echo", "%s:%d" % (bed.server_ip, ECHO_PORT),
                                "--controllers", ",".join(controllers), "--seconds", args.seconds])


if __name__ == "__main__":
    sys.exit(main())
