"""Driver of bench/proxy/run: nimbrel's GET /core/node relay against nginx proxy_pass.

Arguments: a scratch directory (made by run, removed by it afterwards). Settings from the
environment: NIMBREL_BIN (<BUILD_DIR or build>/nimbrel), ROUNDS (3), DURATION (10s), WARMUP (3s),
STREAM_MIB (1024), STREAM_TIMEOUT (120s), LOG_FORMAT (json), WRITE_README (1), COMMAND (the
command line shown in the README).

Starts FerretDB (nimbrel needs its database at start-up), an nginx upstream that answers
/core/node with a fixed ~1 KiB JSON body, nimbrel with that upstream as its core service, and an
nginx relaying to the same upstream with proxy_pass, all on free 127.0.0.1 ports. Checks that both
relays answer 200 with the upstream's body and forward the query as expected (nimbrel with the
sort on name rewritten), then runs wrk on both queries against the upstream alone and both relays,
alternating the order, and prints and records the medians. Any non-2xx answer or socket error in
a run withholds the figures of that row (and the README is not written). Last, a STREAM_MIB
answer read in full through a second, fresh nimbrel and from the upstream alone: throughput and
nimbrel's peak RSS. Each process it starts is stopped by its pid at the end (run's trap stops any
left behind, from the pids written to <scratch>/pids).
"""
import datetime
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]


sys.path.insert(0, str(ROOT / "bench"))
from http_bench import hb  # noqa: E402
from ferretdb import FerretDB, free_port  # noqa: E402  (tests/e2e, on the path through hb)

HOST = hb.HOST
CONTENT_TYPE = "application/json; charset=utf-8"
# The two queries: (label, query text sent, query text the core must receive from nimbrel).
QUERIES = (
    ("no sort", '{"filter":{"type":"pump"},"limit":10}', '{"filter":{"type":"pump"},"limit":10}'),
    ("sort name", '{"sort":{"name":1}}', '{"sort":{"_name":1}}'),
)


def target(text):
    return "/core/node?query=" + urllib.parse.quote(text, safe="")


def answer_body():
    """A fixed JSON list of nodes of about 1 KiB (no ', $ or \\: it goes into nginx's return)."""
    nodes = [{"_id": "5c6121b9982d2073b1a828%02x" % i, "name": "pump-%d" % i, "_name": "pump",
              "type": "pump", "status": "running", "tags": ["hall-%d" % (i % 3), "line-a"]}
             for i in range(8)]
    body = json.dumps({"code": 0, "total": len(nodes), "list": nodes}, separators=(",", ":"))
    body = body.encode()
    assert not set(b"'$\\") & set(body)
    return body


BODY = answer_body()


def env(name, default):
    return os.environ.get(name) or default


