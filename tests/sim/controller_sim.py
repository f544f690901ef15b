#!/usr/bin/python3
"""Controller simulator: plays one or more of the maker's network and serial controllers.

Each `--address` is one controller with its command port (TCP 23), its eight handles 'A'..'H' (TCP command
connections and UDP handles for unsolicited data), the routing of messages, interrupts and data records, the
program, array and firmware loaders, and its answer to multicast discovery. Each `--tty` is one controller on a
serial line (a pseudo-terminal) with its echo, unsolicited messages, data records and firmware loaders. A control
socket (JSON lines over a Unix stream socket) lets a test or a person switch behaviours and see what the
controller received.

    /usr/bin/python3 tests/sim/controller_sim.py --address 10.77.0.11 --control /tmp/sim.sock -v
    /usr/bin/python3 tests/sim/controller_sim.py --tty /tmp/ttySIM0 --modem-dir /tmp/modem --control /tmp/sim.sock

See tests/sim/README.md for the command port, the control protocol and how to run it by hand.
Python standard library only.
"""

import argparse
import asyncio
import contextlib
import fcntl
import ipaddress
import json
import logging
import os
import re
import signal
import secrets
import socket
import struct
import subprocess
import sys
import termios
import time
import tty

log = logging.getLogger("sim")

COMMAND_PORT = 23
UDP_HANDLE_BASE = 60000            # a UDP handle's own port is this plus the handle number
HANDLE_LETTERS = b"ABCDEFGH"
DISCOVERY_GROUP = "239.255.19.56"
DISCOVERY_PORT = 50000
DISCOVERY_REQUEST = b"\x12\x16;MG{Z10}_BN\rIHS=>-1\r"
DEFAULT_MODEL = "VX4000"
FIRMWARE_GUARD = b"FWGUARD 4660,43981"
FIRMWARE_GUARD_ENHANCED = FIRMWARE_GUARD + b",1"
HEX_END_RECORD = b":00000001FF"
FIRMWARE_OK_DELAY = 0.3            # the line loader reports its result this long after the end record
IMAGE_QUIET = 0.1                  # a plain image ends at a '\r' after which nothing comes for this long
VENDOR_MAC = "02-56-4D"
DEFAULT_GAP_MS = 50
MAX_RECORDED_DATAGRAMS = 200000    # keeps a flood towards a handle from eating the memory
CONTROL_LINE_LIMIT = 256 * 1024 * 1024

NORMAL, PROGRAM, ARRAY, IMAGE, LINES = "normal", "program", "array", "image", "lines"

BOOTP_SERVER_PORT = 67
BOOTP_CLIENT_PORT = 68
DEFAULT_BOOTP_INTERVAL_MS = 2000
ETH_P_ARP = 0x0806

DOWNLOAD_RE = re.compile(rb"DL(?:[^A-Za-z_].*)?", re.S)
ARRAY_RE = re.compile(rb"QD([A-Za-z_][A-Za-z0-9_]*)\[\],(\d*),(\d*)")
IH_CLOSE_RE = re.compile(rb"IH([A-HS])\s*=\s*>\s*(-[123])")
IH_OPEN_RE = re.compile(rb"IH([A-H])\s*=\s*(\d{1,3}),(\d{1,3}),(\d{1,3}),(\d{1,3})\s*<\s*(\d{1,5})\s*>\s*(\d)")
NUMBER_RE = re.compile(rb"[-+]?(\d+(\.\d*)?|\.\d+)")
FORMAT_RE = re.compile(rb"\{([A-Za-z])(\d*)(?:\.(\d*))?\}")
IH_OPERAND_RE = re.compile(rb"_IH([A-H])\s*([0-2])")
DR_OPERAND_RE = re.compile(rb"_DR\d*")


class CommandError(Exception):
    """A command the controller refuses: answered by '?'."""


def to_wire(text):
    """A JSON string whose characters U+0000..U+00FF stand for bytes → bytes."""
    if not isinstance(text, str):
        raise ValueError("expected a string of bytes, got %s" % type(text).__name__)
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        raise ValueError("byte strings hold only characters U+0000..U+00FF") from None


def from_wire(data):
    return bytes(data).decode("latin-1")


def signed32(address):
    value = int(ipaddress.IPv4Address(address))
    return value - (1 << 32) if value >= (1 << 31) else value


def commas(address):
    return address.replace(".", ",")


def split_outside_quotes(data, separator):
    parts, start, quoted = [], 0, False
    for i, byte in enumerate(data):
        if byte == 0x22:
            quoted = not quoted
        elif byte == separator and not quoted:
            parts.append(data[start:i])
            start = i + 1
    parts.append(data[start:])
    return parts


class Handle:
    """One of the controller's handles that is not free."""

    def __init__(self, kind, host, port, conn=None, sock=None, local_port=0):
        self.kind = kind          # "tcp" or "udp"
        self.host = host          # host side address (dotted text)
        self.port = port          # host side port
        self.conn = conn          # the live TCP connection, None once dropped
        self.sock = sock          # UDP handle: the controller's socket
        self.local_port = local_port

    def describe(self):
        return {"kind": self.kind, "host": self.host, "port": self.port}


class CannedReply:
    def __init__(self, reply, segments, gap_ms, delay_ms, times):
        self.reply = reply
        self.segments = segments
        self.gap_ms = gap_ms
        self.delay_ms = delay_ms
        self.times = times

    def jobs(self):
        pieces = []
        rest = self.reply
        for size in self.segments or ():
            if not rest:
                break
            pieces.append(rest[:size])
            rest = rest[size:]
        if rest or not pieces:
            pieces.append(rest)
        jobs = []
        for i, piece in enumerate(pieces):
            delay = self.delay_ms if i == 0 else self.gap_ms
            jobs.append((delay / 1000.0, piece))
        return jobs


