"""The set-up every benchmark shares: a throw-away test bed with corvane in its server host, the controller
simulator on a LAN host, and the calling process itself on the LAN."""

import contextlib
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
for folder in ("tests/net", "tests/sim", "tests/system"):
    sys.path.insert(0, str(ROOT / folder))

import testbed  # noqa: E402


def wait_for_port(ip, port, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((ip, port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("nothing listens on %s:%d" % (ip, port))


@contextlib.contextmanager
def server_in_bed(build, lan_hosts=1, extra_env=None):
    """Yields (bed, tmp): corvane from `build` serving on a throw-away bed, the calling process on its LAN.

    Moves the calling process into a private network namespace first: call it before anything starts threads.
    """
    testbed.enter_private_namespace()
    with testbed.TestBed(lan_hosts=lan_hosts) as bed, tempfile.TemporaryDirectory() as tmp:
        bed.join_here()
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=tmp)
        env.update(extra_env or {})
        # The server process, for figures read from outside (its memory).
        bed.corvane = bed.popen(bed.server, [str(pathlib.Path(build) / "server" / "rpc" / "corvane")], env=env,
                                stdout=subprocess.DEVNULL)
        wait_for_port(bed.server_ip, 23)
        yield bed, tmp


@contextlib.contextmanager
def server_and_simulator(build, controllers):
    """Yields (bed, sim, tmp): corvane from `build` serving on the bed, the simulator playing `controllers`.

    Moves the calling process into a private network namespace first: call it before anything starts threads.
    """
    with server_in_bed(build) as (bed, tmp):
        import simctl

        with simctl.start_simulator(bed, bed.lan[0], controllers, pathlib.Path(tmp) / "sim.sock") as sim:
            yield bed, sim, tmp
