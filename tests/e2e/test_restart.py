"""Restarts that drop nothing: the service started by a launcher that holds its listening socket
(systemd's socket activation, tests/e2e/socket_activation.py), stopped with SIGTERM and started
again ten times while client threads keep asking it, on kept-alive and on new connections, for
node queries forwarded to a stand-in core (some of them slow, so that requests are in flight
when the stop comes). No connection may be refused and no request may fail.

A kept-alive connection that the server closed while it was idle is retried once on a new
connection when the request met the close before any byte of its answer, as HTTP clients do
(RFC 9112, 9.3.1); such retries are counted and reported apart."""
import http.client
import json
import threading
import time

import pytest

from conftest import base_config
from socket_activation import Launcher
from stand_in_core import Core, send

RESTARTS = 10
SERVE_BETWEEN = 1.0  # seconds each process serves before the next stop
CLIENT_TIMEOUT = 15
FAST = "/core/node?query=%7B%7D"
SLOW = "/core/node?query=%7B%22filter%22%3A%7B%22slow%22%3A1%7D%7D"  # {"filter":{"slow":1}}
SLOW_SECONDS = 0.3
BODY = b'{"list":[]}'


class Load:
    """Client threads asking in a loop until stopped; counts what happened."""

    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.ok = self.refused = self.retried = 0
        self.failures = []
        self.slowest = 0.0
        self.stopping = threading.Event()
        self.threads = []

    def start(self, keep_alive, target):
        t = threading.Thread(target=self.run, args=(keep_alive, target), daemon=True)
        t.start()
        self.threads.append(t)

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(CLIENT_TIMEOUT + 5)

    def run(self, keep_alive, target):
        conn = None
        while not self.stopping.is_set():
            reused = conn is not None
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=CLIENT_TIMEOUT)
            began = time.monotonic()
            try:
                conn.request("GET", target)
                response = conn.getresponse()
            except ConnectionRefusedError:
                conn.close()
                conn = None
                with self.lock:
                    self.refused += 1
                time.sleep(0.01)
                continue
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                conn.close()
                conn = None
                with self.lock:
                    if reused:
                        self.retried += 1  # closed while idle: asked again on a new connection
                    else:
                        self.failures.append(f"new connection: {e!r}")
                continue
            except Exception as e:  # noqa: BLE001 - every other fault is a failed request
                conn.close()
                conn = None
                with self.lock:
                    self.failures.append(f"{'kept-alive' if reused else 'new'}: {e!r}")
                continue
            try:
                body = response.read()
            except Exception as e:  # noqa: BLE001
                body = repr(e).encode()
            took = time.monotonic() - began
            with self.lock:
                self.slowest = max(self.slowest, took)
                if response.status == 200 and body == BODY:
                    self.ok += 1
                else:
                    self.failures.append(f"answer {response.status} {body[:80]!r}")
            if not keep_alive or response.will_close:
                conn.close()
                conn = None
        if conn is not None:
            conn.close()


@pytest.fixture
def core():
    c = Core()

    def answer(handler):
        if "slow" in handler.path:
            time.sleep(SLOW_SECONDS)
        send(handler, 200, [("Content-Type", "application/json")], BODY)

    c.answer = answer
    yield c
    c.stop()


def test_ten_restarts_under_load_refuse_and_fail_nothing(tmp_path, nimbrel_bin, database, core):
    launcher = Launcher(str(tmp_path))
    config = base_config(database, CoreAddress=core.address,
                         Log={"Level": 4, "Output": "stderr"},
                         HTTP={"ShutdownTimeout": 10})
    conf = tmp_path / "config.json"
    conf.write_text(json.dumps(config))
    argv = [nimbrel_bin, "-c", str(conf)]
    load = Load(launcher.port)
    stops = []
    try:
        launcher.start(argv)
        for keep_alive, target in ((True, FAST), (True, FAST), (False, FAST), (False, FAST),
                                   (True, SLOW), (False, SLOW)):
            load.start(keep_alive, target)
        began = time.monotonic()
        for _ in range(RESTARTS):
            time.sleep(SERVE_BETWEEN)
            t = time.monotonic()
            assert launcher.stop() == 0, launcher.stderr()
            stops.append(time.monotonic() - t)
            launcher.start(argv)
        time.sleep(SERVE_BETWEEN)
        load.stop()
        elapsed = time.monotonic() - began
        assert launcher.stop() == 0, launcher.stderr()
    finally:
        load.stopping.set()
        launcher.close()

    for n in range(1, RESTARTS + 2):
        assert (f"HTTP server is running at 127.0.0.1:{launcher.port} (socket activation)."
                in launcher.stderr(n)), launcher.stderr(n)
    print(f"\nrestarts {RESTARTS} in {elapsed:.1f}s: {load.ok} answered, {load.refused} refused,"
          f" {len(load.failures)} failed, {load.retried} kept-alive retries; slowest answer"
          f" {load.slowest:.2f}s; stop (SIGTERM to exit) {min(stops):.2f}-{max(stops):.2f}s")
    assert load.refused == 0
    assert load.failures == []
    assert load.ok > 0
