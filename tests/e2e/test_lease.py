"""Several instances on one database with the refresh lease on: one refreshes at a time, a holder
that dies is replaced once its lease runs out, one that stops hands over at once, and a database
outage takes the lease from everyone until the database is back."""
import re
import signal
import time

import pytest

from conftest import free_port, parse_text_line
from ferretdb import FerretDB

LEASE = 1.5  # seconds


def config_for(uri, db_name, batch=0):
    config = {
        "RunMode": "release",
        "DB": db_name,
        "RefreshInterval": "200ms",
        "Refresh": {"Lease": f"{int(LEASE * 1000)}ms", "Batch": batch},
        "Mongo": {"Addr": uri},
        "Log": {"Level": 5, "Output": "stderr"},
        "HTTP": {"Host": "127.0.0.1", "Port": free_port(), "ShutdownTimeout": 1},
    }
    return config


class Watch:
    """Follows the logs of several instances, recording when (on the test's clock) each pass
    start and end, and each lease line, first appeared."""

    LINE = re.compile(r"^(更新名称开始|更新名称结束|刷新租约已获得|刷新租约已失去|刷新租约已释放)"
                      r": 实例=(\S+?)(?:[,.]\s|$)")

    def __init__(self, services):
        self.services = services
        self.seen = [0] * len(services)
        self.events = []  # (time, index of the service, kind, instance id)

    def poll(self):
        now = time.monotonic()
        for i, svc in enumerate(self.services):
            lines = svc.stderr.splitlines()
            complete = lines if svc.stderr.endswith("\n") else lines[:-1]
            for line in complete[self.seen[i]:]:
                m = self.LINE.match(parse_text_line(line).get("msg", ""))
                if m:
                    self.events.append((now, i, m.group(1), m.group(2)))
            self.seen[i] = len(complete)

    def run(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.poll()
            time.sleep(0.02)

    def wait_for(self, kind, seconds, index=None, after=0.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.poll()
            for event in self.events:
                if event[2] == kind and event[0] >= after and index in (None, event[1]):
                    return event
            time.sleep(0.02)
        raise AssertionError(f"no {kind} within {seconds}s: {self.events}")

    def wait_for_count(self, kind, count, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.poll()
            if sum(1 for event in self.events if event[2] == kind) >= count:
                return
            time.sleep(0.02)
        raise AssertionError(f"fewer than {count} {kind} within {seconds}s: {self.events}")

    def passes(self, ended_at=None):
        """Each instance's passes as (start, end, index); a pass still open ends at its
        instance's entry of ended_at (a kill time) or now."""
        ended_at = ended_at or {}
        out, open_at = [], {}
        for t, i, kind, _ in self.events:
            if kind == "更新名称开始":
                open_at[i] = t
            elif kind == "更新名称结束" and i in open_at:
                out.append((open_at.pop(i), t, i))
        for i, t in open_at.items():
            out.append((t, ended_at.get(i, time.monotonic()), i))
        return sorted(out)

    def assert_no_overlap(self, ended_at=None):
        passes = self.passes(ended_at)
        for (s1, e1, i1), (s2, _, i2) in zip(passes, passes[1:]):
            assert i1 == i2 or s2 >= e1, f"passes overlap: {passes}"
        return passes


@pytest.fixture
def node_db(database, request):
    client = database.client()
    name = "lease_" + "".join(ch if ch.isalnum() else "_" for ch in request.node.name)[:40]
    client[name]["node"].insert_many(
        [{"_id": f"n{i:04d}", "name": f"pump-{i}"} for i in range(300)])
    yield name, client[name]
    client.drop_database(name)
    client.close()


def start_instances(service, uri, db_name, count, batch=0):
    services = []
    for _ in range(count):
        svc = service()
        svc.write_config(config_for(uri, db_name, batch))
        svc.start("-c", "./conf/config.json")
        services.append(svc)
    return services


@pytest.mark.parametrize("batch", [0, 40], ids=["serial", "bulk"])
def test_one_refresher_at_a_time_and_a_dead_holder_is_replaced(service, database, node_db, batch):
    db_name, db = node_db
    services = start_instances(service, database.uri, db_name, 3, batch)
    watch = Watch(services)
    taken = watch.wait_for("刷新租约已获得", 15)
    watch.wait_for_count("更新名称结束", 2, 60)  # the first pass writes all 300 names
    watch.run(1)

    # Exactly one instance took the lease and ran passes; the others only waited.
    holders = {i for _, i, kind, _ in watch.events if kind in ("刷新租约已获得", "更新名称开始")}
    assert holders == {taken[1]}, watch.events
    assert len(watch.assert_no_overlap()) >= 2
    assert db["node"].count_documents({"_name": {"$exists": True}}) == 300
    ids = {instance for _, _, _, instance in watch.events}
    assert len(ids) == 1 and re.fullmatch(r".+-\d+-[0-9a-f]{6}", ids.pop())
    terms = list(db["nimbrel_lease"].find({"lease": "refresh"}))
    assert [(t["term"], t["holder"]) for t in terms] == [(1, taken[3])]

    # Killed: another instance takes over once the lease has run out (it was renewed at most a
    # third of its length before the kill), within a tenth of its length after that.
    holder = services[taken[1]]
    holder.proc.send_signal(signal.SIGKILL)
    holder.proc.wait()
    killed_at = time.monotonic()
    successor = watch.wait_for("刷新租约已获得", LEASE * 2, after=killed_at)
    assert successor[1] != taken[1]
    assert successor[0] - killed_at <= LEASE * 1.1 + 1.0, successor[0] - killed_at
    watch.run(1.5)
    passes = watch.assert_no_overlap({taken[1]: killed_at})
    assert any(i == successor[1] for _, _, i in passes)

    # Stopped normally: it gives the lease up and the last instance takes it without waiting for
    # the lease to run out.
    services[successor[1]].signal(signal.SIGTERM)
    assert services[successor[1]].wait() == 0
    stopped_at = time.monotonic()
    watch.wait_for("刷新租约已释放", 5, index=successor[1])
    last = watch.wait_for("刷新租约已获得", LEASE, after=stopped_at)
    assert last[1] not in (taken[1], successor[1])
    assert last[0] - stopped_at < LEASE
    watch.run(0.5)
    watch.assert_no_overlap({taken[1]: killed_at})


def test_a_database_outage_takes_the_lease_from_everyone(service, tmp_path):
    db = FerretDB()
    if not db.self_started:
        pytest.skip("needs a database server the test can stop")
    db.start()
    try:
        client = db.client()
        client["lease_outage"]["node"].insert_many(
            [{"_id": f"n{i}", "name": f"pump-{i}"} for i in range(50)])
        client.close()
        uri = db.uri + "?serverSelectionTimeoutMS=1000&connectTimeoutMS=1000"
        services = start_instances(service, uri, "lease_outage", 2)
        for svc in services:
            svc.wait_for(r"HTTP server is running at")
        watch = Watch(services)
        taken = watch.wait_for("刷新租约已获得", 15)

        db.stop(keep_data=True)
        down_at = time.monotonic()
        lost = watch.wait_for("刷新租约已失去", LEASE * 3, index=taken[1])
        # Renewals fail (each after the 1 s server selection time-out) until less than a third
        # of the lease is left.
        assert lost[0] - down_at <= LEASE + 1.5
        watch.run(LEASE)
        assert not [e for e in watch.events if e[2] == "刷新租约已获得" and e[0] > down_at]
        assert all(svc.proc.poll() is None for svc in services)

        db.start()
        up_at = time.monotonic()
        watch.wait_for("刷新租约已获得", 20, after=up_at)
        watch.run(1)
        watch.assert_no_overlap()
        for svc in services:
            svc.signal(signal.SIGTERM)
            assert svc.wait() == 0
    finally:
        db.stop()
