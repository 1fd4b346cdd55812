"""Soak run of build/nimbrel: a bounded stretch of mixed, hostile and slow traffic, then a check
that the process is still up, answers, stops cleanly and has not grown.

    bench/soak/run                 # 600 s of load
    bench/soak/run --seconds 60    # a short trial
    bench/soak/run --out /tmp/soak.json

(run wraps this script: it raises the descriptor limit, makes a scratch directory and stops
anything left behind. KEEP=1 keeps the scratch directory with the service's log.)

What runs, all on 127.0.0.1 free ports:
- FerretDB, started as the end-to-end tests start it (tests/e2e/ferretdb.py);
- a flaky stand-in core service (FlakyCore below). Per request it answers 200 with a ~1 KiB JSON
  body, answers chunked, answers after 0.2-1 s, breaks off mid-body, never answers, sends 31
  interim answers (1xx) first, answers 204 with a Content-Length, or answers 101 to a plain GET
  (and then the 200 as well, which a proxy must not relay: the caller must get 502). Node
  queries from this script name the behaviour in their filter ({"soak": <mode>, "n": <nonce>}),
  chosen at random per request, so each answer can be checked; queries without one get a random
  behaviour. The core also checks that a sort on name arrives as a sort on _name and that the
  query text arrives unchanged otherwise, that no trailer field of a request arrives as a header
  field, and that no request smuggled in a body arrives at all;
- build/nimbrel: RunMode release, JSON log at info level into a file in the scratch directory,
  ReadHeaderTimeout 2s, ReadTimeout 2s, IdleTimeout 5s, MaxConns 300,
  UpstreamResponseHeaderTimeout 2s (a core that never answers ends in 502).

The load, from a fixed set of threads for the whole duration:
- valid callers (keep-alive): node queries (half with a sort on name), GET /core/x (404), OPTIONS;
- malformed callers on raw sockets: garbage request lines, bad percent escapes, a 70,000-byte
  header field, a chunked body with a 70,000-byte trailer, a body over 1 MiB, HTTP/2.0, invalid
  UTF-8 in the query, request trailers (Host, Authorization), a chunk extension of 1 MiB, a
  trailer section of 2 MiB, a Transfer-Encoding that is not chunked at the end over a body that
  is a second request;
- slow clients: a pack of 50 connections that send half a request line and go silent (each one
  replaced when the server closes it), drip-fed headers, idle keep-alive connections, callers
  that close while their forward waits on the core, and callers that leave (close, FIN, reset,
  or close after pipelining four 3 KiB requests) while the core has sent a head and stalls.

Measured: answers by status class, client-side errors by kind, how long the server took to close
each kind of slow connection, how soon a forward was abandoned after its caller left, the
service's RSS and open descriptors at the start (after a warm-up and IdleTimeout + 1 s of quiet),
every 10 s during the load, and at the end (again after IdleTimeout + 1 s of quiet), the log's
entries above info level, and whether the process survived and exited 0 on SIGTERM. The summary
is printed and written as JSON to --out (default bench/soak/last.json).

Exit status:
  0  the service survived, exited 0 on SIGTERM, and at the end had grown by at most
     RSS_MARGIN_MIB (20 MiB) of RSS and FD_MARGIN (20) descriptors over the start;
  1  it crashed (exit status recorded) or grew beyond one of those margins;
  2  neither, but some answers were wrong (listed under "faults"): an answer carrying another
     request's data, a broken-off relay that looked complete, a query altered on its way to the
     core, a status other than the one the core's behaviour calls for, a slow connection kept
     open past SLOW_CAP seconds, a forward not abandoned within ABANDON_CAP seconds of its caller
     leaving, a request trailer that reached the core as a header field, a smuggled request
     that reached it, an interim or 101 answer relayed as the final one, a 204 relayed with a
     Content-Length.
"""
import argparse
import collections
import http.client
import itertools
import json
import os
import random
import re
import select
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from ferretdb import FerretDB, free_port  # noqa: E402

HOST = "127.0.0.1"
RSS_MARGIN_MIB = 20
FD_MARGIN = 20
IDLE_TIMEOUT = 5            # HTTP.IdleTimeout of the service, in seconds
UPSTREAM_TIMEOUT = 2        # HTTP.UpstreamResponseHeaderTimeout
CLIENT_TIMEOUT = 10         # socket timeout of every caller of this script
SLOW_CAP = 30               # a slow connection still open after this long counts as a fault
SAMPLE_EVERY = 10
WARMUP = 5