class Connection(asyncio.Protocol):
    """One TCP connection to a controller's command port."""

    def __init__(self, controller):
        self.ctrl = controller
        self.transport = None
        self.peer = ("0.0.0.0", 0)
        self.handle = None        # letter index 0..7, or None when every handle was taken
        self.buf = bytearray()
        self.echoed = 0
        self.mode = NORMAL
        self.keep_handle = False  # the controller side dropped it: the handle stays taken
        self.closed = False
        self.queue = asyncio.Queue()
        self.writer = None
        self.image_timer = None
        self.owed = 0             # replies queued and not yet written out
        self.lines_received = 0   # lines of the current line-loader transfer

    # -- life cycle -----------------------------------------------------------------------------------
    def connection_made(self, transport):
        self.transport = transport
        self.peer = transport.get_extra_info("peername")[:2]
        sock = transport.get_extra_info("socket")
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        self.writer = asyncio.get_running_loop().create_task(self._write_loop())
        self.ctrl.attach(self)

    def connection_lost(self, exc):
        self.closed = True
        if self.image_timer:
            self.image_timer.cancel()
        if self.writer:
            self.writer.cancel()
        self.mode = NORMAL
        self.ctrl.detach(self)

    def drop(self, keep_handle):
        """Close from the controller's side; `keep_handle` as a dropped link does on a real controller."""
        if self.closed:
            return
        self.keep_handle = keep_handle
        self.closed = True
        if self.writer:
            self.writer.cancel()
        self.transport.close()

    # -- output ---------------------------------------------------------------------------------------
    async def _write_loop(self):
        while True:
            item = await self.queue.get()
            if item is None:
                self.drop(keep_handle=False)
                return
            delay, data, ends_reply = item
            if delay > 0:
                await asyncio.sleep(delay)
            if data and not self.transport.is_closing():
                self.transport.write(data)
            if ends_reply:
                self.owed -= 1

    def answer(self, data, delay=0.0, ends_reply=True):
        """Queue reply bytes; replies leave in the order of their commands. A silent controller says nothing."""
        if not self.ctrl.silent:
            self.queue.put_nowait((delay, bytes(data), ends_reply))
            self.owed += ends_reply

    def answer_jobs(self, jobs):
        if not self.ctrl.silent and jobs:
            for i, (delay, data) in enumerate(jobs):
                self.queue.put_nowait((delay, data, i == len(jobs) - 1))
            self.owed += 1

    def unacked(self):
        """Bytes written out that the host has not acknowledged yet (still buffered here, unsent, or in flight);
        0 once everything sent so far is in the host's hands."""
        if self.closed or self.transport.is_closing():
            return 0
        sock = self.transport.get_extra_info("socket")
        try:
            queued = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        except OSError:
            queued = 0
        return self.transport.get_write_buffer_size() + queued

    def close_after_replies(self):
        self.queue.put_nowait(None)

    # -- input ----------------------------------------------------------------------------------------
    def data_received(self, data):
        if self.closed:
            return
        self.ctrl.received += data
        self.buf += data
        try:
            self._process()
        except Exception:  # never let one bad command take the controller down
            log.exception("%s: failed on input", self.ctrl.address)

    def _echo(self, data):
        if self.ctrl.echo and data:
            # The controller echoes a '\r' as "\r\n" and ignores line feeds.
            self.answer(bytes(data).replace(b"\n", b"").replace(b"\r", b"\r\n"), ends_reply=False)

    def _process(self):
        while self.buf and not self.closed:
            if self.mode == NORMAL:
                i = self.buf.find(b"\r")
                end = len(self.buf) if i < 0 else i + 1
                self._echo(self.buf[self.echoed:end])
                self.echoed = end
                if i < 0:
                    return
                cmd = bytes(self.buf[:i]).replace(b"\n", b"")
                del self.buf[:i + 1]
                self.echoed = 0
                self.dispatch(cmd)
            elif self.mode == PROGRAM:
                i = self.buf.find(b"\\")
                if i < 0:
                    return
                self._finish_body(b"<program>", i, 1)
            elif self.mode == ARRAY:
                i = self.buf.find(b"\r\\")
                if i < 0:
                    return
                self._finish_body(b"<array>", i, 2)
            elif self.mode == IMAGE:
                # The image may hold '\r' bytes of its own: it ends at a '\r' that nothing follows for a moment.
                if self.image_timer:
                    self.image_timer.cancel()
                    self.image_timer = None
                if self.buf.endswith(b"\r"):
                    self.image_timer = asyncio.get_running_loop().call_later(IMAGE_QUIET, self._finish_image)
                return
            elif self.mode == LINES:
                i = self.buf.find(b"\n")
                if i < 0:
                    return
                line = bytes(self.buf[:i])
                del self.buf[:i + 1]
                self.ctrl.record(b"<firmware-line>" + line)
                self.lines_received += 1
                fail = self.ctrl.firmware_fail
                if fail is not None and self.lines_received == fail["after"]:
                    # The loader gives up on this line: it falls silent, or the connection drops.
                    self.ctrl.firmware_fail = None
                    log.info("%s: firmware line %d: %s", self.ctrl.address, self.lines_received, fail["how"])
                    if fail["how"] == "drop":
                        self.mode = NORMAL
                        self.drop(keep_handle=True)
                        return
                    self.ctrl.silent = True
                self.answer(b".\r\n")
                if line.strip() == HEX_END_RECORD:
                    self.answer(b"OK\r\n:", FIRMWARE_OK_DELAY)
                    self.mode = NORMAL
                    log.info("%s: firmware lines ended", self.ctrl.address)
            else:
                return  # a mode of a subclass: it carries on

    def _finish_body(self, prefix, index, terminator_length):
        body = bytes(self.buf[:index])
        del self.buf[:index + terminator_length]
        self.mode = NORMAL
        self.ctrl.record(prefix + body)
        self.answer(b":")
        log.info("%s: %s of %d bytes", self.ctrl.address, prefix.decode(), len(body))

    def _finish_image(self):
        self.image_timer = None
        if self.closed or self.mode != IMAGE or not self.buf.endswith(b"\r"):
            return
        image = bytes(self.buf[:-1])
        self.buf.clear()
        self.mode = NORMAL
        self.ctrl.record(b"<firmware>" + image)
        log.info("%s: firmware image of %d bytes", self.ctrl.address, len(image))
        if not self.ctrl.firmware_silent:
            self.answer(b":")
        if self.buf:
            self._process()

    # -- commands -------------------------------------------------------------------------------------
    def dispatch(self, cmd):
        ctrl = self.ctrl
        ctrl.record(cmd)
        if self.owed:
            # The host sent this before it had the reply to the one before: it does not wait for replies.
            ctrl.overlaps.append(bytes(cmd))
        log.debug("%s: command %r", ctrl.address, cmd)
        canned = ctrl.take_reply(cmd)
        if canned is not None:
            self.answer_jobs(canned)
            return
        if DOWNLOAD_RE.fullmatch(cmd):
            if ctrl.refuse_download:
                self.answer(b"?")
            else:
                self.mode = PROGRAM
            return
        if cmd.startswith(b"QD"):
            if ARRAY_RE.fullmatch(cmd):
                self.mode = ARRAY
            else:
                self.answer(b"?")
            return
        if cmd.startswith(b"FWGUARD"):
            if cmd == FIRMWARE_GUARD:
                self.mode = IMAGE
                self.answer(b":")
            elif cmd == FIRMWARE_GUARD_ENHANCED:
                self.mode = LINES
                self.lines_received = 0
                self.answer(b":")
            else:
                self.answer(b"?")
            return
        output = []
        after = []
        try:
            for part in split_outside_quotes(cmd, ord(";")):
                output.append(ctrl.execute(self, part.strip(), after))
            self.answer(b"".join(output) + b":")
        except CommandError as err:
            log.debug("%s: refused %r: %s", ctrl.address, cmd, err)
            self.answer(b"".join(output) + b"?")
        for action in after:
            action()


