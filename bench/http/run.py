"""Driver of bench/http/run: nimbrel against nginx on the same two not-found answers.

Arguments: a scratch directory (made by run, removed by it afterwards). Settings from the
environment: NIMBREL_BIN (<BUILD_DIR or build>/nimbrel), ROUNDS (3), DURATION (10s), WARMUP (3s),
CONNS (1000), LOG_FORMAT (json), WRITE_README (1), COMMAND (the command line shown in the README).

Starts FerretDB (nimbrel needs its database at start-up), nimbrel and nginx on free 127.0.0.1
ports, checks that both answer the same bytes, reads their memory use idle and with CONNS
keep-alive connections open, then runs wrk on each path against each server, alternating the
order, and prints and records the medians. Each process it starts is stopped by its pid at the end
(run's trap stops any left behind, from the pids written to <scratch>/pids).
"""
import datetime
import http.client
import json
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from ferretdb import FerretDB, free_port  # noqa: E402
from hold_conns import HeldConnections  # noqa: E402

HOST = "127.0.0.1"
PATHS = ("/metrics", "/core/x")
BODY = '{"code":404,"message":"资源不存在"}'.encode()
CONTENT_TYPE = "application/json; charset=utf-8"
STOP_TIMEOUT = 15.0


def env(name, default):
    return os.environ.get(name) or default


def seconds(text):
    m = re.fullmatch(r"(\d+)(s|m)?", text)
    if not m:
        raise SystemExit(f"bad duration {text!r}: use e.g. 10s")
    return int(m.group(1)) * (60 if m.group(2) == "m" else 1)


def open_file_limit():
    """The hard limit of open files: what nginx's workers and wrk may raise theirs to."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    return 1 << 20 if hard == resource.RLIM_INFINITY else hard


def raise_open_files():
    """The soft limit of open files up to the hard one (a preexec_fn for wrk)."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (open_file_limit(), hard))


def proc_status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    # The parent pid is the second field after the ")" that ends the name.
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def count_lines(paths):
    total = 0
    for path in paths:
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                total += chunk.count(b"\n")
    return total


class Server:
    """One server process under test, listening on HOST:port, writing its access log in logdir."""

    def __init__(self, name, scratch):
        self.name = name
        self.dir = Path(scratch) / name
        self.dir.mkdir(parents=True)
        self.port = free_port()
        self.process = None
        self.output = None

    def launch(self, argv, pid_file):
        self.output = open(self.dir / "output.txt", "wb")
        self.process = subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=subprocess.STDOUT)
        with open(pid_file, "a") as f:
            f.write(f"{self.process.pid} {Path(argv[0]).name}\n")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} exited at start-up ({self.process.returncode}):\n"
                                   + (self.dir / "output.txt").read_text(errors="replace"))
            try:
                get(self.port, "/metrics")
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not answer on port {self.port} within 30s")

    def pids(self):
        return [self.process.pid] + children(self.process.pid)

    def cpu_seconds(self):
        """User and system CPU time of the server's processes so far, in seconds."""
        user = system = 0
        for pid in self.pids():
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user, system = user + int(fields[11]), system + int(fields[12])
        tick = os.sysconf("SC_CLK_TCK")
        return user / tick, system / tick

    def rss_kib(self):
        return sum(proc_status(pid, "VmRSS") for pid in self.pids())

    def pss_kib(self):
        return sum(pss_kib(pid) for pid in self.pids())

    def log_files(self):
        raise NotImplementedError

    def truncate_logs(self):
        for path in self.log_files():
            os.truncate(path, 0)

    def log_lines(self):
        return count_lines(self.log_files())

    def stop(self, sig):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.output is not None:
            self.output.close()


