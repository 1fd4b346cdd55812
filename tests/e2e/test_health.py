"""The health check (Health.Path) end to end: off by default; 200 and a small JSON body while the
database answers pings, 503 with the reason during an outage and 200 again after it; the refresh
lease's state of each instance; 503 once the service drains; not counted in the request metrics;
a path that could shadow a route refused. And the service manager's notifications built on it
(READY, STATUS, WATCHDOG keep-alives, STOPPING), as systemd's Type=notify unit receives them."""
import http.client
import json
import os
import re
import signal
import socket
import time
import urllib.error
import urllib.request

import pytest

from conftest import base_config, launch
from ferretdb import FerretDB

NOT_FOUND = '{"code":404,"message":"资源不存在"}'


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=15) as response:
            return response.status, response.headers, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def health(svc, path="/healthz"):
    status, headers, body = get(svc.url + path)
    assert headers["Content-Type"] == "application/json; charset=utf-8", body
    assert headers["Cache-Control"] == "no-store"
    return status, json.loads(body)


def health_until(svc, status, timeout=20):
    deadline = time.monotonic() + timeout
    while True:
        answer = health(svc)
        if answer[0] == status:
            return answer[1]
        assert time.monotonic() < deadline, answer
        time.sleep(0.2)


def test_off_by_default(service, database):
    svc = launch(service(), base_config(database))
    assert get(svc.url + "/healthz")[::2] == (404, NOT_FOUND)


def test_healthy_and_left_out_of_the_request_metrics(service, database):
    svc = launch(service(), base_config(database, Health={"Path": "/healthz"},
                                        Metrics={"Enable": True}))
    body = health_until(svc, 200)
    assert body["status"] == "ok" and body["reasons"] == []
    assert body["database"]["ok"] is True
    assert 0 <= body["database"]["answered_ms_ago"] <= 5000
    assert body["refresh"]["ok"] is True
    assert body["refresh"]["lease"] == {"enabled": False}
    assert body["http"]["loops"] >= 1 and body["http"]["stalled"] == 0
    for _ in range(3):
        health(svc)
    assert get(svc.url + "/core/nothing")[0] == 404
    _, _, metrics = get(svc.url + "/metrics")
    assert 'route="none",status="404"} 1' in metrics
    assert "/healthz" not in metrics


def test_a_database_outage_is_503_until_it_ends(service):
    db = FerretDB()
    if not db.self_started:
        pytest.skip("needs a database server the test can stop")
    db.start()
    try:
        uri = db.uri + "?serverSelectionTimeoutMS=1000&connectTimeoutMS=1000"
        config = base_config(db, Health={"Path": "/healthz"}, Mongo={"Addr": uri})
        svc = launch(service(), config)
        health_until(svc, 200)
        db.stop(keep_data=True)
        down_at = time.monotonic()
        body = health_until(svc, 503)
        # A ping answered within the last 5 seconds still counts; pings run every 2 seconds.
        assert time.monotonic() - down_at >= 4
        assert body["status"] == "unavailable"
        assert body["database"]["ok"] is False
        assert [r for r in body["reasons"] if r.startswith("database: last answer to a ping")], body
        assert svc.proc.poll() is None
        db.start()
        body = health_until(svc, 200)
        assert body["database"]["ok"] is True
    finally:
        db.stop()


def test_each_instance_tells_whether_it_holds_the_lease(service, database):
    instances = []
    for _ in range(2):
        config = base_config(database, Health={"Path": "/healthz"}, RefreshInterval="200ms",
                             Refresh={"Lease": "2s"})
        instances.append(launch(service(), config))
    deadline = time.monotonic() + 20
    while True:
        leases = [health_until(svc, 200)["refresh"]["lease"] for svc in instances]
        holders = [lease for lease in leases if lease["holder"]]
        standbys = [lease for lease in leases if not lease["holder"] and "held_by" in lease]
        if len(holders) == 1 and len(standbys) == 1:
            break
        assert time.monotonic() < deadline, leases
        time.sleep(0.2)
    assert all(lease["enabled"] for lease in leases)
    assert standbys[0]["held_by"] == holders[0]["instance"]
    assert holders[0]["instance"] != standbys[0]["instance"]
    # Each id names its process: <host>-<pid>-<random>.
    assert {int(lease["instance"].split("-")[-2]) for lease in leases} == \
        {svc.proc.pid for svc in instances}