MODES = ("ok", "chunked", "slow", "breaks", "silent", "interim", "no_content", "switch")
MODE_WEIGHTS = (40, 20, 15, 15, 10, 8, 5, 4)
# Only when a query names it: the answer's head and first chunk, then nothing (a caller leaves).
HEAD_STALL = "head_stall"
ABANDON_CAP = 2.0           # a forward still open this long after its caller left is a fault
INTERIM = b"HTTP/1.1 103 Early Hints\r\nLink: </n.css>; rel=preload\r\n\r\n" * 30 + \
    b"HTTP/1.1 100 Continue\r\n\r\n"
NOT_FOUND = '{"code":404,"message":"资源不存在"}'.encode()
NONCES = itertools.count(1)
# Client-side errors; broken_body: an answer's head arrived, then the connection ended mid-body.
ERROR_KINDS = ("refused", "reset", "client_timeout", "closed_by_server", "broken_body")


class Tally:
    """Counters, duration samples and faults, shared by every thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.times = collections.defaultdict(list)
        self.faults = collections.Counter()
        self.examples = collections.defaultdict(list)

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] += n

    def answer(self, status):
        self.add(f"answers.{status // 100}xx")
        self.add(f"status.{status}")

    def time(self, key, seconds):
        with self.lock:
            self.times[key].append(seconds)

    def fault(self, kind, detail):
        with self.lock:
            self.faults[kind] += 1
            if len(self.examples[kind]) < 5:
                self.examples[kind].append(detail)


def error_kind(error):
    if isinstance(error, ConnectionRefusedError):
        return "refused"
    if isinstance(error, (ConnectionResetError, BrokenPipeError)):
        return "reset"
    if isinstance(error, (socket.timeout, TimeoutError)):
        return "client_timeout"
    if isinstance(error, (http.client.RemoteDisconnected, http.client.IncompleteRead)):
        return "closed_by_server"
    return type(error).__name__


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


# ---- the flaky core ------------------------------------------------------------------------------

class FlakyCore:
    """A threaded TCP server answering GET /core/node as the query's filter.soak asks (random when
    it names nothing). Keeps a connection for further requests unless it broke it off."""

    def __init__(self, tally, rng):
        self.tally, self.rng = tally, rng
        self.listener = socket.socket()
        self.listener.bind((HOST, 0))
        self.listener.listen(512)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        sock.settimeout(60)
        buffered = b""
        with sock:
            try:
                while True:
                    while b"\r\n\r\n" not in buffered:
                        piece = sock.recv(65536)
                        if not piece:
                            return
                        buffered += piece
                    head, _, buffered = buffered.partition(b"\r\n\r\n")
                    m = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
                    while m and len(buffered) < int(m.group(1)):
                        piece = sock.recv(65536)
                        if not piece:
                            return
                        buffered += piece
                    if m:
                        buffered = buffered[int(m.group(1)):]
                    if not self._answer(sock, head):
                        return
            except OSError:
                return

    def _query(self, head):
        """The request's query as a dict (None when there is none or it does not parse), after
        checking how the service forwarded it."""
        try:
            target = head.split(b"\r\n", 1)[0].split(b" ")[1].decode("latin-1")
        except IndexError:
            self.tally.fault("query_altered", f"request line {head[:100]!r}")
            return None
        params = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, encoding="utf-8",
                                       errors="replace")
        text = params.get("query", [""])[0]
        try:
            query = json.loads(text)
        except ValueError:
            return None
        if not isinstance(query, dict):
            return None
        filt = query.get("filter")
        if isinstance(filt, dict) and filt.get("soak") == "smuggled":
            self.tally.fault("smuggled_request_forwarded", text[:200])
        if isinstance(filt, dict) and "n" in filt and "\ufffd" not in text:
            sort = query.get("sort")
            if isinstance(sort, dict) and "name" in sort:
                self.tally.fault("sort_not_rewritten", text[:200])
            elif text != compact(query):
                self.tally.fault("query_altered", text[:200])
        return query

    def _answer(self, sock, head):
        self.tally.add("core.requests")
        lower = head.lower()
        if b"\r\nx-soak-trailer:" in lower or lower.count(b"\r\nhost:") > 1:
            self.tally.fault("trailer_became_field", repr(head[-160:]))
        query = self._query(head) or {}
        filt = query.get("filter") if isinstance(query.get("filter"), dict) else {}
        mode = filt.get("soak")
        if mode not in MODES and mode != HEAD_STALL:
            mode = self.rng.choices(MODES, MODE_WEIGHTS)[0]
        self.tally.add(f"core.{mode}")
        if mode == HEAD_STALL:
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n5\r\n[1,2,\r\n")
            self._held_until_closed(sock, filt)
            return False
        if mode == "no_content":
            sock.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n")
            return b"\r\nconnection: close" not in lower
        if mode == "silent":
            started = time.monotonic()
            try:
                while sock.recv(65536):
                    pass
                held = time.monotonic() - started
                if "giveup_ms" in filt:
                    self.tally.time("abandoned_after_caller_left", held - filt["giveup_ms"] / 1000)
                else:
                    self.tally.time("silent_forward_held", held)
            except socket.timeout:
                self.tally.fault("forward_never_closed", f"held {time.monotonic() - started:.0f}s")
            return False
        if mode == "slow":
            time.sleep(self.rng.uniform(0.2, 1.0))
        items = [{"_id": f"{filt.get('n', 0)}-{i}", "name": f"pump-{i}", "_name": f"pump-{i:03d}"}
                 for i in range(12)]
        body = compact({"n": filt.get("n"), "list": items}).encode()
        if mode == "chunked" or (mode == "breaks" and self.rng.random() < 0.5):
            pieces = [body[i:i + 300] for i in range(0, len(body), 300)]
            if mode == "breaks":
                pieces = pieces[:2]
            data = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n"
                    + b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces))
            if mode == "chunked":
                data += b"0\r\n\r\n"
        else:
            data = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n" % len(body))
            data += body if mode != "breaks" else body[:len(body) // 2]
        if mode == "interim":
            data = INTERIM + data
        elif mode == "switch":
            data = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                    b"Connection: Upgrade\r\n\r\n" + data)
        sock.sendall(data)
        if mode == "breaks":
            sock.shutdown(socket.SHUT_RDWR)
            return False
        return b"\r\nconnection: close" not in head.lower()

    def _held_until_closed(self, sock, filt):
        """Waits for the proxy to close a forward whose caller left (filt: leave, giveup_ms)."""
        started = time.monotonic()
        kind, giveup = filt.get("leave", "close"), filt.get("giveup_ms", 0) / 1000
        sock.settimeout(giveup + ABANDON_CAP + 1)
        try:
            while sock.recv(65536):
                pass
        except socket.timeout:
            self.tally.fault("forward_not_abandoned",
                             f"{kind}: still open {ABANDON_CAP + 1:.0f}s after the caller left")
            return
        except OSError:
            pass
        after = time.monotonic() - started - giveup
        self.tally.time(f"abandoned_after_{kind}", after)
        if after > ABANDON_CAP:
            self.tally.fault("forward_not_abandoned", f"{kind}: {after:.1f}s after the caller left")

    def stop(self):
        self.listener.close()


# ---- valid callers -------------------------------------------------------------------------------

def node_path(rng, mode, **extra):
    nonce = next(NONCES)
    query = {"filter": {"soak": mode, "n": nonce, **extra}}
    if rng.random() < 0.5:
        query["sort"] = {"name": 1}
    return nonce, "/core/node?query=" + urllib.parse.quote(compact(query), safe="")


def valid_call(conn, rng, tally):
    """One request on a keep-alive connection, its answer checked. Returns False when the answer
    broke off, raises on other connection errors (either way the caller opens a new connection)."""
    kind = rng.choices(("node", "missing", "options"), (70, 20, 10))[0]
    mode = nonce = None
    if kind == "node":
        mode = rng.choices(MODES, MODE_WEIGHTS)[0]
        nonce, path = node_path(rng, mode)
        method = "GET"
    elif kind == "missing":
        method, path = "GET", "/core/x"
    else:
        method, path = "OPTIONS", "/core/node"
    started = time.monotonic()
    conn.request(method, path)
    try:
        answer = conn.getresponse()
    except Exception as e:
        tally.fault("no_answer", f"{method} {kind} {mode}: {error_kind(e)}")
        raise
    tally.answer(answer.status)
    try:
        body = answer.read()
    except (http.client.IncompleteRead, ConnectionResetError):
        tally.add("errors.broken_body")
        if mode != "breaks":
            tally.fault("broken_body", f"{method} {kind} {mode} status {answer.status}")
        return False
    elapsed = time.monotonic() - started
    label = f"{method} {kind} {mode}: {answer.status} {body[:80]!r}"
    if kind == "missing":
        if (answer.status, body) != (404, NOT_FOUND):
            tally.fault("wrong_answer", label)
    elif kind == "options":
        if answer.status != 204:
            tally.fault("wrong_answer", label)
    elif mode == "breaks":
        tally.fault("broken_relay_looked_complete", label)
    elif mode == "silent":
        if answer.status != 502 or body or elapsed < UPSTREAM_TIMEOUT - 0.1:
            tally.fault("wrong_answer", f"{label} after {elapsed:.2f}s")
    elif mode == "switch":  # 101 to a GET without Upgrade: the core is wrong, the caller gets 502
        if answer.status != 502:
            tally.fault("wrong_answer", label)
            return False  # whatever the core sent next is on this connection
    elif mode == "no_content":
        if answer.status != 204 or body or answer.getheader("Content-Length") is not None:
            tally.fault("wrong_answer", f"{label} Content-Length "
                                        f"{answer.getheader('Content-Length')}")
    else:
        try:
            got = json.loads(body).get("n")
        except (ValueError, AttributeError):
            got = "unparsable"
        if answer.status != 200:
            tally.fault("wrong_answer", label)
        elif got != nonce:
            tally.fault("answer_of_another_request", f"{label}: n={got}, sent {nonce}")
    return True


def valid_caller(stop, port, rng, tally):
    conn = None
    while not stop.is_set():
        if conn is None:
            conn = http.client.HTTPConnection(HOST, port, timeout=CLIENT_TIMEOUT)
        try:
            usable = valid_call(conn, rng, tally)
        except (OSError, http.client.HTTPException) as e:
            tally.add(f"errors.{error_kind(e)}")
            usable = False
        if not usable:
            conn.close()
            conn = None
    if conn is not None:
        conn.close()


# ---- malformed callers ---------------------------------------------------------------------------

def request(target, *headers, body=b"", method=b"GET", version=b"HTTP/1.1", close=True):
    return (method + b" " + target + b" " + version + b"\r\nHost: t\r\n"
            + (b"Connection: close\r\n" if close else b"")
            + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + body)


def node_target(mode):
    query = compact({"filter": {"soak": mode, "n": 0}})
    return b"/core/node?query=" + urllib.parse.quote(query, safe="").encode()


BIG = b"a" * 70000
MiB = 1 << 20
INVALID_UTF8 = b'{"filter":{"soak":"ok","n":0,"name":"p\xff\xfe"}}'
REFUSED = range(400, 500)
# Kept open by the request around it, so that a server reading it as a second request forwards it.
SMUGGLED = request(node_target("smuggled"))
ANY = None  # reaches the core, whose behaviour is random: any answer, or a broken one
# name: (bytes, the statuses that are right)
MALFORMED = {
    "garbage line": (b"GARBAGE\r\n\r\n", REFUSED),
    "binary line": (b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(range(256))
                    + b"\r\n\r\n", REFUSED),
    "no version": (b"GET /core/x\r\nHost: t\r\n\r\n", REFUSED),
    "bad escape in path": (request(b"/core/x%zz%"), REFUSED),
    "bad escape in query": (request(b"/core/node?query=%zz%4"), ANY),
    "70000-byte header value": (request(b"/core/x", b"X-Big: " + BIG), [431]),
    "70000-byte header name": (request(b"/core/x", BIG + b": 1"), [431]),
    "oversized trailer": (request(b"/core/node", b"Transfer-Encoding: chunked", method=b"POST",
                                  body=b"1\r\na\r\n0\r\nX-Big: " + BIG + b"\r\n\r\n"), [431]),
    "body over 1 MiB": (request(b"/core/x", b"Content-Length: %d" % (MiB + 4096), method=b"POST",
                                body=b"x" * (MiB + 4096)), REFUSED),
    "HTTP/2.0": (request(b"/core/x", version=b"HTTP/2.0"), [400, 505]),
    "invalid UTF-8 in query (escaped)": (
        request(b"/core/node?query=" + urllib.parse.quote(INVALID_UTF8, safe="").encode()), [200]),
    "invalid UTF-8 in query (raw)": (request(b'/core/node?query={"a":"\xff\xfe"}'), ANY),
    # Request framing: trailers never become header fields (the core checks), chunk lines and
    # trailer sections are bounded, a final coding other than chunked is refused, and the body
    # (a request asking for {"soak":"smuggled"}) never reaches the core.
    "request trailers": (request(node_target("ok"), b"Transfer-Encoding: chunked",
                                 body=b"3\r\nabc\r\n0\r\nHost: evil.example\r\n"
                                      b"Authorization: x\r\nX-Soak-Trailer: 1\r\n\r\n"), [200]),
    "chunk extension of 1 MiB": (request(node_target("ok"), b"Transfer-Encoding: chunked",
                                         body=b"3;" + b"e" * MiB + b"\r\nabc\r\n0\r\n\r\n"),
                                 [200, *REFUSED]),
    "trailer section of 2 MiB": (request(node_target("ok"), b"Transfer-Encoding: chunked",
                                         body=b"3\r\nabc\r\n0\r\n"
                                              + b"X-Soak-Trailer: 1\r\n" * (MiB // 8) + b"\r\n"),
                                 [200, *REFUSED]),
    "Transfer-Encoding gzip over a request": (
        request(node_target("ok"), b"Transfer-Encoding: gzip", body=SMUGGLED, close=False),
        [400, 501]),
    "Transfer-Encoding chunked, identity over a request": (
        request(node_target("ok"), b"Transfer-Encoding: chunked, identity", body=SMUGGLED,
                close=False), [400, 501]),
}


def raw_exchange(data, port, timeout=CLIENT_TIMEOUT):
    """Sends data while reading; returns (bytes received, how it ended: closed, reset or
    client_timeout)."""
    sock = socket.create_connection((HOST, port), timeout=timeout)
    sock.setblocking(False)
    sent, received = 0, b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return received, "client_timeout"
            writers = [sock] if sent < len(data) else []
            readable, writable, _ = select.select([sock], writers, [], left)
            if writable:
                try:
                    sent += sock.send(data[sent:sent + 65536])
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    sent = len(data)  # the server stopped reading; its answer may still come
            if readable:
                try:
                    piece = sock.recv(65536)
                except ConnectionResetError:
                    return received, "reset"
                if not piece:
                    return received, "closed"
                received += piece
    finally:
        sock.close()


def malformed_caller(stop, port, rng, tally):
    names = list(MALFORMED)
    while not stop.is_set():
        name = rng.choice(names)
        data, right = MALFORMED[name]
        try:
            received, end = raw_exchange(data, port)
        except OSError as e:
            tally.add(f"errors.{error_kind(e)}")
            tally.fault("malformed_not_accepted", f"{name}: {error_kind(e)}")
            continue
        m = re.match(rb"HTTP/1\.1 (\d{3}) ", received)
        status = int(m.group(1)) if m else None
        tally.add(f"malformed.{name}.{status or 'no answer'}.{end}")
        if status:
            tally.answer(status)
        else:
            tally.add(f"errors.{end if end != 'closed' else 'closed_by_server'}")
        if end == "client_timeout":
            tally.fault("malformed_kept_open", name)
        elif right is not ANY and status not in right:
            tally.fault("malformed_wrong_answer", f"{name}: {status} {end} {received[:80]!r}")


# ---- slow clients --------------------------------------------------------------------------------

def closed(sock):
    """True when the peer has closed or reset the connection (data it sent is read and dropped)."""
    while select.select([sock], [], [], 0)[0]:
        try:
            if not sock.recv(65536):
                return True
        except OSError:
            return True
    return False


def held_pack(stop, port, tally, key, size, opener):
    """Keeps `size` connections open with opener(sock) -> bool (False: not counted); times how long
    the server takes to close each one (from the moment opener returns) and replaces it."""
    pack = {}
    try:
        while not stop.is_set():
            while len(pack) < size and not stop.is_set():
                try:
                    sock = socket.create_connection((HOST, port), timeout=CLIENT_TIMEOUT)
                    if opener(sock):
                        pack[sock] = time.monotonic()
                    else:
                        sock.close()
                except OSError as e:
                    tally.add(f"errors.{error_kind(e)}")
                    time.sleep(0.1)
            readable, _, _ = select.select(list(pack), [], [], 0.2)
            now = time.monotonic()
            for sock in list(pack):
                age = now - pack[sock]
                if sock in readable and closed(sock):
                    tally.time(key, age)
                elif age > SLOW_CAP:
                    tally.fault("slow_connection_kept_open", key)
                else:
                    continue
                del pack[sock]
                sock.close()
    finally:
        for sock in pack:
            sock.close()


def half_line(sock):
    sock.sendall(b"GET /core/no")
    return True


def idle_keep_alive(sock, tally):
    sock.sendall(b"GET /core/x HTTP/1.1\r\nHost: t\r\n\r\n")
    data = b""
    while not data.endswith(NOT_FOUND):
        piece = sock.recv(65536)
        if not piece:
            tally.fault("wrong_answer", f"idle keep-alive: closed after {data[:80]!r}")
            return False
        data += piece
    tally.answer(int(data[9:12]))
    return True


def dripper(stop, port, tally):
    """Sends a request line, then a header field every 0.3 s; times the server's close."""
    while not stop.is_set():
        try:
            sock = socket.create_connection((HOST, port), timeout=CLIENT_TIMEOUT)
        except OSError as e:
            tally.add(f"errors.{error_kind(e)}")
            time.sleep(0.5)
            continue
        with sock:
            started = time.monotonic()
            try:
                sock.sendall(b"GET /core/x HTTP/1.1\r\nHost: t\r\n")
                while not stop.is_set() and not closed(sock):
                    if time.monotonic() - started > SLOW_CAP:
                        tally.fault("slow_connection_kept_open", "drip")
                        break
                    sock.sendall(b"X-Drip: 1\r\n")
                    time.sleep(0.3)
                else:
                    if not stop.is_set():
                        tally.time("drip", time.monotonic() - started)
            except OSError:
                tally.time("drip", time.monotonic() - started)


