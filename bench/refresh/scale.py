"""Driver of bench/refresh/scale: the serial and the bulk refresh pass at growing collection sizes.

For each size the collection is seeded in the steady state of a running service: every node was
refreshed before, and STALE nodes (a count, spread evenly) have had their name changed since. The
bulk pass runs first and writes only the stale ones; the serial pass then rewrites every numbered
name. A serial pass that outlasts SERIAL_LIMIT seconds is stopped and its duration extrapolated
from its last two progress lines (the write rate between them), which the table marks with "~".
"""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from ferretdb import FerretDB  # noqa: E402

sizes = [int(s) for s in sys.argv[1].split()]
batch = int(os.environ.get("BATCH", "1000"))
stale = int(os.environ.get("STALE", "20"))
serial_limit = float(os.environ.get("SERIAL_LIMIT", "300"))
program = str(ROOT / os.environ.get("BUILD_DIR", "build") / "refresh_nimbrel")
PROGRESS = re.compile(r"已读取 (\d+) 个, 已写入 (\d+) 个, 每秒 (\d+) 个, 已用时 (\d+)s")


def seed(collection, size):
    """Numbered names (nine in ten) already refreshed, except STALE of them, renamed since."""
    collection.drop()
    every = size // stale if stale else 0
    docs = []
    for i in range(size):
        doc = {"_id": f"node-{i:07d}"}
        if i % 10:
            doc["name"] = f"pump-{i}"
            doc["_name"] = f"pump-{i - 1 if every and i % every == 1 else i:03d}"
        else:
            doc["name"] = f"gateway{i}"
        docs.append(doc)
        if len(docs) == 10000:
            collection.insert_many(docs)
            docs = []
    if docs:
        collection.insert_many(docs)


def peak_rss_kib(pid):
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return 0
    m = re.search(r"VmHWM:\s+(\d+) kB", status)
    return int(m.group(1)) if m else 0


def run(uri, size, pass_batch):
    """(seconds, peak RSS KiB, extrapolated?) of one pass."""
    args = [program, uri, "bench"] + ([str(pass_batch)] if pass_batch else [])
    limit = serial_limit if not pass_batch else 3600
    started = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rss = 0
    while proc.poll() is None and time.monotonic() - started < limit:
        rss = max(rss, peak_rss_kib(proc.pid))
        time.sleep(0.2)
    if proc.poll() is None:
        rss = max(rss, peak_rss_kib(proc.pid))
        proc.kill()
        _, err = proc.communicate()
        progress = [tuple(map(int, p)) for p in PROGRESS.findall(err)]
        writing = [p for p in progress if p[1] > 0]
        if len(writing) < 2 or writing[-1][1] == writing[-2][1]:
            raise SystemExit(f"too few progress lines within {limit}s to extrapolate:\n{err}")
        (_, w1, _, t1), (_, w2, _, t2) = writing[-2], writing[-1]
        eligible = size - size // 10
        return t2 + (eligible - w2) * (t2 - t1) / (w2 - w1), rss, True
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit(err)
    m = re.search(r"seconds=([\d.]+) max_rss_kib=(\d+)", out)
    return float(m.group(1)), max(rss, int(m.group(2))), False


db = FerretDB()
db.start()
rows = []
try:
    client = db.client()
    for size in sizes:
        t = time.monotonic()
        seed(client["bench"]["node"], size)
        print(f"seeded {size} nodes in {time.monotonic() - t:.0f}s", flush=True)
        result = {}
        for name, pass_batch in (("bulk", batch), ("serial", 0)):
            seconds, rss, guessed = run(db.uri, size, pass_batch)
            result[name] = (seconds, rss, guessed)
            print(f"  {name:6s} {'~' if guessed else ' '}{seconds:9.1f} s  peak RSS {rss / 1024:7.1f} MiB",
                  flush=True)
        rows.append((size, result))
finally:
    db.stop()

print(f"\nbackend={os.environ.get('NIMBREL_TEST_BACKEND', 'sqlite')} batch={batch} stale={stale} nodes")
print("| nodes | serial s | serial passes/h | serial peak RSS | bulk s | bulk passes/h | bulk peak RSS | bulk/serial speed |")
print("|---:|---:|---:|---:|---:|---:|---:|---:|")
for size, r in rows:
    (ss, sr, sg), (bs, br, _) = r["serial"], r["bulk"]
    mark = "~" if sg else ""
    print(f"| {size:,} | {mark}{ss:.1f} | {mark}{3600 / ss:.1f} | {sr / 1024:.1f} MiB | {bs:.1f} | "
          f"{3600 / bs:.1f} | {br / 1024:.1f} MiB | {mark}{ss / bs:.1f}x |")