class Nimbrel(Server):
    def start(self, binary, mongo_uri, pid_file, core_address="http://127.0.0.1:9", extra=None,
              max_conns=0):
        self.log = self.dir / "log" / "nimbrel.log"
        config = {
            "RunMode": "release", "PrintConfig": False, "Swagger": False, "DB": "bench",
            "RefreshInterval": "1h", "CoreAddress": core_address,
            "Mongo": {"Addr": mongo_uri + "?serverSelectionTimeoutMS=5000", "DBName": "bench",
                      "PoolSize": 10, "HeartbeatInterval": 10, "MaxConnIdleTime": 60},
            "Log": {"Level": 4, "Format": env("LOG_FORMAT", "json"), "Output": "file",
                    "OutputFile": str(self.log), "MaxAge": 0, "RotationTime": 60,
                    "RotationSize": 0, "RotationCount": 7},
            "HTTP": {"Host": HOST, "Port": self.port, "CertFile": "", "KeyFile": "",
                     "ShutdownTimeout": 5, "MaxContentLength": 67108864,
                     "MaxLoggerLength": 4096},
            "CORS": {"Enable": False}, "GZIP": {"Enable": False},
            "RateLimiter": {"Enable": False}, "JWTAuth": {"Enable": False},
        }
        if max_conns:
            config["HTTP"]["MaxConns"] = max_conns
        config.update(extra or {})
        conf = self.dir / "config.json"
        conf.write_text(json.dumps(config, indent=2))
        self.launch([binary, "-c", str(conf)], pid_file)

    def log_files(self):
        # The rotated files nimbrel.log.<period>; nimbrel.log itself is the link to the current one.
        return sorted(p for p in self.log.parent.glob("nimbrel.log.*") if not p.is_symlink())

    def threads(self):
        return proc_status(self.process.pid, "Threads")

    def stop(self, sig=signal.SIGTERM):
        super().stop(sig)


class Nginx(Server):
    def start(self, pid_file, connections=4096):
        """connections: worker_connections, what each worker may hold."""
        text = (Path(__file__).resolve().parent / "nginx.conf.in").read_text()
        values = {"DIR": self.dir, "PORT": self.port, "NOFILE": open_file_limit(),
                  "CONNECTIONS": connections}
        for name, value in values.items():
            text = text.replace(f"@{name}@", str(value))
        conf = self.dir / "nginx.conf"
        conf.write_text(text)
        (self.dir / "access.log").touch()
        self.launch(["nginx", "-p", str(self.dir), "-e", str(self.dir / "error.log"),
                     "-c", str(conf)], pid_file)
        deadline = time.monotonic() + 10
        while len(children(self.process.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)

    def log_files(self):
        return [self.dir / "access.log"]

    def stop(self, sig=signal.SIGTERM):
        super().stop(sig)


def start_database(db, pid_file):
    """Starts the test database and records a self-started server's pid for run's trap."""
    db.start()
    if db.process is not None:
        with open(pid_file, "a") as f:
            f.write(f"{db.process.pid} ferretdb\n")


def get(port, path):
    conn = http.client.HTTPConnection(HOST, port, timeout=5)
    try:
        conn.request("GET", path)
        answer = conn.getresponse()
        return answer.status, answer.getheaders(), answer.read()
    finally:
        conn.close()


def check_answers(servers):
    """Both servers answer each path with the same status, body and type; /core/ paths get an
    X-Trace-Id and an access line, /metrics neither. Returns the answers' header lists."""
    shown = {}
    problems = []
    for path in PATHS:
        for server in servers:
            server.truncate_logs()
            status, headers, body = get(server.port, path)
            time.sleep(0.3)
            lines = server.log_lines()
            names = {name.lower(): value for name, value in headers}
            shown[(server.name, path)] = (status, headers, body)
            traced = path.startswith("/core/")
            if status != 404 or body != BODY or names.get("content-type") != CONTENT_TYPE:
                problems.append(f"{server.name} {path}: {status} {names.get('content-type')!r} "
                                f"{body!r}")
            if ("x-trace-id" in names) != traced:
                problems.append(f"{server.name} {path}: X-Trace-Id {names.get('x-trace-id')!r}")
            if lines != (1 if traced else 0):
                problems.append(f"{server.name} {path}: {lines} access-log lines")
    if problems:
        raise RuntimeError("the servers do not answer as expected:\n  " + "\n  ".join(problems))
    return shown


def parse_latency(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[m.group(2)]


def wrk(port, path, duration, conns=50, timeout=None):
    """wrk -t2 -c<conns> for duration seconds; an answer slower than timeout seconds (wrk's default
    2) is counted as a time-out error and left out of the latencies."""
    extra = ["--timeout", f"{timeout}s"] if timeout else []
    out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{duration}s", "--latency", *extra,
                          f"http://{HOST}:{port}{path}"], preexec_fn=raise_open_files,
                         check=True, capture_output=True, text=True).stdout
    result = {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": parse_latency(re.search(r"\s50%\s+(\S+)", out).group(1)),
        "p99": parse_latency(re.search(r"\s99%\s+(\S+)", out).group(1)),
        "requests": int(re.search(r"(\d+) requests in", out).group(1)),
    }
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result["non2xx"] = int(non2xx.group(1)) if non2xx else 0
    errors = re.search(r"Socket errors: (.*)", out)
    result["errors"] = errors.group(1) if errors else ""
    return result


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def ratio(a, b):
    return f"{a / b:.2f}" if b else "-"


