"""One differential case through one proxy: a raw-socket caller sends the case's bytes (with
pauses, waits and a way of leaving), the proxy's recording core answers from the case's script,
and what both ends saw is reduced to a comparable view.

The view, after normalisation (what a proxy may legitimately choose differently is left out):
- core: per upstream connection in accept order, the requests read from its bytes (request line
  with the target reduced to its path and the decoded `query` parameter; header fields as a
  sorted multiset without Connection, without Content-Length: 0 for an empty body, and a Host
  naming the core's own address shown as `<the core>`; body framing, bytes and trailers;
  whether it was complete), unframable bytes, and how the connection ended: open, closed by the
  core, closed by the proxy (a reset counts as a close), and for a caller that left, whether
  that was within LEFT_PROMPT (a connection the proxy opened and closed without sending
  anything is left out);
- caller: the answers read, until it left when it left (status; for an answer of the core,
  recognised by its X-Core field, also the fields without Date, Server, Connection, Keep-Alive,
  X-Trace-Id and Transfer-Encoding, the framing, body and completeness; for the proxy's own
  answers only the status: their bodies are each proxy's own), unframable bytes, and whether
  the proxy closed.
"""
import difflib
import hashlib
import json
import socket
import ssl
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from typing import Callable, Optional

from http_wire import split_messages
from stand_in_core import ok_answer

QUIET = 0.3          # an answer that is complete and followed by this much silence is all
SILENCE_CAP = 1.0    # silence after which the caller stops waiting, complete or not
SETTLE_CAP = 4.0     # longest wait for the caller's answers
LEFT_WAIT = 1.5      # after the caller left: longest wait for the upstream connections to close
LEFT_PROMPT = 0.3    # an upstream connection closed this soon after the caller left is prompt
CORE_SETTLE = 0.15   # after the caller's answers: time for the proxy to finish with the core


@dataclass(frozen=True)
class Wait:
    seconds: float


@dataclass(frozen=True)
class AwaitCore:
    """Waits (at most 3 s) until the core has read this many request heads."""
    heads: int


@dataclass(frozen=True)
class AwaitAnswer:
    """Waits (at most 3 s) until this many bytes of answers (all heads and bodies) arrived."""
    byte_count: int = 1


@dataclass(frozen=True)
class Leave:
    """The caller leaves: "fin" (half-close), "close", "reset" or "tls" (close_notify, then FIN)."""
    how: str


@dataclass
class Case:
    name: str
    caller: list                    # bytes to send and the steps above, in order
    core: Optional[Callable] = None  # script(index, head) -> steps (stand_in_core); None: 200
    tls: bool = False
    answer: Optional[bytes] = None   # the core's answer when the case is about it (fuzz)


def default_core(index, head):
    return [ok_answer(index)]


# ---- the caller ----------------------------------------------------------------------------------

