#!/usr/bin/python3
"""Runs command_bench in a throw-away test bed: corvane in the server host, the controller simulator playing
eight controllers on a LAN host, and the benchmark client on the LAN as well. Prints the client's figures.

    bench/command_bench.py [--build build] [--seconds 3]
"""

import argparse
import pathlib
import subprocess
import sys

import benchbed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(benchbed.ROOT / "build"))
    parser.add_argument("--seconds", default="3")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()

    controllers = [benchbed.testbed.lan_host_ip(0, extra) for extra in range(8)]
    with benchbed.server_and_simulator(build, controllers) as (bed, _, _):
        return subprocess.call([str(build / "bench" / "command_bench"), "--server", bed.server_ip + ":23",
                                "--controllers", ",".join(controllers), "--seconds", args.seconds])


if __name__ == "__main__":
    sys.exit(main())
