"""The HTTP front end to end, through the test build of the binary (it adds routes under
/core/test/ that fail, stall, stream or answer with the project placeholder):

- the listener: TLS versions, plain fallback, listen failures, graceful shutdown;
- the engine chain: OPTIONS, not-found answers, trailing-slash redirects, run modes, CORS, gzip;
- trace ids and the access log line;
- fault recovery;
- the JSON envelope and its project placeholder;
- robustness: keep-alive and concurrent traffic, malformed requests, many idle connections.

Everything runs under AddressSanitizer/UBSan; the traffic, fault and shutdown tests also run
under ThreadSanitizer. Every process must end cleanly with no sanitizer report."""
import concurrent.futures
import datetime
import gzip
import http.client
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest
import requests

import conftest
from conftest import Service, base_config, binary, log_lines, parse_text_line

BUILDS = {
    "asan": ("NIMBREL_ASAN_BIN", "build-asan/nimbrel"),
    "tsan": ("NIMBREL_TSAN_BIN", "build-tsan/nimbrel"),
}
SANITIZER_ENV = {
    # The service ends with _exit after its shutdown, so leak checking has nothing to say.
    "ASAN_OPTIONS": "detect_leaks=0",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
    # The driver's libraries are not instrumented: tsan.supp says which reports that silences.
    "TSAN_OPTIONS": "halt_on_error=1:report_signal_unsafe=0:suppressions="
                    + str(Path(__file__).resolve().parents[1] / "tsan.supp"),
}
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                     "ERROR: LeakSanitizer")

NOT_FOUND = '{"code":404,"message":"资源不存在"}'.encode()
INTERNAL_ERROR = '{"code":500,"message":"服务器发生错误"}'.encode()
JSON_TYPE = "application/json; charset=utf-8"
ACCESS = r"\[http\] (?P<path>.*)-(?P<method>[A-Z]+)-(?P<ip>.*)-(?P<status>\d+)\((?P<ms>\d+)ms\)"

both_builds = pytest.mark.parametrize("build", ["asan", "tsan"])


# ---- fixtures and helpers ----------------------------------------------------------------------

@pytest.fixture
def build():
    """The sanitizer build a test runs against; both_builds parametrizes it."""
    return "asan"


@pytest.fixture
def nimbrel_bin(build):
    """Overrides the shipped binary of conftest: these tests need the test routes."""
    return binary(*BUILDS[build])


def launch(svc, config):
    """Starts a sanitizer build and waits until its port accepts connections."""
    return conftest.launch(svc, config, env=SANITIZER_ENV)


def assert_no_sanitizer_report(svc):
    err = svc.stderr
    for report in SANITIZER_REPORTS:
        assert report not in err, err[max(0, err.index(report) - 200):][:6000]


def stop_clean(svc, timeout=30):
    """SIGTERM, then a zero exit status, no sanitizer report, and no request left running."""
    svc.signal(signal.SIGTERM)
    status = svc.wait(timeout)
    assert_no_sanitizer_report(svc)
    assert status == 0, svc.stderr[-4000:]
    assert "context deadline exceeded" not in svc.stderr


def stop_all_clean(services):
    """stop_clean for each; every process is ended even when an earlier one fails the checks."""
    failures = []
    for svc in services:
        try:
            stop_clean(svc)
        except AssertionError as error:
            failures.append(str(error))
        finally:
            svc.stop()
    assert not failures, "\n\n".join(failures)


def assert_not_listening(port):
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=1).close()


@pytest.fixture(scope="module")
def fronts(tmp_path_factory, database):
    """One running service per build with the default configuration, shared by the module."""
    started = {}

    def get(build):
        if build not in started:
            svc = Service(tmp_path_factory.mktemp(f"front-{build}"), binary(*BUILDS[build]))
            started[build] = launch(svc, base_config(database, HTTP={"MaxLoggerLength": 4096}))
        return started[build]

    yield get
    stop_all_clean(started.values())


@pytest.fixture
def front(fronts, build):
    svc = fronts(build)
    assert svc.proc.poll() is None, f"the shared service has died:\n{svc.stderr[-4000:]}"
    yield svc
    assert svc.proc.poll() is None, f"the service died during the test:\n{svc.stderr[-4000:]}"
    assert_no_sanitizer_report(svc)


def client():
    """A requests session that ignores proxy settings of the environment."""
    session = requests.Session()
    session.trust_env = False
    return session


def call(method, url, **kwargs):
    with client() as session:
        return session.request(method, url, timeout=15, allow_redirects=False, **kwargs)


