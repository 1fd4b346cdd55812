"""Fixtures that drive the real nimbrel binary: a database, free ports, and a service runner."""
import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from ferretdb import FerretDB, free_port

ROOT = Path(__file__).resolve().parents[2]


def binary(env_name, default):
    path = os.environ.get(env_name) or str(ROOT / default)
    if not os.path.exists(path):
        pytest.skip(f"{path} not built")
    return path


class Service:
    """One nimbrel process started with a configuration file written from a dict."""

    def __init__(self, workdir, bin_path):
        self.workdir = Path(workdir)
        self.bin = bin_path
        self.proc = None
        self.stdout_path = self.workdir / "stdout.txt"
        self.stderr_path = self.workdir / "stderr.txt"

    def write_config(self, config, name="config.json"):
        path = self.workdir / "conf" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(config, str):
            path.write_text(config)
        else:
            path.write_text(json.dumps(config))
        return path

    def start(self, *args, env=None, cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [self.bin, *args],
            stdout=open(self.stdout_path, "wb"),
            stderr=open(self.stderr_path, "wb"),
            cwd=cwd or self.workdir,
            env=full_env,
        )
        return self

    def run(self, *args, timeout=60, env=None, cwd=None):
        """Starts the process and waits for it to end; returns the exit status."""
        self.start(*args, env=env, cwd=cwd)
        return self.proc.wait(timeout=timeout)

    @property
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_for(self, pattern, stream="stderr", timeout=30):
        """Waits until a line of the stream matches the pattern; returns the match."""
        deadline = time.time() + timeout
        regex = re.compile(pattern)
        while time.time() < deadline:
            text = self.stderr if stream == "stderr" else self.stdout
            m = regex.search(text)
            if m:
                return m
            if self.proc.poll() is not None:
                text = self.stderr if stream == "stderr" else self.stdout
                m = regex.search(text)
                if m:
                    return m
                raise AssertionError(
                    f"process ended ({self.proc.returncode}) before {pattern!r}:\n"
                    f"stdout:\n{self.stdout}\nstderr:\n{self.stderr}")
            time.sleep(0.05)
        raise AssertionError(f"no {pattern!r} within {timeout}s:\nstdout:\n{self.stdout}\n"
                             f"stderr:\n{self.stderr}")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def launch(svc, config, env=None):
    """Writes the configuration, starts the service and waits until its port accepts connections
    (not for the running-at line: below info level there is none); sets svc.port and svc.url."""
    svc.write_config(config)
    svc.start("-c", "./conf/config.json", env=env)
    svc.port = config["HTTP"]["Port"]
    svc.url = f"http://127.0.0.1:{svc.port}"
    deadline = time.time() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", svc.port), timeout=1).close()
            return svc
        except OSError:
            assert svc.proc.poll() is None, f"exited {svc.proc.returncode}:\n{svc.stderr}"
            assert time.time() < deadline, f"port {svc.port} never opened:\n{svc.stderr}"
            time.sleep(0.05)


def base_config(database, **overrides):
    """A configuration that starts the service on a free 127.0.0.1 port, logging to stderr in the
    text layout; nested records in overrides are merged key by key."""
    config = {
        "RunMode": "release",
        "DB": database.database_name,
        "RefreshInterval": "1h",
        "Mongo": {"Addr": database.uri},
        "Log": {"Level": 5, "Output": "stderr"},
        "HTTP": {"Host": "127.0.0.1", "Port": free_port(), "ShutdownTimeout": 2},
    }
    for key, value in overrides.items():
        if isinstance(value, dict) and isinstance(config.get(key), dict):
            config[key] = {**config[key], **value}
        else:
            config[key] = value
    return config


@pytest.fixture(scope="session")
def database():
    db = FerretDB()
    db.start()
    yield db
    db.stop()


@pytest.fixture
def nimbrel_bin():
    return binary("NIMBREL_BIN", "build/nimbrel")


@pytest.fixture
def service(tmp_path, nimbrel_bin):
    services = []

    def make(bin_path=None):
        s = Service(tmp_path / f"svc{len(services)}", bin_path or nimbrel_bin)
        s.workdir.mkdir(parents=True, exist_ok=True)
        services.append(s)
        return s

    yield make
    for s in services:
        s.stop()


def log_lines(text):
    """The text-layout log lines of a stream (lines that start with time=)."""
    return [line for line in text.splitlines() if line.startswith("time=")]


def parse_text_line(line):
    """Splits a text-layout line into its items: name -> value (quotes removed)."""
    items = {}
    for m in re.finditer(r'(\S+?)=("(?:[^"\\]|\\.)*"|\S*)', line):
        value = m.group(2)
        if value.startswith('"'):
            value = json.loads(value)
        items[m.group(1)] = value
    return items


# Lines a test module wants shown at the end of the run, whatever the verbosity (a fuzzer's seed).
SUMMARY_LINES = []


def pytest_terminal_summary(terminalreporter):
    for line in SUMMARY_LINES:
        terminalreporter.write_line(line)
