#!/usr/bin/python3
"""Runs pci_bench in a throw-away test bed: drevonix-host with three simulated cards (two CardModelB, one
CardModelE), corvane in the server host with the cards' device directory, and the benchmark client on the LAN.
Round trips through corvane go to DREVONIX2 and DREVONIX3; the direct ones through the device I/O layer to
DREVONIX1, a CardModelB card like DREVONIX2. Prints the client's figures.

    bench/pci_bench.py [--build build] [--seconds 3] [--runs 1]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

import benchbed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(benchbed.ROOT / "build"))
    parser.add_argument("--seconds", default="3")
    parser.add_argument("--runs", type=int, default=1)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    os.environ["CORVANE_BUILD_DIR"] = str(build)
    import drevonix

    with tempfile.TemporaryDirectory() as tmp:
        devices = pathlib.Path(tmp) / "dev"
        extra = {"DREVONIX_DEVICE_DIR": str(devices)}
        # The bed first: it must be entered before anything starts a thread; the host's threads come after.
        with benchbed.server_in_bed(build, extra_env=extra) as (bed, _):
            host = drevonix.Host(devices, ["B", "B", "E"])
            try:
                status = 0
                for i in range(args.runs):
                    if args.runs > 1:
                        print("== run %d of %d" % (i + 1, args.runs), flush=True)
                    status |= subprocess.call([str(build / "bench" / "pci_bench"), "--server", bed.server_ip + ":23",
                                               "--direct", "DREVONIX1", "--through", "DREVONIX2,DREVONIX3",
                                               "--seconds", args.seconds], env=dict(os.environ, **extra))
                return status
            finally:
                host.stop()


if __name__ == "__main__":
    sys.exit(main())