def test_a_draining_service_answers_503(service, database):
    svc = launch(service(), base_config(database, Health={"Path": "/healthz"},
                                        HTTP={"ShutdownTimeout": 5}))
    health_until(svc, 200)
    # A kept-alive connection waiting for its next request when the stop comes: the drain lets
    # it ask within a second, and the answer comes from the health check told of the stop.
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=10)
    conn.request("GET", "/healthz")
    assert conn.getresponse().read()
    time.sleep(0.05)  # the answer is out: the connection waits for the next request
    svc.signal(signal.SIGTERM)
    svc.wait_for("接收到信号")
    time.sleep(0.2)
    conn.request("GET", "/healthz")
    response = conn.getresponse()
    body = json.loads(response.read())
    assert (response.status, body["reasons"]) == (503, ["stopping"]), body
    assert response.will_close
    conn.close()
    assert svc.wait() == 0


@pytest.mark.parametrize("config, error", [
    ({"Health": {"Path": "/core/healthz"}}, "health path /core/healthz lies below the API's prefix"),
    ({"Health": {"Path": "healthz"}}, "health path must be a plain absolute path: healthz"),
    ({"Health": {"Path": "/h/:part"}}, "health path must be a plain absolute path: /h/:part"),
    ({"Health": {"Path": "/metrics"}, "Metrics": {"Enable": True}},
     "health path /metrics is the metrics path"),
])
def test_a_path_that_could_shadow_a_route_is_refused(service, database, config, error):
    svc = service()
    svc.write_config(base_config(database, **config))
    for args in (("-c", "./conf/config.json"), ("-t", "-c", "./conf/config.json")):
        assert svc.run(*args, timeout=60) == 1, svc.stderr
        assert re.search(r'level=error msg="' + re.escape(error), svc.stderr), svc.stderr


class NotifySocket:
    """The service manager's end of the notification socket: a datagram socket on a path."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # (time received, {key: value})

    def receive_until(self, key, value=None, timeout=20):
        """Collects notifications until one sets key (to value, when given); returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            fields = dict(line.split("=", 1) for line in data.splitlines() if "=" in line)
            self.messages.append((time.monotonic(), fields))
            if key in fields and (value is None or fields[key] == value):
                return fields
        raise AssertionError(f"no {key}={value} within {timeout}s: {self.messages}")

    def close(self):
        self.sock.close()
        os.unlink(self.path)


def test_the_service_manager_is_told_ready_healthy_alive_and_stopping(service, database,
                                                                    tmp_path):
    notify = NotifySocket(tmp_path / "notify")
    try:
        svc = service()
        svc.write_config(base_config(database, Health={"Path": "/healthz"}))
        svc.start("-c", "./conf/config.json",
                  env={"NOTIFY_SOCKET": notify.path, "WATCHDOG_USEC": "600000"})
        ready = notify.receive_until("READY", "1")
        # Ready means serving: the port takes connections at once.
        socket.create_connection(("127.0.0.1", json.loads(svc.workdir.joinpath(
            "conf/config.json").read_text())["HTTP"]["Port"]), timeout=1).close()
        if ready.get("STATUS") != "serving, healthy":
            notify.receive_until("STATUS", "serving, healthy")
        # Keep-alives every third of the 0.6 s watchdog interval.
        first = notify.receive_until("WATCHDOG", "1")
        for _ in range(3):
            notify.receive_until("WATCHDOG", "1", timeout=2)
        keep_alives = [t for t, fields in notify.messages if fields.get("WATCHDOG") == "1"]
        assert len(keep_alives) >= 4, first
        svc.signal(signal.SIGTERM)
        notify.receive_until("STOPPING", "1")
        assert svc.wait() == 0
    finally:
        notify.close()