def giving_up_caller(stop, port, rng, tally):
    """Asks for a node query the core never answers and closes after 0.2-1 s; the core times
    how long the forward stays open after that."""
    while not stop.is_set():
        giveup_ms = rng.randint(200, 1000)
        _, path = node_path(rng, "silent", giveup_ms=giveup_ms)
        try:
            with socket.create_connection((HOST, port), timeout=CLIENT_TIMEOUT) as sock:
                sock.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
                time.sleep(giveup_ms / 1000)
            tally.add("gave_up")
        except OSError as e:
            tally.add(f"errors.{error_kind(e)}")
        time.sleep(0.2)


def leaving_caller(stop, port, rng, tally):
    """Asks for a node query whose answer stalls after its head and leaves after 0.2-1 s: by
    closing, by FIN, by a reset, or by closing after pipelining four 3 KiB requests (some of
    them still unread in the server's socket). The core times how long the forward stays open
    after that."""
    while not stop.is_set():
        kind = rng.choice(("close", "fin", "reset", "pipelined"))
        giveup_ms = rng.randint(200, 1000)
        _, path = node_path(rng, HEAD_STALL, giveup_ms=giveup_ms, leave=kind)
        one = f"GET {path} HTTP/1.1\r\nHost: t\r\nX-Pad: {'p' * 3000}\r\n\r\n".encode()
        try:
            with socket.create_connection((HOST, port), timeout=CLIENT_TIMEOUT) as sock:
                sock.sendall(one * (4 if kind == "pipelined" else 1))
                time.sleep(giveup_ms / 1000)
                if kind == "fin":
                    sock.shutdown(socket.SHUT_WR)
                    sock.settimeout(3)
                    try:
                        while sock.recv(65536):
                            pass
                    except OSError:
                        pass
                elif kind == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    b"\x01\x00\x00\x00\x00\x00\x00\x00")
            tally.add(f"left.{kind}")
        except OSError as e:
            tally.add(f"errors.{error_kind(e)}")
        time.sleep(0.2)