def fetch(port, method, path, headers=None, body=None, context=None):
    """One request through http.client, which leaves the body as sent (no decompression).
    Returns (status, headers, body bytes)."""
    if context is None:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    else:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=15, context=context)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


def raw_exchange(port, data, timeout=15):
    """Sends bytes on a new connection (from a second thread, so that a large request cannot
    block the reading) and returns everything the server sends until it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        def send():
            try:
                sock.sendall(data)
            except OSError:
                pass  # the server may close before reading it all
        sender = threading.Thread(target=send)
        sender.start()
        chunks = []
        try:
            while chunk := sock.recv(65536):
                chunks.append(chunk)
        except ConnectionResetError:
            pass
        sender.join()
    return b"".join(chunks)


def new_id():
    return "e2e-" + uuid.uuid4().hex[:16]


def entries(svc):
    return [parse_text_line(line) for line in log_lines(svc.stderr)]


def wait_entry(svc, match, timeout=15):
    """The first log entry for which match() holds; the line may follow the answer."""
    deadline = time.time() + timeout
    while True:
        for entry in entries(svc):
            if match(entry):
                return entry
        assert time.time() < deadline, f"no such entry:\n{svc.stderr[-4000:]}"
        time.sleep(0.05)


def access_entry(svc, trace_id):
    return wait_entry(svc, lambda e: e.get("trace_id") == trace_id and
                      e.get("msg", "").startswith("[http] "))


def access_lines(svc):
    return [e for e in entries(svc) if e.get("msg", "").startswith("[http] ")]


def vary(headers):
    return {v.strip() for v in headers.get("Vary", "").split(",") if v.strip()}


# ---- listener: TLS -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def cert_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


@pytest.fixture(scope="module")
def tls_front(tmp_path_factory, database, cert_files):
    svc = Service(tmp_path_factory.mktemp("tls-front"), binary(*BUILDS["asan"]))
    cert, key = cert_files
    launch(svc, base_config(database, HTTP={"CertFile": str(cert), "KeyFile": str(key)}))
    yield svc
    stop_all_clean([svc])


def tls_context(cert, version):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cafile=str(cert))
    context.minimum_version = version
    context.maximum_version = version
    return context


@pytest.mark.parametrize("version, name", [
    (ssl.TLSVersion.TLSv1_2, "TLSv1.2"),
    (ssl.TLSVersion.TLSv1_3, "TLSv1.3"),
])
def test_tls_serves_modern_versions(tls_front, cert_files, version, name):
    context = tls_context(cert_files[0], version)
    with socket.create_connection(("127.0.0.1", tls_front.port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            assert tls.version() == name
    status, headers, body = fetch(tls_front.port, "GET", "/core/tls-check", context=context)
    assert (status, body) == (404, NOT_FOUND)
    assert headers["X-Trace-Id"]


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_tls_refuses_version_1_1(tls_front):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_ciphers("DEFAULT@SECLEVEL=0")
    try:
        context.minimum_version = ssl.TLSVersion.TLSv1_1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
        with socket.create_connection(("127.0.0.1", tls_front.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1"):
                pytest.fail("a TLS 1.1 handshake succeeded")
    except ssl.SSLError as error:
        text = str(error)
        if "NO_PROTOCOLS_AVAILABLE" not in text:
            assert re.search(r"(?i)protocol|version", text), text  # the server's refusal
            return
    except ValueError:
        pass  # this Python cannot even configure TLS 1.1
    # The Python side could not offer TLS 1.1 at all: ask the command-line client.
    result = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{tls_front.port}", "-tls1_1",
         "-cipher", "DEFAULT@SECLEVEL=0"], stdin=subprocess.DEVNULL, capture_output=True,
        text=True, timeout=20)
    output = result.stdout + result.stderr
    if "no protocols available" in output:
        pytest.skip("neither Python nor openssl can offer TLS 1.1 here")
    assert result.returncode != 0, output
    assert "Protocol  : TLSv1.1" not in output


def test_only_cert_file_serves_plain_http(service, database, cert_files):
    svc = launch(service(), base_config(database, HTTP={"CertFile": str(cert_files[0])}))
    response = call("GET", svc.url + "/core/plain")
    assert (response.status_code, response.content) == (404, NOT_FOUND)
    stop_clean(svc)


def test_empty_host_listens_on_every_interface(service, database):
    config = base_config(database, HTTP={"Host": ""})
    port = config["HTTP"]["Port"]
    svc = launch(service(), config)
    assert f'msg="HTTP server is running at :{port}."' in svc.stderr
    for host in ("127.0.0.1", "127.0.0.2"):  # the second is reachable only through a wildcard
        response = call("GET", f"http://{host}:{port}/core/any")
        assert (response.status_code, response.content) == (404, NOT_FOUND)
    stop_clean(svc)


# ---- listener: failures and shutdown -----------------------------------------------------------

@pytest.mark.parametrize("case", ["port in use", "unreadable certificate"])
def test_listener_failure_ends_the_process(service, database, tmp_path, case):
    config = base_config(database)
    port = config["HTTP"]["Port"]
    blocker = socket.socket()
    if case == "port in use":
        blocker.bind(("127.0.0.1", port))
        blocker.listen()
        expected_error = "address already in use"
    else:
        (tmp_path / "bad.pem").write_text("not a certificate\n")
        config["HTTP"].update(CertFile=str(tmp_path / "bad.pem"), KeyFile=str(tmp_path / "x"))
        expected_error = ""
    try:
        svc = service()
        svc.write_config(config)
        status = svc.run("-c", "./conf/config.json", env=SANITIZER_ENV, timeout=30)
    finally:
        blocker.close()
    assert status != 0
    assert_no_sanitizer_report(svc)
    err = svc.stderr
    running = f'msg="HTTP server is running at 127.0.0.1:{port}."'
    assert running in err
    after = err[err.index(running):].split("\n", 1)[1]
    plain = [line for line in after.splitlines() if line and not line.startswith("time=")]
    assert plain, f"no error text on stderr:\n{err}"
    assert expected_error in "\n".join(plain).lower()
    assert "服务退出" not in err  # no clean-up ran


def send_slow_request(port, ms):
    """Sends GET /core/test/slow on a raw connection; the caller reads the answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    sock.sendall(f"GET /core/test/slow?ms={ms} HTTP/1.1\r\nHost: x\r\n"
                 f"X-Request-Id: slow-{ms}\r\n\r\n".encode())
    time.sleep(0.5)  # let the server pick it up
    return sock


