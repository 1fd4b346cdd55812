"""The configuration check (nimbrel -t): it accepts what start-up accepts and refuses what
start-up refuses, with start-up's own error and status, without connecting or listening."""
import json
import re
import shutil
import socket
import ssl
import subprocess
import time

import pytest

from conftest import ROOT, base_config, free_port, parse_text_line


def answer(svc):
    """What a run ended with: the text of its failure without the time stamp (the fatal line of a
    configuration that did not load, the message of a logged error, or the raw text a listener
    failure writes)."""
    text = svc.stderr.strip()
    stamps = list(re.finditer(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", text, re.M))
    if stamps:
        return text[stamps[-1].end():]
    errors = [parse_text_line(line) for line in text.splitlines() if "level=error" in line]
    if errors:
        return errors[-1]["msg"]
    return text.splitlines()[-1] if text else ""


def check(svc, path="./conf/config.json"):
    status = svc.run("-t", "-c", path, timeout=30)
    return status, answer(svc)


def test_a_good_configuration_is_ok_without_connecting(service):
    # Nothing listens at the database address: start-up would wait for it and fail.
    svc = service()
    svc.write_config({"RunMode": "release", "Mongo": {"Addr": f"mongodb://127.0.0.1:{free_port()}/"
                                                      "?serverSelectionTimeoutMS=20000"},
                      "HTTP": {"Host": "127.0.0.1", "Port": free_port()},
                      "Log": {"Level": 4, "Output": "stderr"},
                      "CoreAddress": "http://127.0.0.1:8081", "Refresh": {"Batch": 98}})
    started = time.monotonic()
    assert svc.run("--test", "-c", "./conf/config.json", timeout=30) == 0
    assert time.monotonic() - started < 10
    assert svc.stdout == "configuration ok\n"
    assert svc.stderr == ""


@pytest.mark.parametrize("name, status", [
    ("local.yaml", 0),
    ("examples/production.json", 0),
    # Its certificate lives where the operator puts it; here it is missing, as -t must say.
    ("examples/tls.toml", 1),
])
def test_the_example_files_check_as_written(service, name, status):
    svc = service()
    shutil.copytree(ROOT / "configs", svc.workdir / "configs")
    assert check(svc, f"./configs/{name}")[0] == status, svc.stderr
    if status == 0:
        assert svc.stdout == "configuration ok\n"
    else:
        assert answer(svc) == "open /etc/nimbrel/tls/cert.pem: No such file or directory"


def broken(database, tmp_path):
    """Broken configurations: name -> (file text or config dict, file name)."""
    return {
        "unsupported type": ("{}", "config.JSON"),
        "unusable database address": (base_config(database, Mongo={"Addr": "mongdb://x"}),
                                      "config.json"),
        "unparsable": ("\x00\xff garbage {{{", "config.json"),
        "undecodable": ('{"HTTP": {"Port": "abc"}}', "config.json"),
        "unknown run mode": (base_config(database, RunMode="fast"), "config.json"),
        "CORS without origins": (base_config(database, CORS={"Enable": True,
                                                             "AllowOrigins": []}),
                                 "config.json"),
        "missing certificate": (base_config(database, HTTP={
            "CertFile": str(tmp_path / "missing-cert.pem"),
            "KeyFile": str(tmp_path / "missing-key.pem")}), "config.json"),
        "rotation by age and by count": (base_config(database, Log={
            "Output": "file", "OutputFile": str(tmp_path / "nimbrel.log"), "MaxAge": 1,
            "RotationCount": 7}), "config.json"),
        "port out of range": (base_config(database, HTTP={"Port": 99999}), "config.json"),
        # TEST-NET-1: no address of this machine.
        "listen address not on this machine": (base_config(database, HTTP={"Host": "192.0.2.1"}),
                                               "config.json"),
        # Two faults: start-up sets up the logger before it builds the engine.
        "rotation and run mode": (base_config(database, RunMode="fast", Log={
            "Output": "file", "OutputFile": str(tmp_path / "nimbrel.log"), "MaxAge": 1,
            "RotationCount": 7}), "config.json"),
        "refresh width out of range": (base_config(database, Refresh={"Width": 2}),
                                       "config.json"),
        # Two faults: the width is refused before the database client is made.
        "width and database address": (base_config(database, Refresh={"Width": 21},
                                                   Mongo={"Addr": "mongdb://x"}), "config.json"),
    }


@pytest.mark.parametrize("case", ["unsupported type", "unusable database address", "unparsable", "undecodable",
                                  "unknown run mode", "CORS without origins",
                                  "missing certificate", "rotation by age and by count",
                                  "rotation and run mode", "refresh width out of range",
                                  "width and database address", "port out of range",
                                  "listen address not on this machine"])
def test_a_broken_configuration_is_refused_as_start_up_refuses_it(service, database, tmp_path,
                                                                  case):
    config, name = broken(database, tmp_path)[case]
    svc = service()
    svc.write_config(config, name)
    path = f"./conf/{name}"
    assert svc.run("-c", path, timeout=60) == 1, svc.stderr
    start_up = answer(svc)
    assert start_up, svc.stderr

    assert check(svc, path) == (1, start_up), svc.stderr
    assert "configuration ok" not in svc.stdout


@pytest.mark.parametrize("width, refused", [
    (None, False), (0, False), (3, False), (6, False), (20, False),
    (2, True), (21, True), (-3, True),
])
def test_the_refresh_width_is_checked(service, database, width, refused):
    refresh = {} if width is None else {"Width": width}
    svc = service()
    svc.write_config(base_config(database, Refresh=refresh, CoreAddress="http://127.0.0.1:8081"))
    if refused:
        assert check(svc) == (1, f"Refresh.Width {width} is out of range: allowed 3 to 20 "
                                 "(0 or absent: 3)"), svc.stderr
    else:
        assert check(svc) == (0, ""), svc.stderr
        assert svc.stdout == "configuration ok\n"


@pytest.mark.parametrize("name, mode, prints_config, log_to, tls", [
    ("local.yaml", "debug", True, "stderr", False),
    ("examples/production.json", "release", False, ".data/log/nimbrel.log", False),
    ("examples/tls.toml", "release", False, "stdout", True),
])
def test_the_example_files_start_as_written(service, database, tmp_path, name, mode,
                                            prints_config, log_to, tls):
    # Each example is read as itself (no other file of the same name shadows it): its run mode,
    # its printout and where its log goes. The database, the listener and the certificate's
    # place are overridden.
    svc = service()
    shutil.copytree(ROOT / "configs", svc.workdir / "configs")
    port = free_port()
    env = {"MONGO.ADDR": database.uri, "HTTP.HOST": "127.0.0.1", "HTTP.PORT": str(port)}
    if tls:
        cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True)
        env.update({"HTTP.CERTFILE": str(cert), "HTTP.KEYFILE": str(key)})
    svc.start("-c", f"./configs/{name}", env=env)
    try:
        start = svc.wait_for(r"服务启动，运行模式：(.*?)，")
        assert start.group(1) == mode
        deadline = time.time() + 30
        while True:
            if log_to in ("stderr", "stdout"):
                written = getattr(svc, log_to)
            else:
                path = svc.workdir / log_to
                written = path.read_text() if path.exists() else ""
            if f"HTTP server is running at 127.0.0.1:{port}" in written:
                break
            assert svc.proc.poll() is None and time.time() < deadline, svc.stderr
            time.sleep(0.05)
        if log_to.endswith(".log"):
            assert json.loads(written.splitlines()[-1])["msg"].startswith("HTTP server is running")
        if tls:
            context = ssl.create_default_context(cafile=str(cert))
            context.check_hostname = False
            with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
                with context.wrap_socket(raw) as conn:
                    conn.sendall(b"GET /core/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    assert conn.recv(64).startswith(b"HTTP/1.1 404 ")
        assert ('"RunMode": "debug"' in svc.stdout) == prints_config, svc.stdout
    finally:
        svc.stop()
    assert svc.proc.returncode == 0, svc.stderr


# ---- beyond start-up: the core address, and what start-up takes but ignores --------------------

def warnings(svc):
    return [parse_text_line(line)["msg"] for line in svc.stderr.splitlines()
            if "level=warning" in line]


@pytest.mark.parametrize("core_address, reason", [
    ("localhost:8081", 'unsupported protocol scheme "localhost"'),
    ("", 'unsupported protocol scheme ""'),
    ("http://", "http: no Host in request URL"),
])
def test_a_core_address_no_forward_can_reach_is_refused(service, database, core_address, reason):
    svc = service()
    svc.write_config(base_config(database, CoreAddress=core_address))
    assert check(svc) == (1, f'CoreAddress "{core_address}" is not an http(s) URL: {reason}')
    assert "configuration ok" not in svc.stdout


def test_what_start_up_would_ignore_is_warned_about(service, database, tmp_path):
    svc = service()
    config = base_config(database, CoreAddress="http://127.0.0.1:8081", RefreshIntervall="10s",
                         Log={"Level": 9, "Output": "File", "OutputFile": str(tmp_path / "x.log")},
                         HTTP={"Porrt": 8080, "CertFile": str(tmp_path / "cert.pem")},
                         Colour="red")
    svc.write_config(config)
    assert check(svc)[0] == 0, svc.stderr
    assert svc.stdout == "configuration ok\n"
    assert warnings(svc) == [
        "unknown key colour: ignored",
        "unknown key HTTP.porrt; did you mean HTTP.Port?",
        "unknown key refreshintervall; did you mean RefreshInterval?",
        'Log.Output "File" is none of stdout, stderr, file (exact case): the log goes to standard '
        "error",
        "Log.Level 9 is above 6 (trace): it logs as 6",
        "HTTP.CertFile is set without HTTP.KeyFile: TLS needs both, the server speaks plain HTTP",
    ]


def test_a_batch_ferretdb_cannot_take_is_warned_about(service, database):
    svc = service()
    svc.write_config(base_config(database, CoreAddress="http://127.0.0.1:8081",
                                 Refresh={"Batch": 1000}))
    assert check(svc)[0] == 0, svc.stderr
    assert svc.stdout == "configuration ok\n"
    client = database.client()
    try:
        server = client.admin.command("buildInfo").get("ferretdbVersion")
    finally:
        client.close()
    if server is None:
        assert warnings(svc) == []
    else:
        assert warnings(svc) == [
            f"Refresh.Batch 1000 is above what FerretDB {server} takes: a bulk write of 99 updates "
            "or more hangs it for every client until it is restarted; set Refresh.Batch to 98 or "
            "less"]


def test_the_batch_is_not_checked_when_the_database_is_away(service):
    svc = service()
    svc.write_config({"RunMode": "release", "Mongo": {"Addr": f"mongodb://127.0.0.1:{free_port()}/"},
                      "HTTP": {"Host": "127.0.0.1", "Port": free_port()},
                      "CoreAddress": "http://127.0.0.1:8081", "Refresh": {"Batch": 1000}})
    started = time.monotonic()
    assert check(svc)[0] == 0, svc.stderr
    assert time.monotonic() - started < 15
    assert svc.stdout == "configuration ok\n"
    assert warnings(svc) == []
    info = [parse_text_line(line)["msg"] for line in svc.stderr.splitlines() if "level=info" in line]
    assert len(info) == 1 and info[0].startswith(
        "Refresh.Batch 1000 not checked against the database's server, which did not answer: "), \
        svc.stderr
