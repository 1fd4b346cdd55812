"""Driver of bench/compare/run: two or more nimbrel binaries side by side with nginx, in one run.

Arguments: a scratch directory (made by run, removed by it afterwards), then the binaries. Settings
from the environment: WHAT (http, proxy or both; both), ROUNDS (8), DURATION (5s), SYSCALLS (1:
count system calls per request with perf when it is installed).

For the HTTP front (WHAT=http) every binary and the nginx of bench/http answer GET /metrics and
GET /core/x; for the relay (WHAT=proxy) every binary and the nginx proxy_pass of bench/proxy relay
both queries of bench/proxy to one nginx upstream. wrk -t2 -c50 runs DURATION against each server
in turn, the order reversed every other round, ROUNDS times; the medians of req/s, p99 and CPU per
request (user+system, and user alone) are printed with their ratios to nginx. A code change shows
up here as a difference between binaries measured under the same load of the machine, which
single runs of bench/http and bench/proxy, minutes apart, do not give. With SYSCALLS=1 one more
run per server counts its system calls per request with the kernel's tracepoints.
"""
import importlib.machinery
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from http_bench import hb  # noqa: E402
from ferretdb import FerretDB, free_port  # noqa: E402  (tests/e2e, on the path through hb)

_LOADER = importlib.machinery.SourceFileLoader("proxy_bench_driver",
                                               str(HERE.parent / "proxy" / "run.py"))
pb = types.ModuleType(_LOADER.name)
pb.__file__ = _LOADER.path
_LOADER.exec_module(pb)

SYSCALLS = ("read", "recvfrom", "recvmsg", "write", "writev", "sendmsg", "epoll_wait", "epoll_ctl",
            "getsockopt")


def env(name, default):
    return os.environ.get(name) or default


def measure(server, path, duration):
    """One wrk run: req/s, p99 and the server's CPU per request (total, user) in µs."""
    user0, system0 = server.cpu_seconds()
    result = hb.wrk(server.port, path, duration)
    user1, system1 = server.cpu_seconds()
    if result["non2xx"] != result["requests"] and not path.startswith("/core/node"):
        raise RuntimeError(f"{server.name} {path}: answers other than the not-found one")
    if path.startswith("/core/node") and (result["non2xx"] or result["errors"]):
        raise RuntimeError(f"{server.name} {path}: {result['non2xx']} non-2xx, "
                           f"errors {result['errors']!r}")
    n = result["requests"]
    return (result["rps"], result["p99"], (user1 - user0 + system1 - system0) * 1e6 / n,
            (user1 - user0) * 1e6 / n)


def count_syscalls(server, path, duration):
    """System calls per request over one wrk run, from perf's tracepoints (not strace, which slows
    each call enough to change how often a read finds nothing)."""
    events = ",".join(f"syscalls:sys_enter_{name}" for name in SYSCALLS)
    pids = ",".join(str(pid) for pid in server.pids())
    perf = subprocess.Popen(["perf", "stat", "-x,", "-e", events, "-p", pids],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.3)
    result = hb.wrk(server.port, path, duration)
    perf.send_signal(signal.SIGINT)
    report = perf.communicate()[1]
    counts = {}
    for line in report.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0].strip().isdigit() and int(fields[0]) > 0:
            counts[fields[2].rsplit("sys_enter_", 1)[-1]] = int(fields[0]) / result["requests"]
    return counts