class Controller:
    """The state of one simulated controller."""

    def __init__(self, address, model, serial, discovery_on, echo):
        self.address = address
        self.model = model or DEFAULT_MODEL
        if serial is None:
            octets = [int(x) for x in address.split(".")]
            serial = str((octets[2] << 8) | octets[3])
        self.serial = serial
        self.handles = [None] * len(HANDLE_LETTERS)
        self.conns = set()
        self.accepted = 0
        self.received = bytearray()
        self.commands = []
        self.overlaps = []            # commands that came while a reply to an earlier one was still owed
        self.datagrams = []
        self.replies = {}
        self.message_route = None     # handle letter index, None = serial port
        self.interrupt_route = None   # handle number, None = off
        self.record_route = None      # handle number, None = off
        self.silent = False
        self.refuse_download = False
        self.error_code = 1
        self.firmware_silent = False
        self.firmware_fail = None     # {"after": n, "how": "silent" or "drop"} for the next line-loader transfer
        self.echo = echo
        self.no_handles = False
        self.discovery_answer = None  # list of datagrams, None = "<model>:<serial>:\r\n"
        self.discovery_broadcast = False
        self.discovery_silent = not discovery_on
        self.server = None
        self.refusing = False
        self.discovery_sock = None

    # -- identity -------------------------------------------------------------------------------------
    def serial_number(self):
        try:
            return int(self.serial)
        except ValueError:
            return 0

    def mac(self):
        serial = self.serial_number() & 0xFFFF
        return "%s-00-%02X-%02X" % (VENDOR_MAC, serial >> 8, serial & 0xFF)

    def discovery_datagrams(self):
        if self.discovery_answer is not None:
            return list(self.discovery_answer)
        return [("%s:%s:\r\n" % (self.model, self.serial)).encode("latin-1", "replace")]

    # -- listener -------------------------------------------------------------------------------------
    async def listen(self):
        loop = asyncio.get_running_loop()
        self.server = await loop.create_server(lambda: Connection(self), host=self.address, port=COMMAND_PORT,
                                               reuse_address=True, backlog=256)
        self.refusing = False

    def stop_listening(self):
        if self.server is not None:
            self.server.close()
            self.server = None
        self.refusing = True

    def attach(self, conn):
        self.accepted += 1
        self.conns.add(conn)
        for i, handle in enumerate(self.handles):
            if handle is None:
                self.handles[i] = Handle("tcp", conn.peer[0], conn.peer[1], conn=conn)
                conn.handle = i
                break
        log.info("%s: connection from %s:%d, handle %s", self.address, conn.peer[0], conn.peer[1],
                 "none" if conn.handle is None else chr(HANDLE_LETTERS[conn.handle]))

    def detach(self, conn):
        self.conns.discard(conn)
        i = conn.handle
        if i is not None and self.handles[i] is not None and self.handles[i].conn is conn:
            if conn.keep_handle:
                self.handles[i].conn = None
            else:
                self.handles[i] = None
        log.info("%s: connection from %s:%d closed%s", self.address, conn.peer[0], conn.peer[1],
                 " (handle kept)" if conn.keep_handle else "")

    def drop_all(self):
        for conn in list(self.conns):
            conn.drop(keep_handle=True)

    def close(self):
        self.stop_listening()
        for conn in list(self.conns):
            conn.drop(keep_handle=False)
        for i in range(len(self.handles)):
            self.close_handle(i)
        if self.discovery_sock is not None:
            asyncio.get_running_loop().remove_reader(self.discovery_sock.fileno())
            self.discovery_sock.close()
            self.discovery_sock = None

    # -- recording ------------------------------------------------------------------------------------
    def record(self, cmd):
        self.commands.append(bytes(cmd))

    def take_reply(self, cmd):
        canned = self.replies.get(cmd)
        if canned is None:
            return None
        if canned.times is not None:
            canned.times -= 1
            if canned.times <= 0:
                del self.replies[cmd]
        return canned.jobs()

    # -- handles --------------------------------------------------------------------------------------
    def th_report(self):
        lines = ["CONTROLLER IP ADDRESS %s ETHERNET ADDRESS %s" % (commas(self.address), self.mac())]
        for i, handle in enumerate(self.handles):
            letter = chr(HANDLE_LETTERS[i])
            if handle is None:
                lines.append("IH%s %s" % (letter, "RESERVED" if self.no_handles else "AVAILABLE"))
            elif handle.kind == "tcp":
                lines.append("IH%s TCP PORT %d TO IP ADDRESS %s PORT %d" % (letter, COMMAND_PORT,
                                                                          commas(handle.host), handle.port))
            else:
                lines.append("IH%s UDP PORT %d TO IP ADDRESS %s PORT %d" % (letter, handle.local_port,
                                                                          commas(handle.host), handle.port))
        return "".join(line + "\r\n" for line in lines).encode()

    def open_udp_handle(self, index, host, port):
        if self.handles[index] is not None or self.no_handles:
            raise CommandError("handle not free")
        local_port = UDP_HANDLE_BASE + index
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.setblocking(False)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
            sock.bind((self.address, local_port))
        except OSError as err:
            sock.close()
            raise CommandError("cannot bind UDP port %d: %s" % (local_port, err)) from None
        self.handles[index] = Handle("udp", host, port, sock=sock, local_port=local_port)
        asyncio.get_running_loop().add_reader(sock.fileno(), self._read_udp, sock)
        log.info("%s: UDP handle %s from port %d to %s:%d", self.address, chr(HANDLE_LETTERS[index]),
                 local_port, host, port)

    def _read_udp(self, sock):
        while True:
            try:
                data, sender = sock.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as err:  # an ICMP error left on the socket
                log.debug("%s: UDP receive: %s", self.address, err)
                continue
            if len(self.datagrams) < MAX_RECORDED_DATAGRAMS:
                self.datagrams.append(data)
            log.debug("%s: datagram %r from %s:%d", self.address, data, *sender)

    def close_handle(self, index, issuer=None, after=None):
        handle = self.handles[index]
        if handle is None:
            return
        self.handles[index] = None
        if handle.kind == "tcp" and handle.conn is not None:
            conn = handle.conn
            if conn is issuer and after is not None:
                conn.close_after_replies()   # its own prompt first
            else:
                conn.drop(keep_handle=False)
        if handle.sock is not None:
            try:
                asyncio.get_running_loop().remove_reader(handle.sock.fileno())
            except (ValueError, RuntimeError):
                pass
            handle.sock.close()
        # Unsolicited data routed to a closed handle has nowhere to go.
        if self.message_route == index:
            self.message_route = None
        if self.interrupt_route == index:
            self.interrupt_route = None
        if self.record_route == index:
            self.record_route = None
        log.info("%s: handle %s closed", self.address, chr(HANDLE_LETTERS[index]))

    def first_udp_handle(self):
        for handle in self.handles:
            if handle is not None and handle.kind == "udp":
                return handle
        return None

    def routed_handle(self, kind):
        index = {"message": self.message_route, "interrupt": self.interrupt_route,
                 "record": self.record_route}[kind]
        if index is None:
            return None
        handle = self.handles[index]
        return handle if handle is not None and handle.kind == "udp" else None

    # -- command execution ----------------------------------------------------------------------------
    def execute(self, conn, cmd, after):
        """Run one command of a command line; returns its output text; raises CommandError to refuse."""
        if not cmd:
            return b""
        if cmd == b"TH":
            return self.th_report()
        if cmd.startswith(b"MG"):
            return self.message(conn, cmd[2:])
        if cmd.startswith(b"IH"):
            return self.handle_command(conn, cmd, after)
        if cmd.startswith(b"CF"):
            return self.route_messages(cmd[2:].strip())
        if cmd.startswith(b"EI"):
            return self.route_interrupts(cmd[2:])
        if cmd.startswith(b"DR"):
            return self.route_records(cmd[2:])
        if cmd.startswith(b"EO"):
            arg = cmd[2:].strip()
            if arg not in (b"0", b"1"):
                raise CommandError("EO takes 0 or 1")
            self.echo = arg == b"1"
            return b""
        return b""

    def handle_command(self, conn, cmd, after):
        m = IH_CLOSE_RE.fullmatch(cmd)
        if m:
            letter = m.group(1)
            if letter == b"S":
                index = conn.handle
            else:
                index = HANDLE_LETTERS.index(letter[0])
            if index is not None:
                after.append(lambda: self.close_handle(index, conn, after))
            return b""
        m = IH_OPEN_RE.fullmatch(cmd)
        if m:
            octets = [int(m.group(i)) for i in range(2, 6)]
            port = int(m.group(6))
            if any(o > 255 for o in octets) or not 0 < port < 65536 or m.group(7) != b"1":
                raise CommandError("bad handle address")
            self.open_udp_handle(HANDLE_LETTERS.index(m.group(1)[0]), ".".join(map(str, octets)), port)
            return b""
        raise CommandError("bad handle command")

    def handle_number(self, text):
        try:
            n = int(text.strip())
        except ValueError:
            raise CommandError("not a handle number") from None
        if n < 0:
            return None
        if n >= len(HANDLE_LETTERS):
            raise CommandError("no such handle")
        return n

    def route_messages(self, arg):
        if arg == b"?":
            letter = b"S" if self.message_route is None else HANDLE_LETTERS[self.message_route:self.message_route + 1]
            return letter + b"\r\n"
        if arg == b"S":
            self.message_route = None
            return b""
        if len(arg) == 1 and arg in HANDLE_LETTERS:
            self.message_route = HANDLE_LETTERS.index(arg)
            return b""
        raise CommandError("bad CF argument")

    def route_interrupts(self, args):
        parts = args.split(b",")
        if len(parts) < 3 or not parts[2].strip():
            if all(not p.strip() or NUMBER_RE.fullmatch(p.strip()) for p in parts):
                return b""
            raise CommandError("bad EI arguments")
        self.interrupt_route = self.handle_number(parts[2])
        return b""

    def route_records(self, args):
        parts = args.split(b",")
        period = parts[0].strip()
        target = parts[1].strip() if len(parts) > 1 else b""
        if period and not NUMBER_RE.fullmatch(period):
            raise CommandError("bad DR period")
        if period and float(period) == 0:
            self.record_route = None
        elif target:
            self.record_route = self.handle_number(target)
        elif not period:
            raise CommandError("DR needs arguments")
        return b""

    def message(self, conn, args):
        args = args.strip()
        prefix_format = None
        m = FORMAT_RE.match(args)
        if m:
            prefix_format = m
            args = args[m.end():].strip()
        if not args:
            raise CommandError("MG without arguments")
        out = []
        for arg in split_outside_quotes(args, ord(",")):
            arg = arg.strip()
            if arg.startswith(b'"'):
                if len(arg) < 2 or not arg.endswith(b'"'):
                    raise CommandError("unterminated text")
                out.append(arg[1:-1])
                continue
            fmt = prefix_format
            m = FORMAT_RE.search(arg)
            if m:
                fmt = m
                arg = (arg[:m.start()] + arg[m.end():]).strip()
            value = self.operand(conn, arg)
            if fmt is not None and fmt.group(1).upper() == b"Z":
                out.append(b" %d" % int(value))
            else:
                out.append(b" %.4f" % value)
        return b"".join(out) + b"\r\n"

    def operand(self, conn, arg):
        if NUMBER_RE.fullmatch(arg):
            return float(arg)
        if arg == b"_TC":
            return self.error_code
        if arg == b"_BN":
            return self.serial_number()
        if DR_OPERAND_RE.fullmatch(arg):
            return -1 if self.record_route is None else self.record_route
        m = IH_OPERAND_RE.fullmatch(arg)
        if m:
            handle = self.handles[HANDLE_LETTERS.index(m.group(1)[0])]
            which = int(m.group(2))
            if handle is None:
                return 0
            if which == 0:
                return signed32(handle.host)
            if which == 1:
                return handle.port
            return 1 if handle.kind == "tcp" else 2
        raise CommandError("unknown operand %r" % arg)