class Caller:
    """A raw connection to the proxy. Plain connections read on a thread of their own, so that
    an answer sent while the caller still writes is kept; a TLS connection reads when waiting."""

    def __init__(self, port, tls_context=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=3)
        self.tls = tls_context is not None
        if self.tls:
            sock = tls_context.wrap_socket(sock, server_hostname="localhost")
        self.sock = sock
        self.received = bytearray()
        self.end = None             # "closed" or "reset" by the proxy
        self.last_change = time.monotonic()
        self.changed = threading.Condition()
        self.left = False
        self.seen = None            # (bytes, end) when the caller left
        if not self.tls:
            threading.Thread(target=self._read_all, daemon=True).start()

    def _read_once(self, timeout):
        try:
            if self.tls:
                self.sock.settimeout(timeout)
            piece = self.sock.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return True
        except (ConnectionResetError, ssl.SSLError, OSError) as e:
            with self.changed:
                self.end = "reset" if isinstance(e, ConnectionResetError) else "closed"
                self.changed.notify_all()
            return False
        with self.changed:
            if piece:
                self.received += piece
            else:
                self.end = "closed"
            self.last_change = time.monotonic()
            self.changed.notify_all()
        return bool(piece)

    def _read_all(self):
        while not self.left and self._read_once(None):
            pass  # a timeout of the plain socket's (3 s) reads on

    def wait(self, condition, timeout):
        deadline = time.monotonic() + timeout
        if not self.tls:
            with self.changed:
                return self.changed.wait_for(lambda: condition() or self.end, timeout)
        while not (condition() or self.end) and time.monotonic() < deadline:
            self._read_once(min(0.05, max(0.001, deadline - time.monotonic())))
        return condition()

    def send(self, data):
        try:
            if self.tls:
                self.sock.settimeout(3)
            self.sock.sendall(data)
        except OSError:
            pass  # the proxy stopped reading; its answer may still come

    def leave(self, how):
        """Leaves; what arrived until then is all the caller saw."""
        with self.changed:
            self.left = True
            self.seen = (bytes(self.received), self.end)
        try:
            if how == "fin":
                self.sock.shutdown(socket.SHUT_WR)
            elif how == "tls":
                self.sock.settimeout(0.05)
                try:
                    self.sock.unwrap()  # sends close_notify; the proxy's own never comes
                except (OSError, ValueError):
                    pass
                socket.socket.shutdown(self.sock, socket.SHUT_WR)
            elif how == "reset":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     b"\x01\x00\x00\x00\x00\x00\x00\x00")
                self.sock.shutdown(socket.SHUT_RD)  # wakes the reader without sending anything
                self.sock.close()
            else:
                self.sock.shutdown(socket.SHUT_RDWR)  # a close, even while the reader waits
                self.sock.close()
        except OSError:
            pass

    def settle(self):
        """Waits until the proxy closed, or its answers are complete and it stays quiet."""
        deadline = time.monotonic() + SETTLE_CAP
        while time.monotonic() < deadline and not self.end:
            if self.tls:
                self._read_once(0.05)
            else:
                time.sleep(0.02)
            with self.changed:
                quiet = time.monotonic() - self.last_change
                data = bytes(self.received)
            answers, rest = split_messages(data, is_request=False)
            complete = (not rest and bool(answers) and answers[-1].complete
                        and answers[-1].framing != "close" and (answers[-1].status or 0) >= 200)
            if (complete and quiet >= QUIET) or quiet >= SILENCE_CAP:
                return

    def close(self):
        self.left = True
        try:
            self.sock.close()
        except OSError:
            pass


# ---- one run -------------------------------------------------------------------------------------

def run(case, port, core, tls_context=None):
    """Sends the case through the proxy on `port` (its core is `core`); returns the view."""
    core.begin(case.core or default_core)
    caller = Caller(port, tls_context if case.tls else None)
    left_at = None
    try:
        for step in case.caller:
            if isinstance(step, (bytes, bytearray)):
                caller.send(step)
            elif isinstance(step, Wait):
                time.sleep(step.seconds)
            elif isinstance(step, AwaitCore):
                deadline = time.monotonic() + 3
                while core.heads_seen() < step.heads and time.monotonic() < deadline:
                    time.sleep(0.005)
            elif isinstance(step, AwaitAnswer):
                caller.wait(lambda: len(caller.received) >= step.byte_count, 3)
            elif isinstance(step, Leave):
                left_at = time.monotonic()
                caller.leave(step.how)
            else:
                raise TypeError(f"unknown step {step!r}")
        if left_at is None:
            caller.settle()
            time.sleep(CORE_SETTLE)
        else:
            deadline = left_at + LEFT_WAIT
            while time.monotonic() < deadline and any(
                    c.peer_closed_at is None and not c.closed_by_core for c in core.connections):
                time.sleep(0.005)
        with caller.changed:
            data, end = caller.seen or (bytes(caller.received), caller.end)
        caller_view = caller_side(data, end, left_at is not None)
        return {"caller": caller_view, "core": core_side(core, left_at)}
    finally:
        caller.close()
        time.sleep(0.03)  # the proxy sees its caller gone before the core drops its connections