def read_to_end(sock):
    chunks = []
    try:
        while chunk := sock.recv(65536):
            chunks.append(chunk)
    except (ConnectionResetError, socket.timeout):
        pass
    sock.close()
    return b"".join(chunks)


@both_builds
def test_shutdown_waits_for_a_running_request(service, database):
    svc = launch(service(), base_config(database, HTTP={"ShutdownTimeout": 10}))
    sock = send_slow_request(svc.port, 2000)
    signalled = time.time()
    svc.signal(signal.SIGTERM)
    answer = read_to_end(sock)  # the server closes the connection after the answer
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
    assert answer.endswith(b'\r\n\r\n{"status":"OK"}'), answer
    assert svc.wait(30) == 0
    assert time.time() - signalled >= 1.4
    assert_no_sanitizer_report(svc)
    msgs = [e.get("msg", "") for e in entries(svc)]
    assert "context deadline exceeded" not in msgs
    assert msgs.index("服务退出") > next(i for i, m in enumerate(msgs)
                                      if m.startswith("[http] /core/test/slow-GET-"))


@both_builds
@pytest.mark.parametrize("timeout, request_ms, gives_up", [
    (1, 20000, True),
    (0, 20000, True),
    (0, None, False),
])
def test_shutdown_deadline(service, database, timeout, request_ms, gives_up):
    svc = launch(service(), base_config(database, HTTP={"ShutdownTimeout": timeout}))
    sock = send_slow_request(svc.port, request_ms) if request_ms else None
    signalled = time.time()
    svc.signal(signal.SIGTERM)
    assert svc.wait(30) == 0
    elapsed = time.time() - signalled
    assert_no_sanitizer_report(svc)
    assert elapsed < timeout + 4, elapsed  # the deadline, the one-second pause, some slack
    errors = [e for e in entries(svc) if e.get("level") == "error"]
    if gives_up:
        assert [e["msg"] for e in errors] == ["context deadline exceeded"]
        assert elapsed >= timeout
        assert b"200 OK" not in read_to_end(sock)
    else:
        assert errors == []


# ---- engine: OPTIONS, not found, redirects, run modes ------------------------------------------

@pytest.mark.parametrize("path", ["/core/node", "/core/nothing", "/core/test/panic", "/metrics",
                                  "/"])
def test_options_answers_204_on_any_path(front, path):
    response = call("OPTIONS", front.url + path)
    assert response.status_code == 204
    assert response.content == b""


