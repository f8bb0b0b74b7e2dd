"""Pytest fixtures running the fake cluster as a separate process.

The executable ``korvane-fake-cluster`` starts masters and workers as gRPC
servers on 127.0.0.1, prints one JSON line with their addresses, and then
answers one JSON command per line on stdin with one JSON reply per line on
stdout. ``FakeCluster`` wraps that control channel; the fixtures
``fake_cluster`` (one master, one worker) and ``fake_cluster_factory`` (any
size and options) start a fresh cluster per test and stop it afterwards.

The executable is looked up in ``$KORVANE_FAKE_CLUSTER``, then in
``build/testing/fake_cluster/``, then in the newest ``build*/`` directory.

The protocol's messages are defined in testing/fake_cluster/control.proto.
Protobuf's JSON form writes 64-bit integers as strings; the executable names
those fields in its first line ("int64_fields"), and every result this module
returns has them converted back to ``int``.

Every wait on the process is bounded, and the process never outlives its
``FakeCluster``: a command that gets no answer in time, or a broken control
channel, kills it (the channel is out of step from then on), and ``close``
kills it when it does not exit by itself. Should the test process die, the
executable sees its stdin close and exits.
"""

import atexit
import glob
import json
import os
import select
import shutil
import signal
import subprocess
import time
import weakref

import grpc
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_RELATIVE_EXE = os.path.join("testing", "fake_cluster", "korvane-fake-cluster")


class FakeClusterError(RuntimeError):
    """The fake cluster refused a command or could not be started."""


# Read once at import: the tests' autouse fixture clears KORVANE_* variables
# before any cluster starts.
_EXECUTABLE_FROM_ENV = os.environ.get("KORVANE_FAKE_CLUSTER")


def find_executable():
    if _EXECUTABLE_FROM_ENV:
        return _EXECUTABLE_FROM_ENV
    default = os.path.join(ROOT, "build", _RELATIVE_EXE)
    if os.path.exists(default):
        return default
    found = glob.glob(os.path.join(ROOT, "build*", _RELATIVE_EXE))
    if not found:
        raise FakeClusterError(
            "korvane-fake-cluster not found; build it or set KORVANE_FAKE_CLUSTER")
    return max(found, key=os.path.getmtime)


def _to_int(value):
    if isinstance(value, str):
        try:
            return int(value)
        except ValueError:
            return value
    return value


def _ints(obj, names):
    """Converts the 64-bit integer fields (by name) of a decoded result to int."""
    if isinstance(obj, dict):
        out = {}
        for key, value in obj.items():
            if key in names:
                value = [_to_int(v) for v in value] if isinstance(value, list) else _to_int(value)
            out[key] = _ints(value, names)
        return out
    if isinstance(obj, list):
        return [_ints(v, names) for v in obj]
    return obj


# Processes still running, killed at interpreter exit whatever happened.
_LIVE = weakref.WeakSet()


@atexit.register
def _kill_leftovers():
    for cluster in list(_LIVE):
        cluster._kill()


def _code(code):
    return grpc.StatusCode[code].value[0] if isinstance(code, str) else int(code)


