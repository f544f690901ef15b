#!/usr/bin/python3
"""Release-feed bed: HTTPS servers for the updater's tests, in a private mount and network namespace.

    tests/net/feedbed.py [--] COMMAND...

runs COMMAND (and this script) in new mount and network namespaces of their own, in which

- the system's certificate directory /etc/ssl/certs holds only a test certificate authority made for this run,
  so the updater trusts that authority and nothing else;
- /etc/hosts names velmora.example 127.0.0.1 and untrusted.example 127.0.0.2;
- https://velmora.example (127.0.0.1:443) presents a certificate of the test authority, https://untrusted.example
  (127.0.0.2:443) one of an authority that nobody trusts, and http://velmora.example (127.0.0.1:80) answers
  without TLS; all three serve the same files.

The mounts exist only in the private mount namespace and vanish with it; nothing outside is touched. Needs root.

What the servers answer, on all three:
    GET /status/CODE/NAME   status CODE with a short body
    GET /PATH               the file PATH below FEEDBED_WWW (404 when there is none); when a marker file
                            PATH.slow lies beside it, in three pieces: the first at once with the headers, each
                            further one once it has been released
    GET /release/PATH       releases the next piece of the slow transfers of PATH, now or when they get there
Every request but /release is appended, as "SCHEME://HOST:PORT/PATH", to FEEDBED_ROOT/requests.log before it
is answered.

COMMAND gets FEEDBED_ROOT (scratch directory), FEEDBED_WWW (the servers' files), FEEDBED_SMALL (a 64 KiB file
system, for downloads that find the disk full), TMPDIR, HOME and XDG_CONFIG_HOME in the scratch directory, and
QT_QPA_PLATFORM=offscreen.
"""

import ctypes
import http.server
import os
import shutil
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

TRUSTED_HOST = "velmora.example"
TRUSTED_IP = "127.0.0.1"
UNTRUSTED_HOST = "untrusted.example"
UNTRUSTED_IP = "127.0.0.2"
PIECES = 3
GATE_TIMEOUT = 120

_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise OSError(err, "%s: %s" % (what, os.strerror(err)))


def _mount(source, target, fstype, flags, data):
    _check(_libc.mount(source and source.encode(), target.encode(), fstype and fstype.encode(), flags,
                       data and data.encode()), "mount " + target)


def enter_namespaces():
    """New mount and network namespaces for this process and everything it starts; mounts made afterwards do not
    propagate back to the machine's namespace."""
    before = os.readlink("/proc/self/ns/mnt")
    _check(_libc.unshare(CLONE_NEWNS | CLONE_NEWNET), "unshare")
    if os.readlink("/proc/self/ns/mnt") == before:
        raise RuntimeError("still in the machine's mount namespace")
    _mount(None, "/", None, MS_REC | MS_PRIVATE, None)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", UNTRUSTED_IP + "/8", "dev", "lo"], check=True)


def bind(source, target):
    _mount(source, target, None, MS_BIND, None)


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_authority(folder, name):
    key, cert = os.path.join(folder, name + "-ca.key"), os.path.join(folder, name + "-ca.pem")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
             "-out", cert, "-days", "2", "-subj", "/CN=%s test authority" % name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_server_cert(folder, authority, host):
    ca_key, ca_cert = authority
    key, csr, cert = (os.path.join(folder, host + ext) for ext in (".key", ".csr", ".pem"))
    ext = os.path.join(folder, host + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % host)
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
             "-subj", "/CN=" + host)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
             "-days", "2", "-extfile", ext)
    return cert, key