# -- serial controllers ---------------------------------------------------------------------------------------
#
# A serial controller sits on the master side of a pseudo-terminal; the host opens the slave side through a link
# whose name holds "tty". The controller reads the host's line settings (speed, stop bits) from the pty, and keeps
# its own modem lines (clear-to-send) in a state file that the test-only modem-line library of tests/pty answers
# the host's modem-line requests from.

SERIAL_GUARD = b"FWGUARD 23130,42405"   # the serial firmware guard (corvane's default setting)
RESET = b"\x0f\x13"
LOADER, BINARY, SERIAL_LINES = "loader", "binary", "serial-lines"
SERIAL_MODES = (LOADER, BINARY, SERIAL_LINES)
LOADER_BAUD = 115200                    # the binary loader takes its image at this speed, whatever the line's
TCGETS2 = 0x802C542A                    # _IOR('T', 0x2A, struct termios2) on Linux x86-64
OPEN_OPCODE, LOAD_OPCODE = 0x80, 0x01
FINISH_OPCODES = (0x81, 0x82, 0x83, 0x84)
UNKNOWN_OPCODE = -5
END_GAP = 0.2                           # between the loader's answers after the image
RESTART_DELAY = 0.5                     # the controller restarts after its loader before it says "\r\n:"
LINE_LOADER_ENDS = (b"S7", b"S8", b"S9", HEX_END_RECORD)   # lines that end the line loader's image
DATA_RECORD_SIZE = 160                  # the record that `QR` answers


def loader_defaults():
    """What the binary loader answers at each step: lists of result codes; None stays silent."""
    return {"open": [0], "load": [0], "size": [0], "data": None, "end": [[1], [0]],
            "finish": [[0], [0], [0], [0]], "final": b"\r\n:"}


def codes(values):
    return b"".join(struct.pack(">h", v) for v in values)


def line_settings(fd):
    """Output speed and control flags of the terminal behind the pty master `fd`."""
    buf = bytearray(44)                 # struct termios2
    fcntl.ioctl(fd, TCGETS2, buf)
    cflag = struct.unpack_from("I", buf, 8)[0]
    ospeed = struct.unpack_from("I", buf, 40)[0]
    return ospeed, cflag


def data_record(size):
    """A data record: first byte passing the record-start test, length low/high in bytes 2 and 3, high bytes inside
    (none of them a prompt byte)."""
    body = bytes((0xC0 | i % 64) if i % 2 else (0x61 + i % 26) for i in range(size - 4))
    return bytes([0x87, 0x00, size & 0xFF, size >> 8]) + body


class PtyTransport:
    """The transport calls a Connection makes, on the master side of a pty."""

    def __init__(self, loop, fd):
        self.loop = loop
        self.fd = fd
        self.pending = bytearray()
        self.closed = False
        self.waiting = False

    def get_extra_info(self, name, default=None):
        return default

    def is_closing(self):
        return self.closed

    def write(self, data):
        if not self.closed:
            self.pending += data
            self._flush()

    def _flush(self):
        while self.pending and not self.closed:
            try:
                n = os.write(self.fd, self.pending)
            except BlockingIOError:      # the host's input queue is full: go on when it reads
                break
            except OSError as err:
                log.debug("serial write: %s", err)
                self.pending.clear()
                break
            del self.pending[:n]
        want = bool(self.pending) and not self.closed
        if want != self.waiting:
            (self.loop.add_writer(self.fd, self._flush) if want else self.loop.remove_writer(self.fd))
            self.waiting = want

    def close(self):
        self.closed = True
        if self.waiting:
            self.loop.remove_writer(self.fd)
            self.waiting = False


