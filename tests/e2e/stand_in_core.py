"""Stand-ins for the platform's core service on 127.0.0.1, for the node query tests.

Core is an HTTP server that records what it receives and answers as a test tells it. RawCore
speaks raw TCP: it reads each request's head and hands the socket to a script, for answers no
well-behaved server would send (broken bodies, oversized trailers, silence)."""
import http.server
import socket
import threading
import time
import urllib.parse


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