@pytest.mark.parametrize("method, path", [
    ("POST", "/core/node"),
    ("PUT", "/core/node/"),
    ("DELETE", "/core/test/project"),
    ("GET", "/core/nothing"),
    ("GET", "/core/swagger/index.html"),  # the API document is off
    ("GET", "/"),
])
def test_unmatched_routes_get_the_not_found_answer(front, method, path):
    response = call(method, front.url + path)
    assert response.status_code == 404
    assert response.content == NOT_FOUND
    assert response.headers["Content-Type"] == JSON_TYPE


def test_trailing_slash_redirects_get(front):
    response = call("GET", front.url + "/core/node/", headers={"X-Request-Id": new_id()})
    assert response.status_code == 301
    assert response.headers["Location"] == "/core/node"
    assert "X-Trace-Id" not in response.headers  # no engine-wide handler runs


@pytest.mark.parametrize("mode, lists_routes", [
    ("debug", True), ("", True), ("release", False), ("test", False)])
def test_debug_mode_lists_routes_on_stdout(service, database, mode, lists_routes):
    svc = launch(service(), base_config(database, RunMode=mode))
    stop_clean(svc)
    listed = re.search(r"GET\s+/core/node\b", svc.stdout)
    assert bool(listed) == lists_routes, svc.stdout
    if not lists_routes:
        assert svc.stdout == ""


def test_unknown_run_mode_stops_start_up(service, database):
    config = base_config(database, RunMode="staging")
    svc = service()
    svc.write_config(config)
    assert svc.run("-c", "./conf/config.json", env=SANITIZER_ENV, timeout=30) == 1
    assert_no_sanitizer_report(svc)
    assert "HTTP server is running at" not in svc.stderr
    assert_not_listening(config["HTTP"]["Port"])
    errors = [e for e in entries(svc) if e.get("level") == "error"]
    assert len(errors) == 1 and "staging" in errors[0]["msg"], svc.stderr


# ---- engine: CORS ------------------------------------------------------------------------------

CORS_SETTINGS = {
    "Enable": True,
    "AllowOrigins": ["http://allowed.example", "https://Other.Example "],
    "AllowMethods": ["get", "POST", " Get"],
    "AllowHeaders": ["x-request-id", "content-type", "X-Request-ID"],
    "AllowCredentials": True,
    "MaxAge": 600,
}


@pytest.fixture(scope="module")
def cors_fronts(tmp_path_factory, database):
    """Two services: the listed origins of CORS_SETTINGS, and every origin ("*")."""
    started = {}
    for name, cors in [("listed", CORS_SETTINGS),
                       ("star", {"Enable": True, "AllowOrigins": ["*"],
                                 "AllowMethods": ["GET"], "AllowHeaders": []})]:
        svc = Service(tmp_path_factory.mktemp(f"cors-{name}"), binary(*BUILDS["asan"]))
        started[name] = launch(svc, base_config(database, CORS=cors))
    yield started
    stop_all_clean(started.values())


@pytest.mark.parametrize("origin", ["http://allowed.example", "https://other.example"])
def test_cors_allowed_origin_gets_the_normal_headers(cors_fronts, origin):
    svc = cors_fronts["listed"]
    response = call("GET", svc.url + "/core/test/project", headers={"Origin": origin})
    assert response.status_code == 200
    assert response.headers["Access-Control-Allow-Origin"] == origin
    assert response.headers["Access-Control-Allow-Credentials"] == "true"
    assert "Origin" in vary(response.headers)
    assert "Access-Control-Allow-Methods" not in response.headers


@pytest.mark.parametrize("method", ["GET", "OPTIONS"])
def test_cors_refused_origin_gets_403(cors_fronts, method):
    svc = cors_fronts["listed"]
    trace = new_id()
    response = call(method, svc.url + "/core/test/project",
                    headers={"Origin": "http://evil.example", "X-Request-Id": trace,
                             "Access-Control-Request-Method": "GET"})
    assert response.status_code == 403
    assert response.content == b""
    assert "Access-Control-Allow-Origin" not in response.headers
    assert access_entry(svc, trace)["res_status"] == "403"