class SerialLine(Connection):
    """The serial controller's command interpreter: the network controller's, with the reset, the subscription
    and HEX commands, the loader prompt, and the line and binary firmware loaders behind the serial guard."""

    def __init__(self, controller):
        super().__init__(controller)
        self.two_stop_bits = False
        self.stage = None
        self.image = bytearray()
        self.size = 0
        self.finished = 0
        self.data_answered = False

    def connection_made(self, transport):
        self.transport = transport
        self.peer = ("serial", 0)
        self.writer = asyncio.get_running_loop().create_task(self._write_loop())

    def feed(self, data):
        """Bytes from the host, read at the line's settings at this moment; bytes at a speed that the controller
        does not listen at are lost (garbled)."""
        ctrl = self.ctrl
        ctrl.received += data
        speed, cflag = line_settings(ctrl.master)
        self.two_stop_bits = bool(cflag & termios.CSTOPB)
        expected = LOADER_BAUD if self.mode == BINARY and self.stage in ("size", "image") else ctrl.baud
        if expected is not None and speed != expected:
            log.info("%s: %d bytes at %d baud garbled (listening at %d)", ctrl.address, len(data), speed, expected)
            return
        self.buf += data
        try:
            self._process()
        except Exception:  # never let one bad command take the controller down
            log.exception("%s: failed on input", ctrl.address)

    def _process(self):
        while self.buf and not self.closed:
            if self.mode in SERIAL_MODES:
                if not self._loader_step():
                    return
            else:
                super()._process()
                if self.mode not in SERIAL_MODES:
                    return

    def dispatch(self, cmd):
        ctrl = self.ctrl
        if cmd in ctrl.replies:
            super().dispatch(cmd)
        elif cmd == ctrl.guard:
            # The controller leaves for its loader without a word.
            ctrl.record(cmd)
            self.mode = LOADER
            log.info("%s: firmware loader", ctrl.address)
            if ctrl.stall_at_loader:
                ctrl.stall(True)
        elif cmd.startswith(b"FWGUARD"):
            ctrl.record(cmd)
            self.answer(b"?")
        elif ctrl.loader_prompt:
            ctrl.record(cmd)
            self.answer(b">")
        else:
            super().dispatch(cmd)

    # -- loaders ------------------------------------------------------------------------------------------
    def _loader_step(self):
        """Takes what the loader can use of the buffer; False when it waits for more bytes."""
        if self.mode == LOADER:
            # The first byte tells the loaders apart: the binary loader opens with its opcode.
            if self.buf[0] == OPEN_OPCODE:
                self.mode, self.stage = BINARY, "open"
            else:
                self.mode = SERIAL_LINES
                self.lines_received = 0
            return True
        if self.mode == SERIAL_LINES:
            return self._line_step()
        return self._binary_step()

    def _line_step(self):
        ctrl = self.ctrl
        i = self.buf.find(b"\n")
        if i < 0:
            return False
        line = bytes(self.buf[:i])
        del self.buf[:i + 1]
        if not self.two_stop_bits:
            log.info("%s: line at one stop bit lost: %r", ctrl.address, line)
            return True
        ctrl.record(b"<firmware-line>" + line)
        self.lines_received += 1
        fail = ctrl.firmware_fail
        if fail is not None and self.lines_received == fail["after"]:
            # The loader gives up on this line and the controller falls silent (a serial line cannot drop).
            ctrl.firmware_fail = None
            ctrl.silent = True
            log.info("%s: firmware line %d: silent", ctrl.address, self.lines_received)
        if line.strip().startswith(LINE_LOADER_ENDS):
            self.mode = NORMAL
            log.info("%s: firmware lines ended", ctrl.address)
            if not ctrl.firmware_silent:
                self.answer(b"OK\r\n:", FIRMWARE_OK_DELAY)
        return True

    def _loader_answer(self, answer, delay=0.0):
        if answer is not None:
            self.answer(codes(answer), delay)
            if any(code < 0 for code in answer):
                # A loader that reported a failure takes nothing more until the controller restarts.
                self.stage = "aborted"
                log.info("%s: loader failed with %s", self.ctrl.address, answer)

    def _binary_step(self):
        ctrl = self.ctrl
        script = ctrl.loader_script
        stage = self.stage
        if stage == "aborted":
            self.buf.clear()
            return False
        if stage in ("open", "load"):
            opcode = self.buf.pop(0)
            expected = OPEN_OPCODE if stage == "open" else LOAD_OPCODE
            if opcode != expected:
                self._loader_answer([UNKNOWN_OPCODE])
                return True
            ctrl.record(b"<loader-%s>" % stage.encode())
            self.stage = "load" if stage == "open" else "size"
            self._loader_answer(script[stage])
            return True
        if stage == "size":
            if len(self.buf) < 3:
                return False
            self.size = int.from_bytes(self.buf[:3], "big")
            del self.buf[:3]
            ctrl.record(b"<loader-size>%d" % self.size)
            self.image = bytearray()
            self.data_answered = False
            self.stage = "image"
            self._loader_answer(script["size"])
            return True
        if stage == "image":
            take = self.size - len(self.image)
            self.image += self.buf[:take]
            del self.buf[:take]
            data = script["data"]
            if data and not self.data_answered and len(self.image) >= data["after"]:
                self.data_answered = True
                self._loader_answer(data["codes"])
                if self.stage == "aborted":
                    return True
            if len(self.image) < self.size:
                return False
            ctrl.record(b"<binary>" + bytes(self.image))
            self.stage, self.finished = "finish", 0
            for i, answer in enumerate(script["end"] or []):
                self._loader_answer(answer, END_GAP if i else 0.0)
            return True
        # finishing opcodes
        opcode = self.buf.pop(0)
        if opcode != FINISH_OPCODES[self.finished]:
            self._loader_answer([UNKNOWN_OPCODE])
            return True
        ctrl.record(b"<loader-finish-%02x>" % opcode)
        finish = script["finish"] or []
        self._loader_answer(finish[self.finished] if self.finished < len(finish) else [0])
        self.finished += 1
        if self.finished == len(FINISH_OPCODES) and self.stage != "aborted":
            # The controller restarts into its firmware and greets the host with its prompt.
            self.mode, self.stage = NORMAL, None
            ctrl.loader_prompt = False
            ctrl.reset()
            if script["final"] is not None:
                self.answer(script["final"], RESTART_DELAY)
            log.info("%s: binary firmware of %d bytes", ctrl.address, len(self.image))
        return True


class SerialController(Controller):
    """A controller on a serial line. Starts as after power-up: echo on, messages marked by bit 7 and sent to the
    serial port, clear-to-send active."""

    def __init__(self, path, modem_dir, guard):
        super().__init__(path, DEFAULT_MODEL, "0", False, True)
        self.path = path
        self.modem_dir = modem_dir
        self.guard = guard
        self.marked = True          # CW1: unsolicited bytes with bit 7 set
        self.baud = None            # None: listens at whatever speed the host sets
        self.cts = True
        self.stalled = False
        self.stall_at_loader = False
        self.loader_prompt = False
        self.loader_script = loader_defaults()
        self.master = self.slave = None
        self.pty = None
        self.line = None

    def reset(self):
        self.echo = True
        self.marked = True
        self.message_route = None

    def restart(self):
        """Power cycle: out of any loader, nothing half received, the loader's answers as by default."""
        self.reset()
        self.loader_prompt = False
        self.loader_script = loader_defaults()
        self.line.mode, self.line.stage = NORMAL, None
        self.line.buf.clear()
        self.line.echoed = 0

    # -- the line -----------------------------------------------------------------------------------------
    async def listen(self):
        loop = asyncio.get_running_loop()
        self.master, self.slave = os.openpty()
        # Raw from the start: the host restores these settings when it closes the port, and an echoing line
        # discipline would send the controller's own output back to it.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        name = os.ttyname(self.slave)
        self.pty = int(name.rsplit("/", 1)[1])
        if os.path.lexists(self.path):
            os.unlink(self.path)
        os.symlink(name, self.path)
        self.write_modem_lines()
        self.line = SerialLine(self)
        self.line.connection_made(PtyTransport(loop, self.master))
        loop.add_reader(self.master, self._read)
        log.info("%s: serial controller on %s", self.path, name)

    def _read(self):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as err:
            log.debug("%s: serial read: %s", self.path, err)
            return
        if data:
            self.line.feed(data)

    def stall(self, on):
        """Stop reading what the host sends: its output backs up in the pty."""
        loop = asyncio.get_running_loop()
        if on and not self.stalled:
            loop.remove_reader(self.master)
        elif not on and self.stalled:
            loop.add_reader(self.master, self._read)
        self.stalled = on

    def modem_path(self):
        return os.path.join(self.modem_dir, "pts%d" % self.pty) if self.modem_dir else None

    def write_modem_lines(self):
        path = self.modem_path()
        if path:
            tmp = path + ".tmp"
            with open(tmp, "w") as f:
                f.write("cts dsr dcd\n" if self.cts else "dsr dcd\n")
            os.replace(tmp, path)

    def line_state(self):
        speed, cflag = line_settings(self.master)
        return {"baud": speed, "stop_bits": 2 if cflag & termios.CSTOPB else 1,
                "hardware_flow": bool(cflag & termios.CRTSCTS), "cts": self.cts, "tty": os.ttyname(self.slave)}

    def send_unsolicited(self, kind, data):
        """Unasked bytes on the line; a message only while messages go to the serial port. True when sent."""
        if kind == "message":
            if self.message_route is not None:
                return False
            if self.marked:
                data = bytes(b | 0x80 for b in data)
        elif kind not in ("record", "raw"):
            raise ValueError("kind is message, record or raw on a serial controller")
        self.line.transport.write(data)
        return True

    def close(self):
        loop = asyncio.get_running_loop()
        if self.line is not None:
            self.line.closed = True
            if self.line.writer:
                self.line.writer.cancel()
            self.line.transport.close()
        if self.master is not None:
            if not self.stalled:
                loop.remove_reader(self.master)
            os.close(self.master)
            os.close(self.slave)
            self.master = None
        with contextlib.suppress(OSError):
            if os.path.islink(self.path):
                os.unlink(self.path)
        if self.modem_path():
            with contextlib.suppress(OSError):
                os.unlink(self.modem_path())

    # -- commands -----------------------------------------------------------------------------------------
    def execute(self, conn, cmd, after):
        if cmd == RESET:
            self.reset()
            return b""
        if cmd in (b"CW1", b"CW2"):
            self.marked = cmd == b"CW1"
            return b""
        if cmd in (b"RJ1", b"RJ0", b"FUC"):
            return b""
        if cmd.startswith(b"FUH"):
            if not cmd[3:].startswith(b":"):
                raise CommandError("not an Intel HEX line")
            return b""
        if cmd == b"QR":
            return data_record(DATA_RECORD_SIZE)
        return super().execute(conn, cmd, after)


