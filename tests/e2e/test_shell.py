"""The service shell end to end: command line, configuration loading, start line, signals,
log layouts and rotated log files, driven through the real binary."""
import json
import os
import re
import resource
import signal
import time

import pytest

from conftest import base_config, free_port, launch, log_lines, parse_text_line

START_LINE = r"服务启动，运行模式：(.*?)，版本号：v3\.0\.1，进程号：(\d+)"


def start_and_stop(svc, *args, sig=signal.SIGTERM, env=None):
    svc.start(*args, env=env)
    svc.wait_for(r"HTTP server is running at")
    svc.signal(sig)
    return svc.wait()


# ---- command line ------------------------------------------------------------------------------

@pytest.mark.parametrize("flag", ["--version", "-v"])
def test_version_prints_and_exits_zero(service, flag):
    svc = service()
    assert svc.run(flag) == 0
    assert svc.stdout.strip() == "v3.0.1"
    assert log_lines(svc.stderr) == []


@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_usage_and_option(service, flag):
    svc = service()
    assert svc.run(flag) == 0
    assert "定时转换名称" in svc.stdout
    assert "--conf" in svc.stdout and "-c" in svc.stdout
    assert "配置文件(.json,.yaml,.toml)" in svc.stdout


@pytest.mark.parametrize("args, text", [
    ((), "--conf is required"),
    (("-c", "./x.yaml", "--bogus"), "--bogus"),
    (("--bogus",), "The following argument was not expected: --bogus"),
    (("-c",), "conf"),
])
def test_bad_command_line_logs_one_error_and_exits_one(service, args, text):
    svc = service()
    assert svc.run(*args) == 1
    assert "定时转换名称" in svc.stdout  # help printed
    lines = [parse_text_line(line) for line in log_lines(svc.stderr)]
    assert len(lines) == 1, svc.stderr
    assert lines[0]["level"] == "error"
    assert text in lines[0]["msg"]
    assert lines[0]["tag"] == "__main__"
    assert lines[0]["version"] == "v3.0.1"


@pytest.mark.parametrize("form", ["--conf P", "--conf=P", "-c P", "-c=P"])
def test_every_option_form_gives_the_path(service, database, form):
    svc = service()
    path = svc.write_config(base_config(database, RunMode="test"))
    args = form.replace("P", str(path)).split(" ")
    assert start_and_stop(svc, *args) == 0
    assert re.search(START_LINE, svc.stderr).group(1) == "test"


# ---- configuration loading ---------------------------------------------------------------------

