"""The MongoDB-protocol server of an end-to-end test run.

FerretDB is started on a free 127.0.0.1 port over a temporary SQLite directory, unless the
environment variable NIMBREL_TEST_MONGO_URI names an external server; then nothing is started and
tests use a database name unique to the run, dropped by stop(). NIMBREL_TEST_BACKEND=postgresql
puts FerretDB on a private PostgreSQL cluster instead (Debian's postgresql), started on a free
127.0.0.1 port in a temporary directory and stopped with it. A plain module: the fixtures that use
it live in conftest.py.

    db = FerretDB()
    db.start()            # waits until the server answers a ping
    client = pymongo.MongoClient(db.uri)
    client[db.database_name].node.insert_one({...})
    db.stop()             # self-started: SIGTERM, SIGKILL after a timeout, temp dir removed
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pymongo

URI_VARIABLE = "NIMBREL_TEST_MONGO_URI"
BACKEND_VARIABLE = "NIMBREL_TEST_BACKEND"
BACKENDS = ("sqlite", "postgresql")
_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    """A 127.0.0.1 port where nothing listens at the time of the call."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ferretdb_binary():
    path = os.environ.get("NIMBREL_FERRETDB")
    if path:
        return path
    built = os.path.join(_REPO, ".tools", "bin", "ferretdb")
    if os.access(built, os.X_OK):
        return built
    found = shutil.which("ferretdb")
    if found:
        return found
    raise RuntimeError("FerretDB not found: run scripts/setup (it builds .tools/bin/ferretdb)")


def backend():
    """The storage FerretDB runs on: NIMBREL_TEST_BACKEND, sqlite when unset."""
    name = os.environ.get(BACKEND_VARIABLE) or "sqlite"
    if name not in BACKENDS:
        raise RuntimeError("%s=%s: use one of %s" % (BACKEND_VARIABLE, name, ", ".join(BACKENDS)))
    return name


def postgresql_bin_dir():
    """The directory of initdb and pg_ctl: Debian's newest /usr/lib/postgresql/<n>/bin."""
    root = "/usr/lib/postgresql"
    versions = sorted((d for d in os.listdir(root) if d.isdigit()), key=int) \
        if os.path.isdir(root) else []
    for version in reversed(versions):
        bin_dir = os.path.join(root, version, "bin")
        if os.access(os.path.join(bin_dir, "pg_ctl"), os.X_OK):
            return bin_dir
    raise RuntimeError("PostgreSQL not found (Debian package postgresql)")


class PostgreSQL:
    """A private PostgreSQL cluster for FerretDB: initdb into a directory of its own (trust
    authentication, fsync off: test data), listening on a free 127.0.0.1 port and a socket in that
    directory; pg_ctl starts and stops it (fast mode). PostgreSQL refuses to run as root, so under
    root it runs as the postgres user."""

    START_TIMEOUT = 60

    def __init__(self):
        self.dir = None
        self.port = None

    @property
    def url(self):
        return "postgres://postgres@127.0.0.1:%d/postgres" % self.port

    def _run(self, *argv):
        prefix = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        done = subprocess.run(prefix + list(argv), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=self.START_TIMEOUT + 30)
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (os.path.basename(argv[0]),
                                                        done.returncode, done.stdout, done.stderr))

    def start(self):
        bin_dir = postgresql_bin_dir()
        if self.dir is None:
            self.dir = tempfile.mkdtemp(prefix="nimbrel-postgresql-")
            if os.geteuid() == 0:
                shutil.chown(self.dir, "postgres", "postgres")
            self.port = free_port()
            self._run(os.path.join(bin_dir, "initdb"), "-D", os.path.join(self.dir, "data"),
                      "-U", "postgres", "--auth=trust", "-E", "UTF8", "--no-sync")
        options = "-p %d -k %s -c listen_addresses=127.0.0.1 -c fsync=off" % (self.port, self.dir)
        self._run(os.path.join(bin_dir, "pg_ctl"), "-D", os.path.join(self.dir, "data"),
                  "-l", os.path.join(self.dir, "postgresql.log"), "-o", options,
                  "-w", "-t", str(self.START_TIMEOUT), "start")

    def stop(self):
        if self.dir is None:
            return
        try:
            self._run(os.path.join(postgresql_bin_dir(), "pg_ctl"), "-D",
                      os.path.join(self.dir, "data"), "-m", "fast", "-w", "stop")
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None


