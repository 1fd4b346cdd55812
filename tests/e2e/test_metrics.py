"""Metrics end to end (the Metrics section): the Prometheus text at the metrics path, counting
requests, forwards to the core service, refresh passes and the build; off by default; a path
that would shadow the API refused at start-up and by -t."""
import os
import re
import time
import urllib.error
import urllib.request

import pytest

from conftest import base_config, launch
from stand_in_core import Core

NOT_FOUND = '{"code":404,"message":"资源不存在"}'


def get(url, method="GET"):
    request = urllib.request.Request(url, method=method)
    try:
        with urllib.request.urlopen(request, timeout=15) as response:
            return response.status, response.headers, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def samples(text):
    """name{labels} -> value of every sample line."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            found[key] = float(value)
    return found


def scrape(svc, path="/metrics"):
    status, headers, body = get(svc.url + path)
    assert status == 200, body
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    return samples(body)


def scrape_until(svc, sample, at_least, timeout=15):
    """Scrapes until the sample reaches at_least; returns that scrape."""
    deadline = time.time() + timeout
    while True:
        metrics = scrape(svc)
        if metrics.get(sample, 0) >= at_least:
            return metrics
        assert time.time() < deadline, metrics
        time.sleep(0.1)


@pytest.fixture
def nodes(database):
    client = database.client()
    name = "metrics_test"
    client[name]["node"].insert_many([{"_id": f"n{i}", "name": f"pump-{i}"} for i in range(5)] +
                                     [{"_id": "g", "name": "gateway"}])
    yield name
    client.drop_database(name)
    client.close()


def test_requests_forwards_passes_and_build_are_counted(service, database, nodes):
    core = Core()
    try:
        config = base_config(database, DB=nodes, RefreshInterval="100ms",
                             CoreAddress=core.address, Metrics={"Enable": True})
        svc = launch(service(), config)
        assert get(svc.url + "/core/node?query=%7B%7D")[0] == 200
        assert get(svc.url + "/core/node?query=%7B%7D")[0] == 200
        assert get(svc.url + "/core/nothing")[0] == 404
        for method in ("BREW", "WHEN", "POST"):
            assert get(svc.url + "/core/node", method)[0] == 404
        # The core now closes every connection without an answer.
        core.answer = lambda handler: setattr(handler, "close_connection", True)
        assert get(svc.url + "/core/node?query=%7B%7D")[0] == 502

        metrics = scrape_until(svc, 'nimbrel_refresh_passes_total{result="ok"}', 2)
    finally:
        core.stop()

    requests = 'nimbrel_http_requests_total{method="%s",route="%s",status="%s"}'
    assert metrics[requests % ("GET", "/core/node", 200)] == 2
    assert metrics[requests % ("GET", "/core/node", 502)] == 1
    assert metrics[requests % ("GET", "none", 404)] == 1
    # Any method a caller makes up is "other": the series stay few.
    assert metrics[requests % ("other", "none", 404)] == 2
    assert metrics[requests % ("POST", "none", 404)] == 1
    assert metrics['nimbrel_http_request_duration_seconds_count{method="GET",route="/core/node"}'] \
        == 3
    assert metrics["nimbrel_upstream_duration_seconds_count"] == 3
    assert metrics["nimbrel_upstream_errors_total"] == 1
    assert metrics['nimbrel_build_info{version="v3.0.1"}'] == 1

    passes = metrics['nimbrel_refresh_passes_total{result="ok"}']
    assert metrics['nimbrel_refresh_passes_total{result="failed"}'] == 0
    assert metrics["nimbrel_refresh_pass_duration_seconds_count"] >= passes
    # Every pass reads the six nodes; the first writes the five numbered names, and so on.
    assert metrics["nimbrel_refresh_nodes_read_total"] >= 6 * passes
    assert metrics["nimbrel_refresh_names_written_total"] >= 5 * passes
    assert metrics["nimbrel_refresh_database_errors_total"] == 0


def test_a_pass_that_cannot_read_the_nodes_counts_as_failed(service, database):
    client = database.client()
    name = "metrics_failed_pass"
    # A name that is not text fails the read of the whole list.
    client[name]["node"].insert_many([{"_id": "a", "name": "pump-1"}, {"_id": "b", "name": 7}])
    try:
        svc = launch(service(), base_config(database, DB=name, RefreshInterval="100ms",
                                            Metrics={"Enable": True}))
        metrics = scrape_until(svc, 'nimbrel_refresh_passes_total{result="failed"}', 2)
        assert metrics['nimbrel_refresh_passes_total{result="ok"}'] == 0
        assert metrics["nimbrel_refresh_database_errors_total"] >= 2
        assert metrics["nimbrel_refresh_names_written_total"] == 0
    finally:
        client.drop_database(name)
        client.close()


def test_off_by_default_the_path_keeps_its_answer(service, database):
    svc = launch(service(), base_config(database))
    status, _, body = get(svc.url + "/metrics")
    assert (status, body) == (404, NOT_FOUND)


def test_a_path_of_its_own(service, database):
    svc = launch(service(), base_config(database, Metrics={"Enable": True, "Path": "/ops/stats"}))
    assert "nimbrel_build_info" in get(svc.url + "/ops/stats")[2]
    assert get(svc.url + "/metrics")[0] == 404


@pytest.mark.parametrize("path, error", [
    ("/core/metrics", "metrics path /core/metrics lies below the API's prefix /core/"),
    ("/core", "metrics path /core lies below the API's prefix /core/"),
    ("metrics", "metrics path must be a plain absolute path: metrics"),
    ("/m/*all", "metrics path must be a plain absolute path: /m/*all"),
])
def test_a_path_that_could_shadow_the_api_is_refused(service, database, path, error):
    svc = service()
    svc.write_config(base_config(database, Metrics={"Enable": True, "Path": path}))
    for args in (("-c", "./conf/config.json"), ("-t", "-c", "./conf/config.json")):
        assert svc.run(*args, timeout=60) == 1, svc.stderr
        assert re.search(r'level=error msg="' + re.escape(error) + '"', svc.stderr), svc.stderr


def test_the_process_metrics_are_those_of_the_process(service, database):
    before = time.time()
    svc = launch(service(), base_config(database, Metrics={"Enable": True}))
    after = time.time()
    metrics = scrape(svc)
    limits = open(f"/proc/{svc.proc.pid}/limits").read()
    soft = int(re.search(r"^Max open files\s+(\d+)", limits, re.M).group(1))
    assert metrics["process_max_fds"] == soft
    open_fds = len(os.listdir(f"/proc/{svc.proc.pid}/fd"))
    # The scrape's own connection and listing come and go; the rest stays.
    assert abs(metrics["process_open_fds"] - open_fds) <= 3, (metrics["process_open_fds"], open_fds)
    rss_kib = int(re.search(r"^VmRSS:\s+(\d+) kB", open(f"/proc/{svc.proc.pid}/status").read(),
                            re.M).group(1))
    assert 0.5 < metrics["process_resident_memory_bytes"] / (rss_kib * 1024) < 2
    assert metrics["process_virtual_memory_bytes"] >= metrics["process_resident_memory_bytes"]
    assert metrics["process_cpu_seconds_total"] >= 0
    # Clock ticks and whole boot seconds: a second of slack on either side.
    assert before - 1 <= metrics["process_start_time_seconds"] <= after + 1, \
        (before, metrics["process_start_time_seconds"], after)
