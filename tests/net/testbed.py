#!/usr/bin/python3
"""Test bed: private networks of network namespaces for tests that use fixed ports.

One bed is a small LAN: a switch namespace holding a bridge, a server host and one or more LAN hosts, each
with an interface "eth0" on the bridge and its own address. Every namespace name carries the run's id
(the creating process's pid and a random part), so two runs never collide, and everything is removed
afterwards, also when a test fails or the run is interrupted. Traffic stays inside the bed.

From Python:

    with TestBed(lan_hosts=2, lan_macs={1: "02:56:4d:58:00:07"}) as bed:
        bed.run(bed.server, ["ip", "addr"])
        proc = bed.popen(bed.lan[0], ["python3", "tests/sim/controller_sim.py", ...])

    TestBed.join_here(bed) puts the calling process itself on the LAN (see enter_private_namespace).

From the shell:

    tests/net/testbed.py run --lan 2 -- COMMAND...    create a bed, run COMMAND in the calling namespace with
                                                      TESTBED_* variables describing it, remove the bed
    tests/net/testbed.py up --lan 2                   create a bed and print its variables (shell syntax)
    tests/net/testbed.py exec NAMESPACE -- COMMAND... run a command in one of its namespaces
    tests/net/testbed.py down RUN_ID                  remove a bed made by `up`
    tests/net/testbed.py clean                        remove beds whose creating process has gone
"""

import argparse
import atexit
import ctypes
import os
import secrets
import shlex
import shutil
import signal
import subprocess
import sys

PREFIX = "cvb"
SUBNET = "10.77.0"
SERVER_IP = SUBNET + ".1"
CLIENT_IP = SUBNET + ".254"
PREFIX_LEN = 24
CLONE_NEWNET = 0x40000000

_live_beds = []
_STARTING_NS = os.readlink("/proc/self/ns/net")


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)


def lan_host_ip(index, extra=0):
    """Address of LAN host `index` (0-based); `extra` > 0 gives its further addresses."""
    return "%s.%d" % (SUBNET, 11 + index * 10 + extra)


