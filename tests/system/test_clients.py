"""Clients that the other tests do not play: a client on gRPC's synchronous C++ API that stays idle for a while,
and clients that vanish without ending their calls."""

import signal
import subprocess
import time

import pytest

from conftest import BUILD_DIR, CONTROLLER_IPS, empty, meta
from simctl import wait_until as wait_for

A, B = CONTROLLER_IPS[0], CONTROLLER_IPS[1]
SYNC_CLIENT = BUILD_DIR / "tests" / "clients" / "sync_client"


def test_idle_synchronous_client_keeps_its_streams(server, sim):
    """Such a client reads its connection only every few seconds while no call is in flight; it stays served."""
    run = subprocess.run([str(SYNC_CLIENT), "--server", server.target, "--address", A, "--second-address", B,
                          "idle", "6000"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    output = run.stdout.decode(errors="replace")
    assert run.returncode == 0, output
    assert "ok idle-open-stream" in output and "ok idle-connection-fresh-stream" in output
    # The open stream was never lost, so neither was the controller's link.
    assert sim.connections(A)["accepted"] == 1


# A client that stops answering is noticed by the server's keep-alive: a ping after 1 s without traffic, and 10 s
# for its answer. Its streams end then, and with them its subscriptions and its hold on the controller.
DEAD_CLIENT_BOUND = 11.0


@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_vanished_client_loses_its_streams_and_lets_the_controller_go(server, sim, rpc, how):
    client = subprocess.Popen([str(SYNC_CLIENT), "--server", server.target, "--address", A, "hold"],
                              stdout=subprocess.PIPE)
    try:
        assert client.stdout.readline().strip() == b"ready"
        assert sim.routing(A)["message"] is not None
        vanished = time.monotonic()
        # A killed process's connection is closed by the system at once; a stopped one stays open, unanswered.
        client.send_signal(signal.SIGKILL if how == "killed" else signal.SIGSTOP)
        wait_for(lambda: sim.connections(A)["count"] == 0, timeout=DEAD_CLIENT_BOUND + 20)
        released = time.monotonic() - vanished
        # The subscription was withdrawn and its handle closed before the link went.
        assert sim.routing(A)["message"] is None
        assert not any(h["kind"] == "udp" for h in sim.handles(A).values())
        with server.channel() as channel:
            stub = rpc.grpc.CorvaneStub(channel)
            assert not stub.Connected(empty(rpc), metadata=meta(A)).connected
        # Not a figure to measure: only that the server notices within its keep-alive bound (with room for a
        # loaded machine), and a killed client at once.
        assert released < (5.0 if how == "killed" else DEAD_CLIENT_BOUND + 9), released
    finally:
        client.kill()
        client.wait()
