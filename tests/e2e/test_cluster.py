"""The local cluster end to end: scripts/run with INSTANCES (without building) on free ports and a
data directory of its own, as the README's walkthrough drives it: instances behind nginx, one of
them refreshing under the lease; the holder killed (kill -9), the others keep serving and one
takes the lease over; Ctrl+C stops everything. And scripts/install-nginx, which installs nginx for
it without starting its service and without touching the machine's policy-rc.d."""
import os
import random
import re
import signal
import subprocess
import time

import pytest

from conftest import ROOT
from test_walkthrough import LocalRun, names, port_open, require_build

INSTANCES = 3
LEASE_SECONDS = 15  # what scripts/run gives the instances
ACQUIRED = re.compile(r'msg="刷新租约已获得: 实例=([^,"]+), ')


def free_front_port():
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    for _ in range(100):
        port = random.randrange(10000, low - 20)
        if not any(port_open(p) for p in [port] + [port + 10 + i for i in range(1, INSTANCES + 1)]):
            return port
    pytest.skip("no free ports for the cluster")


def instance_logs(run):
    logs = {}
    for i in range(1, INSTANCES + 1):
        path = run.data_dir / "log" / f"instance-{i}.log"
        logs[i] = path.read_text(errors="replace") if path.exists() else ""
    return logs


def wait_for(what, check, run, timeout):
    deadline = time.monotonic() + timeout
    while True:
        found = check()
        if found:
            return found
        status = run.proc.poll()
        assert status is None, f"scripts/run ended ({status}) waiting for {what}:\n{run.output()}"
        assert time.monotonic() < deadline, f"no {what} within {timeout}s:\n{run.output()}"
        time.sleep(0.1)


def holders(run):
    """(instance number, instance id) of every lease taking logged so far, in no special order."""
    return [(i, m.group(1)) for i, text in instance_logs(run).items()
            for m in ACQUIRED.finditer(text)]


@pytest.fixture
def cluster(tmp_path):
    require_build()
    if not os.access("/usr/sbin/nginx", os.X_OK):
        pytest.skip("nginx is not installed (scripts/install-nginx installs it)")
    run = LocalRun(tmp_path, tmp_path / "data", "cluster", env={"INSTANCES": str(INSTANCES)})
    # The instances listen on the front's port + 10 + i: below the range the system hands out to
    # outgoing connections, which could take one of them meanwhile.
    run.http_port = free_front_port()
    try:
        yield run.start()
    finally:
        run.finish()


def test_a_killed_instance_leaves_the_others_serving_and_the_lease_is_taken_over(cluster):
    run = cluster
    cluster_ports = [run.http_port + 10 + i for i in range(1, INSTANCES + 1)]
    wait_for("nginx", lambda: f"in front of {INSTANCES} instances" in run.stderr and
             port_open(run.http_port), run, 120)
    first = wait_for("a lease holder", lambda: holders(run), run, 60)
    assert len(first) == 1, first
    number, holder = first[0]
    pid = int(holder.split("-")[-2])  # <host>-<pid>-<random>
    assert names(run.nimbrel('{"filter":{"name":"pump-7"}}')) == ["pump-7"]

    os.kill(pid, signal.SIGKILL)
    wait_for("the report of the killed instance",
             lambda: f"instance {number} (pid {pid}) ended (killed by SIGKILL); "
                     f"{INSTANCES - 1} instance(s) keep serving" in run.stderr, run, 30)
    assert not port_open(cluster_ports[number - 1])
    # The others keep serving, through nginx and on their own ports.
    for _ in range(2 * INSTANCES):
        assert names(run.nimbrel('{"filter":{"name":"pump-7"}}')) == ["pump-7"]
    for i, port in enumerate(cluster_ports, 1):
        assert port_open(port) == (i != number), (i, port)

    # Another instance takes the lease once the dead holder's has run out.
    taken = wait_for("the takeover", lambda: [h for h in holders(run) if h[1] != holder], run,
                     2 * LEASE_SECONDS + 15)
    assert taken[0][0] != number, taken

    assert run.stop(signal.SIGINT) == 0, run.output()
    still_open = [p for p in [run.db_port, run.core_port, run.http_port, *cluster_ports]
                  if port_open(p)]
    assert not still_open, f"{still_open} still listening:\n{run.output()}"
    logs = instance_logs(run)
    for i in range(1, INSTANCES + 1):
        if i != number:
            assert "服务退出" in logs[i], logs[i][-2000:]
            assert "刷新租约" in logs[i]


# ---- scripts/install-nginx -------------------------------------------------------------------

FAKE_APT = """#!/bin/sh
# Records what the package's scripts would find, instead of installing anything.
{
  if [ -e "$POLICY_RC_D" ]; then
    echo "policy: $(cat "$POLICY_RC_D" | tail -n 1)"
    "$POLICY_RC_D" nginx start; echo "start allowed: $?"
  else
    echo "policy: none"
  fi
  echo "args: $*"
} >>"$APT_LOG"
exit "${APT_STATUS:-0}"
"""


@pytest.fixture
def fake_apt(tmp_path):
    """A PATH where nginx is missing (dpkg-query knows nothing) and apt-get only records."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "apt-get").write_text(FAKE_APT)
    (bin_dir / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    for tool in bin_dir.iterdir():
        tool.chmod(0o755)

    def install(policy, apt_status=0):
        log = tmp_path / "apt.log"
        env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin", POLICY_RC_D=str(policy),
                   APT_LOG=str(log), APT_STATUS=str(apt_status))
        done = subprocess.run([str(ROOT / "scripts" / "install-nginx")], env=env,
                              capture_output=True, text=True, timeout=60)
        return done.returncode, log.read_text() if log.exists() else ""
    return install


@pytest.mark.skipif(os.geteuid() != 0, reason="runs apt-get without sudo only as root")
def test_install_nginx_forbids_starts_only_with_a_policy_of_its_own(fake_apt, tmp_path):
    policy = tmp_path / "policy-rc.d"
    status, log = fake_apt(policy)
    assert status == 0
    assert "policy: exit 101\nstart allowed: 101\n" in log, log
    assert "args: install -y -qq --no-install-recommends nginx" in log
    assert not policy.exists()

    # A failed install takes its policy away all the same.
    status, log = fake_apt(policy, apt_status=100)
    assert status == 100
    assert not policy.exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="runs apt-get without sudo only as root")
def test_install_nginx_leaves_the_machines_policy_alone(fake_apt, tmp_path):
    policy = tmp_path / "policy-rc.d"
    text = "#!/bin/sh\n# the machine's own\nexit 0\n"
    policy.write_text(text)
    policy.chmod(0o755)
    os.utime(policy, (1_600_000_000, 1_600_000_000))
    status, log = fake_apt(policy)
    assert status == 0
    assert "policy: exit 0\nstart allowed: 0\n" in log, log
    assert policy.read_text() == text
    assert policy.stat().st_mtime == 1_600_000_000
