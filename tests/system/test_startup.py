"""Start-up, logging, the health check and Version, against the real server binary."""

import os
import socket
import subprocess
import time

import grpc
import pytest

from conftest import LOG_LINE, empty, health_check


def test_health_check_reports_serving(server):
    with server.channel() as channel:
        assert health_check(channel) == "SERVING"


@pytest.mark.parametrize("metadata", [None, (("address", "10.77.0.11"),), (("address", ""),)])
def test_version_with_and_without_address(stub, rpc, metadata):
    reply, call = stub.Version.with_call(rpc.pb.google_dot_protobuf_dot_empty__pb2.Empty(), metadata=metadata,
                                         timeout=10)
    assert reply.version == "2.4.0"
    assert call.code() == grpc.StatusCode.OK


def test_malformed_request_fails_and_server_keeps_serving(server, stub, rpc):
    with server.channel() as channel:
        raw = channel.unary_unary("/Rpc.Corvane/Version", request_serializer=None, response_deserializer=None)
        # Field 0 with wire type 7 is not a protobuf message.
        with pytest.raises(grpc.RpcError) as failure:
            raw(b"\x07\xff\xff\xff", timeout=10)
        assert failure.value.code() != grpc.StatusCode.OK
    assert stub.Version(rpc.pb.google_dot_protobuf_dot_empty__pb2.Empty(), timeout=10).version == "2.4.0"


def test_port_in_use_logs_failure_and_exits_zero(bed, start_server):
    # Something else already listens on TCP port 23 of the server host.
    blocker = bed.popen(bed.server, ["/usr/bin/python3", "-c",
                                     "import socket,sys,time\n"
                                     "s=socket.socket(); s.bind(('0.0.0.0',23)); s.listen()\n"
                                     "print('ready', flush=True); time.sleep(600)"],
                        stdout=subprocess.PIPE)
    assert blocker.stdout.readline().strip() == b"ready"
    server = start_server(wait=False)
    assert server.wait_exit() == 0
    server.stop()
    assert [line for line in server.lines if line.endswith("] Failed to start server!")], server.lines
    for line in server.lines:
        assert LOG_LINE.match(line)


def test_second_server_on_the_same_port_fails_and_the_first_keeps_serving(server, start_server, rpc):
    second = start_server(wait=False)
    assert second.wait_exit() == 0
    second.stop()
    assert [line for line in second.lines if line.endswith("] Failed to start server!")], second.lines
    # Every new client still reaches the first server: nothing else listens on the port.
    for _ in range(10):
        with server.channel() as channel:
            stub = rpc.grpc.CorvaneStub(channel)
            assert stub.Version(rpc.pb.google_dot_protobuf_dot_empty__pb2.Empty(), timeout=10).version == "2.4.0"
    assert server.proc.poll() is None


def test_log_lines_have_the_time_of_day(bed, start_server):
    """The time in a log line is the local time of day with milliseconds, close to the moment of the event."""
    blocker = bed.popen(bed.server, ["/usr/bin/python3", "-c",
                                     "import socket,time\n"
                                     "s=socket.socket(); s.bind(('0.0.0.0',23)); s.listen()\n"
                                     "print('ready', flush=True); time.sleep(600)"],
                        stdout=subprocess.PIPE)
    assert blocker.stdout.readline().strip() == b"ready"
    before = time.time()
    server = start_server(wait=False)
    server.wait_exit()
    server.stop()
    line = server.wait_for_log("Failed to start server!")
    stamp = line[1:13]
    hours, minutes, rest = stamp.split(":")
    seconds = int(hours) * 3600 + int(minutes) * 60 + float(rest)
    local = time.localtime(before)
    expected = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + (before % 1)
    assert abs(seconds - expected) < 30 or abs(seconds - expected) > 86370


def version_from(bed, ns, rpc, target):
    """The answer to a Version call made from a host of the bed (the server's own, say): the version text, or the
    name of the status the call failed with."""
    script = ("import sys; sys.path.insert(0, sys.argv[1])\n"
              "import grpc, corvane_pb2 as pb, corvane_pb2_grpc as g\n"
              "from google.protobuf import empty_pb2\n"
              "with grpc.insecure_channel(sys.argv[2]) as channel:\n"
              "    try:\n"
              "        print(g.CorvaneStub(channel).Version(empty_pb2.Empty(), timeout=10).version)\n"
              "    except grpc.RpcError as error:\n"
              "        print(error.code().name)\n")
    done = bed.run(ns, ["/usr/bin/python3", "-c", script, os.path.dirname(rpc.pb.__file__), target],
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
    return done.stdout.strip()


def test_the_port_takes_ipv4_and_ipv6_clients_with_the_backlog_the_system_allows(bed, server, stub, rpc):
    """One listening socket takes clients of both address families, on the server's own host (loopback) and over
    the network, and its backlog is as long as the system lets it be (not a fixed 128)."""
    for address in ("fd77::1", "fd77::fe"):
        ns = bed.server if address == "fd77::1" else None
        subprocess.run((["ip", "-n", ns] if ns else ["ip"]) + ["addr", "add", address + "/64", "dev", "eth0", "nodad"],
                       check=True)
    answers = {target: version_from(bed, bed.server, rpc, target)
               for target in ("[::1]:23", "127.0.0.1:23", "%s:23" % bed.server_ip, "[fd77::1]:23")}
    with grpc.insecure_channel("[fd77::1]:23") as channel:
        try:
            answers["from the LAN to [fd77::1]:23"] = rpc.grpc.CorvaneStub(channel).Version(empty(rpc),
                                                                                            timeout=10).version
        except grpc.RpcError as error:
            answers["from the LAN to [fd77::1]:23"] = error.code().name
    somaxconn = bed.run(bed.server, ["cat", "/proc/sys/net/core/somaxconn"], stdout=subprocess.PIPE,
                        text=True).stdout.strip()
    listening = bed.run(bed.server, ["ss", "-Hltn", "sport", "= :23"], stdout=subprocess.PIPE, text=True).stdout
    # Of each listening socket: its backlog (Send-Q) and local address.
    sockets = [line.split()[2:4] for line in listening.splitlines()]
    assert (answers, sockets) == (dict.fromkeys(answers, "2.4.0"), [[somaxconn, "*:23"]])
    assert stub.Version(empty(rpc), timeout=10).version == "2.4.0"