class TestBed:
    __test__ = False  # not a pytest test class

    def __init__(self, lan_hosts=1, run_id=None, lan_macs=None):
        """`lan_macs` maps a LAN host's index to the hardware address of its eth0 (others get random ones)."""
        self.lan_macs = dict(lan_macs or {})
        self.run_id = run_id or "%s%dx%s" % (PREFIX, os.getpid(), secrets.token_hex(3))
        self.switch = self.run_id + "-sw"
        self.server = self.run_id + "-srv"
        self.lan = ["%s-lan%d" % (self.run_id, i + 1) for i in range(lan_hosts)]
        self.server_ip = SERVER_IP
        self.lan_ips = [lan_host_ip(i) for i in range(lan_hosts)]
        self._procs = []
        self._up = False

    # -- life cycle ------------------------------------------------------------------------------------
    def __enter__(self):
        self.up()
        return self

    def __exit__(self, *exc):
        self.down()
        return False

    def up(self):
        _live_beds.append(self)
        self._up = True
        try:
            _ip("netns", "add", self.switch)
            _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
            # Multicast (discovery, mDNS) must reach every port, whatever the bridge learned.
            _ip("-n", self.switch, "link", "set", "br0", "type", "bridge", "mcast_snooping", "0")
            _ip("-n", self.switch, "link", "set", "br0", "up")
            _ip("-n", self.switch, "link", "set", "lo", "up")
            self._add_host(self.server, "p0", self.server_ip)
            for i, ns in enumerate(self.lan):
                self._add_host(ns, "p%d" % (i + 1), self.lan_ips[i], self.lan_macs.get(i))
        except BaseException:
            self.down()
            raise

    def _add_host(self, ns, port, address, mac=None):
        _ip("netns", "add", ns)
        _hermetic_resolver(ns)
        self._plug(port, ["netns", ns], ns, address, mac)

    def _plug(self, port, target, ns_args_name, address, mac=None):
        """Create a veth pair in the switch, move one end to `target` as eth0 (with hardware address `mac` when
        given) and give it `address`."""
        peer = ["name", "eth0"] + (["address", mac] if mac else [])
        _ip("-n", self.switch, "link", "add", port, "type", "veth", "peer", *peer, *target)
        _ip("-n", self.switch, "link", "set", port, "master", "br0", "up")
        run = (lambda *a: _ip("-n", ns_args_name, *a)) if ns_args_name else (lambda *a: _ip(*a))
        run("link", "set", "lo", "up")
        run("addr", "add", "%s/%d" % (address, PREFIX_LEN), "dev", "eth0")
        run("link", "set", "eth0", "up")
        # A default route lets multicast and broadcast senders pick eth0 without further set-up.
        run("route", "add", "default", "dev", "eth0")

    def join_here(self, address=CLIENT_IP):
        """Put the calling process's own network namespace on the LAN with `address`.

        Call enter_private_namespace() first, so that the calling process is not in the machine's namespace.
        """
        if os.readlink("/proc/self/ns/net") == _STARTING_NS:
            raise RuntimeError("join_here() needs a private namespace: call enter_private_namespace() first")
        # The previous bed's end may outlive its switch for a moment: the kernel frees namespaces lazily.
        _ip("link", "del", "eth0", check=False)
        self._joined = True
        _ip("-n", self.switch, "link", "add", "pc", "type", "veth", "peer", "name", "eth0", "netns",
            str(os.getpid()))
        _ip("-n", self.switch, "link", "set", "pc", "master", "br0", "up")
        _ip("addr", "add", "%s/%d" % (address, PREFIX_LEN), "dev", "eth0")
        _ip("link", "set", "eth0", "up")
        _ip("route", "replace", "default", "dev", "eth0")
        self.client_ip = address

    def set_mac(self, ns, mac):
        """Give a host's eth0 another hardware address (a controller of the maker's, for instance)."""
        _ip("-n", ns, "link", "set", "dev", "eth0", "address", mac)

    def add_address(self, ns, address):
        """Give a host one more address on the LAN (a simulator playing several controllers)."""
        _ip("-n", ns, "addr", "add", "%s/%d" % (address, PREFIX_LEN), "dev", "eth0")

    def namespaces(self):
        return [self.server, *self.lan, self.switch]

    def down(self):
        if not self._up:
            return
        self._up = False
        for proc in self._procs:
            if proc.poll() is None:
                proc.kill()
        for proc in self._procs:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        if getattr(self, "_joined", False):
            _ip("link", "del", "eth0", check=False)
        remove_namespaces(self.namespaces())
        if self in _live_beds:
            _live_beds.remove(self)

    # -- running things --------------------------------------------------------------------------------
    @staticmethod
    def command(ns, argv):
        return ["ip", "netns", "exec", ns, *argv]

    def run(self, ns, argv, **kwargs):
        kwargs.setdefault("check", True)
        return subprocess.run(self.command(ns, argv), **kwargs)

    def popen(self, ns, argv, **kwargs):
        """Start a process in a namespace; it is killed when the bed goes down."""
        proc = subprocess.Popen(self.command(ns, argv), **kwargs)
        self._procs.append(proc)
        return proc

    def env(self):
        values = {"TESTBED_RUN_ID": self.run_id, "TESTBED_SERVER_NS": self.server,
                  "TESTBED_SERVER_IP": self.server_ip, "TESTBED_SWITCH_NS": self.switch,
                  "TESTBED_LAN_NS": " ".join(self.lan), "TESTBED_LAN_IPS": " ".join(self.lan_ips)}
        if getattr(self, "client_ip", None):
            values["TESTBED_CLIENT_IP"] = self.client_ip
        return values


def _hermetic_resolver(ns):
    """Name lookups in the namespace ask a resolver on its own loopback, which refuses at once: nothing leaves the
    bed, and a name that does not resolve fails in milliseconds instead of after a resolver time-out.
    (`ip netns exec` puts /etc/netns/NS/resolv.conf in place of /etc/resolv.conf.)"""
    folder = os.path.join("/etc/netns", ns)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")