class Nginx(hb.Server):
    """An nginx of its own configuration, written from a template in this directory."""

    def start(self, template, pid_file, log_names=(), **values):
        text = (HERE / template).read_text()
        values = {"DIR": str(self.dir), "PORT": str(self.port), "CONNECTIONS": "4096",
                  "NOFILE": str(hb.open_file_limit()), **values}
        for name, value in values.items():
            text = text.replace(f"@{name}@", value)
        missing = re.findall(r"@[A-Z_]+@", text)
        if missing:
            raise RuntimeError(f"{template}: no value for {', '.join(sorted(set(missing)))}")
        conf = self.dir / "nginx.conf"
        conf.write_text(text)
        self.logs = [self.dir / name for name in log_names]
        for path in self.logs:
            path.touch()
        self.launch(["nginx", "-p", str(self.dir), "-e", str(self.dir / "error.log"),
                     "-c", str(conf)], pid_file)
        deadline = time.monotonic() + 10
        while len(hb.children(self.process.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)

    def log_files(self):
        return self.logs

    def stop(self, sig=signal.SIGTERM):
        super().stop(sig)


def fetch(port, path, headers=None, timeout=10):
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, answer.getheaders(), answer.read()
    finally:
        conn.close()


def settled_lines(server, timeout=3.0):
    """The server's access-log lines once their count has stopped growing (nimbrel writes its
    lines in batches, so the last ones may land a little after the answers)."""
    deadline = time.monotonic() + timeout
    lines = server.log_lines()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = server.log_lines()
        if now == lines and now:
            break
        lines = now
    return lines


def check_answers(upstream, relays):
    """Each server answers each query with 200, the upstream's body and type; the upstream saw the
    query nimbrel should send (the sort on name rewritten) or, from nginx and from a request made
    straight to it, the one sent; each relay added X-Trace-Id and wrote one access-log line."""
    check_log = upstream.dir / "check.log"
    problems = []
    for label, text, rewritten in QUERIES:
        for server in (upstream, *relays):
            os.truncate(check_log, 0)
            server.truncate_logs()
            status, headers, body = fetch(server.port, target(text), {"X-Bench-Check": "1"})
            names = {name.lower(): value for name, value in headers}
            deadline = time.monotonic() + 3
            while not check_log.read_text() and time.monotonic() < deadline:
                time.sleep(0.05)
            seen = check_log.read_text().splitlines()
            queries = [urllib.parse.parse_qs(urllib.parse.urlsplit(t).query,
                                             keep_blank_values=True).get("query", [None])[0]
                       for t in seen]
            expected = rewritten if server.name == "nimbrel" else text
            print(f"{server.name:8s} {label:9s}: {status} {names.get('content-type')!r} "
                  f"{len(body)} bytes, X-Trace-Id {names.get('x-trace-id')!r}; upstream got "
                  f"{seen}", flush=True)
            if status != 200 or body != BODY or names.get("content-type") != CONTENT_TYPE:
                problems.append(f"{server.name} {label}: {status} "
                                f"{names.get('content-type')!r} {body[:200]!r}")
            if queries != [expected]:
                problems.append(f"{server.name} {label}: the upstream got {queries}, "
                                f"not [{expected!r}]")
            if server is not upstream:
                if not names.get("x-trace-id"):
                    problems.append(f"{server.name} {label}: no X-Trace-Id")
                lines = settled_lines(server)
                if lines != 1:
                    problems.append(f"{server.name} {label}: {lines} access-log lines")
    os.truncate(check_log, 0)
    if problems:
        raise RuntimeError("the servers do not answer as expected:\n  " + "\n  ".join(problems))


def socket_errors(result):
    """The sum of wrk's socket error counts (connect, read, write, timeout)."""
    return sum(int(n) for n in re.findall(r"\d+", result["errors"]))


def measure(server, path, duration, upstream):
    server.truncate_logs()
    before, upstream_before = server.cpu_seconds(), upstream.cpu_seconds()
    result = hb.wrk(server.port, path, duration)
    after, upstream_after = server.cpu_seconds(), upstream.cpu_seconds()
    requests = max(result["requests"], 1)
    result["user_us"] = (after[0] - before[0]) * 1e6 / requests
    result["sys_us"] = (after[1] - before[1]) * 1e6 / requests
    result["cpu_us"] = result["user_us"] + result["sys_us"]
    result["upstream_us"] = (sum(upstream_after) - sum(upstream_before)) * 1e6 / requests
    result["lines"] = settled_lines(server) if server.log_files() else 0
    server.truncate_logs()
    # A run that completed no request at all is no figure either.
    result["failed"] = result["non2xx"] + socket_errors(result) + (result["requests"] == 0)
    result["rss"] = server.rss_kib()
    return result


def read_stream(port, size, timeout):
    """Reads the whole /core/node answer and discards it; returns (status, bytes, seconds,
    problem or None). The body must be size bytes that start and end with the file's marks."""
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    status, head, tail, total = None, b"", b"", 0
    start = time.monotonic()
    conn = http.client.HTTPConnection(HOST, port, timeout=30)
    try:
        conn.request("GET", target("{}"))
        answer = conn.getresponse()
        status = answer.status
        while n := answer.readinto(buffer):
            if len(head) < 16:
                head += bytes(view[:min(n, 16 - len(head))])
            tail = (tail + bytes(view[max(0, n - 16):n]))[-16:]
            total += n
            if time.monotonic() - start > timeout:
                return status, total, time.monotonic() - start, f"not read in {timeout}s"
    except (OSError, http.client.HTTPException) as error:
        return status, total, time.monotonic() - start, f"{type(error).__name__}: {error}"
    finally:
        conn.close()
    seconds = time.monotonic() - start
    problem = None
    if status != 200:
        problem = f"status {status}"
    elif total != size:
        problem = f"{total} bytes, not {size}"
    elif head != STREAM_HEAD or tail != STREAM_TAIL:
        problem = f"wrong bytes at the ends: {head!r} ... {tail!r}"
    return status, total, seconds, problem


STREAM_HEAD = b"nimbrel-bench-<<"
STREAM_TAIL = b">>-end-of-stream"


def make_stream_file(path, size):
    """A sparse file of size bytes with a mark at either end (the reader checks both)."""
    with open(path, "wb") as f:
        f.truncate(size)
        f.write(STREAM_HEAD)
        f.seek(size - len(STREAM_TAIL))
        f.write(STREAM_TAIL)


def median_of(runs):
    med = {m: statistics.median(r[m] for r in runs) for m in ("rps", "p50", "p99")}
    # The user/system split of the run whose CPU per request is the median one.
    middle = sorted(runs, key=lambda r: r["cpu_us"])[(len(runs) - 1) // 2]
    med.update({m: middle[m] for m in ("cpu_us", "user_us", "sys_us")})
    return med


def main():
    scratch = Path(sys.argv[1])
    pid_file = scratch / "pids"
    rounds = int(env("ROUNDS", "3"))
    duration = hb.seconds(env("DURATION", "10s"))
    warmup = hb.seconds(env("WARMUP", "3s"))
    stream_size = int(env("STREAM_MIB", "1024")) << 20
    stream_timeout = hb.seconds(env("STREAM_TIMEOUT", "120s"))
    binary = env("NIMBREL_BIN", str(ROOT / env("BUILD_DIR", "build") / "nimbrel"))
    if rounds < 1 or stream_size < 1 << 20:
        raise SystemExit("ROUNDS must be at least 1 and STREAM_MIB at least 1")

    # SIGTERM (and run's trap) ends the run through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    db = FerretDB()
    upstream = Nginx("upstream", scratch)
    nimbrel = hb.Nimbrel("nimbrel", scratch)
    nginx = Nginx("nginx", scratch)
    streamer = hb.Nimbrel("nimbrel-stream", scratch)
    failures = []
    try:
        hb.start_database(db, pid_file)
        stream_port = free_port()
        # nginx's workers run as an unprivileged user when it is started as root: they must be
        # able to reach the file through the scratch directories.
        make_stream_file(upstream.dir / "stream.bin", stream_size)
        for path in (scratch, upstream.dir):
            path.chmod(path.stat().st_mode | 0o011)
        (upstream.dir / "stream.bin").chmod(0o644)
        upstream.start("upstream.conf.in", pid_file, log_names=("check.log",),
                       STREAM_PORT=str(stream_port), BODY=BODY.decode())
        # The upstream's check log is not an access log of the measured runs.
        upstream.logs = []
        nimbrel.start(binary, db.uri, pid_file, core_address=f"http://{HOST}:{upstream.port}")
        nginx.start("nginx.conf.in", pid_file, log_names=("access.log",),
                    UPSTREAM_PORT=str(upstream.port))
        relays = (nimbrel, nginx)
        servers = (upstream, nimbrel, nginx)
        print(f"upstream master pid {upstream.process.pid} workers "
              f"{hb.children(upstream.process.pid)} port {upstream.port} (stream {stream_port}); "
              f"nimbrel pid {nimbrel.process.pid} port {nimbrel.port} ({nimbrel.threads()} "
              f"threads); nginx master pid {nginx.process.pid} workers "
              f"{hb.children(nginx.process.pid)} port {nginx.port}; body {len(BODY)} bytes",
              flush=True)

        check_answers(upstream, relays)

        time.sleep(1)
        idle = {s.name: s.rss_kib() for s in servers}
        print("idle RSS: " + ", ".join(f"{s.name} {hb.mib(idle[s.name])}" for s in servers),
              flush=True)

        for _, text, _ in QUERIES:
            for s in servers:
                hb.wrk(s.port, target(text), warmup)

        runs = {(s.name, label): [] for s in servers for label, _, _ in QUERIES}
        for r in range(rounds):
            for i, (label, text, _) in enumerate(QUERIES):
                k = (r + i) % len(servers)
                for s in servers[k:] + servers[:k]:
                    result = measure(s, target(text), duration, upstream)
                    runs[(s.name, label)].append(result)
                    upstream_cpu = ("" if s is upstream
                                    else f" upstream {result['upstream_us']:.1f} us/req")
                    print(f"round {r + 1} {s.name:8s} {label:9s} {result['rps']:10.0f} req/s "
                          f"p50 {result['p50']:.3f} ms p99 {result['p99']:.3f} ms "
                          f"CPU {result['user_us']:.1f}+{result['sys_us']:.1f} us/req"
                          f"{upstream_cpu} non-2xx {result['non2xx']}/{result['requests']} "
                          f"log lines {result['lines']} RSS {hb.mib(result['rss'])} {result['errors']}",
                          flush=True)
        after = {s.name: s.rss_kib() for s in servers}
        nimbrel_hwm = hb.proc_status(nimbrel.process.pid, "VmHWM")

        # The streamed answer, through a nimbrel that has served nothing else, so that its peak
        # RSS is the start-up one and the relay's.
        streamer.start(binary, db.uri, pid_file, core_address=f"http://{HOST}:{stream_port}")
        time.sleep(0.5)
        hwm_idle = hb.proc_status(streamer.process.pid, "VmHWM")
        # One unmeasured read from the upstream first: the file's pages are in the page cache for
        # every measured one.
        status, total, secs, problem = read_stream(stream_port, stream_size, stream_timeout)
        print(f"warm-up stream upstream {status} {total} bytes in {secs:.2f} s "
              f"{problem or 'ok'}", flush=True)
        streams = {"upstream": [], "nimbrel": []}
        for r in range(rounds):
            pair = (("upstream", stream_port), ("nimbrel", streamer.port))
            for name, port in pair if r % 2 == 0 else reversed(pair):
                status, total, secs, problem = read_stream(port, stream_size, stream_timeout)
                streams[name].append((total / secs / (1 << 20), problem))
                print(f"round {r + 1} stream {name:8s} {status} {total} bytes in {secs:.2f} s "
                      f"({total / secs / (1 << 20):.0f} MiB/s) {problem or 'ok'}", flush=True)
        hwm_after = hb.proc_status(streamer.process.pid, "VmHWM")
        rss_stream_after = hb.proc_status(streamer.process.pid, "VmRSS")
        streamer.stop()

        def cells(m):
            return (f"{m['rps']:,.0f} | {m['p50']:.3f} ms | {m['p99']:.3f} ms | "
                    f"{m['cpu_us']:.1f} µs ({m['user_us']:.1f}+{m['sys_us']:.1f})")

        med = {}
        rows = []
        for label, _, _ in QUERIES:
            for s in servers:
                rs = runs[(s.name, label)]
                failed = sum(r["failed"] for r in rs)
                if failed:
                    failures.append(f"{s.name} {label}: {failed} non-2xx answers or socket "
                                    "errors")
                    rows.append(f"| {s.name} | {label} | errors: {failed} non-2xx or socket "
                                f"errors in {sum(r['requests'] for r in rs)} requests "
                                "| - | - | - | - | - |")
                    continue
                med[(s.name, label)] = m = median_of(rs)
                rows.append(f"| {s.name} | {label} | {cells(m)} | {hb.mib(idle[s.name])} | "
                            f"{hb.mib(after[s.name])} |")
            for other in ("nginx", "upstream"):
                a, b = med.get(("nimbrel", label)), med.get((other, label))
                if a is None or b is None:
                    rows.append(f"| nimbrel/{other} | {label} | - | - | - | - | - | - |")
                    continue
                rows.append(f"| nimbrel/{other} | {label} | {hb.ratio(a['rps'], b['rps'])} | "
                            f"{hb.ratio(a['p50'], b['p50'])} | {hb.ratio(a['p99'], b['p99'])} | "
                            f"{hb.ratio(a['cpu_us'], b['cpu_us'])} | "
                            f"{hb.ratio(idle['nimbrel'], idle[other])} | "
                            f"{hb.ratio(after['nimbrel'], after[other])} |")
        table = ("| server | query | req/s | p50 | p99 | CPU per request (user+sys) | RSS idle | "
                 "RSS after |\n|---|---|---:|---:|---:|---:|---:|---:|\n" + "\n".join(rows) + "\n")

        stream_rows = []
        rate = {}
        for name in ("upstream", "nimbrel"):
            problems = [p for _, p in streams[name] if p]
            if problems:
                failures.append(f"stream {name}: {problems[0]}")
                stream_rows.append(f"| {name} | failed: {problems[0]} | - | - |")
                continue
            rate[name] = statistics.median(v for v, _ in streams[name])
            memory = (f"{hb.mib(hwm_idle)} | {hb.mib(hwm_after)}" if name == "nimbrel"
                      else "- | -")
            stream_rows.append(f"| {name} | {rate[name]:,.0f} MiB/s | {memory} |")
        if len(rate) == 2:
            stream_rows.append(f"| nimbrel/upstream | {hb.ratio(rate['nimbrel'], rate['upstream'])}"
                               f" | - | - |")
        size_text = (f"{stream_size >> 30} GiB" if stream_size % (1 << 30) == 0
                     else f"{stream_size >> 20} MiB")
        stream_table = (f"| {size_text} answer from | throughput | nimbrel peak RSS idle | "
                        "nimbrel peak RSS after |\n|---|---:|---:|---:|\n"
                        + "\n".join(stream_rows) + "\n")
        print()
        print(table)
        print(stream_table)
        print(f"nimbrel (measured one) peak RSS after the runs: {hb.mib(nimbrel_hwm)}; "
              f"stream nimbrel RSS after the stream: {hb.mib(rss_stream_after)}")

        nginx_version = subprocess.run(["nginx", "-v"], capture_output=True,
                                       text=True).stderr.strip().split("/")[-1]
        cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                    if l.startswith("model name")), "unknown CPU")
        shown_binary = os.path.relpath(binary, ROOT) if binary.startswith(str(ROOT)) else binary
        queries = "\n".join(f"  - {label}: `{text}`" for label, text, _ in QUERIES)
        section = f"""## Proxy

Command: `{env("COMMAND", "bench/proxy/run")}` (driver: `bench/proxy/run.py`)
(ROUNDS={rounds}, DURATION={duration}s), run on {datetime.date.today().isoformat()}
on {cpu}, {os.cpu_count()} cores shared by the upstream, the relay under test and wrk.

- upstream: nginx {nginx_version}, 2 workers, no access log, answering GET /core/node with 200,
  Content-Type `{CONTENT_TYPE}` and a fixed {len(BODY)}-byte JSON body.
- nimbrel: `{shown_binary}`, RunMode release, Log Level 4, Output file, Format
  {env("LOG_FORMAT", "json")} (one access-log line per request), CoreAddress the upstream.
- nginx {nginx_version}: 2 workers, `proxy_pass` to an `upstream {{}}` block with `keepalive 64`,
  `proxy_http_version 1.1`, `proxy_set_header Connection ""`, the caller's Host and
  X-Forwarded-For as nimbrel forwards them, X-Trace-Id added to the answer and one access-log line
  per request written to a file. It relays the query as it is: only nimbrel rewrites the sort.
- upstream alone: wrk straight at the upstream, the limit of this machine for such answers.
- Queries, URL-encoded in `GET /core/node?query=`:
{queries}

  Before measuring the script checks that both relays answer 200 with the upstream's body and
  type, and that the upstream received the query nimbrel should send (`{{"sort":{{"_name":1}}}}`
  for the second one) and, from nginx, the one sent.
- req/s, p50, p99: `wrk -t2 -c50 -d{duration}s --latency` after a {warmup}s warm-up, the three
  targets alternating; the median of {rounds} round{"s" if rounds != 1 else ""}. A row with any
  non-2xx answer or socket error shows no figures.
- CPU per request: the server's user+system time (all its threads and processes, from /proc)
  during a run divided by the requests wrk counted, the run with the median total; for the
  relays, the upstream's own time is not included.
- RSS: VmRSS from /proc/PID/status (nginx: master + workers), idle after the checks and after
  the runs. When wrk stops it closes connections whose answers are still being relayed; nimbrel
  logs each such broken relay as a recovered fault with its stack, and the first of these loads
  the stack-trace resolver's debug information once (about 76 MiB, see the soak section): most of
  nimbrel's "RSS after" is that, not the relay.
- Ratio rows: nimbrel/nginx and nimbrel/upstream alone. Above 1 means more req/s, and more time
  or memory in the other columns.

{table}
The streamed answer: the upstream's second server sends a {size_text} file (sendfile); a client
reads `GET /core/node?query=%7B%7D` in full in 1 MiB pieces and discards it, checking its length
and the marks at either end, from the upstream alone and through a second nimbrel started just
before (same configuration), {rounds} time{"s" if rounds != 1 else ""} each, alternating,
after one unmeasured read from the upstream that brings the file into the page cache; the median
throughput. Peak RSS: that nimbrel's VmHWM before the first and after the last answer.

{stream_table}"""
        if failures:
            print("not reported, errors in the runs:\n  " + "\n  ".join(failures))
        elif env("WRITE_README", "1") != "0":
            hb.write_readme(section, "## Proxy")
    finally:
        streamer.stop()
        nginx.stop()
        nimbrel.stop()
        upstream.stop()
        db.stop()
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
