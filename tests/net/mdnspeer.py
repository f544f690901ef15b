#!/usr/bin/python3
"""A multicast DNS peer played by Python's zeroconf, driven line by line: another server of this kind, a browser,
or both. Runs in a namespace of the test bed (`ip netns exec NS mdnspeer.py`).

Requests, one JSON object a line on standard input:
    {"op": "register", "name": "Peer", "port": 23, "addresses": ["10.77.0.11"], "host": "peer-1.local."}
        "type" defaults to "_corvane._tcp.local."; answers {"event": "registered"} or {"event": "error"}
    {"op": "update", ...}                             the same fields for a registered name: announces what
        changed (port, addresses, host); answers {"event": "registered"}
    {"op": "unregister", "name": "Peer"}             answers {"event": "unregistered"}
    {"op": "browse"}                                  then reports, for every service of the type:
        {"event": "added" | "updated", "name": "...", "port": 23, "addresses": [...], "host": "..."}
        {"event": "removed", "name": "..."}
Events, one JSON object a line on standard output; the first is {"event": "ready"}.

From Python, MdnsPeer(bed, namespace) starts one and offers the same as methods.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time

SERVICE_TYPE = "_corvane._tcp.local."


def _instance(full_name, service_type):
    return full_name[: -len(service_type) - 1] if full_name.endswith("." + service_type) else full_name


def serve():
    from zeroconf import IPVersion, NonUniqueNameException, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

    zc = Zeroconf(ip_version=IPVersion.V4Only)
    lock = threading.Lock()
    registered = {}

    def say(**event):
        with lock:
            sys.stdout.write(json.dumps(event) + "\n")
            sys.stdout.flush()

    def on_change(zeroconf, service_type, name, state_change):
        instance = _instance(name, service_type)
        if state_change is ServiceStateChange.Removed:
            say(event="removed", name=instance)
            return
        # The browser reports one change at a time, so a wait here holds back the changes behind it. An update
        # takes what is known already: a service withdrawn right after an update (its goodbye arriving while the
        # update would wait for records that will never come) is reported removed at once, not seconds later.
        added = state_change is ServiceStateChange.Added
        info = zeroconf.get_service_info(service_type, name, timeout=3000 if added else 0)
        kind = "added" if added else "updated"
        if info is None:
            say(event=kind, name=instance, port=None, addresses=[], host=None)
        else:
            say(event=kind, name=instance, port=info.port, addresses=info.parsed_addresses(),
                host=info.server)

    browsers = []
    say(event="ready")
    for line in sys.stdin:
        if not line.strip():
            continue
        request = json.loads(line)
        op = request["op"]
        service_type = request.get("type", SERVICE_TYPE)
        try:
            if op in ("register", "update"):
                info = ServiceInfo(service_type, "%s.%s" % (request["name"], service_type),
                                   parsed_addresses=request["addresses"], port=request["port"],
                                   server=request["host"])
                if op == "register":
                    zc.register_service(info, allow_name_change=False)
                else:
                    zc.update_service(info)
                registered[request["name"]] = info
                say(event="registered", name=request["name"])
            elif op == "unregister":
                zc.unregister_service(registered.pop(request["name"]))
                say(event="unregistered", name=request["name"])
            elif op == "browse":
                browsers.append(ServiceBrowser(zc, service_type, handlers=[on_change]))
            else:
                say(event="error", error="unknown op %r" % op)
        except NonUniqueNameException:
            say(event="error", error="name taken", name=request.get("name"))
        except Exception as failure:  # reported to the test, which decides
            say(event="error", error=repr(failure))
    zc.close()


class MdnsPeer:
    """A peer in a namespace of a test bed; events arrive in the background and are waited for by the test."""

    def __init__(self, bed, namespace):
        self.proc = bed.popen(namespace, ["/usr/bin/python3", os.path.abspath(__file__)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()
        self.wait(lambda e: e["event"] == "ready", timeout=30)

    def _pump(self):
        for line in self.proc.stdout:
            with self._cond:
                self.events.append(json.loads(line))
                self._cond.notify_all()

    def send(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()

    def wait(self, match, timeout=20.0, start=0):
        """The first event from index `start` on that `match` accepts."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for event in self.events[start:]:
                    if match(event):
                        return event
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no matching mDNS peer event; got %r" % self.events)
                self._cond.wait(left)

    def mark(self):
        with self._cond:
            return len(self.events)

    def register(self, name, addresses, host, port=23):
        self._announce("register", name, addresses, host, port)

    def update(self, name, addresses, host, port=23):
        """Announces what changed for a name registered before: its host, addresses or port."""
        self._announce("update", name, addresses, host, port)

    def _announce(self, op, name, addresses, host, port):
        start = self.mark()
        self.send(op=op, name=name, port=port, addresses=addresses, host=host)
        event = self.wait(lambda e: e["event"] in ("registered", "error"), timeout=30, start=start)
        assert event["event"] == "registered", event

    def unregister(self, name):
        start = self.mark()
        self.send(op="unregister", name=name)
        self.wait(lambda e: e["event"] == "unregistered", timeout=30, start=start)

    def browse(self):
        self.send(op="browse")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


if __name__ == "__main__":
    serve()