def test_cors_preflight_headers(cors_fronts):
    svc = cors_fronts["listed"]
    response = call("OPTIONS", svc.url + "/core/test/project",
                    headers={"Origin": "http://allowed.example",
                             "Access-Control-Request-Method": "POST",
                             "Access-Control-Request-Headers": "content-type"})
    assert response.status_code == 204
    assert response.content == b""
    assert response.headers["Access-Control-Allow-Origin"] == "http://allowed.example"
    assert response.headers["Access-Control-Allow-Credentials"] == "true"
    assert response.headers["Access-Control-Allow-Methods"] == "GET,POST"
    assert response.headers["Access-Control-Allow-Headers"] == "X-Request-Id,Content-Type"
    assert response.headers["Access-Control-Max-Age"] == "600"
    assert {"Origin", "Access-Control-Request-Method",
            "Access-Control-Request-Headers"} <= vary(response.headers)


@pytest.mark.parametrize("same_origin", [False, True], ids=["no origin", "same origin"])
def test_cors_passes_requests_that_are_not_cross_origin(cors_fronts, same_origin):
    svc = cors_fronts["listed"]
    headers = {"Origin": f"http://127.0.0.1:{svc.port}"} if same_origin else {}
    response = call("GET", svc.url + "/core/test/project", headers=headers)
    assert response.status_code == 200
    assert response.json() == {"project": "default"}
    assert "Access-Control-Allow-Origin" not in response.headers


@pytest.mark.parametrize("method", ["GET", "OPTIONS"])
def test_cors_star_allows_every_origin(cors_fronts, method):
    svc = cors_fronts["star"]
    response = call(method, svc.url + "/core/test/project",
                    headers={"Origin": "http://anyone.example",
                             "Access-Control-Request-Method": "GET"})
    assert response.status_code == (200 if method == "GET" else 204)
    assert response.headers["Access-Control-Allow-Origin"] == "*"
    assert "Origin" not in vary(response.headers)
    assert "Access-Control-Allow-Credentials" not in response.headers


@pytest.mark.parametrize("origins", [None, [], ["allowed.example"]],
                         ids=["absent", "empty", "no scheme"])
def test_cors_refused_settings_stop_start_up(service, database, origins):
    cors = {"Enable": True, "AllowMethods": ["GET"]}
    if origins is not None:
        cors["AllowOrigins"] = origins
    config = base_config(database, CORS=cors)
    svc = service()
    svc.write_config(config)
    assert svc.run("-c", "./conf/config.json", env=SANITIZER_ENV, timeout=30) == 1
    assert_no_sanitizer_report(svc)
    assert "HTTP server is running at" not in svc.stderr
    assert_not_listening(config["HTTP"]["Port"])
    assert [e["level"] for e in entries(svc)].count("error") == 1, svc.stderr


# ---- engine: gzip ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def gzip_front(tmp_path_factory, database):
    svc = Service(tmp_path_factory.mktemp("gzip"), binary(*BUILDS["asan"]))
    launch(svc, base_config(database, HTTP={"MaxLoggerLength": 4096}, GZIP={
        "Enable": True, "ExcludedExtentions": [".json"], "ExcludedPaths": ["/core/plain"]}))
    yield svc
    stop_all_clean([svc])


@pytest.mark.parametrize("path, accept, compressed, body", [
    ("/core/test/project", "gzip", True, b'{"project":"default"}'),
    ("/core/test/project", "deflate, gzip;q=0.5", True, b'{"project":"default"}'),
    ("/core/test/stream", "gzip", True, b"piece 1\npiece 2\npiece 3\n"),
    ("/core/nothing.jsonx", "gzip", True, NOT_FOUND),
    ("/core/a.json/b", "gzip", True, NOT_FOUND),
    ("/core/nothing.json", "gzip", False, NOT_FOUND),
    ("/core/plain/x", "gzip", False, NOT_FOUND),
    ("/core/plainer", "gzip", False, NOT_FOUND),  # the excluded path is a plain prefix
    ("/core/test/project", "identity", False, b'{"project":"default"}'),
])
def test_gzip_compresses_unless_excluded(gzip_front, path, accept, compressed, body):
    trace = new_id()
    status, headers, raw = fetch(gzip_front.port, "GET", path,
                                 headers={"Accept-Encoding": accept, "X-Request-Id": trace})
    assert status in (200, 404)
    if compressed:
        assert headers["Content-Encoding"] == "gzip"
        assert "Accept-Encoding" in vary(headers)
        assert gzip.decompress(raw) == body
    else:
        assert "Content-Encoding" not in headers
        assert raw == body
    entry = access_entry(gzip_front, trace)
    assert entry["res_length"] == str(len(raw))  # bytes on the wire, after compression


# ---- trace ids and the access log --------------------------------------------------------------

