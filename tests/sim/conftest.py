"""Fixtures of the simulator's own tests: a test bed with one LAN host running the simulator.

The pytest process moves into a private network namespace before anything starts a thread and joins each
test's bed, so the tests talk to the simulated controllers over real sockets between namespaces.
"""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "net"))
sys.path.insert(0, str(HERE))

import testbed  # noqa: E402

testbed.enter_private_namespace()
testbed.clean_stale()

import pytest  # noqa: E402

from simctl import start_simulator  # noqa: E402

# Two controllers played by one simulator in the bed's LAN host.
FIRST = testbed.lan_host_ip(0)
SECOND = testbed.lan_host_ip(0, 1)


@pytest.fixture
def bed():
    with testbed.TestBed(lan_hosts=1) as b:
        b.join_here()
        yield b


@pytest.fixture
def sim(bed, tmp_path):
    with start_simulator(bed, bed.lan[0], [FIRST, SECOND], str(tmp_path / "sim.sock"), ["-v"]) as control:
        yield control