def ping(uri, timeout_ms=1000):
    """None when the server at uri answers {ping: 1}, else the error."""
    client = pymongo.MongoClient(uri, serverSelectionTimeoutMS=timeout_ms,
                                 connectTimeoutMS=timeout_ms)
    try:
        client.admin.command("ping")
        return None
    except pymongo.errors.PyMongoError as error:
        return error
    finally:
        client.close()


class FerretDB:
    """One test server: self-started FerretDB, or the external server of NIMBREL_TEST_MONGO_URI."""

    START_TIMEOUT = 30.0
    STOP_TIMEOUT = 5.0

    def __init__(self):
        self.external_uri = os.environ.get(URI_VARIABLE) or None
        self.database_name = "nimbrel_e2e_%d_%s" % (os.getpid(), uuid.uuid4().hex[:8])
        self.port = None
        self.data_dir = None
        self.process = None
        self._log = None
        self.backend = backend()
        self.postgresql = PostgreSQL() if self.backend == "postgresql" else None

    @property
    def self_started(self):
        """True when this object runs the server (so tests may stop and restart it)."""
        return self.external_uri is None

    @property
    def uri(self):
        if self.external_uri:
            return self.external_uri
        if self.port is None:
            raise RuntimeError("FerretDB not started")
        return "mongodb://127.0.0.1:%d/" % self.port

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    @property
    def log_path(self):
        return os.path.join(self.data_dir, "ferretdb.log") if self.data_dir else None

    def start(self):
        """Starts the server (again on the same port and data after stop(keep_data=True)) and
        waits until it answers. Does nothing for an external server or one already running."""
        if self.external_uri:
            error = ping(self.external_uri, 5000)
            if error is not None:
                raise RuntimeError("external test server %s does not answer: %s"
                                   % (self.external_uri, error))
            return
        if self.running:
            return
        if self.data_dir is None:
            self.data_dir = tempfile.mkdtemp(prefix="nimbrel-ferretdb-")
        if self.port is None:
            self.port = free_port()
        binary = ferretdb_binary()
        if self.postgresql is not None:
            if self.postgresql.dir is None:
                self.postgresql.start()
            storage = ["--handler=postgresql", "--postgresql-url=%s" % self.postgresql.url]
        else:
            storage = ["--handler=sqlite", "--sqlite-url=file:%s/" % self.data_dir]
        self._log = open(self.log_path, "ab")
        self.process = subprocess.Popen(
            [binary, *storage,
             "--state-dir=%s" % self.data_dir,
             "--listen-addr=127.0.0.1:%d" % self.port,
             "--debug-addr=127.0.0.1:0",
             "--telemetry=disable",
             "--log-level=error"],
            stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + self.START_TIMEOUT
        error = None
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self._close_log()
                raise RuntimeError("FerretDB exited at start-up (status %s): %s"
                                   % (self.process.returncode, self._read_log()))
            error = ping(self.uri, 500)
            if error is None:
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("FerretDB did not answer within %.0fs: %s" % (self.START_TIMEOUT, error))

    def stop(self, keep_data=False):
        """Self-started: stops the server by its pid (SIGTERM, then SIGKILL) and, unless keep_data,
        removes its directory. External: drops the run's database."""
        if self.external_uri:
            client = pymongo.MongoClient(self.external_uri, serverSelectionTimeoutMS=5000)
            try:
                client.drop_database(self.database_name)
            finally:
                client.close()
            return
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(self.STOP_TIMEOUT)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process = None
        self._close_log()
        if not keep_data and self.data_dir is not None:
            shutil.rmtree(self.data_dir, ignore_errors=True)
            self.data_dir = None
            self.port = None
            if self.postgresql is not None:
                self.postgresql.stop()

    def restart(self):
        """Stops the self-started server, keeping its data, and starts it again on the same port."""
        if not self.self_started:
            raise RuntimeError("an external test server cannot be restarted")
        self.stop(keep_data=True)
        self.start()

    def client(self, **options):
        """A pymongo client of the test server (the caller closes it)."""
        return pymongo.MongoClient(self.uri, **options)

    def _close_log(self):
        if self._log is not None:
            self._log.close()
            self._log = None

    def _read_log(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
