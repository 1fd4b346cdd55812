"""Stand-ins for the platform's core service on 127.0.0.1, for the node query tests.

Core is an HTTP server that records what it receives and answers as a test tells it. RawCore
speaks raw TCP: it reads each request's head and hands the socket to a script, for answers no
well-behaved server would send (broken bodies, oversized trailers, silence). RecordingCore, for
the differential tests, records every byte of every connection and answers each request from a
script of raw bytes, pauses, closes and resets."""
import http.server
import socket
import threading
import time
import urllib.parse

from http_wire import chunked_end, framing_of, read_head


class Core:
    """The stand-in core service. `answer(handler)` writes the answer of each request; the default
    is 200 with a small JSON body. Every request is recorded as (raw target, headers, body)."""

    def __init__(self):
        self.requests = []
        self.answer = None
        core = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                self.handle_any()

            def do_POST(self):
                self.handle_any()

            def handle_any(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                core.requests.append((self.path, self.headers, body))
                if core.answer:
                    core.answer(self)
                else:
                    send(self, 200, [("Content-Type", "application/json")], b'{"list":[]}')

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"http://127.0.0.1:{self.port}"

    def query_texts(self):
        """The decoded `query` values the core received, one per request."""
        texts = []
        for target, _, _ in self.requests:
            params = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query,
                                           keep_blank_values=True)
            texts.append(params["query"][0])
        return texts

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)


def send(handler, status, headers, body):
    handler.send_response_only(status)
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class RawCore:
    """A TCP server: for each connection, reads one request head, records it (bytes) and calls
    script(sock). `closed_at` gets, per connection, the time when the peer closed it (None while
    open) once the script returns and the connection is watched until it closes."""

    def __init__(self, script):
        self.script = script
        self.heads = []
        self.closed_at = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"http://127.0.0.1:{self.port}"

    def _accept(self):
        while not self.stopping:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        index = len(self.closed_at)
        self.closed_at.append(None)
        with sock:
            head = b""
            while b"\r\n\r\n" not in head:
                piece = sock.recv(65536)
                if not piece:
                    self.closed_at[index] = time.time()
                    return
                head += piece
            self.heads.append(head)
            try:
                self.script(sock)
            except OSError:
                pass
            # Wait for the proxy to close its side.
            sock.settimeout(30)
            try:
                while sock.recv(65536):
                    pass
            except OSError:
                pass
            self.closed_at[index] = time.time()

    def stop(self):
        self.stopping = True
        self.listener.close()


# ---- a recording core for the differential tests -------------------------------------------------

EARLY = "early"    # first step of an answer: answer before the request's body is read
CLOSE = "close"    # close the connection (FIN both ways)
RESET = "reset"    # close with a reset (SO_LINGER 0)
HOLD = "hold"      # answer nothing more on this connection (it stays open)


def ok_answer(index):
    """The core's plain answer to request number `index`: 200, a length, a marker field."""
    body = b'{"n":%d}' % index
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Core: %d\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (index, len(body), body))


class CoreConnection:
    """One connection to the recording core: every byte received, and how it ended."""

    def __init__(self, sock):
        self.sock = sock
        self.accepted = time.monotonic()
        self.received = bytearray()
        self.peer_closed_at = None     # when the proxy closed (end of stream or reset)
        self.peer_reset = False
        self.closed_by_core = False
        self.changed = threading.Condition()

    def wait(self, condition, timeout):
        """Waits until condition() holds (checked whenever bytes or the end arrive)."""
        with self.changed:
            return self.changed.wait_for(condition, timeout)

    def close(self, reset=False):
        with self.changed:
            if self.closed_by_core:
                return
            self.closed_by_core = True
            self.changed.notify_all()
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                     b"\x01\x00\x00\x00\x00\x00\x00\x00")
                # The recording thread's recv holds the socket: the close (and its reset) would
                # wait for it. Ending the reading side wakes it and sends nothing.
                self.sock.shutdown(socket.SHUT_RD)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class RecordingCore:
    """A raw-TCP stand-in core that records the exact bytes of each connection and answers each
    request as `script(index, head)` says: a list of steps, each bytes to send, a pause in seconds
    (a float), or EARLY (first), CLOSE, RESET or HOLD. Requests are numbered from 0 across the
    connections since the last `begin`; the body is read before answering unless EARLY, waiting at
    most `body_wait` seconds for it. The default answer is ok_answer(index)."""

    def __init__(self, body_wait=1.0):
        self.body_wait = body_wait
        self.lock = threading.Lock()
        self.connections = []
        self.script = lambda index, head: [ok_answer(index)]
        self.requests = 0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def address(self):
        return f"http://127.0.0.1:{self.port}"

    def begin(self, script=None):
        """Closes every connection of the last case (a proxy drops its idle ones when it sees
        that), and again whatever a proxy sends within the next 50 ms (a request of the last
        case it retries), then starts recording afresh with this script."""
        for _ in range(2):
            with self.lock:
                old, self.connections = self.connections, []
                self.requests = 0
                self.script = script or (lambda index, head: [ok_answer(index)])
            for conn in old:
                conn.close()
            time.sleep(0.05)

    def heads_seen(self):
        with self.lock:
            return self.requests

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            conn = CoreConnection(sock)
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self._record, args=(conn,), daemon=True).start()
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _record(self, conn):
        while True:
            try:
                piece = conn.sock.recv(65536)
            except OSError as e:
                piece = b""
                conn.peer_reset = isinstance(e, ConnectionResetError)
            with conn.changed:
                if piece:
                    conn.received += piece
                elif conn.peer_closed_at is None and not conn.closed_by_core:
                    conn.peer_closed_at = time.monotonic()
                conn.changed.notify_all()
            if not piece:
                return

    def _answer(self, conn):
        pos = 0
        ended = lambda: conn.peer_closed_at is not None or conn.closed_by_core  # noqa: E731
        while True:
            head = None

            def head_ready():
                nonlocal head
                head = read_head(bytes(conn.received), pos)
                return head is not None or ended()

            conn.wait(head_ready, None)
            if head is None:
                return
            start, fields, body_at = head
            with self.lock:
                if conn not in self.connections:
                    return
                index, self.requests = self.requests, self.requests + 1
                steps = list(self.script(index, bytes(conn.received[pos:body_at])))
            pos = body_at
            if steps[:1] != [EARLY]:
                kind, length = framing_of(fields, True)
                if kind == "length":
                    conn.wait(lambda: len(conn.received) >= pos + length or ended(),
                              self.body_wait)
                    pos = min(len(conn.received), pos + length)
                elif kind == "chunked":
                    end = None

                    def body_ready():
                        nonlocal end
                        end = chunked_end(bytes(conn.received), pos)
                        return end is not None or ended()

                    conn.wait(body_ready, self.body_wait)
                    pos = end if end and end > 0 else len(conn.received)
            for step in steps:
                if step == EARLY:
                    continue
                if step in (CLOSE, RESET):
                    conn.close(reset=step == RESET)
                    return
                if step == HOLD:
                    return
                if isinstance(step, float):
                    time.sleep(step)
                    continue
                try:
                    conn.sock.sendall(step)
                except OSError:
                    return

    def stop(self):
        self.begin()
        self.listener.close()