class FakeCluster:
    """One running korvane-fake-cluster process and its control channel.

    Servers are named "master0".., "worker0"..; "master" and "worker" in a
    ``server`` argument stand for every server of that role. Methods are named
    by their full gRPC path or by the bare method name ("GetStatus").
    """

    # How long close() waits for the process to exit after "shutdown", and
    # for a killed one to be reaped.
    CLOSE_TIMEOUT = 30.0
    KILL_TIMEOUT = 10.0

    def __init__(self, masters=1, workers=1, *, require_auth=False, worker_host=None,
                 list_batch=None, list_empty_messages=False, freezable_workers=False,
                 executable=None, start_timeout=30.0, control=True):
        args = [executable or find_executable(), "--masters", str(masters), "--workers", str(workers)]
        if not control:
            args.append("--no-control")  # ends on SIGINT/SIGTERM only; call() gets no answer
        if require_auth:
            args.append("--require-auth")
        if worker_host is not None:
            args += ["--worker-host", worker_host]
        if list_batch is not None:
            args += ["--list-batch", str(list_batch)]
        if list_empty_messages:
            args.append("--list-empty-messages")
        if freezable_workers:
            args.append("--freezable-workers")  # each worker behind a relay: see freeze()
        self._buf = b""
        self._int64_fields = frozenset()
        self._proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        _LIVE.add(self)
        try:
            # Writes never block: a command waits for room at most its time-out.
            os.set_blocking(self._proc.stdin.fileno(), False)
            info = json.loads(self._read_line(start_timeout))
            self._int64_fields = frozenset(info["int64_fields"])
            info = _ints(info, self._int64_fields)
            self.masters = info["masters"]
            self.workers = info["workers"]
            self.worker_ids = info["worker_ids"]
            self.data_dir = info["data_dir"]
        except BaseException:
            self._kill()
            raise

    @property
    def pid(self):
        return self._proc.pid

    def running(self):
        """Whether the process is still running."""
        return self._proc.poll() is None

    # --- control channel -------------------------------------------------

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise FakeClusterError("the fake cluster did not answer within %g s" % timeout)
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise FakeClusterError(
                    "the fake cluster exited (status %s)" % self._proc.poll())
            self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return line.decode()

    def _write(self, data, timeout):
        deadline = time.monotonic() + timeout
        fd = self._proc.stdin.fileno()
        while data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise FakeClusterError("the fake cluster took no command within %g s" % timeout)
            _, ready, _ = select.select([], [fd], [], left)
            if ready:
                try:
                    data = data[os.write(fd, data):]
                except BlockingIOError:
                    continue
                except OSError as e:
                    raise FakeClusterError("the fake cluster's control channel broke: %s" % e)

    def call(self, cmd, timeout=60.0, **fields):
        """Sends one command; returns its result or raises FakeClusterError.

        A command that gets no answer within `timeout` seconds kills the
        process (its late answer would be taken for the next command's)."""
        if self._proc.poll() is not None:
            raise FakeClusterError("the fake cluster is not running")
        fields = {k: v for k, v in fields.items() if v is not None}
        try:
            self._write((json.dumps(dict(cmd=cmd, **fields)) + "\n").encode(), timeout)
            line = self._read_line(timeout)
            try:
                reply = json.loads(line)
            except ValueError:
                raise FakeClusterError("the fake cluster answered %r, which is not JSON" % line)
        except BaseException:
            self._kill()
            raise
        if not reply.get("ok"):
            raise FakeClusterError(reply.get("error", "unknown error"))
        return _ints(reply.get("result"), self._int64_fields)

    def close(self):
        """Stops the process: "shutdown", then a kill if it has not exited in time."""
        try:
            if self._proc.poll() is None:
                try:
                    self.call("shutdown", timeout=self.CLOSE_TIMEOUT)
                    self._proc.wait(timeout=self.CLOSE_TIMEOUT)
                except (FakeClusterError, subprocess.TimeoutExpired):
                    pass
        finally:
            self._kill()

    def _kill(self):
        """Kills the process unless it has exited, reaps it, closes the pipes."""
        if self._proc.poll() is None:
            self._proc.kill()
        try:
            self._proc.wait(timeout=self.KILL_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass  # not reaped: the kernel still ends it, atexit tries again
        else:
            _LIVE.discard(self)
            # A killed process leaves its data directory behind.
            if getattr(self, "data_dir", None):
                shutil.rmtree(self.data_dir, ignore_errors=True)
        for stream in (self._proc.stdin, self._proc.stdout):
            try:
                stream.close()
            except OSError:
                pass

    def __del__(self):
        if hasattr(self, "_proc"):
            self._kill()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- addresses and servers -------------------------------------------

    def master_address(self, i=0):
        return self.masters[i]

    def worker_address(self, i=0):
        return self.workers[i]

    def masters_joined(self):
        """The master addresses joined by "," (as a master list takes them)."""
        return ",".join(self.masters)

    def uri(self, path=""):
        """A "kvn://" URI naming every master, with an optional path."""
        return "kvn://" + self.masters_joined() + path

    def info(self):
        return self.call("info")

    def set_primary(self, index):
        self.call("set_primary", index=index)

    def stop(self, server):
        """Stops listening; calls in flight are cancelled."""
        self.call("stop", server=server)

    def start(self, server):
        """Listens again on the server's port."""
        self.call("start", server=server)

    def restart(self, server):
        self.call("restart", server=server)

    def freeze(self, server):
        """Freezes a worker ("worker0".., "worker": all) of a cluster started with
        `freezable_workers=True`, as a stopped process is frozen: TCP connects
        to it still complete, bytes sent to it wait in kernel buffers, nothing
        comes back and its server sees nothing new. `stop` also ends a freeze;
        a stopped worker is left as it is. Raises FakeClusterError for a server
        without a relay (a master, or any server of a cluster without
        freezable workers)."""
        self.call("freeze", server=server)

    def black_hole(self, server):
        """Freezes a worker as `freeze` does, and its kernel drops every new
        connect (no SYN is answered, as at a host powered off): a client's
        connect ends by its own time-out or the kernel's. `thaw` ends both."""
        self.call("black_hole", server=server)

    def thaw(self, server):
        """Lets a frozen (or black-holed) worker go on: connects queued and bytes
        sent meanwhile are taken in, calls in flight resume."""
        self.call("thaw", server=server)

    def frozen(self, server):
        """Whether the worker (for "worker": every worker) is frozen."""
        return self.call("frozen", server=server)

    def queued_connections(self, server):
        """Connects to the worker that its relay has not taken yet: while
        frozen, those made since the freeze (to wait until a client got there)."""
        return self.call("queued_connections", server=server)

    # --- fault scripts -----------------------------------------------------

    def fault(self, method, *, action=None, server=None, path=None, count=1, skip=0, delay_ms=0,
              code=None, message=None, head=None, after_messages=None, after_requests=None,
              bytes=None, raw=None, rounds=None, round_type=None, restart_delay_ms=None,
              applied=None, question=None):
        """Scripts the next `count` matching calls (count=-1: all of them).

        Actions: "status" (the default when `code` is given; with
        `after_messages` or `after_requests` the status comes mid-stream;
        `head=True` sends the response head first), "ok_no_message",
        "raw_response" (`raw` bytes as the response), "end_after_messages",
        "end_after_bytes" (ReadBlock data), "empty_frames" (ReadBlock),
        "extra_bytes" (ReadBlock: `bytes` more data than asked), "short_ack"
        (WriteBlock: flushes acknowledged `bytes` short of the data received),
        "slow_ack" (WriteBlock: flushes acknowledged in full, `delay_ms` late),
        "hang" (head, or `after_messages` responses, then silence), "no_head"
        (silence), "stall_reads" (the call stops reading its requests),
        "stop_server",
        "restart_server", "sasl_rounds" (`rounds` non-SUCCESS messages of
        `round_type`, negative = no type, before SUCCESS), "hold" (the call
        waits for `release_held()`, then runs as usual), "freeze" (needs
        `freezable_workers=True`: `after_messages` responses, 0 without even
        the head, then the receiving worker freezes as `freeze()` does and the
        call waits for its end; the responses written just before the freeze
        may stay behind it until `thaw()`), or none (only `delay_ms`). `code` may be a number or a name such as "UNAVAILABLE".
        `applied=True` with "status" or "hang" on a unary call: the call
        takes effect first, and its answer is lost.
        `question=True` (ReadBlock, WriteBlock): only the client's questions
        to a worker it remembers as silent meet the fault, that is a ReadBlock
        whose first request asks for block -1 and a WriteBlock whose first
        request carries no command; the method's other calls neither meet it
        nor count towards `skip` and `count` (another method is refused).
        Without it a fault meets questions and other calls alike.
        """
        self.call(
            "fault", method=method, action=action, server=server, path=path, count=count,
            skip=skip, delay_ms=delay_ms, code=None if code is None else _code(code),
            message=message, head=head, after_messages=after_messages,
            after_requests=after_requests, bytes=bytes,
            raw_hex=None if raw is None else raw.hex(), rounds=rounds, round_type=round_type,
            restart_delay_ms=restart_delay_ms, applied=applied, question=question)

    def fail(self, method, code, message="injected fault", count=1, **kwargs):
        """The next `count` matching calls end with this status."""
        self.fault(method, action="status", code=code, message=message, count=count, **kwargs)

    def faults(self):
        return self.call("faults")

    def release_held(self):
        """Lets the calls of every "hold" fault scripted so far go on, those
        waiting now and those still to come."""
        self.call("release_held")

    def clear_faults(self):
        self.call("clear_faults")

    # --- recording ---------------------------------------------------------

    def records(self, method=None, server=None, since=0, raw=False, decode=True):
        """The recorded calls, oldest first.

        Each record holds seq, server, method (full path), name, channel_id
        (None when absent), peer, request_count, responses, finished, code,
        message, done, cancelled; with raw=True, `requests` as bytes; with
        decode=True, `decoded` as dicts in the .proto field names.
        """
        out = self.call("records", method=method, server=server, since=since, raw=raw,
                        decode=decode)
        for rec in out:
            # Empty lists are left out of protobuf's JSON form.
            if raw:
                rec["requests"] = [bytes.fromhex(h) for h in rec.get("requests", [])]
            if decode:
                rec["decoded"] = rec.get("decoded", [])
        return out

    def clear_records(self):
        self.call("clear_records")

    def counters(self, method=None, server=None):
        """{"calls", "in_flight", "max_in_flight"} of the matching calls."""
        return self.call("counters", method=method, server=server)

    def connections(self, server=None):
        """Distinct client connections seen by the matching servers."""
        return self.call("connections", server=server)

    def wait_idle(self, timeout=10.0):
        """Waits until no call is in flight; False on time-out."""
        return self.call("wait_idle", timeout=timeout + 30, timeout_ms=int(timeout * 1000))

    def wait_done(self, method, count=1, server=None, since=0, timeout=10.0):
        """Waits until `count` matching calls have ended; False on time-out."""
        return self.call("wait_done", timeout=timeout + 30, method=method, server=server,
                         since=since, count=count, timeout_ms=int(timeout * 1000))

    def keep_request_bytes(self, enabled=True):
        self.call("keep_request_bytes", enabled=enabled)

    # --- authentication ----------------------------------------------------

    def sessions(self):
        """SASL sessions: client_id, username, state ("exchanging",
        "authenticated", "closed"), expired, server, ..."""
        return self.call("sessions")

    def expire_sessions(self, server=None):
        """Expires the open sessions; their channels' calls then fail UNAUTHENTICATED
        while authentication is required. Returns how many expired."""
        return self.call("expire_sessions", server=server)

    def require_auth(self, enabled=True):
        self.call("require_auth", enabled=enabled)

    # --- worker manager and listing ----------------------------------------

    def registered_workers(self):
        return self.call("registered_workers")

    def set_worker_list(self, workers):
        """Scripts GetWorkerInfoList: a list of WorkerInfo dicts in protobuf JSON
        form, e.g. {"id": 1, "address": {"host": "127.0.0.1", "rpc_port": 1}}."""
        self.call("set_worker_list", workers=list(workers))

    def clear_worker_list(self):
        self.call("clear_worker_list")

    def advertise(self, server, host):
        """Lists a worker ("worker0", ..) at `host` from now on, in the worker
        list the master reports and in its blocks' locations, its id and port
        unchanged. It still listens on 127.0.0.1: a client that follows the
        list meets whatever the network does at `host` (an address nobody
        answers neighbour probes for, say)."""
        self.call("advertise", server=server, host=host)

    def list_batching(self, size, empty_messages=False):
        """ListStatus sends `size` records per message (0: all in one), with an
        empty message before each batch and at the end when asked."""
        self.call("list_batching", size=size, empty_messages=empty_messages)

    # --- namespace and data --------------------------------------------------

    def put_file(self, path, data, block_size=64 << 20, worker=0):
        """Creates a complete file (and its parents) held by the given worker."""
        return self.call("put_file", path=path, data_hex=bytes(data).hex(),
                         block_size=block_size, worker=worker)

    def mkdir(self, path):
        self.call("mkdir", path=path)

    def complete_file(self, path):
        """Completes an incomplete file as a CompleteFile the master applies
        late would (its length: the blocks committed by then)."""
        self.call("complete_file", path=path)

    def status(self, path):
        """The path's FileInfo as a dict, or None."""
        return self.call("status", path=path)

    def list(self, path, recursive=False):
        return self.call("list", path=path, recursive=recursive)

    def read_file(self, path):
        """The file's content (cached blocks, else its UFS copy), or None."""
        result = self.call("read_file", path=path)
        return None if result is None else bytes.fromhex(result)

    def block(self, block_id):
        result = self.call("block", id=block_id)
        return None if result is None else bytes.fromhex(result)

    def blocks(self):
        """[{"id", "size", "worker"}] of every committed block."""
        return self.call("blocks")

    def ufs_file(self, ufs_path):
        result = self.call("ufs_file", path=ufs_path)
        return None if result is None else bytes.fromhex(result)

    def locked_blocks(self):
        """{block id: open local-read streams} of the blocks locked now."""
        return {int(k): v for k, v in self.call("locked_blocks").items()}


class Interrupted(Exception):
    """Raised by `interrupt_hung_call` to end the blocking call."""


def interrupt_hung_call(cluster, method, call, meanwhile=None, ready=None, **fault):
    """Runs the blocking `call` while the next `method` call hangs on the
    cluster (`fault`: more of the hang's settings, such as applied=True), and
    ends it from a SIGALRM handler once that call is in flight there and
    `ready()`, when given, holds: the handler first runs `meanwhile()` (on the
    calling thread, inside the blocked call), then raises `Interrupted`, which
    `call` must pass on."""
    def hang_taken():
        # The call reaching the server is not enough: one cancelled before
        # its handler took the script would leave the hang to the next call.
        return not any(f.get("method") == method and f.get("action") == "hang"
                       for f in cluster.faults())

    def handler(signum, frame):
        if not hang_taken() or (ready is not None and not ready()):
            signal.setitimer(signal.ITIMER_REAL, 0.02)
            return
        if meanwhile is not None:
            meanwhile()
        raise Interrupted()

    cluster.fault(method, action="hang", **fault)
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.02)
        try:
            call()
        except Interrupted:
            return
        raise AssertionError("the call ended without being interrupted")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def fake_cluster_factory():
    """Starts clusters of any size; stops them all after the test."""
    clusters = []

    def make(masters=1, workers=1, **options):
        cluster = FakeCluster(masters, workers, **options)
        clusters.append(cluster)
        return cluster

    try:
        yield make
    finally:
        errors = []
        for cluster in clusters:
            try:
                cluster.close()
            except BaseException as e:  # close the others, then report
                errors.append(e)
        if errors:
            raise errors[0]


@pytest.fixture
def fake_cluster(fake_cluster_factory):
    """A fresh cluster of one master and one worker."""
    return fake_cluster_factory()