def test_request_id_is_echoed_and_logged(front):
    response = call("GET", front.url + "/core/echo", headers={"X-Request-Id": "abc"})
    assert response.headers["X-Trace-Id"] == "abc"
    entry = access_entry(front, "abc")
    assert re.fullmatch(r"\[http\] /core/echo-GET-127\.0\.0\.1-404\(\d+ms\)", entry["msg"])


TRACE_ID = r"trace-id-(\d+)-(\d{4}\.\d\d\.\d\d\.\d\d\.\d\d\.\d\d)(?:\.(\d{0,2}[1-9]))?-(\d+)"


def test_generated_trace_ids_count_from_one(service, database):
    svc = launch(service(), base_config(database))
    ids = [call("GET", svc.url + "/core/x").headers["X-Trace-Id"] for _ in range(2)]
    now = datetime.datetime.now()
    for number, trace in enumerate(ids, 1):
        m = re.fullmatch(TRACE_ID, trace)
        assert m, trace
        assert int(m.group(1)) == svc.proc.pid
        stamp = datetime.datetime.strptime(m.group(2), "%Y.%m.%d.%H.%M.%S")
        assert abs((now - stamp).total_seconds()) < 60
        assert m.group(4) == str(number)
        access_entry(svc, trace)
    stop_clean(svc)


@pytest.mark.parametrize("path", ["/metrics", "/core", "/Core/x"])
def test_paths_outside_the_prefix_get_no_trace_and_no_access_line(front, path):
    barrier = new_id()
    with client() as session:  # one connection: the barrier's line comes after the first's
        response = session.get(front.url + path, headers={"X-Request-Id": "outside"}, timeout=15)
        session.get(front.url + "/core/barrier", headers={"X-Request-Id": barrier}, timeout=15)
    assert (response.status_code, response.content) == (404, NOT_FOUND)
    assert "X-Trace-Id" not in response.headers
    access_entry(front, barrier)
    assert not [e for e in access_lines(front) if e["msg"].startswith(f"[http] {path}-")]


def test_access_line_fields(front):
    trace = new_id()
    response = call("GET", front.url + "/core/fields?x=1&y=%20z", headers={
        "X-Request-Id": trace, "User-Agent": "e2e-agent/1.0",
        "Authorization": "Bearer auth-s3cret", "Proxy-Authorization": "Basic proxy-s3cret",
        "Cookie": "sid=cookie-s3cret"})
    entry = access_entry(front, trace)
    assert (entry["level"], entry["tag"], entry["version"]) == ("info", "__request__", "v3.0.1")
    assert re.fullmatch(r"\[http\] /core/fields-GET-127\.0\.0\.1-404\(\d+ms\)", entry["msg"])
    assert entry["ip"] == "127.0.0.1"
    assert entry["method"] == "GET"
    assert entry["url"] == "/core/fields?x=1&y=%20z"
    assert entry["proto"] == "HTTP/1.1"
    assert entry["user_agent"] == "e2e-agent/1.0"
    assert entry["content_length"] == "0"
    assert entry["res_status"] == "404"
    assert entry["res_length"] == str(len(response.content))
    assert entry["res_body"].encode() == NOT_FOUND
    assert "user_id" in entry and entry["user_id"] == ""
    header = entry["header"]
    for name in ("Authorization", "Proxy-Authorization", "Cookie"):
        assert re.search(rf"(^|\[| ){name}:\[\*+\]", header), header
    assert f"X-Request-Id:[{trace}]" in header
    assert "User-Agent:[e2e-agent/1.0]" in header
    assert "s3cret" not in front.stderr


@pytest.mark.parametrize("headers, ip", [
    ({}, "127.0.0.1"),
    ({"X-Forwarded-For": "10.1.2.3, 10.0.0.1"}, "10.1.2.3"),
    ({"X-Forwarded-For": "2001:db8::1"}, "2001:db8::1"),
    ({"X-Forwarded-For": "10.1.2.3, bogus", "X-Real-IP": "10.9.9.9"}, "10.9.9.9"),
    ({"X-Real-IP": "not-an-ip"}, "127.0.0.1"),
])
def test_access_line_client_address(front, headers, ip):
    trace = new_id()
    call("GET", front.url + "/core/ip", headers={"X-Request-Id": trace, **headers})
    entry = access_entry(front, trace)
    assert entry["ip"] == ip
    assert re.fullmatch(ACCESS, entry["msg"]).group("ip") == ip


def chunks():
    yield b"hello "
    yield b"world"


