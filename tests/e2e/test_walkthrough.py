"""The local run end to end: scripts/run itself (without building) on free ports and a data
directory of its own, then the README's walkthrough against it: node queries sorted on name
through nimbrel (natural order) and asked of the demo core directly (text order), the count
header, bad queries relayed, and the stop by a signal to the script, which takes nimbrel, the
demo core and the database with it."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time

import pymongo
import pytest
import requests

from conftest import ROOT, free_port

READY_TIMEOUT = 90  # database start, seeding, demo core start, nimbrel's first refresh pass
STOP_TIMEOUT = 60   # longer than the script's own bounds on each process (20 + 10 + 10 s)
REFRESH_DONE = "更新名称完成"


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def require_build():
    # scripts/run with NO_BUILD=1 runs build/nimbrel, whatever NIMBREL_BIN names.
    if not os.access(ROOT / "build" / "nimbrel", os.X_OK):
        pytest.skip("build/nimbrel not built")


def default_sigint():
    # A shell cannot trap a signal that was ignored when it started (as in a background job of
    # a non-interactive shell); the script must get SIGINT as a terminal would deliver it.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class LocalRun:
    """scripts/run as a subprocess in a session (and process group) of its own."""

    def __init__(self, workdir, data_dir, name="run", env=None):
        self.env = env or {}
        ports = set()
        while len(ports) < 3:
            ports.add(free_port())
        self.db_port, self.core_port, self.http_port = sorted(ports)
        self.data_dir = data_dir
        self.stdout_path = workdir / f"{name}.stdout"
        self.stderr_path = workdir / f"{name}.stderr"
        self.proc = None

    @property
    def ports(self):
        return {"database": self.db_port, "demo core": self.core_port, "nimbrel": self.http_port}

    def start(self, **extra_env):
        env = dict(os.environ, NO_BUILD="1", NIMBREL_DATA_DIR=str(self.data_dir),
                   NIMBREL_DB_PORT=str(self.db_port), NIMBREL_CORE_PORT=str(self.core_port),
                   NIMBREL_HTTP_PORT=str(self.http_port))
        env.update(self.env)
        env.update(extra_env)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([str(ROOT / "scripts" / "run")], cwd=ROOT, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         start_new_session=True, preexec_fn=default_sigint)
        return self

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def output(self):
        return f"stdout:\n{self.stdout}\nstderr:\n{self.stderr}"

    def wait_ready(self):
        """Until nimbrel answers and its first name refresh pass is done."""
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            status = self.proc.poll()
            assert status is None, f"scripts/run ended ({status}) at start-up:\n{self.output()}"
            if REFRESH_DONE in self.stderr and port_open(self.http_port):
                return self
            time.sleep(0.1)
        raise AssertionError(f"not ready within {READY_TIMEOUT}s:\n{self.output()}")

    def stop(self, sig=signal.SIGINT):
        """Signals the script (by its pid) and returns its exit status."""
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"scripts/run still running {STOP_TIMEOUT}s after {sig!r}:\n"
                                 f"{self.output()}") from None

    def finish(self):
        """Teardown: whatever a test left running goes, the script's process group last."""
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)

    def nimbrel(self, query, **kwargs):
        return get(self.http_port, query, **kwargs)

    def core(self, query, **kwargs):
        return get(self.core_port, query, **kwargs)

    def stored_nodes(self, **filter_):
        client = pymongo.MongoClient(f"mongodb://127.0.0.1:{self.db_port}/",
                                     serverSelectionTimeoutMS=10000)
        try:
            return list(client["nimbrel"]["node"].find(filter_))
        finally:
            client.close()


def get(port, query, url=None):
    params = None if query is None else {"query": query}
    return requests.get(url or f"http://127.0.0.1:{port}/core/node", params=params, timeout=20)


def names(response):
    assert response.status_code == 200, response.text
    assert response.headers["Content-Type"] == "application/json"
    return [node["name"] for node in response.json()]


def natural_key(name):
    """pump-7 < pump-10: the text before the last '-', then the number after it."""
    prefix, _, number = name.rpartition("-")
    return prefix, int(number)