def fatal_line(svc):
    """The failure text after the time stamp; one line, except that a decode error lists its
    fields on the lines that follow."""
    text = svc.stderr.rstrip("\n")
    assert re.match(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ", text), text
    if not text.startswith("unable to decode", 20):
        assert "\n" not in text, text
    return text[20:]


def test_yaml_file_found_by_its_name(service, database):
    svc = service()
    conf = svc.workdir / "conf"
    conf.mkdir()
    (conf / "app.yaml").write_text(
        "runmode: release\nlog:\n  level: 4\nmongo:\n  addr: %s\nhttp:\n  host: 127.0.0.1\n  port: %d\n"
        % (database.uri, free_port()))
    assert start_and_stop(svc, "-c", "./conf/app.yaml") == 0
    assert re.search(START_LINE, svc.stderr).group(1) == "release"


def test_search_order_wins_over_the_given_extension(service, database):
    svc = service()
    conf = svc.workdir / "conf"
    conf.mkdir()
    (conf / "app.json").write_text(json.dumps(base_config(database)))
    (conf / "app.toml").write_text('RunMode = "release"\n')
    assert svc.run("-c", "./conf/app.toml") == 1
    assert fatal_line(svc).startswith("Fatal error config file:  While parsing config: ")


@pytest.mark.parametrize("path", ["app.yaml", r".\conf\app.yaml"])
def test_path_without_slash_registers_no_directory(service, path):
    svc = service()
    (svc.workdir / "app.yaml").write_text("RunMode: release\n")
    assert svc.run("-c", path) == 1
    line = fatal_line(svc)
    assert line.startswith('Fatal error config file:  Config File "')
    assert line.endswith('Not Found in "[]"')


def test_name_defaults_to_config_and_type_comes_from_the_path(service, database):
    svc = service()
    conf = svc.workdir / "conf"
    conf.mkdir()
    (conf / "config.json").write_text(
        "runmode: release\nlog:\n  level: 4\nmongo:\n  addr: %s\nhttp:\n  host: 127.0.0.1\n  port: %d\n"
        % (database.uri, free_port()))  # YAML text in a .json file, parsed as YAML
    assert start_and_stop(svc, "-c", "./conf/.yaml") == 0


def test_type_in_capitals_is_unsupported(service):
    svc = service()
    conf = svc.workdir / "conf"
    conf.mkdir()
    (conf / "app.json").write_text("{}")
    assert svc.run("-c", "./conf/app.YAML") == 1
    assert fatal_line(svc) == 'Fatal error config file:  Unsupported Config Type "YAML"'


def test_missing_file_lists_the_search_directory(service):
    svc = service()
    (svc.workdir / "conf").mkdir()
    (svc.workdir / "conf" / "app.json").mkdir()  # a directory is not a configuration file
    assert svc.run("-c", "./conf/app.json") == 1
    assert fatal_line(svc) == (
        f'Fatal error config file:  Config File "app" Not Found in "[{svc.workdir}/conf]"')


def test_path_without_extension_is_refused_cleanly(service):
    svc = service()
    (svc.workdir / "conf").mkdir()
    (svc.workdir / "conf" / "app").write_text("{}")
    assert svc.run("-c", "./conf/app") == 1
    assert "Fatal error config file:" in svc.stderr


@pytest.mark.parametrize("content", [
    "\x00\xff\xfe garbage {{{",
    "[" * 100000,
    '{"HTTP": {"Port": "abc"}}',
    '{"HTTP": {"Port": 99999999999999999999999}}',
])
def test_bad_configuration_ends_with_one_line_and_status_one(service, content):
    svc = service()
    svc.write_config(content)
    assert svc.run("-c", "./conf/config.json") == 1
    line = fatal_line(svc)
    assert line.startswith("Fatal error config file:  While parsing config: ") or \
        line.startswith("unable to decode into struct:  ")


def test_decode_error_names_the_field(service):
    svc = service()
    svc.write_config('{"HTTP": {"Port": "abc"}}')
    assert svc.run("-c", "./conf/config.json") == 1
    line = fatal_line(svc)
    assert line.startswith("unable to decode into struct:  ")
    assert "port" in line.lower()


# ---- printout and environment ------------------------------------------------------------------

def printed_config(svc):
    start = svc.stdout.index("{")
    return json.loads(svc.stdout[start:svc.stdout.rindex("}") + 1])


def test_printout_masks_secrets_and_comes_first(service, database):
    svc = service()
    # Credentials the test server does not know: start-up prints, then fails at the ping.
    addr = database.uri.replace("mongodb://", "mongodb://admin:pw-s3cret@", 1)
    config = base_config(database, PrintConfig=True, JWTAuth={"SigningKey": "key-s3cret"})
    config["Mongo"]["Addr"] = addr + "?serverSelectionTimeoutMS=2000"
    svc.write_config(config)
    svc.run("-c", "./conf/config.json")
    out = svc.stdout
    assert out.startswith("{\n \"RunMode\": \"release\",\n \"PrintConfig\": true,\n")
    printed = printed_config(svc)
    assert list(printed)[:4] == ["RunMode", "PrintConfig", "Swagger", "Mongo"]
    assert list(printed)[-1] == "CoreAddress"
    assert printed["RefreshInterval"] == 3600 * 10**9
    assert printed["CORS"]["AllowOrigins"] is None
    assert "admin:" in printed["Mongo"]["Addr"]
    for secret in ("pw-s3cret", "key-s3cret"):
        assert secret not in out and secret not in svc.stderr


@pytest.mark.parametrize("env, expect_mode", [
    ({"RUNMODE": "test"}, "test"),
    ({"RUNMODE": ""}, "release"),
])
def test_environment_overrides_present_keys_when_not_empty(service, database, env, expect_mode):
    svc = service()
    svc.write_config(base_config(database, PrintConfig=True))
    assert start_and_stop(svc, "-c", "./conf/config.json", env=env) == 0
    assert printed_config(svc)["RunMode"] == expect_mode


def test_environment_ignores_keys_absent_from_the_file(service, database):
    svc = service()
    config = base_config(database, PrintConfig=True)
    port = config["HTTP"]["Port"]
    svc.write_config(config)
    env = {"HTTP.PORT": str(port), "HTTP.SHUTDOWNTIMEOUT": "1", "CORESADDRESS": "x",
           "COREADDRESS": "http://ignored", "DB": "from-env"}
    assert start_and_stop(svc, "-c", "./conf/config.json", env=env) == 0
    printed = printed_config(svc)
    assert printed["CoreAddress"] == ""  # absent from the file
    assert printed["DB"] == "from-env"
    assert printed["HTTP"]["ShutdownTimeout"] == 1


def test_list_from_comma_separated_text(service, database):
    svc = service()
    svc.write_config(base_config(database, PrintConfig=True,
                                 GZIP={"ExcludedPaths": "/a,/b", "ExcludedExtentions": ""}))
    assert start_and_stop(svc, "-c", "./conf/config.json") == 0
    assert printed_config(svc)["GZIP"]["ExcludedPaths"] == ["/a", "/b"]
    assert printed_config(svc)["HTTP"]["MaxLoggerLength"] == 0


# ---- start line and layouts --------------------------------------------------------------------

def test_start_line_text_layout_even_when_json_is_configured(service, database):
    svc = service()
    svc.write_config(base_config(database, RunMode="", Log={"Level": 4, "Format": "json"}))
    assert start_and_stop(svc, "-c", "./conf/config.json", env={"TZ": "Asia/Shanghai"}) == 0
    # Log lines only: the MongoDB driver may warn on stderr as the program loads, before main.
    lines = [line for line in svc.stderr.splitlines() if line.startswith(("time=", "{"))]
    first = parse_text_line(lines[0])
    assert set(first) == {"time", "level", "msg", "tag", "version"}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00", first["time"])
    assert first["level"] == "info"
    assert re.fullmatch(START_LINE, first["msg"]).group(1) == ""
    assert (first["tag"], first["version"]) == ("__main__", "v3.0.1")
    assert lines[0].split(" ")[:2] == [f'time="{first["time"]}"', "level=info"]
    later = [json.loads(line) for line in lines[1:] if line.startswith("{")]
    running = next(e for e in later if e["msg"].startswith("HTTP server is running at"))
    assert list(running) == sorted(running)
    assert running["tag"] == "__main__" and running["level"] == "info"
    assert any(e["msg"] == "服务退出" for e in later)


def test_level_zero_suppresses_everything_after_the_start_line(service, database):
    svc = service()
    svc.write_config(base_config(database, Log={"Level": 0}))
    svc.start("-c", "./conf/config.json")
    svc.wait_for(START_LINE)
    time.sleep(1.5)
    svc.signal(signal.SIGTERM)
    assert svc.wait() == 0
    assert len(log_lines(svc.stderr)) == 1


# ---- signals -----------------------------------------------------------------------------------

@pytest.mark.parametrize("sig, name", [
    (signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated"), (signal.SIGQUIT, "quit")])
def test_stop_signals_shut_down_in_order(service, database, sig, name):
    svc = service()
    svc.write_config(base_config(database))
    svc.start("-c", "./conf/config.json")
    svc.wait_for(r"HTTP server is running at")
    sent = time.time()
    svc.signal(sig)
    assert svc.wait() == 0
    elapsed = time.time() - sent
    assert 1.0 <= elapsed < 8
    msgs = [parse_text_line(line).get("msg", "") for line in log_lines(svc.stderr)]
    received = msgs.index(f"接收到信号[{name}]")
    assert msgs.index("服务退出") > received
    assert msgs[-1] == "服务退出"


def test_hangup_is_logged_and_ignored(service, database):
    svc = service()
    svc.write_config(base_config(database))
    svc.start("-c", "./conf/config.json")
    svc.wait_for(r"HTTP server is running at")
    svc.signal(signal.SIGHUP)
    svc.wait_for(r"接收到信号\[hangup\]")
    time.sleep(0.3)
    assert svc.proc.poll() is None
    svc.signal(signal.SIGINT)
    assert svc.wait() == 0
    assert "接收到信号[interrupt]" in svc.stderr


def test_signal_during_start_up_is_held_until_start_up_ends(service, database, tmp_path):
    from ferretdb import FerretDB
    late = FerretDB()
    if not late.self_started:
        pytest.skip("needs a database server the test can start late")
    late.port = free_port()
    svc = service()
    config = base_config(database)
    config["Mongo"]["Addr"] = f"mongodb://127.0.0.1:{late.port}/?serverSelectionTimeoutMS=20000"
    svc.write_config(config)
    svc.start("-c", "./conf/config.json")
    svc.wait_for(START_LINE)
    svc.signal(signal.SIGTERM)
    time.sleep(0.5)
    assert svc.proc.poll() is None  # still connecting, not killed
    late.start()
    try:
        assert svc.wait(timeout=30) == 0
    finally:
        late.stop()
    msgs = [parse_text_line(line).get("msg", "") for line in log_lines(svc.stderr)]
    assert msgs.index("接收到信号[terminated]") < msgs.index("服务退出")


# ---- start-up failures --------------------------------------------------------------------------

def test_a_failed_start_gives_its_reason_on_standard_error_whatever_the_log_output(service,
                                                                                   tmp_path):
    # What a supervisor's journal shows: the start line, then why the start failed, although the
    # log goes to a file (in JSON); the file keeps its own line.
    svc = service()
    link = tmp_path / "logs" / "app.log"
    svc.write_config({
        "RunMode": "release",
        "Mongo": {"Addr": f"mongodb://127.0.0.1:{free_port()}/?serverSelectionTimeoutMS=500"},
        "Log": {"Level": 4, "Format": "json", "Output": "file", "OutputFile": str(link)},
        "HTTP": {"Host": "127.0.0.1", "Port": free_port()}})
    assert svc.run("-c", "./conf/config.json") == 1
    lines = [parse_text_line(line) for line in log_lines(svc.stderr)]
    assert len(lines) == 2, svc.stderr
    assert re.fullmatch(START_LINE, lines[0]["msg"])
    assert lines[1]["level"] == "error" and lines[1]["tag"] == "__main__", lines[1]
    assert lines[1]["msg"].startswith("Mongo客户端Ping错误: "), lines[1]
    logged = [json.loads(line) for line in link.read_text().splitlines()]
    assert [(e["level"], e["msg"]) for e in logged] == [("error", lines[1]["msg"])]


# ---- the open-file limit -----------------------------------------------------------------------

@pytest.mark.parametrize("max_conns", [0, 100])
def test_the_open_file_limit_is_raised_and_the_connection_cap_logged(service, database,
                                                                     max_conns):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard <= 1024:
        pytest.skip(f"the hard limit of open files ({hard}) leaves nothing to raise")
    # A shell's usual soft limit, inherited by the service.
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    try:
        svc = launch(service(), base_config(database, HTTP={"MaxConns": max_conns}))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    origin = "HTTP.MaxConns" if max_conns else f"half the open-file limit of {hard}, less 32"
    cap = max_conns or hard // 2 - 32
    svc.wait_for(re.escape(f"HTTP server: at most {cap} connections open ({origin}; "
                           f"open-file limit raised from 1024 to {hard})"))
    limits = open(f"/proc/{svc.proc.pid}/limits").read()
    assert re.search(rf"^Max open files\s+{hard}\s+{hard}\s", limits, re.M), limits


# ---- rotated log files -------------------------------------------------------------------------

def test_rotated_files_generations_link_and_count(service, database):
    svc = service()
    logdir = svc.workdir / "logs" / "deep"
    config = base_config(database, RefreshInterval="200ms", Log={
        "Level": 5, "Output": "file", "OutputFile": str(logdir / "app.log"),
        "RotationTime": 60, "RotationSize": 1, "RotationCount": 3})
    svc.write_config(config)
    svc.start("-c", "./conf/config.json")
    deadline = time.time() + 20
    while time.time() < deadline:
        if logdir.exists() and len([p for p in logdir.iterdir() if not p.is_symlink()]) >= 3 and \
                any(p.name.endswith(".4") for p in logdir.iterdir()):
            break
        time.sleep(0.1)
    svc.signal(signal.SIGTERM)
    assert svc.wait() == 0
    time.sleep(0.3)  # clean-up runs in the background
    link = logdir / "app.log"
    assert link.is_symlink()
    files = sorted(p.name for p in logdir.iterdir() if not p.is_symlink())
    assert all(re.fullmatch(r"app\.log\.\d{12}(\.\d+)?", name) for name in files), files
    assert 1 <= len(files) <= 3, files
    assert os.path.basename(os.readlink(link)) in files
    assert oct((logdir / files[-1]).stat().st_mode & 0o777) == "0o644"
    assert oct(logdir.stat().st_mode & 0o777) == "0o755"
    assert "服务退出" in "".join((logdir / name).read_text() for name in files)


def test_a_start_killed_during_its_clean_up_leaves_no_lock_behind(service, database):
    # Many rotated files make the first start's clean-up last long enough to kill it midway; the
    # next start must still clean up, without "failed to rotate".
    svc = service()
    logdir = svc.workdir / "logs"
    logdir.mkdir()
    old = 20000
    for i in range(old):
        (logdir / f"app.log.2000{i:08d}").touch()
    config = base_config(database, Log={"Level": 4, "Output": "file",
                                        "OutputFile": str(logdir / "app.log"),
                                        "RotationTime": 60, "RotationCount": 2})
    svc.write_config(config)
    svc.start("-c", "./conf/config.json")
    deadline = time.time() + 30
    while not any(name.endswith("_lock") for name in os.listdir(logdir)):
        assert svc.proc.poll() is None and time.time() < deadline, svc.stderr
        time.sleep(0.001)
    svc.signal(signal.SIGKILL)
    svc.wait()
    left = [n for n in os.listdir(logdir) if n.startswith("app.log.2000") and "_" not in n]
    assert len(left) > 2, "the clean-up ended before the kill: nothing to show"

    again = launch(service(), config)
    deadline = time.time() + 30
    # RotationCount 2: the file being written and the newest old one stay.
    while len([n for n in os.listdir(logdir) if n.startswith("app.log.2000")]) > 1:
        assert time.time() < deadline, (len(os.listdir(logdir)), again.stderr[-2000:])
        time.sleep(0.1)
    assert "failed to rotate" not in again.stderr, again.stderr
    again.signal(signal.SIGTERM)
    assert again.wait() == 0
