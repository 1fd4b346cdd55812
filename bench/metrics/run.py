"""Driver of bench/metrics/run: nimbrel with metrics off and on, side by side in one run.

Arguments: a scratch directory. Environment: ROUNDS (3), DURATION (10s), WARMUP (3s)."""
import signal
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
from http_bench import hb  # noqa: E402
from ferretdb import FerretDB  # noqa: E402  (tests/e2e, on the path through hb)

PATHS = ("/core/x", "/none")


def main():
    scratch = Path(sys.argv[1])
    pid_file = scratch / "pids"
    rounds = int(hb.env("ROUNDS", "3"))
    duration = hb.seconds(hb.env("DURATION", "10s"))
    warmup = hb.seconds(hb.env("WARMUP", "3s"))
    binary = str(ROOT / "build" / "nimbrel")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    db = FerretDB()
    off = hb.Nimbrel("off", scratch)
    on = hb.Nimbrel("on", scratch)
    try:
        hb.start_database(db, pid_file)
        off.start(binary, db.uri, pid_file)
        on.start(binary, db.uri, pid_file,
                 extra={"Metrics": {"Enable": True, "Path": "/ops/metrics"}})
        servers = (off, on)
        time.sleep(1)
        status, _, body = hb.get(on.port, "/ops/metrics")
        assert status == 200 and b"nimbrel_build_info" in body, (status, body[:200])
        for path in PATHS:
            for s in servers:
                hb.wrk(s.port, path, warmup)

        runs = {(s.name, p): [] for s in servers for p in PATHS}
        for r in range(rounds):
            for i, path in enumerate(PATHS):
                for s in servers if (r + i) % 2 == 0 else reversed(servers):
                    s.truncate_logs()
                    user, system = s.cpu_seconds()
                    result = hb.wrk(s.port, path, duration)
                    user2, system2 = s.cpu_seconds()
                    result["cpu_us"] = (user2 + system2 - user - system) * 1e6 / result["requests"]
                    runs[(s.name, path)].append(result)
                    print(f"round {r + 1} metrics {s.name:3s} {path:8s} {result['rps']:10.0f} "
                          f"req/s p99 {result['p99']:.3f} ms CPU {result['cpu_us']:.1f} us/req",
                          flush=True)
        _, _, scraped = hb.get(on.port, "/ops/metrics")
        print("\n".join(line for line in scraped.decode().splitlines()
                        if line.startswith("nimbrel_http_requests_total")))
        print("\n| path | req/s off | req/s on | on/off | CPU us/req off | on |")
        print("|---|---:|---:|---:|---:|---:|")
        for path in PATHS:
            m = {name: (statistics.median(r["rps"] for r in runs[(name, path)]),
                        statistics.median(r["cpu_us"] for r in runs[(name, path)]))
                 for name in ("off", "on")}
            print(f"| {path} | {m['off'][0]:.0f} | {m['on'][0]:.0f} | "
                  f"{m['on'][0] / m['off'][0]:.3f} | {m['off'][1]:.1f} | {m['on'][1]:.1f} |")
    finally:
        for s in (on, off):
            s.stop()
        db.stop()


if __name__ == "__main__":
    main()