def write_readme(section, title="## HTTP front"):
    """Puts section (which starts with the title line) in place of the README's section of that
    title, or after the last one when there is none."""
    readme = ROOT / "bench" / "README.md"
    text = readme.read_text() if readme.exists() else "# Benchmarks\n"
    lines = text.splitlines(keepends=True)
    start = next((i for i, l in enumerate(lines) if l.rstrip() == title), None)
    if start is None:
        text = text.rstrip("\n") + "\n\n" + section
    else:
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
                   len(lines))
        rest = "".join(lines[end:])
        text = "".join(lines[:start]) + section + ("\n" + rest if rest else "")
    readme.write_text(text)
    print(f"results written to {readme.relative_to(ROOT)}")


def main():
    scratch = Path(sys.argv[1])
    pid_file = scratch / "pids"
    rounds = int(env("ROUNDS", "3"))
    duration = seconds(env("DURATION", "10s"))
    warmup = seconds(env("WARMUP", "3s"))
    conns = int(env("CONNS", "1000"))
    binary = env("NIMBREL_BIN", str(ROOT / env("BUILD_DIR", "build") / "nimbrel"))

    # SIGTERM (and run's trap) ends the run through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    db = FerretDB()
    nimbrel = Nimbrel("nimbrel", scratch)
    nginx = Nginx("nginx", scratch)
    try:
        start_database(db, pid_file)
        nimbrel.start(binary, db.uri, pid_file)
        nginx.start(pid_file)
        servers = (nimbrel, nginx)
        print(f"nimbrel pid {nimbrel.process.pid} port {nimbrel.port} "
              f"({nimbrel.threads()} threads); nginx master pid {nginx.process.pid} "
              f"workers {children(nginx.process.pid)} port {nginx.port}", flush=True)

        answers = check_answers(servers)
        for (name, path), (status, headers, body) in answers.items():
            print(f"{name:8s} GET {path}: {status} "
                  + "; ".join(f"{k}: {v}" for k, v in headers) + f" | {body.decode()}")

        time.sleep(1)
        idle = {s.name: (s.rss_kib(), s.pss_kib()) for s in servers}
        for s in servers:
            print(f"{s.name:8s} idle: RSS {mib(idle[s.name][0])}, PSS {mib(idle[s.name][1])}",
                  flush=True)

        held = {}
        for i, path in enumerate(PATHS):
            for s in servers if i % 2 == 0 else reversed(servers):
                with HeldConnections(HOST, s.port, path, conns) as h:
                    time.sleep(0.5)
                    held[(s.name, path)] = (s.rss_kib(), s.pss_kib(), h.still_open(),
                                            dict(h.statuses))
                rss, pss, still_open, statuses = held[(s.name, path)]
                print(f"{s.name:8s} {path:9s} {conns} connections: RSS {mib(rss)}, PSS {mib(pss)},"
                      f" {still_open} still open, answers {statuses}", flush=True)
                time.sleep(0.5)

        for path in PATHS:
            for s in servers:
                wrk(s.port, path, warmup)

        runs = {(s.name, p): [] for s in servers for p in PATHS}
        for r in range(rounds):
            for i, path in enumerate(PATHS):
                for s in servers if (r + i) % 2 == 0 else reversed(servers):
                    s.truncate_logs()
                    user, system = s.cpu_seconds()
                    result = wrk(s.port, path, duration)
                    user2, system2 = s.cpu_seconds()
                    result["user_us"] = (user2 - user) * 1e6 / result["requests"]
                    result["sys_us"] = (system2 - system) * 1e6 / result["requests"]
                    result["cpu_us"] = result["user_us"] + result["sys_us"]
                    result["lines"] = s.log_lines()
                    s.truncate_logs()
                    runs[(s.name, path)].append(result)
                    print(f"round {r + 1} {s.name:8s} {path:9s} {result['rps']:10.0f} req/s "
                          f"p50 {result['p50']:.3f} ms p99 {result['p99']:.3f} ms "
                          f"CPU {result['user_us']:.1f}+{result['sys_us']:.1f} us/req "
                          f"404s {result['non2xx']}/{result['requests']} "
                          f"log lines {result['lines']} {result['errors']}", flush=True)
        after = {s.name: (s.rss_kib(), s.pss_kib()) for s in servers}

        med = {}
        for key, rs in runs.items():
            med[key] = {m: statistics.median(r[m] for r in rs) for m in ("rps", "p50", "p99")}
            # The user/system split of the run whose CPU per request is the median one.
            middle = sorted(rs, key=lambda r: r["cpu_us"])[(len(rs) - 1) // 2]
            med[key].update({m: middle[m] for m in ("cpu_us", "user_us", "sys_us")})
        header = ("| server | path | req/s | p50 | p99 | RSS idle | RSS with "
                  f"{conns:,} connections | CPU per request (user+sys) |\n"
                  "|---|---|---:|---:|---:|---:|---:|---:|\n")
        rows = []
        for path in PATHS:
            for s in servers:
                m = med[(s.name, path)]
                rows.append(f"| {s.name} | {path} | {m['rps']:,.0f} | {m['p50']:.3f} ms | "
                            f"{m['p99']:.3f} ms | {mib(idle[s.name][0])} | "
                            f"{mib(held[(s.name, path)][0])} | {m['cpu_us']:.1f} µs "
                            f"({m['user_us']:.1f}+{m['sys_us']:.1f}) |")
            a, b = med[("nimbrel", path)], med[("nginx", path)]
            rows.append(f"| nimbrel/nginx | {path} | {ratio(a['rps'], b['rps'])} | "
                        f"{ratio(a['p50'], b['p50'])} | {ratio(a['p99'], b['p99'])} | "
                        f"{ratio(idle['nimbrel'][0], idle['nginx'][0])} | "
                        f"{ratio(held[('nimbrel', path)][0], held[('nginx', path)][0])} | "
                        f"{ratio(a['cpu_us'], b['cpu_us'])} |")
        table = header + "\n".join(rows) + "\n"
        print()
        print(table)

        nginx_version = subprocess.run(["nginx", "-v"], capture_output=True,
                                       text=True).stderr.strip().split("/")[-1]
        cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                    if l.startswith("model name")), "unknown CPU")
        pss_note = "\n".join(
            f"- {name}: {mib(idle[name][1])} idle, {mib(after[name][1])} after the load"
            for name in ("nimbrel", "nginx"))
        log_format = env("LOG_FORMAT", "json")
        shown_binary = os.path.relpath(binary, ROOT) if binary.startswith(str(ROOT)) else binary
        section = f"""## HTTP front

Command: `{env("COMMAND", "bench/http/run")}`
(ROUNDS={rounds}, DURATION={duration}s, CONNS={conns}), run on {datetime.date.today().isoformat()}
on {cpu}, {os.cpu_count()} cores shared by both servers and wrk.

- nimbrel: `{shown_binary}` (RelWithDebInfo), RunMode release, one HTTP thread
  per core ({nimbrel.threads()} threads in all), Log Level 4, Output file, Format {log_format}.
- nginx {nginx_version}: 2 workers, keep-alive, an access_log file for /core/ only.
- Both answer GET /metrics and GET /core/x with status 404, Content-Type
  `{CONTENT_TYPE}` and the body `{BODY.decode()}`. On /core/x both
  also send X-Trace-Id and write one access-log line per request to a file; on /metrics neither
  does. The script checks this before measuring.
- req/s, p50, p99: `wrk -t2 -c50 -d{duration}s --latency` after a {warmup}s warm-up, the servers
  alternating; the median of {rounds} round{"s" if rounds != 1 else ""}.
- CPU per request: the server's user+system time (all its threads and processes, from /proc)
  during a run divided by the requests wrk counted; the run with the median total (the lower
  middle for an even number of rounds). It varies less than req/s on a shared machine.
- RSS: VmRSS from /proc/PID/status (nginx: master + workers), idle after start, and with
  {conns:,} keep-alive connections open, each after one answered GET of that path.
- Ratio rows: nimbrel/nginx. Above 1 means more req/s, and more time or memory in the other
  columns.

{table}
RSS counts the pages that nginx's master and workers share once per process. The proportional set
size (PSS: each shared page split among the processes that map it) was:

{pss_note}
"""
        if env("WRITE_README", "1") != "0":
            write_readme(section)
    finally:
        nginx.stop()
        nimbrel.stop()
        db.stop()


if __name__ == "__main__":
    main()