class BootpClient:
    """A controller without an address, as the maker's products other than the VX188 behave: it broadcasts a
    DHCPDISCOVER for its MAC address every interval until a BOOTP reply to that MAC arrives, then takes the
    offered address (configures it on its interface and answers ARP requests for it) and stops asking.

    ARP requests for the taken address are answered from a packet socket, as the controller's own network stack
    does, so an ARP request that follows the reply at once is answered even before the kernel has the address.
    """

    def __init__(self, mac, interface, interval_ms, take):
        self.mac = bytes.fromhex(mac.replace(":", "").replace("-", ""))
        if len(self.mac) != 6:
            raise ValueError("mac has six octets")
        self.interface = interface
        self.interval = interval_ms / 1000.0
        self.take = take
        self.xid = secrets.token_bytes(4)
        self.replies = []
        self.address = None
        self.discovers = 0
        self.udp = None
        self.arp = None
        self.timer = None

    def start(self):
        loop = asyncio.get_running_loop()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        udp.setblocking(False)
        udp.bind(("0.0.0.0", BOOTP_CLIENT_PORT))
        self.udp = udp
        loop.add_reader(udp.fileno(), self._read_replies)
        if self.take:
            arp = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ARP))
            arp.setblocking(False)
            arp.bind((self.interface, ETH_P_ARP))
            self.arp = arp
            loop.add_reader(arp.fileno(), self._read_arp)
        self._discover()

    def close(self):
        loop = asyncio.get_running_loop()
        if self.timer:
            self.timer.cancel()
        for sock in (self.udp, self.arp):
            if sock is not None:
                loop.remove_reader(sock.fileno())
                sock.close()
        self.udp = self.arp = None

    def _discover(self):
        self.timer = None
        if self.address is not None or self.udp is None:
            return
        packet = bytearray(300)
        packet[0:4] = bytes([1, 1, 6, 0])
        packet[4:8] = self.xid
        packet[10] = 0x80
        packet[28:34] = self.mac
        packet[236:240] = b"\x63\x82\x53\x63"
        packet[240:244] = bytes([53, 1, 1, 0xFF])
        try:
            self.udp.sendto(bytes(packet), ("255.255.255.255", BOOTP_SERVER_PORT))
            self.discovers += 1
        except OSError as err:
            log.warning("bootp %s: discover: %s", self.mac.hex(":"), err)
        self.timer = asyncio.get_running_loop().call_later(self.interval, self._discover)

    def _read_replies(self):
        while self.udp is not None:
            try:
                data, sender = self.udp.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as err:
                log.debug("bootp receive: %s", err)
                continue
            if len(data) < 240 or data[0] != 2 or data[28:34] != self.mac:
                continue
            self.replies.append({"from": "%s:%d" % sender, "bytes": from_wire(data)})
            yiaddr = socket.inet_ntoa(data[16:20])
            log.info("bootp %s: reply from %s:%d offering %s", self.mac.hex(":"), sender[0], sender[1], yiaddr)
            if self.take and self.address is None and yiaddr != "0.0.0.0":
                self.address = yiaddr
                subprocess.run(["ip", "addr", "add", yiaddr + "/32", "dev", self.interface], check=False)

    def _read_arp(self):
        while self.arp is not None:
            try:
                frame, _link = self.arp.recvfrom(2048)
            except (BlockingIOError, InterruptedError):
                return
            if len(frame) < 28:
                continue
            htype, ptype, hlen, plen, op = struct.unpack("!HHBBH", frame[:8])
            if (htype, ptype, hlen, plen, op) != (1, 0x0800, 6, 4, 1):
                continue
            if self.address is None:
                self._read_replies()  # a reply that came before this request may still wait in its socket
            if self.address is None or frame[24:28] != socket.inet_aton(self.address):
                continue
            answer = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2) + self.mac + frame[24:28] + frame[8:14] + frame[14:18]
            try:
                self.arp.sendto(answer, (self.interface, ETH_P_ARP, 0, 0, frame[8:14]))
            except OSError as err:
                log.warning("bootp %s: ARP answer: %s", self.mac.hex(":"), err)

    def describe(self):
        return {"replies": list(self.replies), "address": self.address, "discovers": self.discovers}