# ---- the views -----------------------------------------------------------------------------------

def show(data):
    """Bytes as readable text; long ones shortened to their start, length and digest."""
    if len(data) <= 160:
        return repr(bytes(data))[2:-1]
    return "%s… (%d bytes, sha1 %s)" % (repr(bytes(data[:80]))[2:-1], len(data),
                                        hashlib.sha1(data).hexdigest()[:12])


def target_view(target):
    path, _, query = target.partition(b"?")
    value = b""
    for pair in query.split(b"&"):
        name, _, text = pair.partition(b"=")
        if name == b"query":
            value = urllib.parse.unquote_to_bytes(text.replace(b"+", b" "))
            break
    return path + b" query=" + value


def fields_view(fields, dropped):
    return sorted(f"{show(n.lower())}: {show(v)}" for n, v in fields if n.lower() not in dropped)


REQUEST_DROPPED = {b"connection"}
ANSWER_DROPPED = {b"date", b"server", b"connection", b"keep-alive", b"x-trace-id",
                  b"transfer-encoding"}


def request_view(message, core_port):
    parts = message.start.split(b" ")
    if len(parts) == 3:
        parts[1] = target_view(parts[1])
    fields = message.fields
    if not message.body:  # an empty body is announced by nginx, not by nimbrel: alike
        fields = [(n, v) for n, v in fields if (n.lower(), v) != (b"content-length", b"0")]
    core_host = b"127.0.0.1:%d" % core_port
    fields = [(n, b"<the core>" if (n.lower(), v) == (b"host", core_host) else v)
              for n, v in fields]
    view = {"line": show(b" ".join(parts)),
            "fields": fields_view(fields, REQUEST_DROPPED),
            "framing": message.framing if message.body else "none", "body": show(message.body)}
    if message.trailers:
        view["trailers"] = fields_view(message.trailers, set())
    if not message.complete:
        view["complete"] = False
    return view


def answer_view(message, closed):
    view = {"status": message.status}
    if not message.values(b"x-core"):
        view["from"] = "proxy"
        return view
    view.update(fields=fields_view(message.fields, ANSWER_DROPPED), framing=message.framing,
                body=show(message.body))
    if message.trailers:
        view["trailers"] = fields_view(message.trailers, set())
    if not message.complete or (message.framing == "close" and not closed):
        view["complete"] = False
    return view


def caller_side(data, end, left):
    answers, rest = split_messages(data, is_request=False)
    view = {"answers": [answer_view(a, end is not None) for a in answers],
            "end": "left" if left and not end else (end or "open")}
    if rest:
        view["rest"] = show(rest)
    return view


def core_side(core, left_at):
    views = []
    with core.lock:
        connections = list(core.connections)
    for conn in connections:
        with conn.changed:
            data = bytes(conn.received)
            closed_at, by_core = conn.peer_closed_at, conn.closed_by_core
        if not data and not by_core:
            continue  # a connection opened and closed without a request: not compared
        requests, rest = split_messages(data, is_request=True)
        view = {"requests": [request_view(r, core.port) for r in requests]}
        if rest:
            view["rest"] = show(rest)
        if by_core:
            view["end"] = "closed by the core"
        elif closed_at is None:
            view["end"] = "open"
        else:
            view["end"] = "closed by the proxy"  # with unread bytes a close is a reset: alike
            if left_at is not None and closed_at >= left_at:
                view["end"] += (" soon after the caller left" if closed_at - left_at < LEFT_PROMPT
                                else " late after the caller left")
        views.append(view)
    return views


def render(view):
    return json.dumps(view, indent=1, ensure_ascii=False).splitlines()


def diff_text(nginx, nimbrel):
    return "\n".join(difflib.unified_diff(render(nginx), render(nimbrel), "nginx", "nimbrel",
                                          lineterm="", n=3))