@pytest.mark.parametrize("method, body, length", [
    ("GET", None, "0"),
    ("POST", b"hello", "5"),
    ("POST", "chunked", "-1"),
])
def test_access_line_content_length(front, method, body, length):
    trace = new_id()
    data = chunks() if body == "chunked" else body
    response = call(method, front.url + "/core/length", data=data, headers={"X-Request-Id": trace})
    assert response.status_code == 404
    assert access_entry(front, trace)["content_length"] == length


@pytest.mark.parametrize("limit, logged", [
    (10, False),
    (len(NOT_FOUND) - 1, False),
    (len(NOT_FOUND), True),
    (4096, True),
], ids=["10", "one short", "exact", "4096"])
def test_res_body_logged_within_max_logger_length(service, database, limit, logged):
    svc = launch(service(), base_config(database, HTTP={"MaxLoggerLength": limit}))
    trace = new_id()
    call("GET", svc.url + "/core/limit", headers={"X-Request-Id": trace})
    entry = access_entry(svc, trace)
    stop_clean(svc)
    assert ("res_body" in entry) == logged, entry
    if logged:
        assert entry["res_body"].encode() == NOT_FOUND


def test_no_access_line_below_info_level(service, database):
    svc = launch(service(), base_config(database, Log={"Level": 3}))
    response = call("GET", svc.url + "/core/quiet")
    assert response.headers["X-Trace-Id"].startswith("trace-id-")
    call("GET", svc.url + "/core/test/panic")  # error level still comes through
    wait_entry(svc, lambda e: e.get("msg", "").startswith("[panic]: "))
    stop_clean(svc)
    assert access_lines(svc) == []


# ---- fault recovery ----------------------------------------------------------------------------

@both_builds
def test_handler_fault_answers_500_and_logs_its_stack(front, build):
    trace = new_id()
    response = call("GET", front.url + "/core/test/panic", headers={"X-Request-Id": trace})
    assert response.status_code == 500
    assert response.content == INTERNAL_ERROR
    assert response.headers["X-Trace-Id"] == trace
    access = access_entry(front, trace)
    assert access["res_status"] == "500"
    assert access["res_body"].encode() == INTERNAL_ERROR
    faults = [e for e in entries(front) if e.get("trace_id") == trace and e["level"] == "error"]
    assert len(faults) == 1, faults
    assert faults[0]["msg"].startswith("[panic]: ")
    assert len(faults[0]["msg"]) > len("[panic]: ")
    stack = faults[0]["stack"].splitlines()
    assert re.fullmatch(r".+:\d+ \(0x[0-9a-f]+\)", stack[0]), stack[:4]
    assert any("test_routes.cpp" in line for line in stack), stack
    # The service goes on serving.
    assert call("GET", front.url + "/core/test/project").status_code == 200


@both_builds
def test_fault_after_a_partial_answer(front, build):
    trace = new_id()
    answer = raw_exchange(front.port, b"GET /core/test/panic-after-write HTTP/1.1\r\nHost: t\r\n"
                                      b"X-Request-Id: " + trace.encode() + b"\r\n\r\n")
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"Transfer-Encoding: chunked" in head
    # The error body follows the partial body, but the answer is never completed (no last
    # chunk) and the connection is closed: the client can tell that it is broken.
    chunks = b"".join(body.split(b"\r\n")[1::2])
    assert chunks == b"partial;" + INTERNAL_ERROR, body
    assert not body.endswith(b"0\r\n\r\n")
    access = access_entry(front, trace)
    assert access["res_status"] == "200"
    assert access["res_error"] == "boom after write"
    faults = [e for e in entries(front) if e.get("trace_id") == trace and e["level"] == "error"]
    assert len(faults) == 1 and faults[0]["msg"] == "[panic]: boom after write", faults


# ---- the JSON envelope -------------------------------------------------------------------------

@pytest.mark.parametrize("method, query, headers, project", [
    ("GET", "", {"x-request-project": "p1"}, "p1"),
    ("GET", "", {"X-Request-Project": "P2"}, "P2"),
    ("GET", "?x-request-project=q1", {}, "q1"),
    ("GET", "?x-request-project=q1", {"x-request-project": "h1"}, "h1"),
    ("GET", "?x-request-project=q2", {"x-request-project": ""}, "q2"),
    ("GET", "?X-Request-Project=q3", {}, "default"),  # the query name is exact
    ("GET", "", {}, "default"),
    ("GET", "?x-request-project=a%20b", {}, "a b"),
    ("GET", "", {"x-request-project": 'q"uo\\te'}, 'q"uo\\te'),  # stays valid JSON
    ("POST", "?x-request-project=q1", {"x-request-project": "p1"}, "__project_id__"),
])
def test_project_placeholder(front, method, query, headers, project):
    trace = new_id()
    response = call(method, front.url + "/core/test/project" + query,
                    headers={"X-Request-Id": trace, **headers})
    assert response.status_code == 200
    assert response.headers["Content-Type"] == JSON_TYPE
    assert response.json() == {"project": project}
    assert access_entry(front, trace)["res_body"].encode() == response.content