class Simulator:
    def __init__(self, args):
        self.args = args
        self.controllers = {}
        for address in args.address or ():
            self.controllers[address] = Controller(address, args.model, args.serial, args.discovery, args.echo)
        self.serial_controllers = {}
        guard = args.firmware_guard.encode("latin-1")
        for path in args.tty or ():
            self.serial_controllers[path] = SerialController(path, args.modem_dir, guard)
        self.discovery_sock = None
        self.discoveries = []
        self.bootp_clients = {}
        self.control_server = None
        self.stopping = None

    # -- start and stop -------------------------------------------------------------------------------
    async def start(self):
        for ctrl in self.controllers.values():
            await ctrl.listen()
        if self.controllers:
            self.open_discovery()
        for ctrl in self.serial_controllers.values():
            await ctrl.listen()
        if self.args.control:
            self.control_server = await start_unix_server(self.serve_control, self.args.control)
        if self.args.ready_file:
            tmp = self.args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("ready\n")
            os.replace(tmp, self.args.ready_file)
        try:
            print("ready", flush=True)
        except OSError:  # nobody reads standard output
            pass
        log.info("ready: %s", ", ".join(list(self.controllers) + list(self.serial_controllers)))

    def close(self):
        for client in self.bootp_clients.values():
            client.close()
        self.bootp_clients.clear()
        for ctrl in list(self.controllers.values()) + list(self.serial_controllers.values()):
            ctrl.close()
        if self.discovery_sock is not None:
            asyncio.get_running_loop().remove_reader(self.discovery_sock.fileno())
            self.discovery_sock.close()
        if self.control_server is not None:
            self.control_server.close()
        if self.args.control:
            try:
                os.unlink(self.args.control)
            except FileNotFoundError:
                pass

    # -- discovery ------------------------------------------------------------------------------------
    def open_discovery(self):
        loop = asyncio.get_running_loop()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setblocking(False)
        sock.bind(("0.0.0.0", DISCOVERY_PORT))
        for address in self.controllers:
            mreq = socket.inet_aton(DISCOVERY_GROUP) + socket.inet_aton(address)
            try:
                sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
            except OSError as err:  # the group is already joined on that interface
                log.debug("join on %s: %s", address, err)
        self.discovery_sock = sock
        loop.add_reader(sock.fileno(), self._read_discovery, sock, None)
        # Answers leave from each controller's own address; unicast requests to it arrive there too.
        for ctrl in self.controllers.values():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            s.setblocking(False)
            s.bind((ctrl.address, DISCOVERY_PORT))
            ctrl.discovery_sock = s
            loop.add_reader(s.fileno(), self._read_discovery, s, ctrl)

    def _read_discovery(self, sock, only):
        while True:
            try:
                data, sender = sock.recvfrom(65535)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as err:
                log.debug("discovery receive: %s", err)
                continue
            if sender[0] in self.controllers and sender[1] == DISCOVERY_PORT:
                continue  # our own answer looped back
            self.discoveries.append({"from": sender[0], "bytes": from_wire(data)})
            log.info("discovery request %r from %s:%d", data, *sender)
            if data != DISCOVERY_REQUEST:
                continue
            for ctrl in ([only] if only else self.controllers.values()):
                if ctrl.discovery_silent:
                    continue
                target = sender
                if ctrl.discovery_broadcast:
                    target = (ctrl.discovery_broadcast if isinstance(ctrl.discovery_broadcast, str)
                              else "255.255.255.255", sender[1])
                for part in ctrl.discovery_datagrams():
                    try:
                        ctrl.discovery_sock.sendto(part, target)
                    except OSError as err:
                        log.warning("%s: discovery answer to %s:%d: %s", ctrl.address, *target, err)

    # -- control protocol -----------------------------------------------------------------------------
    async def serve_control(self, reader, writer):
        try:
            while True:
                try:
                    line = await reader.readline()
                except ValueError:
                    answer = {"ok": False, "error": "request line too long"}
                else:
                    if not line:
                        break
                    if not line.strip():
                        continue
                    answer = await self.control(line)
                writer.write(json.dumps(answer).encode() + b"\n")
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def control(self, line):
        try:
            request = json.loads(line)
        except (ValueError, UnicodeDecodeError) as err:
            return {"ok": False, "error": "not a JSON line: %s" % err}
        if not isinstance(request, dict):
            return {"ok": False, "error": "a request is a JSON object"}
        op = request.get("op")
        handler = getattr(self, "op_" + op, None) if isinstance(op, str) and op.isidentifier() else None
        if handler is None:
            return {"ok": False, "error": "unknown op %r" % (op,)}
        try:
            result = handler(request)
            if asyncio.iscoroutine(result):
                result = await result
        except (ValueError, TypeError, KeyError) as err:
            return {"ok": False, "error": "%s: %s" % (type(err).__name__, err)}
        except Exception as err:  # a control request must never take the simulator down
            log.exception("control op %s", op)
            return {"ok": False, "error": "%s: %s" % (type(err).__name__, err)}
        answer = {"ok": True}
        answer.update(result or {})
        return answer

    def controller(self, request):
        address = request.get("address")
        every = dict(self.controllers, **self.serial_controllers)
        if address is None and len(every) == 1:
            return next(iter(every.values()))
        if address not in every:
            raise ValueError("unknown address %r" % (address,))
        return every[address]

    def serial_controller(self, request):
        ctrl = self.controller(request)
        if not isinstance(ctrl, SerialController):
            raise ValueError("%s is no serial controller" % ctrl.address)
        return ctrl

    def op_line(self, request):
        return self.serial_controller(request).line_state()

    def op_ping(self, request):
        return {}

    def op_received(self, request):
        return {"bytes": from_wire(self.controller(request).received)}

    def op_commands(self, request):
        return {"commands": [from_wire(c) for c in self.controller(request).commands]}

    def op_clear(self, request):
        ctrl = self.controller(request)
        ctrl.received.clear()
        ctrl.commands.clear()
        ctrl.overlaps.clear()
        return {}

    def op_pending(self, request):
        ctrl = self.controller(request)
        return {"owed": sum(conn.owed for conn in ctrl.conns),
                "overlaps": [from_wire(c) for c in ctrl.overlaps],
                "unacked": sum(conn.unacked() for conn in ctrl.conns)}

    def op_connections(self, request):
        ctrl = self.controller(request)
        return {"count": len(ctrl.conns), "accepted": ctrl.accepted}

    def op_handles(self, request):
        ctrl = self.controller(request)
        return {"handles": {chr(HANDLE_LETTERS[i]): h.describe() for i, h in enumerate(ctrl.handles)
                            if h is not None}}

    def op_routing(self, request):
        ctrl = self.controller(request)
        return {"message": None if ctrl.message_route is None else chr(HANDLE_LETTERS[ctrl.message_route]),
                "interrupt": ctrl.interrupt_route, "record": ctrl.record_route}

    def op_datagrams(self, request):
        return {"datagrams": [from_wire(d) for d in self.controller(request).datagrams]}

    def op_discoveries(self, request):
        return {"requests": list(self.discoveries)}

    def op_bootp(self, request):
        mac = request.get("mac")
        if not isinstance(mac, str):
            raise ValueError("mac is a MAC address text")
        interface = request.get("interface", "eth0")
        if not isinstance(interface, str):
            raise ValueError("interface is a name")
        client = BootpClient(mac, interface, _number(request, "interval_ms", DEFAULT_BOOTP_INTERVAL_MS),
                             _flag(request, "take"))
        old = self.bootp_clients.pop(client.mac, None)
        if old is not None:
            old.close()
        client.start()
        self.bootp_clients[client.mac] = client
        log.info("bootp %s: asking for an address on %s", mac, interface)
        return {}

    def op_bootp_state(self, request):
        mac = bytes.fromhex(str(request.get("mac", "")).replace(":", "").replace("-", ""))
        if mac not in self.bootp_clients:
            raise ValueError("no BOOTP client for %r" % request.get("mac"))
        return self.bootp_clients[mac].describe()

    async def op_send(self, request):
        ctrl = self.controller(request)
        kind = request.get("kind")
        data = to_wire(request.get("bytes", ""))
        count = _integer(request, "count", 1, minimum=0)
        interval = _number(request, "interval_ms", 0) / 1000.0
        # Numbered: the first 4 bytes of each datagram are its number in the flood (0 onwards, little-endian), so
        # that a receiver can tell what went missing and whether the order held.
        numbered = "numbered" in request and _flag(request, "numbered")
        if numbered and (kind not in ("message", "raw") or len(data) < 4):
            raise ValueError("numbered datagrams are messages or raw datagrams of at least 4 bytes")
        if isinstance(ctrl, SerialController):
            sent = 0
            start = time.monotonic()
            for i in range(count):
                if i and interval > 0:
                    await asyncio.sleep(interval)
                if not ctrl.send_unsolicited(kind, data):
                    break
                sent += 1
            return {"sent": sent, "seconds": time.monotonic() - start}
        if kind == "interrupt":
            if not 1 <= len(data) <= 16:
                raise ValueError("an interrupt packet carries 1 to 16 status bytes")
            data = b"\x01" + data + bytes([len(data) + 2])
        elif kind not in ("message", "record", "raw"):
            raise ValueError("kind is message, interrupt, record or raw")
        loop = asyncio.get_running_loop()
        sent = 0
        start = time.monotonic()
        for i in range(count):
            handle = ctrl.first_udp_handle() if kind == "raw" else ctrl.routed_handle(kind)
            if handle is None or handle.sock is None or handle.sock.fileno() < 0:
                break
            wait = start + i * interval - time.monotonic() if interval > 0 else 0
            if wait > 0.0005:  # the loop's timers are coarse: catch up in bursts to keep the rate
                await asyncio.sleep(wait)
            elif i and i % 256 == 0:
                # Let control requests and commands through during a flood, also one that is behind its pace.
                await asyncio.sleep(0)
            try:
                # Straight out while the socket takes it (fast enough for floods of tens of thousands a
                # second); through the loop when it is full.
                datagram = struct.pack("<I", i & 0xFFFFFFFF) + data[4:] if numbered else data
                try:
                    handle.sock.sendto(datagram, (handle.host, handle.port))
                except BlockingIOError:
                    await loop.sock_sendto(handle.sock, datagram, (handle.host, handle.port))
                sent += 1
            except OSError as err:
                log.debug("%s: unsolicited send: %s", ctrl.address, err)
        seconds = time.monotonic() - start
        log.info("%s: sent %d of %d %s datagrams in %.3f s", ctrl.address, sent, count, kind, seconds)
        return {"sent": sent, "seconds": seconds}

    async def op_set(self, request):
        ctrl = self.controller(request)
        what = request.get("what")
        if what == "reply":
            if request.get("clear"):
                ctrl.replies.clear()
                return {}
            command = to_wire(request["command"])
            if request.get("reply") is None:
                ctrl.replies.pop(command, None)
                return {}
            segments = request.get("segments")
            if segments is not None:
                if not isinstance(segments, list) or not all(
                        isinstance(s, int) and not isinstance(s, bool) and s > 0 for s in segments):
                    raise ValueError("segments is a list of positive sizes")
            times = request.get("times")
            if times is not None:
                times = _integer(request, "times", None, minimum=1)
            ctrl.replies[command] = CannedReply(to_wire(request["reply"]), segments,
                                              _number(request, "gap_ms", DEFAULT_GAP_MS),
                                              _number(request, "delay_ms", 0), times)
        elif what == "silence":
            ctrl.silent = _flag(request, "on")
        elif what == "drop":
            refuse = request.get("refuse")
            if refuse is not None and not isinstance(refuse, bool):
                raise ValueError("refuse is true or false")
            if refuse:
                ctrl.stop_listening()
            ctrl.drop_all()
            if refuse is False and ctrl.server is None:
                await ctrl.listen()
        elif what == "refuse_download":
            ctrl.refuse_download = _flag(request, "on")
        elif what == "error_code":
            ctrl.error_code = _integer(request, "code", None)
        elif what == "firmware_silent":
            ctrl.firmware_silent = _flag(request, "on")
        elif what == "firmware_fail":
            how = request.get("how")
            if how not in ("silent", "drop"):
                raise ValueError("how is silent or drop")
            if how == "drop" and isinstance(ctrl, SerialController):
                raise ValueError("a serial line cannot drop")
            ctrl.firmware_fail = {"after": _integer(request, "after", None, minimum=1), "how": how}
        elif what == "echo":
            ctrl.echo = _flag(request, "on")
        elif what == "no_handles":
            ctrl.no_handles = _flag(request, "on")
        elif what == "cts":
            ctrl = self.serial_controller(request)
            ctrl.cts = _flag(request, "on")
            ctrl.write_modem_lines()
        elif what == "stall":
            ctrl = self.serial_controller(request)
            if request.get("at_loader"):
                ctrl.stall_at_loader = _flag(request, "on")
            else:
                ctrl.stall(_flag(request, "on"))
        elif what == "restart":
            self.serial_controller(request).restart()
        elif what == "baud":
            rate = request.get("rate")
            if rate is not None:
                rate = _integer(request, "rate", None, minimum=1)
            self.serial_controller(request).baud = rate
        elif what == "loader_prompt":
            self.serial_controller(request).loader_prompt = _flag(request, "on")
        elif what == "loader":
            ctrl = self.serial_controller(request)
            if request.get("reset"):
                ctrl.loader_script = loader_defaults()
            for key in ("open", "load", "size", "data", "end", "finish", "final"):
                if key in request:
                    ctrl.loader_script[key] = _loader_step(key, request[key])
        elif what == "discovery":
            if "answer" in request:
                answer = request["answer"]
                if answer is not None and not isinstance(answer, list):
                    raise ValueError("answer is a list of datagrams")
                ctrl.discovery_answer = None if answer is None else [to_wire(a) for a in answer]
            if "broadcast" in request:
                broadcast = request["broadcast"]
                if isinstance(broadcast, str):
                    ipaddress.IPv4Address(broadcast)
                elif not isinstance(broadcast, bool):
                    raise ValueError("broadcast is true, false or an address")
                ctrl.discovery_broadcast = broadcast
            if "silent" in request:
                ctrl.discovery_silent = _flag(request, "silent")
            if "model" in request:
                ctrl.model = str(request["model"])
            if "serial" in request:
                ctrl.serial = str(request["serial"])
        else:
            raise ValueError("unknown switch %r" % (what,))
        log.info("%s: set %s", ctrl.address, {k: v for k, v in request.items() if k not in ("op", "address")})
        return {}


