"""A launcher that does what systemd does for a socket-activated service: it holds a listening
socket of its own on 127.0.0.1 and starts the service with that socket as descriptor 3,
LISTEN_FDS=1 and LISTEN_PID set to the service's own pid, so that the service can be stopped and
started again while connections wait in the socket's backlog."""
import os
import signal
import socket
import subprocess

from ferretdb import free_port

BACKLOG = 4096  # systemd's default for a socket unit (SOMAXCONN)

# LISTEN_PID must name the service's process, so it is set after the fork: by a shell (bash, which
# takes descriptors above 9 in redirections) that moves the socket to descriptor 3, exports its
# own pid and replaces itself with the service.
EXEC = 'export LISTEN_FDS=1 LISTEN_PID=$$; exec "$0" "$@"'


class Launcher:
    def __init__(self, workdir):
        self.workdir = workdir
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.port = free_port()
        self.sock.bind(("127.0.0.1", self.port))
        self.sock.listen(BACKLOG)
        self.proc = None
        self.starts = 0

    def start(self, argv, env=None):
        """Starts the service (argv[0] the binary) on the held socket; its output goes to
        <workdir>/run-<n>.out and .err."""
        fd = self.sock.fileno()
        move = "" if fd == 3 else f"exec 3<&{fd} {fd}<&-; "
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("LISTEN_")}
        full_env.update(env or {})
        self.starts += 1
        out = open(os.path.join(self.workdir, f"run-{self.starts}.out"), "wb")
        err = open(os.path.join(self.workdir, f"run-{self.starts}.err"), "wb")
        with out, err:
            self.proc = subprocess.Popen(["bash", "-c", move + EXEC, *argv], pass_fds=(fd,),
                                         stdout=out, stderr=err, cwd=self.workdir, env=full_env)
        return self.proc

    def stderr(self, n=None):
        with open(os.path.join(self.workdir, f"run-{n or self.starts}.err"), errors="replace") as f:
            return f.read()

    def stop(self, timeout=30):
        """SIGTERM to the service, by its pid; its exit status."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc and self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.sock.close()