@pytest.fixture(scope="module")
def local_run(tmp_path_factory):
    require_build()
    workdir = tmp_path_factory.mktemp("local-run")
    run = LocalRun(workdir, workdir / "data")
    try:
        yield run.start().wait_ready()
    finally:
        run.finish()


# ---- the README's walkthrough ------------------------------------------------------------------

def readme_queries():
    """(port, query) of the curl commands in the README's local-run section."""
    text = (ROOT / "README.md").read_text()
    section = text.split("### The local run", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"curl -s http://127\.0\.0\.1:(\d+)/core/node -G --data-urlencode "
                      r"'query=([^']*)'", section)


def test_readme_walkthrough_shows_pump_7_before_pump_10_only_through_nimbrel(local_run):
    queries = readme_queries()
    assert {port for port, _ in queries} == {"8080", "8081"}, queries
    for port, query in queries:
        if port == "8080":
            listed = names(local_run.nimbrel(query))
            assert listed.index("pump-7") < listed.index("pump-10"), listed
        else:
            listed = names(local_run.core(query))
            assert listed.index("pump-10") < listed.index("pump-7"), listed


def test_the_api_viewer_the_readme_links_to_is_served(local_run):
    text = (ROOT / "README.md").read_text().split("### The local run", 1)[1].split("\n## ", 1)[0]
    links = re.findall(r"<http://127\.0\.0\.1:8080(/core/swagger/[^>]*)>", text)
    assert links == ["/core/swagger/index.html"], links
    base = f"http://127.0.0.1:{local_run.http_port}/core/swagger/"
    page = requests.get(base + "index.html", timeout=20)
    assert page.status_code == 200 and "text/html" in page.headers["Content-Type"]
    assert "swagger-ui-bundle.js" in page.text
    document = requests.get(base + "doc.json", timeout=20).json()
    assert document["info"]["title"] == "定时转换名称"


@pytest.mark.parametrize("prefix", ["pump-", "valve-", "sensor-", "area-2-pump-"])
@pytest.mark.parametrize("direction", [1, -1])
def test_sort_on_name_is_natural_through_nimbrel_and_textual_at_the_core(local_run, prefix,
                                                                          direction):
    query = f'{{"sort":{{"name":{direction}}},"filter":{{"name":{{"$regex":"^{prefix}"}}}}}}'
    stored = [node["name"] for node in local_run.stored_nodes(name={"$regex": f"^{prefix}"})]
    natural = sorted(stored, key=natural_key, reverse=direction < 0)
    textual = sorted(stored, reverse=direction < 0)
    assert natural != textual, f"the seeded {prefix}* names do not show the problem: {stored}"

    assert names(local_run.nimbrel(query)) == natural
    assert names(local_run.core(query)) == textual


# ---- numbers past 999: the README's run with a wider Refresh.Width ----------------------------