def _loader_step(key, value):
    """A loader answer of the control protocol: codes (a list), answers (lists of lists), or None (silence)."""
    def code_list(v):
        if v is None:
            return None
        if not isinstance(v, list) or not all(isinstance(c, int) and not isinstance(c, bool)
                                              and -32768 <= c <= 32767 for c in v):
            raise ValueError("%s: a list of 16-bit codes or null" % key)
        return v
    if key == "final":
        return None if value is None else to_wire(value)
    if key == "data":
        if value is None:
            return None
        if not isinstance(value, dict) or not isinstance(value.get("after"), int):
            raise ValueError("data: {\"after\": bytes, \"codes\": [...]} or null")
        return {"after": value["after"], "codes": code_list(value.get("codes"))}
    if key in ("end", "finish"):
        if value is None:
            return None
        if not isinstance(value, list):
            raise ValueError("%s: a list of answers" % key)
        return [code_list(v) for v in value]
    return code_list(value)


def _flag(request, key):
    value = request.get(key, True)
    if not isinstance(value, bool):
        raise ValueError("%s is true or false" % key)
    return value


def _integer(request, key, default, minimum=None):
    value = request.get(key, default)
    if not isinstance(value, int) or isinstance(value, bool):
        raise ValueError("%s must be an integer" % key)
    if minimum is not None and value < minimum:
        raise ValueError("%s must be at least %d" % (key, minimum))
    return value


def _number(request, key, default):
    value = request.get(key, default)
    if not isinstance(value, (int, float)) or isinstance(value, bool) or value < 0:
        raise ValueError("%s must be a number of at least 0" % key)
    return value


async def start_unix_server(handler, path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # sockaddr_un holds about 107 bytes: reach a long path through a descriptor of its directory.
    directory, name = os.path.split(os.path.abspath(path))
    dir_fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        bind_path = path if len(os.fsencode(path)) < 100 else "/proc/self/fd/%d/%s" % (dir_fd, name)
        sock.bind(bind_path)
    finally:
        os.close(dir_fd)
    sock.listen(64)
    return await asyncio.start_unix_server(handler, sock=sock, limit=CONTROL_LINE_LIMIT)


async def run(args):
    sim = Simulator(args)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    try:
        await sim.start()
        await stop.wait()
        log.info("stopping")
    finally:
        sim.close()
        await asyncio.sleep(0)  # let the transports close


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", action="append",
                        help="IPv4 address of one controller (repeatable); must be configured already")
    parser.add_argument("--tty", action="append",
                        help="a serial controller on a new pseudo-terminal, whose slave is linked at this path "
                             "(repeatable; corvane takes a name holding 'tty' for a serial port)")
    parser.add_argument("--modem-dir",
                        help="directory of the serial controllers' modem-line state files (CORVANE_MODEM_DIR of the "
                             "modem-line library in tests/pty)")
    parser.add_argument("--firmware-guard", default=SERIAL_GUARD.decode(),
                        help="the serial controllers' firmware guard command (default %(default)s)")
    parser.add_argument("--control", help="path of the control socket (JSON lines)")
    parser.add_argument("--ready-file", help="written with 'ready' once every listener is bound")
    parser.add_argument("--model", default=DEFAULT_MODEL, help="model text of the discovery answer")
    parser.add_argument("--serial", help="serial text of the discovery answer (default: from the address)")
    parser.add_argument("--discovery", dest="discovery", action="store_true", default=True,
                        help="answer multicast discovery requests (default)")
    parser.add_argument("--no-discovery", dest="discovery", action="store_false")
    parser.add_argument("--echo", action="store_true", help="echo command bytes until EO0")
    parser.add_argument("-v", "--verbose", action="store_true", help="log what happens on stderr")
    args = parser.parse_args(argv)
    args.address = args.address or []
    args.tty = args.tty or []
    if not args.address and not args.tty:
        parser.error("give at least one --address or --tty")
    for address in args.address:
        try:
            ipaddress.IPv4Address(address)
        except ValueError:
            parser.error("not an IPv4 address: %s" % address)
    if len(set(args.address)) != len(args.address) or len(set(args.tty)) != len(args.tty):
        parser.error("an address is given twice")
    return args


def main(argv=None):
    args = parse_args(argv)
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.verbose else logging.WARNING,
                        format="%(asctime)s sim %(levelname)s %(message)s")
    if args.ready_file:
        try:
            os.unlink(args.ready_file)
        except FileNotFoundError:
            pass
    try:
        asyncio.run(run(args))
    except OSError as err:
        print("controller_sim: %s" % err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