def compare(label_paths, servers, names, rounds, duration, syscalls):
    for label, path in label_paths:
        for server in servers:
            hb.wrk(server.port, path, 2)
        runs = {names[server.name]: [] for server in servers}
        for round_index in range(rounds):
            order = servers if round_index % 2 == 0 else list(reversed(servers))
            for server in order:
                runs[names[server.name]].append(measure(server, path, duration))
        base = [statistics.median(run[i] for run in runs["nginx"]) for i in range(4)]
        print(f"\n{label} ({rounds} rounds of {duration} s, medians; ratio to nginx)")
        width = max(len(name) for name in runs)
        print(f"  {'server':{width}s} {'req/s':>8s} {'p99 ms':>7s} {'CPU µs':>7s} {'user':>6s}"
              f"   {'req/s':>5s} {'p99':>5s} {'CPU':>5s}")
        for name, values in runs.items():
            m = [statistics.median(run[i] for run in values) for i in range(4)]
            print(f"  {name:{width}s} {m[0]:8.0f} {m[1]:7.2f} {m[2]:7.1f} {m[3]:6.1f}"
                  f"   {m[0] / base[0]:5.2f} {m[1] / base[1]:5.2f} {m[2] / base[2]:5.2f}")
        if syscalls:
            for server in servers:
                counts = count_syscalls(server, path, min(duration, 4))
                text = ", ".join(f"{value:.2f} {name}" for name, value in counts.items())
                print(f"  system calls per request, {names[server.name]}: {text}")


def main():
    scratch = Path(sys.argv[1])
    binaries = sys.argv[2:]
    what = env("WHAT", "both")
    rounds = int(env("ROUNDS", "8"))
    duration = hb.seconds(env("DURATION", "5s"))
    syscalls = env("SYSCALLS", "1") == "1" and shutil.which("perf") is not None
    if not binaries or what not in ("http", "proxy", "both") or rounds < 1:
        raise SystemExit("usage: bench/compare/run BINARY... (WHAT=http|proxy|both, ROUNDS >= 1)")
    pid_file = scratch / "pids"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    db = FerretDB()
    started = []
    try:
        hb.start_database(db, pid_file)
        # The same file name may be given twice (a build and a copy): name each by its place.
        labels = [f"{i + 1}: {Path(b).parent.name}/{Path(b).name}" for i, b in enumerate(binaries)]
        if what in ("http", "both"):
            nimbrels = [hb.Nimbrel(f"nimbrel-http-{i}", scratch) for i in range(len(binaries))]
            for server, binary in zip(nimbrels, binaries):
                started.append(server)
                server.start(binary, db.uri, pid_file)
            nginx = hb.Nginx("nginx-http", scratch)
            started.append(nginx)
            nginx.start(pid_file)
            servers = nimbrels + [nginx]
            names = {s.name: label for s, label in zip(nimbrels, labels)} | {nginx.name: "nginx"}
            compare([(f"GET {path}", path) for path in hb.PATHS], servers, names, rounds,
                    duration, syscalls)
            for server in servers:
                server.stop()
        if what in ("proxy", "both"):
            upstream = pb.Nginx("upstream", scratch)
            started.append(upstream)
            pb.make_stream_file(upstream.dir / "stream.bin", 1 << 20)
            for path in (scratch, upstream.dir):
                path.chmod(path.stat().st_mode | 0o011)
            (upstream.dir / "stream.bin").chmod(0o644)
            upstream.start("upstream.conf.in", pid_file, STREAM_PORT=str(free_port()),
                           BODY=pb.BODY.decode())
            core = f"http://{hb.HOST}:{upstream.port}"
            nimbrels = [hb.Nimbrel(f"nimbrel-proxy-{i}", scratch) for i in range(len(binaries))]
            for server, binary in zip(nimbrels, binaries):
                started.append(server)
                server.start(binary, db.uri, pid_file, core_address=core)
            nginx = pb.Nginx("nginx-proxy", scratch)
            started.append(nginx)
            nginx.start("nginx.conf.in", pid_file, log_names=("access.log",),
                        UPSTREAM_PORT=str(upstream.port))
            servers = nimbrels + [nginx]
            names = {s.name: label for s, label in zip(nimbrels, labels)} | {nginx.name: "nginx"}
            compare([(f"relay, {label}", pb.target(text)) for label, text, _ in pb.QUERIES],
                    servers, names, rounds, duration, syscalls)
    finally:
        for server in reversed(started):
            server.stop()
        db.stop()


if __name__ == "__main__":
    main()