def test_streamed_answer_arrives_whole(front):
    status, headers, body = fetch(front.port, "GET", "/core/test/stream")
    assert status == 200
    assert headers["Content-Type"] == "text/plain"
    assert body == b"piece 1\npiece 2\npiece 3\n"


# ---- traffic and robustness --------------------------------------------------------------------

@both_builds
def test_keep_alive_connection_serves_a_mixed_sequence(front, build):
    conn = http.client.HTTPConnection("127.0.0.1", front.port, timeout=15)
    cases = [("GET", "/core/test/project", 200, b'{"project":"default"}'),
             ("GET", "/core/nothing", 404, NOT_FOUND),
             ("OPTIONS", "/core/node", 204, b""),
             ("POST", "/core/test/project", 200, b'{"project":"__project_id__"}'),
             ("GET", "/core/test/panic", 500, INTERNAL_ERROR),
             ("GET", "/core/test/stream", 200, b"piece 1\npiece 2\npiece 3\n")]
    try:
        conn.connect()
        local = conn.sock.getsockname()
        for i in range(60):
            method, path, status, body = cases[i % len(cases)]
            conn.request(method, path, body=b"x" * i if method == "POST" else None)
            response = conn.getresponse()
            assert (response.status, response.read()) == (status, body), (i, method, path)
            assert conn.sock is not None and conn.sock.getsockname() == local, i
    finally:
        conn.close()


@both_builds
def test_concurrent_requests_are_served_in_parallel(front, build):
    count, ms = 16, 800

    def one(_):
        response = call("GET", f"{front.url}/core/test/slow?ms={ms}")
        return response.status_code, response.content, response.headers["X-Trace-Id"]

    started = time.time()
    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        results = list(pool.map(one, range(count)))
    elapsed = time.time() - started
    assert all(r[:2] == (200, b'{"status":"OK"}') for r in results), results
    ids = [r[2] for r in results]
    assert len(set(ids)) == count
    assert all(re.fullmatch(TRACE_ID, i) for i in ids), ids
    assert elapsed < count * ms / 1000 / 2, elapsed  # far from one at a time


MALFORMED = [
    ("garbage", b"GARBAGE\r\n\r\n", 400),
    ("header without colon", b"GET /core/x HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n", 400),
    ("bad content length", b"POST /core/x HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400),
    ("conflicting lengths",
     b"POST /core/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400),
    ("bad chunk", b"POST /core/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     400),
    ("target not a path", b"GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("2 MiB header", b"GET /core/x HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (2 << 20) + b"\r\n\r\n",
     431),
]


@pytest.mark.parametrize("data, status", [c[1:] for c in MALFORMED], ids=[c[0] for c in MALFORMED])
def test_malformed_request_is_refused_while_others_are_served(front, data, status):
    stalled = socket.create_connection(("127.0.0.1", front.port), timeout=15)
    stalled.sendall(b"GET /core/stalled HTTP/1.1\r\nHost:")  # and never more
    other = http.client.HTTPConnection("127.0.0.1", front.port, timeout=15)
    try:
        other.request("GET", "/core/test/project")
        assert other.getresponse().read() == b'{"project":"default"}'
        answer = raw_exchange(front.port, data)
        assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:200]
        other.request("GET", "/core/test/project")
        response = other.getresponse()
        assert (response.status, response.read()) == (200, b'{"project":"default"}')
    finally:
        other.close()
        stalled.close()


def test_idle_keep_alive_connections_do_not_block_a_new_client(front):
    idle = []
    try:
        for _ in range(300):
            conn = http.client.HTTPConnection("127.0.0.1", front.port, timeout=15)
            conn.request("OPTIONS", "/metrics")
            assert conn.getresponse().read() == b""
            idle.append(conn)
        started = time.time()
        response = call("GET", front.url + "/core/test/project")
        assert response.status_code == 200
        assert time.time() - started < 5
        for conn in idle[::100]:  # the idle ones still work
            local = conn.sock.getsockname()
            conn.request("GET", "/core/test/project")
            assert conn.getresponse().status == 200
            assert conn.sock.getsockname() == local
    finally:
        for conn in idle:
            conn.close()
