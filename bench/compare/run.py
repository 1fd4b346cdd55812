"""Driver of bench/compare/run: two or more nimbrel binaries side by side with nginx, in one run.

Arguments: a scratch directory (made by run, removed by it afterwards), then the binaries. Settings
from the environment: WHAT (http, proxy or both; both), ROUNDS (8), DURATION (5s), SYSCALLS (1:
count system calls per request with perf when it is installed), WIDE (1: the rows under CONNS
connections; 0 skips them), CONNS (10000), CEILING_BIN (build/epoll_answerer).

For the HTTP front (WHAT=http) every binary, the nginx of bench/http and the ceiling (the epoll
answerer of bench/ceiling, which sends nimbrel's not-found bytes and does nothing else) answer
GET /metrics and GET /core/x; for the relay (WHAT=proxy) every binary and the nginx proxy_pass of
bench/proxy relay both queries of bench/proxy to one nginx upstream. wrk -t2 -c50 runs DURATION
against each server in turn, the order reversed every other round, ROUNDS times; the medians of
req/s, p99 and CPU per request (user+system, and user alone) are printed with their ratios to
nginx. A code change shows up here as a difference between binaries measured under the same load
of the machine, which single runs of bench/http and bench/proxy, minutes apart, do not give. With
SYSCALLS=1 one more run per server counts its system calls per request with the kernel's
tracepoints.

With WIDE=1, GET /core/x and the relay with a sort are run once more with wrk -t2 -c$CONNS (the
same rounds), for req/s, p50, p99 and the servers' RSS (all their processes) right after each run;
nimbrel's HTTP.MaxConns and nginx's worker_connections are raised for them.
"""
import importlib.machinery
import os
import re
import shutil
import signal
import socket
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

SYSCALLS = ("read", "recvfrom", "recvmsg", "write", "writev", "sendto", "sendmsg", "epoll_wait",
            "epoll_ctl", "getsockopt")


# What a table shows of each run: (key, heading, format); the ratio to nginx follows for RATIOS.
NARROW = (("rps", "req/s", "8.0f"), ("p99", "p99 ms", "7.2f"), ("cpu_us", "CPU µs", "7.1f"),
          ("user_us", "user", "6.1f"))
WIDE = (("rps", "req/s", "8.0f"), ("p50", "p50 ms", "7.2f"), ("p99", "p99 ms", "7.2f"),
        ("rss_mib", "RSS MiB", "7.1f"))
RATIOS = {"rps": "req/s", "p50": "p50", "p99": "p99", "cpu_us": "CPU", "rss_mib": "RSS"}


def env(name, default):
    return os.environ.get(name) or default


class Ceiling(hb.Server):
    """bench/ceiling's epoll answerer: nimbrel's not-found bytes for every request, nothing else."""

    def start(self, binary, pid_file):
        self.launch([binary, str(self.port)], pid_file)

    def log_files(self):
        return []

    def stop(self, sig=signal.SIGTERM):
        super().stop(sig)


def raw_answers(port, count):
    """count pipelined GET /metrics sent in one write, and the answers' bytes with Date blanked."""
    request = f"GET /metrics HTTP/1.1\r\nHost: {hb.HOST}:{port}\r\n\r\n".encode()
    answers, data = [], b""
    with socket.create_connection((hb.HOST, port), timeout=5) as sock:
        sock.sendall(request * count)
        while len(answers) < count:
            head = data[:data.find(b"\r\n\r\n") + 4] if b"\r\n\r\n" in data else b""
            length = re.search(rb"(?im)^content-length: *(\d+)\r$", head)
            end = len(head) + int(length.group(1)) if length else None
            if end is not None and len(data) >= end:
                answers.append(re.sub(rb"(?im)^date: [^\r]*", b"Date: -", data[:end]))
                data = data[end:]
            elif chunk := sock.recv(65536):
                data += chunk
            else:
                break
    return answers


def check_ceiling(ceiling, nimbrel):
    """The ceiling answers two pipelined requests with two copies of nimbrel's answer to one."""
    expected = raw_answers(nimbrel.port, 1)
    got = raw_answers(ceiling.port, 2)
    if len(expected) != 1 or got != expected * 2:
        raise RuntimeError(f"the ceiling does not answer as nimbrel does:\n  nimbrel {expected}"
                           f"\n  ceiling {got}")


def measure(server, path, duration, conns):
    """One wrk run: req/s, p50 and p99 in ms, the server's CPU per request (total, user) in µs,
    its RSS right after (all its processes), the answers, the non-2xx ones on the relay and wrk's
    socket errors. wrk waits the whole run for an answer: a slow one counts in the latencies
    instead of as a time-out."""
    user0, system0 = server.cpu_seconds()
    result = hb.wrk(server.port, path, duration, conns, timeout=duration)
    user1, system1 = server.cpu_seconds()
    relay = path.startswith("/core/node")
    if not relay and result["non2xx"] != result["requests"]:
        raise RuntimeError(f"{server.name} {path}: answers other than the not-found one")
    n = max(result["requests"], 1)
    return {"rps": result["rps"], "p50": result["p50"], "p99": result["p99"],
            "cpu_us": (user1 - user0 + system1 - system0) * 1e6 / n,
            "user_us": (user1 - user0) * 1e6 / n, "rss_mib": server.rss_kib() / 1024,
            "requests": result["requests"], "non2xx": result["non2xx"] if relay else 0,
            "socket_errors": pb.socket_errors(result)}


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


