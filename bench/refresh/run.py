"""Driver of bench/refresh/run: seeds FerretDB, runs both programs, prints the results."""
import os
import re
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from ferretdb import FerretDB  # noqa: E402

nodes, rounds = int(sys.argv[1]), int(sys.argv[2])
db = FerretDB()
db.start()
try:
    client = db.client()
    collection = client["bench"]["node"]
    collection.drop()
    batch = []
    for i in range(nodes):
        # Most names are numbered; a few are not, as in a real fleet.
        name = f"pump-{i}" if i % 10 else f"gateway{i}"
        batch.append({"_id": f"node-{i:07d}", "name": name})
        if len(batch) == 5000:
            collection.insert_many(batch)
            batch = []
    if batch:
        collection.insert_many(batch)
    def run(program):
        out = subprocess.run([str(ROOT / os.environ.get("BUILD_DIR", "build") / f"refresh_{program}"),
                              db.uri, "bench"], check=True, capture_output=True, text=True).stdout
        m = re.search(r"seconds=([\d.]+) max_rss_kib=(\d+)", out)
        return float(m.group(1)), int(m.group(2))

    # The first pass writes every _name for the first time; later passes (the steady state of
    # the service) rewrite the same values. Warm up once so that both programs see the latter.
    run("peer")
    results = {"nimbrel": [], "peer": []}
    for round_ in range(rounds):
        for program in ("nimbrel", "peer"):
            seconds, rss = run(program)
            results[program].append((seconds, rss))
            print(f"round {round_ + 1} {program:8s} {seconds:8.2f} s  peak RSS {rss / 1024:6.1f} MiB",
                  flush=True)
    med = {p: statistics.median(s for s, _ in r) for p, r in results.items()}
    rss = {p: max(r for _, r in rs) for p, rs in results.items()}
    print(f"nodes={nodes} median nimbrel={med['nimbrel']:.2f}s peer={med['peer']:.2f}s "
          f"ratio(peer/nimbrel)={med['peer'] / med['nimbrel']:.3f} "
          f"peakRSS nimbrel={rss['nimbrel'] / 1024:.1f}MiB peer={rss['peer'] / 1024:.1f}MiB")
finally:
    db.stop()
