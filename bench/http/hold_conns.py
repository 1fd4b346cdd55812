"""Opens many keep-alive connections to a server and holds them, for reading its memory use.

Each connection sends one "Connection: keep-alive" GET and reads the whole answer, then stays
open. Used by run.py as a module (HeldConnections); run alone it holds the connections until its
standard input ends:

    python3 hold_conns.py 127.0.0.1 8080 /metrics 1000
"""
import select
import socket
import sys


def read_answer(sock):
    """Reads one HTTP/1.1 answer with a Content-Length body; returns (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("connection closed before the answer's header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ", 2)[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise ConnectionError("connection closed inside the answer's body")
        body += chunk
    return status, body


class HeldConnections:
    """count connections to host:port, each after one answered GET of path; closed on exit."""

    def __init__(self, host, port, path, count, timeout=10.0):
        self.host, self.port, self.path, self.count, self.timeout = host, port, path, count, timeout
        self.sockets = []
        self.statuses = {}

    def __enter__(self):
        request = (f"GET {self.path} HTTP/1.1\r\nHost: {self.host}:{self.port}\r\n"
                   "Connection: keep-alive\r\n\r\n").encode()
        try:
            for _ in range(self.count):
                sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
                self.sockets.append(sock)
                sock.sendall(request)
                status, _ = read_answer(sock)
                self.statuses[status] = self.statuses.get(status, 0) + 1
        except BaseException:
            self.close()
            raise
        return self

    def still_open(self):
        """How many connections the server has not closed (no EOF or error waiting on them)."""
        poller = select.poll()
        for sock in self.sockets:
            poller.register(sock, select.POLLIN)
        return len(self.sockets) - len(poller.poll(0))

    def close(self):
        for sock in self.sockets:
            sock.close()
        self.sockets = []

    def __exit__(self, *exc):
        self.close()
        return False


if __name__ == "__main__":
    host, port, path, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    with HeldConnections(host, port, path, count) as held:
        print(f"holding {len(held.sockets)} connections, answers {held.statuses}", flush=True)
        sys.stdin.read()
        print(f"{held.still_open()} still open", flush=True)
