"""Clients that the other tests do not play: a client on gRPC's synchronous C++ API that stays idle for a while,
and clients that vanish without ending their calls."""

import signal
import subprocess
import time

import grpc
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


def version_or_status(stub, rpc, timeout):
    try:
        return stub.Version(empty(rpc), timeout=timeout).version
    except grpc.RpcError as error:
        return error.code().name


def test_hundreds_of_idle_clients_leave_room_for_more(start_server, rpc):
    """Under a limit of 4,096 descriptors and with no controller open, 300 clients connect and stay connected, idle
    (they answer the server's keep-alive pings). Each of them is served, and so is a client that comes after them,
    at once; the idle ones are still served afterwards."""
    server = start_server(descriptors=(4096, 4096))
    channels = [grpc.insecure_channel(server.target, options=[("grpc.use_local_subchannel_pool", 1)])
                for _ in range(300)]
    try:
        stubs = [rpc.grpc.CorvaneStub(channel) for channel in channels]
        calls = [stub.Version.future(empty(rpc), timeout=20) for stub in stubs]
        first = [call.result().version if call.code() == grpc.StatusCode.OK else call.code().name for call in calls]
        # Idle across a few of the server's keep-alive pings.
        time.sleep(3)
        with server.channel() as channel:
            started = time.monotonic()
            fresh = version_or_status(rpc.grpc.CorvaneStub(channel), rpc, 5)
            took = time.monotonic() - started
        again = [call.result().version if call.code() == grpc.StatusCode.OK else call.code().name
                 for call in [stub.Version.future(empty(rpc), timeout=5) for stub in stubs]]
    finally:
        for channel in channels:
            channel.close()
    outcomes = {"first": sorted(set(first)), "fresh": fresh, "again": sorted(set(again))}
    assert outcomes == {"first": ["2.4.0"], "fresh": "2.4.0", "again": ["2.4.0"]}, (first.count("2.4.0"), took)
    assert took < 1.0
