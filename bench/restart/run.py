"""Two measurements of socket activation and the drain, against build/nimbrel (or NIMBREL_BIN) and
a FerretDB of its own, everything on 127.0.0.1:

1. accept spreading: SECONDS_OF_LOAD (default 6) seconds of new connections, one request each, from 4 client
   threads, to a service on its own SO_REUSEPORT sockets and to one on a socket passed as systemd
   does; prints the CPU ticks (user+system, from /proc) of its busiest threads, the event loops.
2. the drain's keep-alive race: STOPS (default 30) times, a client asks without a pause on one
   kept-alive connection while the service gets SIGTERM; prints how often that connection was
   closed under a request instead of by an answer with Connection: close.

    /usr/bin/python3 bench/restart/run.py
"""
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from ferretdb import FerretDB, free_port  # noqa: E402
from socket_activation import Launcher  # noqa: E402

BIN = os.environ.get("NIMBREL_BIN") or str(ROOT / "build" / "nimbrel")
SECONDS = float(os.environ.get("SECONDS_OF_LOAD", "6"))
STOPS = int(os.environ.get("STOPS", "30"))


def write_config(work, db, port):
    path = Path(work) / "config.json"
    path.write_text(json.dumps({
        "RunMode": "release", "DB": "bench_restart", "RefreshInterval": "1h",
        "Mongo": {"Addr": db.uri}, "Log": {"Level": 3, "Output": "stderr"},
        "HTTP": {"Host": "127.0.0.1", "Port": port, "ShutdownTimeout": 5}}))
    return str(path)


def wait_answering(port):
    for _ in range(400):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/nothing")
            conn.getresponse().read()
            return conn
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing answers on port {port}")


def new_connections(port, seconds, threads=4):
    until = time.monotonic() + seconds
    counts = []

    def run():
        n = 0
        while time.monotonic() < until:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/nothing")
            conn.getresponse().read()
            conn.close()
            n += 1
        counts.append(n)

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(counts)


def thread_ticks(pid):
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks[tid] = int(fields[11]) + int(fields[12])
    return ticks


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def accept_spread(db, work):
    for passed in (False, True):
        port = free_port()
        config = write_config(work, db, port)
        launcher = Launcher(work) if passed else None
        if launcher:
            port = launcher.port
            proc = launcher.start([BIN, "-c", config])
        else:
            proc = subprocess.Popen([BIN, "-c", config], stderr=subprocess.DEVNULL)
        try:
            wait_answering(port).close()
            before = thread_ticks(proc.pid)
            requests = new_connections(port, SECONDS)
            after = thread_ticks(proc.pid)
        finally:
            stop(proc)
            if launcher:
                launcher.close()
        busiest = sorted((after[t] - before.get(t, 0) for t in after), reverse=True)[:3]
        kind = "passed socket" if passed else "own SO_REUSEPORT sockets"
        print(f"{kind}: {requests} requests on new connections in {SECONDS:g}s; CPU ticks of the"
              f" busiest threads {busiest}")


def drain_race(db, work):
    dropped = 0
    for _ in range(STOPS):
        port = free_port()
        proc = subprocess.Popen([BIN, "-c", write_config(work, db, port)],
                                stderr=subprocess.DEVNULL)
        try:
            conn = wait_answering(port)
            proc.send_signal(signal.SIGTERM)
            try:
                while True:
                    conn.request("GET", "/nothing")
                    response = conn.getresponse()
                    response.read()
                    if response.will_close:
                        break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                dropped += 1
            conn.close()
            proc.wait(20)
        finally:
            if proc.poll() is None:
                stop(proc)
    print(f"drain: {dropped} of {STOPS} kept-alive connections closed under a request")


def main():
    db = FerretDB()
    db.start()
    try:
        with tempfile.TemporaryDirectory(prefix="nimbrel-bench-restart-") as work:
            accept_spread(db, work)
            drain_race(db, work)
    finally:
        db.stop()


if __name__ == "__main__":
    main()
