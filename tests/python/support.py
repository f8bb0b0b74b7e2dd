"""Helpers shared by the Python suites: polls with a bound, a child
interpreter, a TCP relay, the drivers of the suites shared by the file-system
clients, and tables more than one suite reads."""

import asyncio
import http.server
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def package_dir():
    """Where the korvane package under test lives: the first PYTHONPATH entry
    that holds one (another build directory's own copy, <build>/pytree/python),
    else the source tree's python/, where the default build places the
    extension modules."""
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry and os.path.isfile(os.path.join(entry, "korvane", "__init__.py")):
            return os.path.abspath(entry)
    return os.path.join(ROOT, "python")


PYTHON_DIR = package_dir()

# The sanitiser's allocator (GCC 12's) takes no lock around fork(): a child
# forked while another thread allocates can wait for good on the allocator's
# own lock, whatever the code under test does. Tests that fork from a busy
# process skip under it.
UNDER_ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
# How many times as long as under a plain build a child interpreter may take
# under the sanitizer (the C++ suites' kSanitizerSlowdown): its start, the
# instrumented module's import and its exit's leak check are all slower.
SANITIZER_SLOWDOWN = 5 if UNDER_ADDRESS_SANITIZER else 1
sys.path.insert(0, PYTHON_DIR)

import korvane as k  # noqa: E402


# --- bounded polls ---------------------------------------------------------------

def wait_for(predicate, what="condition not met in time", timeout=20.0):
    """Polls what another thread or process makes true, within a bound; `what`
    (a text, or a function giving one) says what did not happen."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what() if callable(what) else what
        time.sleep(0.005)


async def wait_for_async(predicate, what="condition not met in time", timeout=20.0):
    """`wait_for` inside a coroutine: the loop runs on while it polls."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what() if callable(what) else what
        await asyncio.sleep(0.005)