def remove_namespaces(names):
    for ns in names:
        pids = _ip("netns", "pids", ns, check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        _ip("netns", "del", ns, check=False)
        shutil.rmtree(os.path.join("/etc/netns", ns), ignore_errors=True)


def enter_private_namespace():
    """Move the calling process into a new, unnamed network namespace with only loopback.

    Must run while the process has a single thread, before any library starts threads of its own; everything
    the process starts afterwards inherits it. The namespace vanishes with the process, with whatever veth
    ends the beds put into it.
    """
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "unshare(CLONE_NEWNET): " + os.strerror(err))
    _ip("link", "set", "lo", "up")


def clean_stale():
    """Remove the namespaces of beds whose creating process no longer exists."""
    out = _ip("netns", "list", check=False).stdout
    stale = []
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        pid = name[len(PREFIX):].split("x", 1)[0]
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            stale.append(name)
    remove_namespaces(stale)
    return stale


def _cleanup_all():
    for bed in list(_live_beds):
        bed.down()


def _on_signal(signum, _frame):
    _cleanup_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def install_cleanup_handlers():
    """Remove live beds at exit and on SIGTERM/SIGHUP (SIGINT arrives as KeyboardInterrupt)."""
    atexit.register(_cleanup_all)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) in (signal.SIG_DFL, None):
            signal.signal(sig, _on_signal)


install_cleanup_handlers()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="verb", required=True)
    p_run = sub.add_parser("run", help="create a bed, run a command, remove the bed")
    p_run.add_argument("--lan", type=int, default=1)
    p_run.add_argument("--mac", action="append", default=[], metavar="N=MAC",
                       help="hardware address of LAN host N's eth0 (0-based; repeatable)")
    p_run.add_argument("--join", action="store_true",
                       help="run the command in a private namespace that is on the LAN as " + CLIENT_IP)
    p_run.add_argument("cmd", nargs=argparse.REMAINDER)
    p_up = sub.add_parser("up", help="create a bed and print its variables")
    p_up.add_argument("--lan", type=int, default=1)
    p_up.add_argument("--mac", action="append", default=[], metavar="N=MAC",
                      help="hardware address of LAN host N's eth0 (0-based; repeatable)")
    p_exec = sub.add_parser("exec", help="run a command in a namespace")
    p_exec.add_argument("ns")
    p_exec.add_argument("cmd", nargs=argparse.REMAINDER)
    p_down = sub.add_parser("down", help="remove a bed made by up")
    p_down.add_argument("run_id")
    sub.add_parser("clean", help="remove beds whose creator has gone")
    args = parser.parse_args(argv)

    def strip(cmd):
        return cmd[1:] if cmd and cmd[0] == "--" else cmd

    def macs(values):
        table = {}
        for value in values:
            index, _, mac = value.partition("=")
            if not index.isdigit() or not mac:
                parser.error("--mac takes N=MAC, e.g. 0=02:56:4d:58:00:07")
            table[int(index)] = mac
        return table

    if args.verb == "run":
        cmd = strip(args.cmd)
        if not cmd:
            parser.error("run needs a command")
        if args.join:
            enter_private_namespace()
        with TestBed(lan_hosts=args.lan, lan_macs=macs(args.mac)) as bed:
            if args.join:
                bed.join_here()
            env = dict(os.environ, **bed.env())
            try:
                return subprocess.call(cmd, env=env)
            except KeyboardInterrupt:
                return 130
    if args.verb == "up":
        bed = TestBed(lan_hosts=args.lan, run_id="%s%dx%s" % (PREFIX, os.getppid(), secrets.token_hex(3)),
                      lan_macs=macs(args.mac))
        bed.up()
        _live_beds.remove(bed)  # outlives this process; removed by `down` or `clean`
        for key, value in bed.env().items():
            print("export %s=%s" % (key, shlex.quote(value)))
        return 0
    if args.verb == "exec":
        return subprocess.call(TestBed.command(args.ns, strip(args.cmd)))
    if args.verb == "down":
        names = [n.split()[0] for n in _ip("netns", "list").stdout.splitlines()
                 if n.split() and n.split()[0].startswith(args.run_id + "-")]
        remove_namespaces(names)
        return 0
    if args.verb == "clean":
        for name in clean_stale():
            print("removed", name)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