# ---- the service ---------------------------------------------------------------------------------

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def start_service(binary, scratch, db, core_port):
    port = free_port()
    log = scratch / "log" / "nimbrel.log"
    config = {
        "RunMode": "release", "DB": db.database_name, "RefreshInterval": "1h",
        "CoreAddress": f"http://{HOST}:{core_port}",
        "Mongo": {"Addr": db.uri, "PoolSize": 10},
        "Log": {"Level": 4, "Format": "json", "Output": "file", "OutputFile": str(log),
                "RotationTime": 60, "RotationSize": 256 * MiB, "RotationCount": 4},
        "HTTP": {"Host": HOST, "Port": port, "ShutdownTimeout": 5,
                 "ReadHeaderTimeout": "2s", "ReadTimeout": "2s", "IdleTimeout": f"{IDLE_TIMEOUT}s",
                 "MaxConns": 300, "UpstreamResponseHeaderTimeout": f"{UPSTREAM_TIMEOUT}s"},
    }
    (scratch / "config.json").write_text(json.dumps(config, indent=2))
    output = open(scratch / "output.txt", "wb")
    proc = subprocess.Popen([binary, "-c", str(scratch / "config.json")], cwd=scratch,
                            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    with open(scratch / "pids", "a") as f:
        f.write(f"{proc.pid} nimbrel\n")
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return proc, port, log
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("nimbrel did not start:\n"
                                   + (scratch / "output.txt").read_text(errors="replace"))
            time.sleep(0.05)


def load(port, seconds, tally, seed, samples=None, pid=None):
    """Runs the whole client mix for `seconds`; samples RSS and descriptors into `samples`."""
    stop = threading.Event()
    rngs = (random.Random(seed * 1000 + i) for i in itertools.count())
    workers = [(valid_caller, (stop, port, next(rngs), tally)) for _ in range(8)]
    workers += [(malformed_caller, (stop, port, next(rngs), tally)) for _ in range(3)]
    workers += [(giving_up_caller, (stop, port, next(rngs), tally)) for _ in range(4)]
    workers += [(leaving_caller, (stop, port, next(rngs), tally)) for _ in range(4)]
    workers += [(dripper, (stop, port, tally)) for _ in range(10)]
    workers.append((held_pack, (stop, port, tally, "half_request_line", 50, half_line)))
    workers.append((held_pack, (stop, port, tally, "idle_keep_alive", 20,
                                lambda sock: idle_keep_alive(sock, tally))))
    threads = [threading.Thread(target=f, args=a, daemon=True) for f, a in workers]
    for t in threads:
        t.start()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(min(SAMPLE_EVERY, max(0.0, end - time.monotonic())))
        if samples is not None:
            try:
                samples.append((rss_kib(pid), fds(pid)))
            except OSError:
                break  # the process is gone
    stop.set()
    for t in threads:
        t.join(CLIENT_TIMEOUT + 5)
    return sum(t.is_alive() for t in threads)


def log_summary(paths):
    """Entries per level and the most frequent messages above info level."""
    levels, messages = collections.Counter(), collections.Counter()
    for path in paths:
        with open(path, "rb") as f:
            for line in f:
                m = re.search(rb'"level":"(\w+)"', line)
                level = m.group(1).decode() if m else "?"
                levels[level] += 1
                if level not in ("info", "debug", "trace"):
                    try:
                        msg = json.loads(line).get("msg", "")
                    except ValueError:
                        msg = line[:120].decode(errors="replace")
                    messages[f"{level}: {msg[:140]}"] += 1
    return dict(levels), dict(messages.most_common(8))


def output_summary(path):
    """The lines of the service's standard output and error, counted without their time stamps."""
    lines = collections.Counter()
    with open(path, "rb") as f:
        for line in f:
            text = line.decode(errors="replace").rstrip("\n")
            text = re.sub(r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d |^time="[^"]*" ', "", text)
            lines[text[:140]] += 1
    return dict(lines.most_common(8))


def spread(values):
    if not values:
        return {"count": 0}
    return {"count": len(values), "median": round(statistics.median(values), 3),
            "max": round(max(values), 3)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--out", default=str(ROOT / "bench" / "soak" / "last.json"))
    parser.add_argument("--scratch", required=True, help="working directory (made by run)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    scratch = Path(args.scratch)
    binary = os.environ.get("NIMBREL_BIN") or str(ROOT / os.environ.get("BUILD_DIR", "build")
                                                  / "nimbrel")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    tally = Tally()
    db = FerretDB()
    core = FlakyCore(tally, random.Random(args.seed))
    proc = None
    try:
        db.start()
        if db.process is not None:
            with open(scratch / "pids", "a") as f:
                f.write(f"{db.process.pid} ferretdb\n")
        proc, port, log = start_service(binary, scratch, db, core.port)
        print(f"nimbrel pid {proc.pid} on {HOST}:{port}, core on {core.port}, FerretDB {db.uri}; "
              f"{args.seconds} s of load", flush=True)

        fresh = {"rss_kib": rss_kib(proc.pid), "fds": fds(proc.pid)}
        warm = Tally()
        core.tally = warm
        load(port, WARMUP, warm, args.seed + 1)
        core.tally = tally
        for kind, n in warm.faults.items():  # what goes wrong during the warm-up counts too
            tally.faults[kind] += n
            tally.examples[kind] += warm.examples[kind]
        time.sleep(IDLE_TIMEOUT + 1)
        start = {"rss_kib": rss_kib(proc.pid), "fds": fds(proc.pid)}
        print(f"RSS {fresh['rss_kib'] / 1024:.1f} MiB, {fresh['fds']} descriptors before the "
              f"warm-up; start: RSS {start['rss_kib'] / 1024:.1f} MiB, {start['fds']} descriptors",
              flush=True)

        samples = []
        began = time.monotonic()
        stuck = load(port, args.seconds, tally, args.seed, samples, proc.pid)
        duration = time.monotonic() - began
        time.sleep(IDLE_TIMEOUT + 1)
        alive = proc.poll() is None
        end = {"rss_kib": rss_kib(proc.pid), "fds": fds(proc.pid)} if alive else None
        if alive:
            samples.append((end["rss_kib"], end["fds"]))
            conn = http.client.HTTPConnection(HOST, port, timeout=CLIENT_TIMEOUT)
            try:
                conn.request("GET", "/core/x")
                answer = conn.getresponse()
                if (answer.status, answer.read()) != (404, NOT_FOUND):
                    tally.fault("wrong_answer", f"after the load: {answer.status}")
            except (OSError, http.client.HTTPException) as e:
                tally.fault("no_answer", f"after the load: {error_kind(e)}")
            conn.close()
            proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = f"no exit within 20 s of SIGTERM ({proc.wait()})"
        if alive:
            crashes = status
        else:
            crashes = f"ended by itself during the load, status {status}"
        levels, messages = log_summary(sorted(p for p in log.parent.glob("nimbrel.log*")
                                              if not p.is_symlink()))

        c = tally.counts

        def group(prefix):
            return {k.split(".", 1)[1]: v for k, v in sorted(c.items()) if k.startswith(prefix)}

        summary = {
            "seconds": round(duration, 1),
            "answers": group("answers."),
            "statuses": group("status."),
            "errors": {**dict.fromkeys(ERROR_KINDS, 0), **group("errors.")},
            "malformed": group("malformed."),
            "core": group("core."),
            "gave_up": c["gave_up"],
            "slow_closed_by_server": {k: spread(tally.times[k]) for k in
                                      ("half_request_line", "drip", "idle_keep_alive")},
            "forwards": {k: spread(tally.times[k]) for k in
                         ("abandoned_after_caller_left", "silent_forward_held",
                          *(f"abandoned_after_{kind}" for kind in
                            ("close", "fin", "reset", "pipelined")))},
            "left": group("left."),
            "before_warmup": fresh,
            "rss_kib": {"start": start["rss_kib"], "end": end and end["rss_kib"],
                        "min": min(s[0] for s in samples) if samples else None,
                        "max": max(s[0] for s in samples) if samples else None},
            "fds": {"start": start["fds"], "end": end and end["fds"],
                    "min": min(s[1] for s in samples) if samples else None,
                    "max": max(s[1] for s in samples) if samples else None},
            "samples": samples,
            "crashes": crashes,
            "client_threads_stuck": stuck,
            "log_levels": levels,
            "log_messages_above_info": messages,
            "service_output": output_summary(scratch / "output.txt"),
            "faults": dict(tally.faults),
            "fault_examples": dict(tally.examples),
            "margins": {"rss_mib": RSS_MARGIN_MIB, "fds": FD_MARGIN},
        }
        grew = []
        if end and end["rss_kib"] - start["rss_kib"] > RSS_MARGIN_MIB * 1024:
            grew.append("rss")
        if end and end["fds"] - start["fds"] > FD_MARGIN:
            grew.append("fds")
        summary["grew_beyond_margin"] = grew
        Path(args.out).write_text(json.dumps(summary, indent=2, ensure_ascii=False) + "\n")
        report(summary)
        print(f"summary written to {args.out}")
        if crashes or grew:
            return 1
        return 2 if tally.faults else 0
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        core.stop()
        db.stop()


def report(s):
    mib = lambda kib: f"{kib / 1024:.1f} MiB" if kib is not None else "-"  # noqa: E731
    print(f"\nduration         {s['seconds']} s")
    print(f"answers          {s['answers']}  statuses {s['statuses']}")
    print(f"client errors    {s['errors']}")
    print(f"core behaviours  {s['core']}")
    print("malformed        " + "\n                 ".join(f"{k}: {v}"
                                                           for k, v in s["malformed"].items()))
    for kind, v in s["slow_closed_by_server"].items():
        print(f"slow {kind:17s} closed by server {v['count']}, after median "
              f"{v.get('median', '-')} s, max {v.get('max', '-')} s")
    for kind, v in s["forwards"].items():
        print(f"forward {kind:28s} {v['count']}, median {v.get('median', '-')} s, "
              f"max {v.get('max', '-')} s (gave up: {s['gave_up']})")
    r, f = s["rss_kib"], s["fds"]
    print(f"RSS              before warm-up {mib(s['before_warmup']['rss_kib'])}, "
          f"start {mib(r['start'])}, end {mib(r['end'])}, "
          f"samples {mib(r['min'])}..{mib(r['max'])} (margin +{RSS_MARGIN_MIB} MiB)")
    print(f"descriptors      start {f['start']}, end {f['end']}, samples {f['min']}..{f['max']} "
          f"(margin +{FD_MARGIN})")
    print(f"crashes          {s['crashes']}   client threads stuck {s['client_threads_stuck']}")
    print(f"log entries      {s['log_levels']}")
    for msg, n in s["log_messages_above_info"].items():
        print(f"                 {n:7d}  {msg}")
    print("service output   (lines of its stdout/stderr, time stamps removed)")
    for line, n in s["service_output"].items():
        print(f"                 {n:7d}  {line}")
    print(f"faults           {s['faults'] or 'none'}")
    for kind, examples in s["fault_examples"].items():
        for e in examples:
            print(f"                 {kind}: {e}")
    if s["grew_beyond_margin"]:
        print(f"GREW beyond the margin: {', '.join(s['grew_beyond_margin'])}")


if __name__ == "__main__":
    sys.exit(main())