def readme_width_example():
    """The width, the query and the answer of the README's local run with a wider width."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Numbers past 999\n", 1)[1].split("\n## ", 1)[0]
    width = re.search(r"^env REFRESH\.WIDTH=(\d+) scripts/run$", section, re.M).group(1)
    query = re.search(r"curl -s http://127\.0\.0\.1:8080/core/node -G --data-urlencode "
                      r"'query=([^']*)'\n```\n```\n(.*?)\n```", section, re.S)
    return width, query.group(1), json.loads(query.group(2))


def test_readme_width_example_rewrites_and_sorts_sensor_1000_last(tmp_path):
    require_build()
    width, query, shown = readme_width_example()
    assert width == "6"
    data = tmp_path / "data"
    first = LocalRun(tmp_path, data, "three")
    wide = LocalRun(tmp_path, data, "six", env={"REFRESH.WIDTH": width})
    try:
        # As the README goes: a run with the default width, stopped, then started with six.
        first.start().wait_ready()
        assert '"Width": 3' in first.stdout
        assert {n["name"]: n["_name"] for n in first.stored_nodes(type="sensor")}["sensor-99"] \
            == "sensor-099"
        assert first.stop(signal.SIGTERM) == 0, first.output()

        wide.start().wait_ready()
        assert '"Width": 6' in wide.stdout  # the printout shows the key from the environment
        answered = wide.nimbrel(query).json()
        assert answered == shown
        listed = [node["name"] for node in answered]
        assert listed == sorted(listed, key=natural_key)
        assert listed.index("sensor-99") < listed.index("sensor-100") < listed.index("sensor-1000")
        # The first pass rewrote every numbered demo node.
        named = [n for n in wide.stored_nodes() if "_name" in n]
        assert len(named) == len(wide.stored_nodes()) - 1  # all but gateway
        assert all(re.search(r"-\d{6,}$", n["_name"]) for n in named), named
    finally:
        wide.finish()
        first.finish()


# ---- what the demo core answers, through nimbrel -----------------------------------------------

@pytest.mark.parametrize("with_count", [True, False])
def test_count_header_counts_every_match_whatever_skip_and_limit(local_run, with_count):
    query = ('{"sort":{"name":1},"filter":{"name":{"$regex":"^pump-"}},"skip":2,"limit":3,'
             f'"withCount":{"true" if with_count else "false"}}}')
    stored = sorted((node["name"] for node in local_run.stored_nodes(name={"$regex": "^pump-"})),
                    key=natural_key)

    response = local_run.nimbrel(query)
    assert names(response) == stored[2:5]
    if with_count:
        assert response.headers["count"] == str(len(stored))
    else:
        assert "count" not in response.headers


@pytest.mark.parametrize("query, keys", [
    (None, None),                          # every field as stored
    ('{"project":{"name":1}}', {"id", "name"}),
    ('{"project":{"_id":0,"type":1}}', {"type"}),
])
def test_nodes_come_with_id_as_text_and_their_stored_fields(local_run, query, keys):
    stored = {node["_id"]: node for node in local_run.stored_nodes()}
    answered = local_run.nimbrel(query).json()
    assert len(answered) == len(stored)
    if keys is None:
        assert {node["id"]: node for node in answered} == {
            ident: {"id": ident, **{k: v for k, v in node.items() if k != "_id"}}
            for ident, node in stored.items()}
        assert any("_name" in node for node in answered)  # the refresh has written them
    else:
        assert all(set(node) == keys for node in answered), answered


def assert_core_refused(response):
    assert response.status_code == 400, response.text
    assert response.headers["Content-Type"] == "application/json"
    body = response.json()
    assert body["code"] == 400 and body["message"], body


@pytest.mark.parametrize("query", [
    '{"sort":{"name":1},"bogus":1}',              # an unknown key (in a rewritten query)
    '{"where":{"name":"pump-7"}}',                # an unknown key (forwarded as it is)
    'null',                                       # no object
    '{"sort":{"type":2}}',                        # a sort direction other than 1 or -1
    '{"limit":-1}',
    '{"skip":"2"}',
    '{"filter":"pump-7"}',
    '{"withCount":1}',
    '{"filter":{"name":{"$nosuch":1}}}',          # refused by the database
])
def test_a_bad_query_gets_the_demo_core_400_relayed(local_run, query):
    direct = local_run.core(query)
    assert_core_refused(direct)

    relayed = local_run.nimbrel(query)
    assert (relayed.status_code, relayed.content) == (400, direct.content)


# nimbrel answers these itself and never forwards them; the demo core refuses them as well.
@pytest.mark.parametrize("query", ['[{"filter":{}}]', '"pump-7"', 'name=pump-7', '{"sort":'])
def test_the_demo_core_refuses_what_is_no_json_object(local_run, query):
    assert_core_refused(local_run.core(query))


def test_other_paths_of_the_demo_core_are_not_found(local_run):
    response = get(local_run.core_port, None, url=f"http://127.0.0.1:{local_run.core_port}/x")
    assert response.status_code == 404
    assert response.json()["code"] == 404


# ---- starting again, and stopping --------------------------------------------------------------

def assert_everything_gone(run):
    still_open = [name for name, port in run.ports.items() if port_open(port)]
    assert not still_open, f"{still_open} still listening:\n{run.output()}"


def test_a_signal_to_the_script_stops_everything_and_the_data_stays(tmp_path):
    require_build()
    data = tmp_path / "data"
    first = LocalRun(tmp_path, data, "first")
    runs = [first]
    try:
        first.start().wait_ready()
        assert re.search(r"seeded \d+ demo nodes", first.stdout), first.output()
        seeded = len(first.stored_nodes())

        # A second run on the same data directory refuses to start and leaves the first alone.
        clash = LocalRun(tmp_path, data, "clash")
        runs.append(clash)
        assert clash.start().proc.wait(timeout=STOP_TIMEOUT) == 1, clash.output()
        assert "in use" in clash.stderr
        assert first.proc.poll() is None
        assert names(first.nimbrel('{"filter":{"name":"pump-7"}}')) == ["pump-7"]

        assert first.stop(signal.SIGINT) == 0, first.output()  # nimbrel's status: ordered stop
        assert "接收到信号[interrupt]" in first.stderr and "服务退出" in first.stderr
        assert_everything_gone(first)

        # Started again on the same data: no second seeding, the nodes are still there.
        again = LocalRun(tmp_path, data, "again")
        runs.append(again)
        again.start().wait_ready()
        assert "seeded" not in again.stdout, again.output()
        assert len(again.stored_nodes()) == seeded
        assert again.stop(signal.SIGTERM) == 0, again.output()
        assert "服务退出" in again.stderr
        assert_everything_gone(again)
    finally:
        for run in runs:
            run.finish()


# ---- the local cluster -------------------------------------------------------------------------

def test_the_cluster_nginx_routes_around_an_instance_whose_health_fails(tmp_path):
    # INSTANCES=2: nginx in front of two instances. One of them is frozen (SIGSTOP): the kernel
    # still takes connections for it, so only its health check (which no longer answers) can tell
    # nginx to leave it out; queries through nginx keep being answered by the other.
    require_build()
    if not shutil.which("nginx"):
        pytest.skip("nginx is not installed (scripts/run installs it)")
    run = LocalRun(tmp_path, tmp_path / "data", "cluster")
    frozen = None
    try:
        run.start(INSTANCES="2")
        deadline = time.monotonic() + READY_TIMEOUT
        while not re.search(r"nginx on http://127\.0\.0\.1:\d+ in front of 2", run.stderr):
            assert run.proc.poll() is None, run.output()
            assert time.monotonic() < deadline, run.output()
            time.sleep(0.2)
        assert names(run.nimbrel('{"filter":{"name":"pump-7"}}')) == ["pump-7"]
        start_line = (run.data_dir / "log" / "instance-1.log").read_text(errors="replace")
        frozen = int(re.search(r"进程号：(\d+)", start_line).group(1))
        os.kill(frozen, signal.SIGSTOP)
        frozen_port = run.http_port + 11
        while f"127.0.0.1:{frozen_port} down;" not in run.stderr:
            assert time.monotonic() < deadline + 30, run.output()
            time.sleep(0.2)

        def pump_7(timeout):
            return requests.get(f"http://127.0.0.1:{run.http_port}/core/node",
                                params={"query": '{"filter":{"name":"pump-7"}}'}, timeout=timeout)

        # nginx reloads in the background: for a moment a query may meet an old worker, which
        # still sends every other one to the frozen instance (where it would wait 60 s). Then
        # every query is answered: ten in a row, well within the time the old workers need.
        in_a_row = 0
        until = time.monotonic() + 30
        while in_a_row < 10:
            assert time.monotonic() < until, run.output()
            try:
                assert names(pump_7(timeout=5)) == ["pump-7"]
                in_a_row += 1
            except requests.Timeout:
                in_a_row = 0
        os.kill(frozen, signal.SIGCONT)
        frozen = None
        changes = run.stderr.count("health changed")
        while run.stderr.count("health changed") == changes:
            assert time.monotonic() < deadline + 60, run.output()
            time.sleep(0.2)
        last_change = [line for line in run.stderr.splitlines() if "health changed" in line][-1]
        assert f"127.0.0.1:{frozen_port};" in last_change, run.output()
    finally:
        if frozen is not None:
            os.kill(frozen, signal.SIGCONT)
        run.finish()
