"""nginx as the reference reverse proxy of the differential tests: its own configuration, prefix
and temporary directories in a directory of the test's, one process (no master) on free
127.0.0.1 ports, stopped by its pid. The system's nginx service is never used.

The settings make it forward GET /core/node as nimbrel does, so that what differs is how each
reads and writes HTTP/1.1, not what it was told to do:
- only GET is forwarded (others: 404), as nimbrel routes only GET /core/node;
- proxy_pass to an upstream block with keepalive, HTTP/1.1 and an empty Connection field:
  connections to the core are pooled, as nimbrel pools them;
- the caller's Host and X-Forwarded-For with the caller appended, as nimbrel forwards them;
- request buffering on (the default): a chunked body reaches the core with a Content-Length,
  as nimbrel forwards it; answer buffering off: the answer is streamed, as nimbrel streams it;
- nimbrel's limits: a head of at most 1 MiB whose lines may each be 64 KiB (16 buffers of
  64 KiB), a body of at most 1 MiB, an answer head of up to 64 KiB; header names with `_`
  kept (they are tokens);
- an optional TLS listener on the same location."""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from ferretdb import free_port

NGINX = os.environ.get("NIMBREL_NGINX") or "/usr/sbin/nginx"

CONFIG = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    large_client_header_buffers 16 64k;
    client_max_body_size 1m;
    underscores_in_headers on;
    keepalive_timeout 60s;

    upstream core {{
        server 127.0.0.1:{core_port};
        keepalive 16;
    }}

    server {{
        listen 127.0.0.1:{port};
        {tls}
        location = /core/node {{
            if ($request_method != GET) {{
                return 404;
            }}
            proxy_pass http://core;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_buffering off;
            proxy_buffer_size 64k;
            proxy_buffers 4 64k;
            proxy_busy_buffers_size 64k;
            proxy_read_timeout 30s;
        }}
    }}
}}
"""


def require_nginx():
    """Fails (never skips) when nginx is missing: scripts/setup installs it."""
    if not os.access(NGINX, os.X_OK):
        pytest.fail(f"{NGINX} not found: run scripts/setup (it installs nginx-light)")


class Nginx:
    def __init__(self, directory, core_port, cert=None, key=None):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.core_port = core_port
        self.port = free_port()
        self.tls_port = free_port() if cert else None
        self.cert, self.key = cert, key
        self.proc = None

    def start(self):
        require_nginx()
        tls = ""
        if self.cert:
            tls = (f"listen 127.0.0.1:{self.tls_port} ssl;\n"
                   f"        ssl_certificate {self.cert};\n"
                   f"        ssl_certificate_key {self.key};")
        conf = self.dir / "nginx.conf"
        conf.write_text(CONFIG.format(dir=self.dir, core_port=self.core_port, port=self.port,
                                      tls=tls))
        self.proc = subprocess.Popen(
            [NGINX, "-p", str(self.dir), "-c", str(conf), "-e", str(self.dir / "error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.dir / "stderr.txt", "wb"))
        deadline = time.monotonic() + 15
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("nginx did not start:\n" + self.errors())
                time.sleep(0.05)

    def errors(self):
        text = ""
        for name in ("stderr.txt", "error.log"):
            path = self.dir / name
            if path.exists():
                text += path.read_text(errors="replace")
        return text

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
