"""The name refresh task end to end: documents in a real database, log lines, shutdown."""
import random
import re
import signal
import time

import pytest
from bson import ObjectId

from conftest import free_port, launch, log_lines, parse_text_line
from ferretdb import FerretDB
from test_metrics import scrape_until

# stored name -> written _name (None: not written); error: a "设备最后一位非数字" line is logged
NAME_TABLE = [
    ("pump-7", "pump-007", False),
    ("pump-07", "pump-007", False),
    ("pump-0007", "pump-007", False),
    ("pump-1234", "pump-1234", False),
    ("pump-007", "pump-007", False),
    ("area-3-pump-12", "area-3-pump-012", False),
    ("pump-+7", "pump-007", False),
    ("pump--7", "pump--007", False),
    ("-7", "-007", False),
    ("pump", None, False),
    ("", None, False),
    ("pump-", None, True),
    ("pump-7a", None, True),
    ("pump- 7", None, True),
    ("pump-7.5", None, True),
    ("pump-99999999999999999999", None, True),
]


def config_for(db_uri, db_name, interval="100ms", level=5, batch=0):
    config = {
        "RunMode": "release",
        "DB": db_name,
        "RefreshInterval": interval,
        "Mongo": {"Addr": db_uri},
        "Log": {"Level": level, "Output": "stderr"},
        "HTTP": {"Host": "127.0.0.1", "Port": free_port(), "ShutdownTimeout": 1},
    }
    if batch:
        config["Refresh"] = {"Batch": batch}
    return config


# The serial pass (one update per node) and the bulk pass (writes of this many updates) must
# leave the same collection behind.
PASSES = pytest.mark.parametrize("batch", [0, 3], ids=["serial", "bulk"])


def messages(svc):
    return [parse_text_line(line) for line in log_lines(svc.stderr)]