class Gates:
    """One counter of releases per name; a slow transfer takes one release per further piece."""

    def __init__(self):
        self._cond = threading.Condition()
        self._released = {}

    def release(self, name):
        with self._cond:
            self._released[name] = self._released.get(name, 0) + 1
            self._cond.notify_all()

    def take(self, name):
        with self._cond:
            if not self._cond.wait_for(lambda: self._released.get(name, 0) > 0, GATE_TIMEOUT):
                return False
            self._released[name] -= 1
            return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self, code, body, length=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        bed = self.server.bed
        path = urllib.parse.unquote(self.path.split("?", 1)[0])
        parts = path.lstrip("/").split("/")
        if parts[0] == "release" and len(parts) >= 2:
            bed.gates.release("/".join(parts[1:]))
            return self._answer(200, b"released\n")
        with bed.log_lock, open(os.path.join(bed.root, "requests.log"), "a") as log:
            log.write("%s://%s:%d%s\n" % (self.server.scheme, self.server.host, self.server.server_address[1],
                                          self.path))
        if parts[0] == "status" and len(parts) >= 2 and parts[1].isdigit():
            return self._answer(int(parts[1]), b"status page\n")
        name = "/".join(parts)
        file = os.path.join(bed.www, name)
        if not name or ".." in parts or not os.path.isfile(file):
            return self._answer(404, b"not found\n")
        with open(file, "rb") as f:
            body = f.read()
        if not os.path.exists(file + ".slow"):
            return self._answer(200, body)
        size = len(body)
        cuts = [size * i // PIECES for i in range(PIECES + 1)]
        self._answer(200, body[:cuts[1]], length=size)
        for i in range(1, PIECES):
            if not bed.gates.take(name):
                self.close_connection = True
                return
            self.wfile.write(body[cuts[i]:cuts[i + 1]])
            self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, bed, host, address, port, cert=None):
        self.bed, self.host = bed, host
        self.scheme = "https" if cert else "http"
        super().__init__((address, port), Handler)
        if cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*cert)
            # The handshake happens in the request's own thread, so a client that stalls it holds up nobody.
            self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    def handle_error(self, request, client_address):
        pass  # clients that refuse the certificate or cancel a transfer are what the tests are about


class FeedBed:
    def __init__(self, root):
        self.root = root
        self.www = os.path.join(root, "www")
        self.small = os.path.join(root, "small")
        self.gates = Gates()
        self.log_lock = threading.Lock()
        self.servers = []

    def build(self):
        for folder in ("www", "small", "tmp", "home", "config", "runtime", "pki", "certs"):
            os.makedirs(os.path.join(self.root, folder))
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        pki = os.path.join(self.root, "pki")
        trusted = make_authority(pki, "trusted")
        untrusted = make_authority(pki, "untrusted")
        trusted_cert = make_server_cert(pki, trusted, TRUSTED_HOST)
        untrusted_cert = make_server_cert(pki, untrusted, UNTRUSTED_HOST)

        # Only the test authority, both as a hashed directory entry and as the bundle file.
        certs = os.path.join(self.root, "certs")
        shutil.copy(trusted[1], os.path.join(certs, "ca-certificates.crt"))
        subprocess.run(["openssl", "rehash", certs], check=True)
        bind(certs, "/etc/ssl/certs")
        hosts = os.path.join(self.root, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n%s %s\n" % (TRUSTED_IP, TRUSTED_HOST, UNTRUSTED_IP, UNTRUSTED_HOST))
        bind(hosts, "/etc/hosts")
        _mount("tmpfs", self.small, "tmpfs", 0, "size=64k")

        self.servers = [Server(self, TRUSTED_HOST, TRUSTED_IP, 443, trusted_cert),
                        Server(self, UNTRUSTED_HOST, UNTRUSTED_IP, 443, untrusted_cert),
                        Server(self, TRUSTED_HOST, TRUSTED_IP, 80)]
        for server in self.servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def env(self):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update(FEEDBED_ROOT=self.root, FEEDBED_WWW=self.www, FEEDBED_SMALL=self.small,
                   TMPDIR=os.path.join(self.root, "tmp"), HOME=os.path.join(self.root, "home"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"), QT_QPA_PLATFORM="offscreen")
        return env


def main(argv):
    command = argv[1:] if argv and argv[0] == "--" else argv
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    enter_namespaces()
    root = tempfile.mkdtemp(prefix="feedbed.")
    try:
        bed = FeedBed(root)
        bed.build()
        return subprocess.call(command, env=bed.env())
    finally:
        subprocess.run(["umount", os.path.join(root, "small")], stderr=subprocess.DEVNULL)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
