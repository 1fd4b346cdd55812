"""Hostile callers and a misbehaving core service against the shipped binary: no input ends the
process or holds it without a bound.

- header fields and trailers too large for the parser: 431, and the next caller is served;
- a core that sends an oversized trailer, breaks off mid-body or never answers;
- connections that stall or drip (header, body and idle deadlines, the connection limit);
- the stack-trace state of fault recovery is built once per process, not per thread;
- the query rewrite keeps invalid UTF-8 and the caller's member order."""
import concurrent.futures
import re
import socket
import threading
import time
import urllib.parse

import pytest
import requests

from conftest import base_config, launch, log_lines, parse_text_line
from stand_in_core import Core, RawCore

NOT_FOUND = b'{"code":404,"message":"\xe8\xb5\x84\xe6\xba\x90\xe4\xb8\x8d\xe5\xad\x98\xe5\x9c\xa8"}'


def exchange(port, data, timeout=10):
    """Sends raw bytes, half-closes nothing, and reads until the server closes or goes quiet
    for `timeout` seconds; returns (bytes received, True when the server closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sender = threading.Thread(target=_send_all, args=(sock, data), daemon=True)
        sender.start()
        received = b""
        try:
            while True:
                piece = sock.recv(65536)
                if not piece:
                    return received, True
                received += piece
        except ConnectionResetError:
            return received, True
        except socket.timeout:
            return received, False


def _send_all(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass  # the server may answer and close before reading everything


def assert_serves(svc):
    """The process is up and answers the next caller."""
    assert svc.proc.poll() is None, f"the service ended ({svc.proc.returncode}):\n{svc.stderr}"
    r = requests.get(svc.url + "/core/nothing", timeout=10)
    assert r.status_code == 404
    assert r.content == NOT_FOUND


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmRSS:\s+(\d+) kB", status.read()).group(1))


def wait_until(condition, timeout, message):
    deadline = time.time() + timeout
    while not condition():
        assert time.time() < deadline, message()
        time.sleep(0.05)


@pytest.fixture
def front(service, database):
    return launch(service(), base_config(database))


# ---- oversized header fields and trailers ------------------------------------------------------

BIG_FIELDS = {
    "value of 65534 bytes": b"X-Big: " + b"a" * 65534,
    "value of 70000 bytes": b"X-Big: " + b"a" * 70000,
    "name of 70000 bytes": b"a" * 70000 + b": 1",
    "value of 1 MiB": b"X-Big: " + b"a" * (1 << 20),
}


@pytest.mark.parametrize("field", BIG_FIELDS.values(), ids=BIG_FIELDS.keys())
def test_an_oversized_header_field_is_refused_431(front, field):
    answer, closed = exchange(front.port, b"GET / HTTP/1.1\r\nHost: t\r\n" + field + b"\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 431 "), answer[:200]
    assert closed
    assert_serves(front)


def test_an_oversized_trailer_of_a_request_is_refused_431(front):
    request = (b"POST /core/node HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"1\r\na\r\n0\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
    answer, closed = exchange(front.port, request)
    assert answer.startswith(b"HTTP/1.1 431 "), answer[:200]
    assert closed
    assert_serves(front)


# ---- a core that misbehaves ----------------------------------------------------------------------

CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"


def breaks_off(sock):
    sock.sendall(CHUNKED_HEAD + b"5\r\nhello\r\n")
    sock.shutdown(socket.SHUT_RDWR)


def oversized_trailer(sock):
    sock.sendall(CHUNKED_HEAD + b"5\r\nhello\r\n0\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")


@pytest.fixture
def raw_core():
    cores = []

    def make(script):
        core = RawCore(script)
        cores.append(core)
        return core

    yield make
    for core in cores:
        core.stop()


@pytest.mark.parametrize("script", [breaks_off, oversized_trailer])
def test_a_relay_that_breaks_off_never_looks_complete(service, database, raw_core, script):
    core = raw_core(script)
    svc = launch(service(), base_config(database, CoreAddress=core.address))
    answer, closed = exchange(svc.port, b"GET /core/node?query= HTTP/1.1\r\nHost: t\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), answer[:300]
    assert b"Transfer-Encoding: chunked" in head
    assert b"hello" in body
    # No last chunk: the caller can tell that the answer is incomplete; and the server closed.
    assert not body.endswith(b"0\r\n\r\n"), body
    assert closed
    wait_until(lambda: "res_error" in svc.stderr, 5, lambda: svc.stderr)
    access = [parse_text_line(line) for line in log_lines(svc.stderr) if "[http] " in line]
    assert access[-1]["res_status"] == "200"
    assert access[-1]["res_error"].startswith("proxy: ")
    assert_serves(svc)


def test_a_forward_is_abandoned_when_the_caller_leaves(service, database, raw_core):
    core = raw_core(lambda sock: None)  # reads the request, never answers
    svc = launch(service(), base_config(database, CoreAddress=core.address))
    callers = []
    for _ in range(3):
        sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
        sock.sendall(b"GET /core/node?query= HTTP/1.1\r\nHost: t\r\n\r\n")
        callers.append(sock)
    wait_until(lambda: len(core.heads) == 3, 10, lambda: "the core saw %d" % len(core.heads))
    time.sleep(0.5)
    assert core.closed_at == [None] * 3  # the forwards wait for the core
    for sock in callers:
        sock.close()
    left = time.time()
    wait_until(lambda: None not in core.closed_at, 5, lambda: "still open: %r" % core.closed_at)
    assert max(core.closed_at) - left < 1.0
    assert_serves(svc)


def test_the_core_may_be_given_a_time_to_answer(service, database, raw_core):
    core = raw_core(lambda sock: None)
    svc = launch(service(), base_config(database, CoreAddress=core.address,
                                        HTTP={"UpstreamResponseHeaderTimeout": "500ms"}))
    started = time.time()
    r = requests.get(svc.url + "/core/node?query=", timeout=10)
    assert r.status_code == 502
    assert time.time() - started < 3
    assert "http: proxy error: net/http: timeout awaiting response headers" in svc.stderr


# ---- slow and stalled clients --------------------------------------------------------------------

def test_stalled_connections_are_closed_at_their_deadlines_while_others_are_served(
        service, database):
    svc = launch(service(), base_config(database, HTTP={
        "ReadHeaderTimeout": "1s", "IdleTimeout": "1s", "ReadTimeout": "1s", "MaxConns": 40}))
    pack = []
    for _ in range(25):  # half a request line, then silence
        sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
        sock.sendall(b"GET /core/no")
        pack.append(sock)
    for _ in range(10):  # a complete request, then an idle keep-alive connection
        sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
        sock.sendall(b"GET /core/x HTTP/1.1\r\nHost: t\r\n\r\n")
        pack.append(sock)
    for _ in range(5):  # a body that never comes
        sock = socket.create_connection(("127.0.0.1", svc.port), timeout=10)
        sock.sendall(b"POST /core/x HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\nab")
        pack.append(sock)
    stop_dripping = threading.Event()
    drippers = [socket.create_connection(("127.0.0.1", svc.port), timeout=10) for _ in range(10)]
    dripped_until_closed = []

    def drip(sock):
        try:
            sock.sendall(b"GET /core/x HTTP/1.1\r\n")
            while not stop_dripping.is_set():
                sock.sendall(b"X-A: b\r\n")
                time.sleep(0.1)
        except OSError:
            dripped_until_closed.append(sock)

    threads = [threading.Thread(target=drip, args=(s,), daemon=True) for s in drippers]
    for t in threads:
        t.start()
    try:
        # The limit is reached: a new caller waits, and is served once the deadlines free room.
        started = time.time()
        r = requests.get(svc.url + "/core/x", timeout=15)
        assert r.status_code == 404
        assert time.time() - started < 5
        for sock in pack:
            sock.settimeout(5)
            try:
                data = b""
                while True:
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    data += piece
            except ConnectionResetError:
                pass
        wait_until(lambda: len(dripped_until_closed) == len(drippers), 5,
                   lambda: "dripping still accepted: %d" % (len(drippers) - len(dripped_until_closed)))
    finally:
        stop_dripping.set()
        for sock in pack + drippers:
            sock.close()
    assert svc.stderr.count("connections open, the limit (HTTP.MaxConns)") == 1
    assert_serves(svc)


# ---- fault recovery memory -----------------------------------------------------------------------

def rss_after_faults(service, database, raw_core, first, then):
    """Starts a service whose core always breaks off (each relay ends in a fault with its stack
    trace); makes `first` faults at once, then `then` more, 8 at a time. Returns the RSS in KiB
    after each batch."""
    core = raw_core(breaks_off)
    svc = launch(service(), base_config(database, CoreAddress=core.address))
    request = b"GET /core/node?query= HTTP/1.1\r\nHost: t\r\n\r\n"
    sizes = []
    faults = 0
    for count in (first, then):
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(lambda _: exchange(svc.port, request), range(count)))
        faults += count
        wait_until(lambda: svc.stderr.count("[panic]") >= faults, 10, lambda: svc.stderr[-2000:])
        sizes.append(rss_kib(svc.proc.pid))
    assert_serves(svc)
    return sizes


def test_faults_on_every_thread_share_one_stack_trace_state(service, database, raw_core):
    alone, _ = rss_after_faults(service, database, raw_core, first=1, then=0)
    # The first faults arrive on every thread at once, then many more.
    together, later = rss_after_faults(service, database, raw_core, first=8, then=48)
    assert together - alone < 8 * 1024, (alone, together)
    assert later - together < 8 * 1024, (together, later)


# ---- the query rewrite ---------------------------------------------------------------------------

@pytest.fixture
def core():
    c = Core()
    yield c
    c.stop()


@pytest.mark.parametrize("text, forwarded", [
    # No rewrite: the caller's bytes, invalid UTF-8 included.
    (b'{"filter":{"name":"p\xff"}}', b'{"filter":{"name":"p\xff"}}'),
    # Re-encoded: invalid UTF-8 becomes U+FFFD.
    (b'{"filter":{"name":"p\xff"},"sort":{"name":1}}',
     b'{"filter":{"name":"p\xef\xbf\xbd"},"sort":{"_name":1}}'),
    # Re-encoded: the caller's order stays (a multi-key sort's priority, embedded documents).
    (b'{"sort":{"age":1,"name":-1}}', b'{"sort":{"age":1,"_name":-1}}'),
    (b'{"filter":{"loc":{"z":1,"a":2}},"sort":{"name":1}}',
     b'{"filter":{"loc":{"z":1,"a":2}},"sort":{"_name":1}}'),
])
def test_the_query_keeps_its_bytes_and_order(service, database, core, text, forwarded):
    svc = launch(service(), base_config(database, CoreAddress=core.address))
    r = requests.get(svc.url + "/core/node?query=" + urllib.parse.quote(text, safe=""),
                     timeout=10)
    assert r.status_code == 200, r.text
    assert [target for target, _, _ in core.requests] == [
        "/core/node?query=" + urllib.parse.quote(forwarded, safe="-_.~")]