def wait_for_passes(svc, count, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if svc.stderr.count("更新名称完成") >= count:
            return
        assert svc.proc.poll() is None, svc.stderr
        time.sleep(0.05)
    raise AssertionError(f"fewer than {count} passes:\n{svc.stderr}")


@pytest.fixture
def nodes(database, request):
    client = database.client()
    name = f"{database.database_name}_{request.node.name[:40]}".replace("[", "_").replace("]", "_")
    name = "".join(ch if ch.isalnum() or ch == "_" else "_" for ch in name)[:60]
    yield name, client[name]["node"]
    client.drop_database(name)
    client.close()


@PASSES
def test_every_stored_name_of_the_table(service, database, nodes, batch):
    db_name, collection = nodes
    for i, (stored, _, _) in enumerate(NAME_TABLE):
        collection.insert_one({"_id": f"n{i}", "name": stored})
    collection.insert_one({"_id": "missing"})
    collection.insert_one({"_id": "null", "name": None})
    svc = service()
    svc.write_config(config_for(database.uri, db_name, batch=batch))
    svc.start("-c", "./conf/config.json")
    wait_for_passes(svc, 2)

    written = {doc["_id"]: doc.get("_name") for doc in collection.find()}
    for i, (stored, expected, _) in enumerate(NAME_TABLE):
        assert written[f"n{i}"] == expected, stored
    assert written["missing"] is None and written["null"] is None

    errors = [m for m in messages(svc) if m.get("msg", "").startswith("设备最后一位非数字")]
    first_pass = {m["msg"] for m in errors}
    expected_errors = {i for i, row in enumerate(NAME_TABLE) if row[2]}
    for i in expected_errors:
        assert any(msg.startswith(f"设备最后一位非数字: 设备=n{i}. ") for msg in first_pass), i
    assert len(first_pass) == len(expected_errors)
    out_of_range = next(m for m in first_pass if "99999999999999999999" in m)
    assert "out of range" in out_of_range
    assert all(m["level"] == "error" and "version" not in m for m in errors)
    assert "invalid syntax" in next(m for m in first_pass if m.startswith("设备最后一位非数字: 设备=n11."))

    # A stale _name is put right by the next pass.
    collection.update_one({"_id": "n4"}, {"$set": {"_name": "stale"}})
    passes = svc.stderr.count("更新名称完成")
    wait_for_passes(svc, passes + 2)
    assert collection.find_one({"_id": "n4"})["_name"] == "pump-007"


# stored name -> _name with the width absent, with Refresh.Width 6 (None: never written)
WIDTH_TABLE = [
    ("pump-7", "pump-007", "pump-000007"),
    ("pump-0042", "pump-042", "pump-000042"),
    ("area-3-pump-12", "area-3-pump-012", "area-3-pump-000012"),
    ("pump-1234", "pump-1234", "pump-001234"),
    ("pump-123456", "pump-123456", "pump-123456"),  # as wide already: the same under both
    ("pump-1234567", "pump-1234567", "pump-1234567"),  # wider than the width: never cut
    ("gateway", None, None),
    ("pump-7a", None, None),
]


@PASSES
def test_a_width_change_rewrites_what_the_pass_writes(service, database, nodes, batch):
    db_name, collection = nodes
    collection.insert_many([{"_id": f"n{i}", "name": name}
                            for i, (name, _, _) in enumerate(WIDTH_TABLE)])

    def run(width, column):
        config = config_for(database.uri, db_name, interval="1h", batch=batch)
        config.setdefault("Refresh", {})
        if width:
            config["Refresh"]["Width"] = width
        config["Metrics"] = {"Enable": True}
        svc = launch(service(), config)
        metrics = scrape_until(svc, 'nimbrel_refresh_passes_total{result="ok"}', 1, timeout=30)
        written = {doc["_id"]: doc.get("_name") for doc in collection.find()}
        assert written == {f"n{i}": row[column] for i, row in enumerate(WIDTH_TABLE)}
        svc.stop()
        return svc, metrics["nimbrel_refresh_names_written_total"]

    run(None, 1)
    svc, written = run(6, 2)
    eligible = [row for row in WIDTH_TABLE if row[2] is not None]
    differ = [row for row in eligible if row[1] != row[2]]
    if batch:
        # Only the names that differ under the new width are written, and the line says so.
        assert written == len(differ)
        line = next(m for m in messages(svc) if m.get("msg", "").startswith("批量更新名称: "))
        assert line["msg"].startswith(f"批量更新名称: 读取 {len(WIDTH_TABLE)} 个, 修改 "
                                      f"{len(differ)} 个, 无需修改 {len(eligible) - len(differ)} "
                                      "个, 失败 0 个"), line
    else:
        assert written == len(eligible)  # the serial pass writes every numbered name


@PASSES
def test_objectid_identifier_is_never_matched(service, database, nodes, batch):
    db_name, collection = nodes
    oid = ObjectId()
    collection.insert_one({"_id": oid, "name": "pump-9"})
    collection.insert_one({"_id": str(ObjectId()), "name": "pump-10"})
    svc = service()
    svc.write_config(config_for(database.uri, db_name, batch=batch))
    svc.start("-c", "./conf/config.json")
    wait_for_passes(svc, 2)
    assert "_name" not in collection.find_one({"_id": oid})
    assert collection.find_one({"name": "pump-10"})["_name"] == "pump-010"
    assert not [m for m in messages(svc) if m["level"] == "error"]


@PASSES
@pytest.mark.parametrize("unreadable", [{"_id": "b", "name": 5}, {"_id": "b", "name": ["pump-1"]},
                                        {"_id": 7, "name": "pump-8"}], ids=["number", "array", "id"])
def test_unreadable_node_fails_the_whole_read(service, database, nodes, batch, unreadable):
    db_name, collection = nodes
    collection.insert_one({"_id": "a", "name": "pump-7"})
    collection.insert_one(unreadable)
    svc = service()
    svc.write_config(config_for(database.uri, db_name, batch=batch))
    svc.start("-c", "./conf/config.json")
    svc.wait_for(r"更新名称失败, ")
    svc.wait_for(r"更新名称失败, [\s\S]*更新名称失败, ")  # and again in the next pass
    assert collection.find_one({"_id": "a"}).get("_name") is None
    failed = next(m for m in messages(svc) if m.get("msg", "").startswith("更新名称失败, "))
    assert failed["level"] == "error"
    field = '"_id"' if unreadable["_id"] == 7 else '"name"'
    assert f"cannot read field {field}" in failed["msg"], failed
    assert "更新名称完成" not in svc.stderr


def test_empty_collection_completes(service, database, nodes):
    db_name, _ = nodes
    svc = service()
    svc.write_config(config_for(database.uri, db_name))
    svc.start("-c", "./conf/config.json")
    wait_for_passes(svc, 1)
    completed = next(m for m in messages(svc) if m.get("msg") == "更新名称完成")
    assert completed["level"] == "debug"


def test_debug_line_needs_debug_level(service, database, nodes):
    db_name, collection = nodes
    collection.insert_one({"_id": "a", "name": "pump-7"})
    svc = service()
    svc.write_config(config_for(database.uri, db_name, level=4))
    svc.start("-c", "./conf/config.json")
    deadline = time.time() + 20
    while collection.find_one({"_id": "a"}).get("_name") is None and time.time() < deadline:
        time.sleep(0.05)
    assert collection.find_one({"_id": "a"})["_name"] == "pump-007"
    assert "更新名称完成" not in svc.stderr


def test_shutdown_order(service, database, nodes):
    db_name, collection = nodes
    collection.insert_one({"_id": "a", "name": "pump-7"})
    svc = service()
    svc.write_config(config_for(database.uri, db_name, interval="50ms"))
    svc.start("-c", "./conf/config.json")
    wait_for_passes(svc, 2)
    svc.signal(signal.SIGINT)
    assert svc.wait() == 0
    msgs = [m.get("msg", "") for m in messages(svc)]
    stop = msgs.index("接收到信号[interrupt]")
    assert "服务退出" in msgs[stop:]
    assert "更新名称退出" in msgs[stop:]
    # After the signal at most the pass in flight completes or fails; the loop then ends.
    after_exit = msgs[msgs.index("更新名称退出") + 1:]
    assert not any(m in ("更新名称完成",) or m.startswith("更新名称失败") for m in after_exit)


def test_database_outage_does_not_stop_the_loop(service, tmp_path):
    db = FerretDB()
    if not db.self_started:
        pytest.skip("needs a database server the test can stop")
    db.start()
    try:
        client = db.client()
        collection = client["outage"]["node"]
        for i in range(200):
            collection.insert_one({"_id": f"n{i}", "name": f"pump-{i}"})
        svc = service()
        config = config_for(db.uri + "?serverSelectionTimeoutMS=500&connectTimeoutMS=500",
                            "outage", interval="100ms")
        svc.write_config(config)
        svc.start("-c", "./conf/config.json")
        wait_for_passes(svc, 1)
        db.stop(keep_data=True)
        svc.wait_for(r"更新名称失败, |设备更新失败: ")
        time.sleep(1)
        assert svc.proc.poll() is None
        db.start()
        client = db.client()
        collection = client["outage"]["node"]
        collection.insert_one({"_id": "late", "name": "late-5"})
        deadline = time.time() + 30
        while time.time() < deadline:
            doc = collection.find_one({"_id": "late"})
            if doc.get("_name") == "late-005":
                break
            time.sleep(0.1)
        assert collection.find_one({"_id": "late"})["_name"] == "late-005"
        svc.signal(signal.SIGTERM)
        assert svc.wait() == 0
        client.close()
    finally:
        db.stop()


def random_nodes(rng, count):
    """Stored nodes of every kind a pass meets: numbered names in many shapes, names it skips or
    cannot parse, missing and null names, ObjectId ids, and _name values already right, stale or
    of another type."""
    shapes = [
        lambda n: f"pump-{n}", lambda n: f"area-{rng.randint(1, 9)}-pump-{n:04d}",
        lambda n: f"x--{n}", lambda n: f"-{n}", lambda n: f"pump-+{n}", lambda n: "pump",
        lambda n: "", lambda n: f"pump-{n}a", lambda n: f"pump-{n}9999999999999999999",
        lambda n: f"泵-{n}", lambda n: f"pump-{n}.5",
    ]
    docs = []
    for i in range(count):
        n = rng.randint(0, 5000)
        doc = {"_id": ObjectId() if rng.random() < 0.1 else f"n{i:04d}"}
        kind = rng.random()
        if kind < 0.05:
            pass  # no name
        elif kind < 0.1:
            doc["name"] = None
        else:
            doc["name"] = rng.choice(shapes)(n)
        stored = rng.random()
        if stored < 0.3:
            doc["_name"] = f"pump-{n:03d}"  # right for some shapes, stale for others
        elif stored < 0.35:
            doc["_name"] = n
        docs.append(doc)
    return docs


def sortable(name):
    """The pass's rule: the number after the last "-" written with at least three digits."""
    head, dash, last = name.rpartition("-")
    if not dash or not re.fullmatch(r"[+]?[0-9]+", last) or int(last) >= 2**63:
        return None
    return f"{head}-{int(last):03d}"


def snapshot(collection):
    return {(type(d["_id"]).__name__, str(d["_id"])): d for d in collection.find()}


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_bulk_pass_leaves_what_the_serial_pass_leaves(service, database, nodes, seed):
    db_name, serial = nodes
    bulk = serial.database.client[f"{db_name}_b"]["node"]
    try:
        docs = random_nodes(random.Random(seed), 300)
        serial.insert_many([dict(d) for d in docs])
        bulk.insert_many([dict(d) for d in docs])
        before = snapshot(bulk)
        runs = []
        for name, batch in ((db_name, 0), (bulk.database.name, 7)):
            svc = service()
            svc.write_config(config_for(database.uri, name, interval="1h", batch=batch))
            svc.start("-c", "./conf/config.json")
            runs.append(svc)
        for svc in runs:
            wait_for_passes(svc, 1, timeout=60)
        after = snapshot(bulk)
        assert after == snapshot(serial)

        # The bulk pass wrote only the names that differed, and its line says so.
        changed = sum(1 for key, doc in after.items() if doc.get("_name") != before[key].get("_name"))
        right = sum(1 for key, doc in before.items()
                    if key[0] == "str" and isinstance(doc.get("name"), str)
                    and sortable(doc["name"]) is not None and doc.get("_name") == sortable(doc["name"]))
        line = next(m for m in messages(runs[1]) if m.get("msg", "").startswith("批量更新名称: "))
        assert line["msg"].startswith(f"批量更新名称: 读取 300 个, 修改 {changed} 个, "
                                      f"无需修改 {right} 个, 失败 0 个"), line
        assert changed > 0 and right > 0
    finally:
        bulk.database.client.drop_database(bulk.database.name)
