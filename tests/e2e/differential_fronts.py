"""The proxies of the differential tests: lanes of nginx and nimbrel, each in front of its own
recording core, and the run of a batch of cases over the lanes at once (a lane runs one case
at a time, through both proxies together). Lane 0 also serves TLS (nginx's second listener, a
second nimbrel) and takes the TLS cases."""
import concurrent.futures
import queue
import ssl
import subprocess

from conftest import Service, base_config, launch
from differential import run
from nginx_front import Nginx, require_nginx
from stand_in_core import RecordingCore

LANES = 2


class Lane:
    def __init__(self, directory, database, bin_path, cert=None, key=None, tls_context=None):
        directory.mkdir(parents=True)
        self.tls_context = tls_context
        self.nginx_core, self.nimbrel_core = RecordingCore(), RecordingCore()
        self.services = []
        self.nginx = Nginx(directory / "nginx", self.nginx_core.port, cert, key).start()
        self.nimbrel = self._nimbrel(directory / "nimbrel", bin_path, database, {})
        self.nimbrel_tls = None
        if cert:
            self.nimbrel_tls = self._nimbrel(directory / "nimbrel-tls", bin_path, database,
                                             {"CertFile": str(cert), "KeyFile": str(key)})

    def _nimbrel(self, directory, bin_path, database, http):
        directory.mkdir()
        svc = Service(directory, bin_path)
        self.services.append(svc)
        return launch(svc, base_config(database, CoreAddress=self.nimbrel_core.address,
                                       Log={"Level": 3}, HTTP=http))

    def alive(self):
        for svc in self.services:
            assert svc.proc.poll() is None, f"nimbrel ended ({svc.proc.returncode}):\n{svc.stderr}"
        assert self.nginx.proc.poll() is None, f"nginx ended:\n{self.nginx.errors()}"

    def nginx_run(self, case):
        port = self.nginx.tls_port if case.tls else self.nginx.port
        return run(case, port, self.nginx_core, self.tls_context)

    def compare(self, case):
        """Runs the case through both at once; returns (nginx's view, nimbrel's view)."""
        nimbrel = self.nimbrel_tls if case.tls else self.nimbrel
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            a = pool.submit(self.nginx_run, case)
            b = pool.submit(run, case, nimbrel.port, self.nimbrel_core, self.tls_context)
            views = a.result(), b.result()
        self.alive()
        return views

    def stop(self):
        for svc in self.services:
            svc.stop()
        self.nginx.stop()
        self.nginx_core.stop()
        self.nimbrel_core.stop()


class Lanes:
    def __init__(self, directory, database, bin_path):
        require_nginx()
        cert, key = directory / "cert.pem", directory / "key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True)
        context = ssl.create_default_context(cafile=str(cert))
        self.lanes = []
        try:
            for i in range(LANES):
                tls = (cert, key, context) if i == 0 else ()
                self.lanes.append(Lane(directory / f"lane{i}", database, bin_path, *tls))
        except BaseException:
            self.stop()
            raise

    def run_all(self, cases, judge):
        """{case name: (nginx's view, nimbrel's view, *judge(case, nginx's view, nimbrel's
        view, nginx_run))}."""
        shared = queue.SimpleQueue()
        for case in cases:
            if not case.tls:
                shared.put(case)
        own = [[c for c in cases if c.tls]] + [[] for _ in self.lanes[1:]]
        outcomes = {}

        def work(lane, mine):
            while True:
                if mine:
                    case = mine.pop()
                else:
                    try:
                        case = shared.get_nowait()
                    except queue.Empty:
                        return
                nginx_view, nimbrel_view = lane.compare(case)
                outcomes[case.name] = (nginx_view, nimbrel_view,
                                       *judge(case, nginx_view, nimbrel_view, lane.nginx_run))

        with concurrent.futures.ThreadPoolExecutor(len(self.lanes)) as pool:
            for done in [pool.submit(work, lane, mine) for lane, mine in zip(self.lanes, own)]:
                done.result()
        return outcomes

    def stop(self):
        for lane in self.lanes:
            lane.stop()