def compare(label_paths, servers, names, rounds, duration, syscalls, conns=50, shown=NARROW):
    """Runs wrk -c<conns> on each path against every server in turn and prints a table of the
    medians of the figures shown, with their ratios to nginx's."""
    for label, path in label_paths:
        for server in servers:
            hb.wrk(server.port, path, 2, conns)
        runs = {names[server.name]: [] for server in servers}
        for round_index in range(rounds):
            order = servers if round_index % 2 == 0 else list(reversed(servers))
            for server in order:
                runs[names[server.name]].append(measure(server, path, duration, conns))
        medians = {name: {key: statistics.median(run[key] for run in values) for key, _, _ in shown}
                   for name, values in runs.items()}
        ratios = [key for key, _, _ in shown if key in RATIOS]
        print(f"\n{label}, wrk -t2 -c{conns} ({rounds} rounds of {duration} s, medians; "
              "ratio to nginx)")
        width = max(len(name) for name in runs)
        print(f"  {'server':{width}s} " + " ".join(f"{h:>{f.split('.')[0]}s}" for _, h, f in shown)
              + "   " + " ".join(f"{RATIOS[key]:>5s}" for key in ratios))
        for name, m in medians.items():
            print(f"  {name:{width}s} " + " ".join(f"{m[key]:{f}}" for key, _, f in shown) + "   "
                  + " ".join(f"{hb.ratio(m[key], medians['nginx'][key]):>5s}" for key in ratios))
        for name, values in runs.items():
            non2xx = sum(run["non2xx"] for run in values)
            errors = sum(run["socket_errors"] for run in values)
            if non2xx or errors:
                print(f"  {name}: {non2xx} non-2xx of {sum(run['requests'] for run in values)} "
                      f"answers, {errors} socket errors (connect, read, write, time-out)")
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
    wide = env("WIDE", "1") == "1"
    conns = int(env("CONNS", "10000"))
    # Relative to the repository's root (an absolute path stays as it is).
    ceiling_binary = str(hb.ROOT / env("CEILING_BIN", "build/epoll_answerer"))
    limit = hb.open_file_limit()
    if not binaries or what not in ("http", "proxy", "both") or rounds < 1:
        raise SystemExit("usage: bench/compare/run BINARY... (WHAT=http|proxy|both, ROUNDS >= 1)")
    if wide and not 50 < conns < limit - 64:
        raise SystemExit(f"CONNS must be above 50 and below the open-file limit ({limit}) less 64")
    # Under CONNS connections: as many for nimbrel, and for every nginx worker, since one may take
    # nearly all; a relaying nginx or the upstream may hold as many again towards the upstream.
    max_conns = conns + 64 if wide else 0
    front_connections = min(conns + 1024, limit - 64) if wide else 4096
    relay_connections = min(2 * conns + 1024, limit - 64) if wide else 4096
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
                server.start(binary, db.uri, pid_file, max_conns=max_conns)
            nginx = hb.Nginx("nginx-http", scratch)
            started.append(nginx)
            nginx.start(pid_file, connections=front_connections)
            ceiling = Ceiling("ceiling", scratch)
            started.append(ceiling)
            ceiling.start(ceiling_binary, pid_file)
            hb.check_answers(nimbrels + [nginx])
            check_ceiling(ceiling, nimbrels[0])
            servers = nimbrels + [nginx, ceiling]
            names = ({s.name: label for s, label in zip(nimbrels, labels)}
                     | {nginx.name: "nginx", ceiling.name: "ceiling"})
            compare([(f"GET {path}", path) for path in hb.PATHS], servers, names, rounds,
                    duration, syscalls)
            if wide:
                compare([("GET /core/x", "/core/x")], servers, names, rounds, duration, False,
                        conns, WIDE)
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
                           BODY=pb.BODY.decode(), CONNECTIONS=str(relay_connections))
            core = f"http://{hb.HOST}:{upstream.port}"
            nimbrels = [hb.Nimbrel(f"nimbrel-proxy-{i}", scratch) for i in range(len(binaries))]
            for server, binary in zip(nimbrels, binaries):
                started.append(server)
                server.start(binary, db.uri, pid_file, core_address=core, max_conns=max_conns)
            nginx = pb.Nginx("nginx-proxy", scratch)
            started.append(nginx)
            nginx.start("nginx.conf.in", pid_file, log_names=("access.log",),
                        UPSTREAM_PORT=str(upstream.port), CONNECTIONS=str(relay_connections))
            servers = nimbrels + [nginx]
            names = {s.name: label for s, label in zip(nimbrels, labels)} | {nginx.name: "nginx"}
            queries = [(f"relay, {label}", pb.target(text)) for label, text, _ in pb.QUERIES]
            compare(queries, servers, names, rounds, duration, syscalls)
            if wide:
                compare(queries[-1:], servers, names, rounds, duration, False, conns, WIDE)
    finally:
        for server in reversed(started):
            server.stop()
        db.stop()


if __name__ == "__main__":
    main()