def connections_to(port):
    """Established TCP connections of this process to `port` (Linux)."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    count = 0
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                remote, state, inode = fields[2], fields[3], fields[9]
                if state == "01" and int(remote.rsplit(":", 1)[1], 16) == port and inode in inodes:
                    count += 1
    return count


# --- processes and loops -----------------------------------------------------------

def child_env(extra=None):
    """The environment of a child interpreter that imports the package under
    test: this process's (a sanitizer's preload included) without its KORVANE_*
    variables, then `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_")}
    env["PYTHONPATH"] = PYTHON_DIR
    env.update(extra or {})
    return env


def run_python(code, env=None, timeout=60, args=(), preexec_fn=None):
    """Runs `code` in a fresh interpreter that imports the package under test,
    `args` its sys.argv[1:].

    Returns the CompletedProcess (text mode). KORVANE_* variables of the test
    process are not passed on unless given in `env`.
    """
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=child_env(env),
        capture_output=True,
        text=True,
        timeout=timeout,
        preexec_fn=preexec_fn,
    )


def unprivileged_user():
    """The (uid, gid) of "nobody" when this process may run children as that
    user (it runs as root), else None."""
    import pwd

    if os.geteuid() != 0:
        return None
    try:
        entry = pwd.getpwnam("nobody")
    except KeyError:
        return None
    return entry.pw_uid, entry.pw_gid


def run_python_as(user, code, args=(), then=None, timeout=60):
    """`run_python` in a child that runs as `user` (uid, gid; no supplementary
    groups; HOME=/tmp), calling `then()` once it is that user (a limit that
    counts the user's processes must come after the switch)."""
    uid, gid = user

    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
        if then is not None:
            then()
    return run_python(code, env={"HOME": "/tmp"}, timeout=timeout, args=args, preexec_fn=drop)


def require_package_as(user):
    """Skips the calling test unless `user` can import the package under test:
    a checkout below a directory only its owner may enter (root's home, mode
    700 on Debian) is out of another user's reach, whatever the test checks."""
    probe = run_python_as(user, "import korvane._korvane")
    if probe.returncode != 0:
        pytest.skip(f"the package in {PYTHON_DIR} cannot be imported as uid {user[0]}: "
                    + probe.stderr.strip()[-300:])


# The start of a script (for run_python) that forks children: `run` makes a
# blocking call, or awaits an async one on a loop of its own when the
# script's ASYNC is true; `wait_for_child` bounds a child's exit and ends the
# script with "the child hung" when the bound passes.
FORK_SCRIPT_HELPERS = """
import asyncio, os, signal, sys, time
import korvane as k

def run(call, *args):
    if not ASYNC:
        return call(*args)
    async def go():
        return await call(*args)
    return asyncio.run(go())

def wait_for_child(pid, timeout=20):
    deadline = time.monotonic() + timeout
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            sys.exit("the child hung")
        time.sleep(0.01)
"""


# --- a TCP relay -------------------------------------------------------------------

class TcpRelay:
    """Forwards every connection that `listener` (a listening socket) accepts
    to `target` (host, port), byte for byte both ways, each on threads of its
    own; `accepted` counts them. The connects to the target are made on the
    accepting thread, which this constructor starts: in the network namespace
    of the thread that makes the relay, whatever the listener's."""

    def __init__(self, listener, target):
        self._listener, self._target = listener, target
        self._lock = threading.Lock()
        self._open = []
        self.accepted = 0
        self.port = listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return  # closed
            try:
                upstream = socket.create_connection(self._target, timeout=10)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            for s in (client, upstream):  # gRPC's small frames go out at once
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self.accepted += 1
                self._open += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(src, dst):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self._listener.close()
        with self._lock:
            for s in self._open:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


# --- a loopback pushgateway -------------------------------------------------------

class Gateway:
    """An HTTP server on 127.0.0.1, port 0, recording every POST (and its
    Authorization header in `authorizations`) and answering each with `status`
    and `answer` as the body."""

    def __init__(self, status=200, answer=b""):
        self.requests = []
        self.authorizations = []
        gateway = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                gateway.requests.append((self.path, self.headers.get("Content-Type"), body))
                gateway.authorizations.append(self.headers.get("Authorization"))
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class NoReaderLoop(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError


# --- the metrics registry, read from outside --------------------------------------

IN_PROGRESS = ("Client.BlocksReadInProgress", "Client.BlocksWrittenInProgress",
               "Client.ShortCircuitActiveReaders")
VALUE_LINE = re.compile(
    r"^# HELP \S+ Korvane client (counter|gauge): (\S+)\n# TYPE \S+ \S+\n\S+ (-?\d+)$", re.M)


def registry(cluster):
    """Every metric of the process-wide registry, as a pushgateway sees it:
    {(kind, name): value}. A probe client that counts nothing itself pushes
    once when it closes."""
    gateway = Gateway()
    try:
        probe = k.Korvane(k.Config(cluster.master_address(), properties={
            "korvane.user.metrics.collection.enabled": "false",
            "korvane.metrics.pushgateway.enabled": "true",
            "korvane.metrics.pushgateway.endpoint": gateway.endpoint,
            "korvane.metrics.pushgateway.instance": "probe"}))
        probe.close()
        [(_, _, body)] = gateway.requests
    finally:
        gateway.stop()
    return {(m.group(1), m.group(2)): int(m.group(3)) for m in VALUE_LINE.finditer(body.decode())}


# --- tables ---------------------------------------------------------------------

# (SdkError kind, class, display prefix)
MAPPING = [
    ("Grpc", "RpcError", "gRPC error: "),
    ("Transport", "RpcError", "gRPC transport error: "),
    ("NotFound", "NotFound", "not found: "),
    ("AlreadyExists", "AlreadyExists", "already exists: "),
    ("PermissionDenied", "PermissionDenied", "permission denied: "),
    ("InvalidArgument", "InvalidArgument", "invalid argument: "),
    ("InvalidPath", "InvalidArgument", "invalid path: "),
    ("MissingField", "KorvaneError", "missing field in response: "),
    ("BlockIo", "IoError", "block IO error: "),
    ("NoWorkerAvailable", "NoWorkerAvailable", "no worker available: "),
    ("MasterUnavailable", "MasterUnavailable", "master unavailable: "),
    ("Config", "ConfigError", "config error: "),
    ("Internal", "KorvaneError", "internal error: "),
    ("FileIncomplete", "FileIncomplete", "file is incomplete: "),
    ("DirectoryNotEmpty", "DirectoryNotEmpty", "directory is not empty: "),
    ("IsADirectory", "IsADirectory", "path is a directory: "),
    ("AuthenticationFailed", "AuthenticationFailed", "authentication failed: "),
]


# --- the suites shared by the file-system clients ---------------------------------

# A path the fake master does not have, in its NotFound text.
def not_found_text(path):
    return "not found: Path %s does not exist" % path


class ClientSuite:
    """The base of a suite shared by the file-system clients. A subclass
    supplies CLASS_NAME and the driver: connect(cluster, properties=None) ->
    client (the properties added to the cluster's configuration),
    call(client, name, *args, **kwargs) -> the method's result (awaited for
    an async client), close(client)."""

    CLASS_NAME = None

    @pytest.fixture
    def fs(self, fake_cluster):
        client = self.connect(fake_cluster)
        yield client
        self.close(client)


class AsyncDriver:
    """The driver of `ClientTests` (and of other shared suites) for
    `AsyncKorvane`: each call runs to its end on a loop of the test's own."""

    CLASS_NAME = "AsyncKorvane"

    @pytest.fixture(autouse=True)
    def loop(self):
        self._loop = asyncio.new_event_loop()
        yield self._loop
        self._loop.close()

    def run(self, coro):
        return self._loop.run_until_complete(coro)

    def connect(self, cluster, properties=None):
        async def go():
            cfg = k.Config(cluster.master_address(), properties=properties or {})
            return await k.AsyncKorvane.connect(cfg)
        return self.run(go())

    def call(self, fs, name, *args, **kwargs):
        async def go():
            return await getattr(fs, name)(*args, **kwargs)
        return self.run(go())

    def close(self, fs):
        async def go():
            return await fs.close()
        assert self.run(go()) is None


class KorvaneDriver:
    """The driver of `ClientTests` (and of other suites shared by the
    file-system clients) for `Korvane`: each call blocks until it ends."""

    CLASS_NAME = "Korvane"

    def connect(self, cluster, properties=None):
        return k.Korvane(k.Config(cluster.master_address(), properties=properties or {}))

    def call(self, fs, name, *args, **kwargs):
        return getattr(fs, name)(*args, **kwargs)

    def close(self, fs):
        assert fs.close() is None
