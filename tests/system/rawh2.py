"""A gRPC client written straight on HTTP/2 frames, for what the gRPC libraries refuse to send: metadata values
with any bytes (a NUL, a control character, bytes that are not UTF-8). grpcio and gRPC's C++ API check metadata
before it leaves; a client program of its own does not have to.

Only what the tests need: calls on one connection, requests sent whole, response messages read back. The
server's header blocks are skipped unread (HPACK decoding is not needed for that); its pings are answered, so a
connection stays up across the server's keep-alive checks. Header blocks of our own are sent as literals without
indexing and without Huffman coding, which every HPACK decoder takes.
"""

import socket
import struct
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4


def _integer(value, prefix_bits, first=0):
    """An HPACK integer with a prefix of prefix_bits bits; `first` holds the bits above the prefix."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def _literal(name, value):
    """A header field as a literal without indexing, with a new name."""
    return b"\x00" + _integer(len(name), 7) + name + _integer(len(value), 7) + value


def _message(payload):
    """One gRPC message: not compressed, its length, its bytes."""
    return b"\x00" + struct.pack(">I", len(payload)) + payload


class Stream:
    def __init__(self):
        self.data = b""
        self.ended = False
        self.reset = None

    def messages(self):
        """The complete messages received so far."""
        out, rest = [], self.data
        while len(rest) >= 5:
            size = struct.unpack(">I", rest[1:5])[0]
            if len(rest) < 5 + size:
                break
            out.append(rest[5:5 + size])
            rest = rest[5 + size:]
        return out


class Connection:
    def __init__(self, target, timeout=10.0):
        host, port = target.rsplit(":", 1)
        self.authority = target.encode()
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        self.buffer = b""
        self.streams = {}
        self.next_id = 1
        self.goaway = False
        self.sock.sendall(PREFACE + self._frame(SETTINGS, 0, 0, b""))

    def close(self):
        self.sock.close()

    def _frame(self, kind, flags, stream, payload):
        return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

    def start(self, method, metadata, payloads=(), end=True):
        """Opens a call of `method` ("/Rpc.Corvane/Error") with metadata as (name, value) byte pairs and sends the
        request messages; `end` half-closes it. Returns the stream id."""
        ident = self.next_id
        self.next_id += 2
        headers = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", method.encode()),
                   (b":authority", self.authority), (b"content-type", b"application/grpc"), (b"te", b"trailers")]
        block = b"".join(_literal(n, v) for n, v in headers + list(metadata))
        self.streams[ident] = Stream()
        out = self._frame(HEADERS, END_HEADERS | (END_STREAM if end and not payloads else 0), ident, block)
        for i, payload in enumerate(payloads):
            last = end and i == len(payloads) - 1
            out += self._frame(DATA, END_STREAM if last else 0, ident, _message(payload))
        self.sock.sendall(out)
        return ident

    def send(self, ident, payload, end=False):
        self.sock.sendall(self._frame(DATA, END_STREAM if end else 0, ident, _message(payload)))

    def half_close(self, ident):
        self.sock.sendall(self._frame(DATA, END_STREAM, ident, b""))

    def wait(self, ident, predicate, timeout=10.0):
        """Reads frames until predicate(stream) holds; returns the stream."""
        deadline = time.monotonic() + timeout
        stream = self.streams[ident]
        while not predicate(stream):
            if self.goaway:
                raise ConnectionError("the server is closing the connection")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer on stream %d; got %r" % (ident, stream.data))
            self._read_frame(left)
        return stream

    def messages(self, ident, count, timeout=10.0):
        """The first `count` response messages of a call, waited for."""
        return self.wait(ident, lambda s: len(s.messages()) >= count or s.ended or s.reset is not None,
                         timeout).messages()

    def unary(self, method, metadata, payload, timeout=10.0):
        """A unary call: its one response message, or None when the call ended without one."""
        ident = self.start(method, metadata, [payload])
        got = self.wait(ident, lambda s: s.ended or s.reset is not None, timeout).messages()
        return got[0] if got else None

    def _read_frame(self, timeout):
        while len(self.buffer) < 9:
            self._receive(timeout)
        size = struct.unpack(">I", b"\x00" + self.buffer[:3])[0]
        while len(self.buffer) < 9 + size:
            self._receive(timeout)
        kind, flags = self.buffer[3], self.buffer[4]
        ident = struct.unpack(">I", self.buffer[5:9])[0] & 0x7FFFFFFF
        payload = self.buffer[9:9 + size]
        self.buffer = self.buffer[9 + size:]
        stream = self.streams.get(ident)
        if kind == DATA and stream is not None:
            stream.data += payload
            if payload:
                # Give the room back, to the connection and to the stream.
                update = struct.pack(">I", len(payload))
                self.sock.sendall(self._frame(WINDOW_UPDATE, 0, 0, update) + self._frame(WINDOW_UPDATE, 0, ident, update))
        elif kind == SETTINGS and not flags & ACK:
            self.sock.sendall(self._frame(SETTINGS, ACK, 0, b""))
        elif kind == PING and not flags & ACK:
            self.sock.sendall(self._frame(PING, ACK, 0, payload))
        elif kind == RST_STREAM and stream is not None:
            stream.reset = struct.unpack(">I", payload[:4])[0]
        elif kind == GOAWAY:
            self.goaway = True
        if kind in (DATA, HEADERS) and flags & END_STREAM and stream is not None:
            stream.ended = True

    def _receive(self, timeout):
        self.sock.settimeout(max(0.01, timeout))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        self.buffer += chunk
