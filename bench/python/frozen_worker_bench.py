"""Frozen workers: what a worker alive on TCP but answering nothing costs each road, in one run.

Against the fake cluster with three freezable workers (every block readable
from each, each worker behind a relay the benchmark freezes, as a SIGSTOPped
process) and both stall bounds set to --bound-ms, through a blocking Korvane
client of its own per case:

- each read road (read_file, read_range, FileReader.read, FileReader.read_at,
  positioned_read) while the worker its block is routed to freezes before the
  response head on a warm pooled connection, mid-stream, or before the
  connect: the read's time against the bound (goal: at most the bound plus
  2 s; every byte checked), then the next operation's time against the same
  read with no worker frozen (goal: less than 1 s more), then the time from
  the thaw until the worker serves again;
- the only worker frozen: the positioned read's and read_file's time to
  their error, which must name the block and the worker;
- write_file to a worker that freezes under its block: the time to the error
  (goal: the write bound plus 2 s), and whether the path is free afterwards;
- write_file of a path whose CompleteFile failed without being applied, and
  then succeeded: the second write;
- a killed worker (stopped: connects refused): the read's time, and after a
  restart, the time until it serves again;
- the worker new blocks are routed to frozen, or hung (a service alive on its
  transport whose ReadBlock and WriteBlock calls never answer, its SASL
  exchange answered or not): the first write_file on a warm client
  (information), then the slowest of 20 small write_file calls against the
  same write unfrozen (goal: all succeed, each less than 1 s more), and a new
  client's first write (goal: it succeeds within the bound plus 2 s; with
  SASL answered it cannot, since its bytes go out before anything tells, so
  information only); for the hung service also 20 back-to-back read_file
  calls (goal: at most 2 wait out the bound, every byte right);
- a 32 MiB block to a worker that acknowledges its flush 5 s late, with the
  write bound at 3 s: the write's time against the same write acknowledged at
  once (goal: it succeeds); 6 s late (information: past the bound and the
  2.5 s that 32 chunks of 64 KiB and the transport's window allow, it fails);
- a THROUGH file of 160 MiB in 1 MiB chunks to the only worker, which
  acknowledges its flush 120 s late, write bound 2 s: the time to the error
  (goal: under 15 s);
- a write whose CompleteFile answers fail (lost and retried, or refused)
  while the master applies it late, at a random moment of the discard; and a
  lost one whose close cannot ask the master, discarded by cancel(): what
  the path holds after 30 writes each (goal: the whole file or nothing, and
  the close's error says "completed all the same" or succeeds exactly when
  the whole file is there);
- close() with two frozen workers remembered: the connects that reach them in
  the next 20 s (goal: none), against those the probes made before the close;
- a worker frozen for 60 s under a read every 0.5 s, with 1 s bounds: the
  connects that queued at it (goal: at most 12), and the time from the thaw
  until it serves again (goal: under 10 s);
- a worker that is a process of its own (a second fake cluster holding the
  same files, listed first by the master) stopped by SIGSTOP: read_file on a
  warm client and on a new one (goal: the bound plus 2 s, right bytes), the
  next read on the warm one (goal: less than 1 s more), and the time from
  SIGCONT until it serves again (goal: under 10 s). Reads only: its blocks
  are the other cluster's, so a write to it would not complete here;
- a worker whose SASL exchange never answers: the connect's time to its
  error (goal: the bound plus 1 s), and a read_file's time (right bytes);
- the routed worker's WriteBlock calls hang while its reads answer: a 4 KiB
  write_file every 0.2 s for --write-hang-s (30) seconds with 1 s bounds
  (goal: at most 3 fail), and every 0.2-1 s for --write-hang-default-s (120)
  seconds at the default bounds (goal: at most 1 fails), each with the time
  spent in failing writes against the same number of writes with no fault;
  then a read of a block it holds (information: it succeeds, from it);
- the only worker, 1 s bounds: its WriteBlock, then its ReadBlock, hangs, an
  operation fails, the hang is lifted, and the same operation tried at once
  (goal: it succeeds); then frozen for --only-worker-freeze-s (40) seconds
  while a write_file or read_file starts every 0.5 s, each on a thread of its
  own (goal: each fails within the bound plus 1.5 s), and every operation
  started 0.5 s after the thaw or later (goal: it succeeds);
- the routed worker frozen for --frozen-long-s (85) seconds, 2 s bounds, a
  write_file every 1 s: the first (information), the slowest of the others
  (goal: under 1.5 s each, none fails);
- 20 clients in one process, 1 s bounds, each reading every 1 s on a thread
  of its own while the worker their reads are routed to is frozen for
  --many-clients-freeze-s (60) seconds: the connects that queued at it (goal:
  at most 60), and the time from the thaw until it has served each client
  again (goal: under 10 s);
- 20 asynchronous clients reading a 3-block file at once past frozen worker
  0, on one event loop, on one loop busy with unrelated work, and on a loop
  per thread (at 3 s bounds, and at the default bounds): the slowest read
  against the same reads unfrozen (goal: all 20 end within the bound plus
  2 s, right bytes);
- a worker process stopped before the client exists, default bounds, with
  two other workers and alone: the first read (goal: the bound plus 2 s),
  the next three (goal: under 1 s each with others, right bytes; alone,
  under 2 s each, failing from memory) and the connects made to it (goal:
  at most 2);
- 5, then 200, clients closed while their probes' connects wait at a frozen
  worker, thawed 10 s later: the time until none of this process's sockets
  to it is left while it stays frozen (goal: the connect bound plus 1 s),
  and after the thaw (goal: under 30 s);
- the only worker answering its questions with INTERNAL (reads) or
  RESOURCE_EXHAUSTED (writes) after an operation met its silence: the next
  operation (goal: it succeeds);
- the only worker's ReadBlock hung, then recovered for new calls only while
  the probe's question stays stuck (0.2 to 1.4 s old), new questions
  answered in 0.6 s: a read asking now (goal: it succeeds within the bound);
- the routed worker acknowledging its flushes 60 s late while it answers
  the questions at once, 4 writers each writing 4 KiB every 0.2 s: at 1 s
  bounds for --write-trials-s (60) seconds and at the default bounds for
  --write-trials-default-s (300) seconds, against the same writes with no
  fault (goal: at most one failure per writer at the fault, the write each
  had in flight there, whose bytes never move; after it, at most one per
  write trial: each later failure at least the trial wait, a minute or ten
  bounds, after the memory began, and each next four times longer after the
  last; every byte right);
- a worker behind a black hole (a host powered off: no SYN is answered, and
  its established connections get nothing), default bounds, in a private
  network namespace whose kernel gives a connect up after 3 SYN retries
  (about 20 s on a 6.x kernel, sooner than the 30 s connect bound; the part
  re-runs itself under `unshare -n`, and is skipped with a line saying why
  where that cannot be done): a new client's first read_file routed to it
  (information: the kernel's time-out is a silence, the read goes to
  another worker), then a read_file every 2 to 5 s for --black-hole-s (600)
  seconds: the slowest, and the reads that took more than 1 s (goal: none:
  the worker stays remembered while its probe's connects end by the
  kernel's time-out), against 20 reads of a client with no worker
  black-holed;
- the same black hole healed (thawed), in a private network whose kernel
  keeps its default 6 SYN retries (a connect given up after about 127 s),
  both bounds --bound-ms, a read_file every 0.5 to 1 s and the heal after
  --heal-after-s (40) seconds: with the only worker black-holed, the time
  from the heal to the first good read (goal: within 6 s) and the reads
  started after the heal that failed (goal: at most 2); with the routed
  one of three, the time from the heal until it serves a block again
  (goal: within 6 s); each against the same reads with no fault;
- a worker listed at an address on the client's own segment that no
  neighbour answers for (a host gone from its network: a connect there
  fails with EHOSTUNREACH once the kernel's neighbour probes, 3 of them
  1 s apart, have run out), in a private network as above whose other two
  workers are on another host (so none is local and the blocks are hashed
  over all three, the first block to that one), default bounds: a new
  client's first read_file (goal: at most one give-up and a margin, 4.5 s,
  right bytes), then a read_file every 2 to 5 s for --unanswered-arp-s
  (600) seconds (goal: none takes more than 1 s, right bytes), against 20
  reads of a client with no worker gone; and how long a bare TCP connect
  there takes to fail, with its errno (information).

Prints `BENCH <measure> | <figure> | <reference> | <ratio> | <goal>` lines.

Usage: /usr/bin/python3 bench/python/frozen_worker_bench.py [--bound-ms 3000] [--only WORD ...]
       [--write-hang-s 30] [--write-hang-default-s 120] [--only-worker-freeze-s 40]
       [--frozen-long-s 85] [--many-clients-freeze-s 60] [--write-trials-s 60]
       [--write-trials-default-s 300] [--black-hole-s 600] [--heal-after-s 40]
       [--unanswered-arp-s 600]
"""

import argparse
import asyncio
import ctypes
import errno
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))

from bench_support import bench_line, median  # noqa: E402 (puts the package under test on sys.path)
import korvane as k  # noqa: E402
from korvane import exceptions as exc  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402
from support import TcpRelay  # noqa: E402

BLOCK = 1 << 20
CHUNK = 64 << 10
DATA = bytes((i * 31 + i // 4093) % 256 for i in range(2 * BLOCK + 12345))
SMALL = DATA[:50000]
TINY = DATA[:4096]
BIG = 32 << 20


THREE = bytes(random.Random(3).randbytes(3 * BLOCK))  # three blocks, each its own bytes
CODES = {"INTERNAL": 13, "RESOURCE_EXHAUSTED": 8}


def wait_until(predicate, timeout, every=0.05):
    """Whether `predicate()` came true within `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(every)


def process_sockets_to(port):
    """This process's TCP sockets whose far end is `port` (any state but
    LISTEN): those the kernel still keeps for the client's connections."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    out = []
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
            if int(remote.rsplit(":", 1)[1], 16) == port and state != "0A" and inode in inodes:
                out.append(int(local.rsplit(":", 1)[1], 16))
    return out


class SocketWatch:
    """Counts the distinct connections this process makes to `port` while
    it is entered (sampled every 20 ms)."""

    def __init__(self, port):
        self.port, self.ports, self.stop = port, set(), threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(0.02):
            self.ports.update(process_sockets_to(self.port))

    def seen(self):
        self.ports.update(process_sockets_to(self.port))
        return len(self.ports)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc_info):
        self.stop.set()
        self.thread.join()


# Both in a private network (see in_private_network): an address on the
# client's own segment that nobody answers neighbour (ARP) probes for, and
# another host on a segment of its own (OtherHost).
NO_NEIGHBOUR = "10.99.0.2"
OTHER_HOST = "10.98.0.2"
CLONE_NEWNET = 0x40000000


def run_ip(*commands):
    for command in commands:
        subprocess.run(["ip"] + command.split(), check=True, capture_output=True)


class OtherHost:
    """Another host, OTHER_HOST, on a segment of its own: a network namespace
    that a thread of this process makes and leaves again, joined to this
    one by a veth pair (10.98.0.1 here), where each of `ports` is relayed to
    the same port on 127.0.0.1 here. A worker listed at OTHER_HOST is
    reached through it and is no local worker of a client here, whose
    router then hashes the blocks over the workers as on a host without one
    (a local worker, one whose address binds here, takes every block)."""

    def __init__(self, ports):
        self.ports, self.listeners, self.relays, self.error = ports, [], [], None

    def set_up(self, here):
        """On a thread of its own, since a network namespace is a thread's
        (this process's others stay where they are): makes the segment and
        listens there, then comes back. Listeners stay where they were made;
        processes started from this thread run in its namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        try:
            if libc.unshare(CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
            run_ip("link add kw1 type veth peer name kw0 netns %d" % os.getpid(),
                   "addr add %s/24 dev kw1" % OTHER_HOST, "link set kw1 up")
            self.listeners = [(socket.create_server((OTHER_HOST, port), backlog=128), port)
                              for port in self.ports]
        except (OSError, subprocess.CalledProcessError) as e:
            self.error = e
        finally:
            if libc.setns(here, CLONE_NEWNET) != 0:
                self.error = OSError(ctypes.get_errno(), "setns back")

    def __enter__(self):
        here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            t = threading.Thread(target=self.set_up, args=(here,))
            t.start()
            t.join()
        finally:
            os.close(here)
        try:
            if self.error:
                raise self.error
            run_ip("addr add 10.98.0.1/24 dev kw0", "link set kw0 up")
        except BaseException:
            self.__exit__()
            raise
        # Made here, the relays connect to the workers from this namespace.
        self.relays = [TcpRelay(listener, ("127.0.0.1", port))
                       for listener, port in self.listeners]
        return self

    def __exit__(self, *exc_info):
        for listener, _ in self.listeners:
            listener.close()
        for relay in self.relays:
            relay.close()


def bare_connect(host, port, timeout=60):
    """(seconds, errno name or "connected") of one TCP connect."""
    start = time.monotonic()
    with socket.socket() as s:
        s.settimeout(timeout)
        try:
            s.connect((host, port))
            said = "connected"
        except socket.timeout:
            said = "timed out"
        except OSError as e:
            said = errno.errorcode.get(e.errno, str(e.errno))
    return time.monotonic() - start, said


def wait_question(cluster, timeout=30):
    """Waits for a read question (ReadBlock of block -1) in flight; returns
    when it was first seen."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for r in cluster.records("ReadBlock"):
            if r["decoded"] and int(r["decoded"][0]["block_id"]) == -1 and not r.get("done"):
                return time.monotonic()
        time.sleep(0.02)
    raise AssertionError("no question came")


def seconds(t):
    return "%.2f s" % t


def timed(fn):
    start = time.monotonic()
    try:
        value = fn()
    except exc.KorvaneError as e:
        return time.monotonic() - start, e
    return time.monotonic() - start, value


def brief(value, limit=300):
    """A result as a short text: an error's, or the size of the bytes."""
    if isinstance(value, bytes):
        return "%d bytes" % len(value)
    return repr(value)[:limit]


def outcome(fn):
    """(start, end, value or exception) of a call, whatever it raises: for
    calls on threads of their own, where nothing may be lost."""
    start = time.monotonic()
    try:
        value = fn()
    except Exception as e:  # noqa: BLE001 (a wrong exception is a result too)
        value = e
    return start, time.monotonic(), value


# The wait from a write silence to its first trial: the memory's time-to-live
# (a minute) or ten write bounds, whichever is longer; each failed trial makes
# the next wait four times longer.
TRIAL_WAIT_S = 60.0
# How much sooner than the failed write's return here the client may have
# remembered its worker (the write's clean-up comes after): a trial may start
# that much before the wait counted from the return.
TRIAL_SLACK_S = 2.0


def split_trial_failures(failed, bound):
    """Failed writes [(start, took)] of a run whose worker's store hangs,
    split at the memory: (in flight at the fault, trials', neither). Those
    started before the first failure returned were under way when the worker
    went silent (one per writer: bytes sent never move). Every later one must
    be a trial's: one trial at a time, the first a trial wait after the
    memory began, each next one four times longer after the last failed."""
    if not failed:
        return 0, 0, 0
    memory = min(start + took for start, took in failed)
    wait = max(TRIAL_WAIT_S, 10 * bound)
    at_fault = sum(start < memory for start, _ in failed)
    trials = stray = 0
    opens = memory + wait
    for start, took in sorted(f for f in failed if f[0] >= memory):
        if start < opens - TRIAL_SLACK_S:
            stray += 1
            continue
        trials += 1
        opens = start + took + wait * 4 ** trials
    return at_fault, trials, stray


def paced(duration, interval, op):
    """Calls op(i) until `duration` seconds have passed, the i-th at the
    start plus the sum of `interval()` draws before it (at once when the
    previous call ran late); returns [(took, value)]."""
    out = []
    start = time.monotonic()
    due = start
    while due - start < duration:
        time.sleep(max(0.0, due - time.monotonic()))
        out.append(timed(lambda: op(len(out))))
        due += interval()
    return out


def sequential(fs, path):
    with fs.open_file(path) as r:
        out = b""
        while True:
            piece = r.read(100000)
            if not piece:
                return out
            out += piece


def read_at(fs, path):
    with fs.open_file(path) as r:
        return r.read_at(0, len(DATA))


def positioned(fs, path):
    return fs.positioned_read(path, block_index=0, chunk_size=CHUNK)


ROADS = [
    ("read_file", lambda fs, p: fs.read_file(p), DATA),
    ("read_range", lambda fs, p: fs.read_range(p, 0, len(DATA)), DATA),
    ("FileReader.read", sequential, DATA),
    ("FileReader.read_at", read_at, DATA),
    ("positioned_read", positioned, None),  # no fail-over: an error naming both
]


def bounds(bound_ms):
    return {
        "korvane.user.block.read.stall.timeout.ms": str(bound_ms),
        "korvane.user.block.write.stall.timeout.ms": str(bound_ms),
        "korvane.user.network.data.transfer.chunk.size": str(CHUNK),
    }


def silence(cluster, server, how):
    """"frozen": the relay stops (connects complete, nothing answers); "hung":
    the service answers connects and SASL, its block calls never answer;
    "hung, SASL too": no call is answered, the authentication included."""
    if how == "frozen":
        cluster.freeze(server)
    else:
        methods = ["ReadBlock", "WriteBlock"]
        if how == "hung, SASL too":
            methods.append("authenticate")
        for method in methods:
            cluster.fault(method, action="no_head", server=server, count=-1)


class Bench:
    def __init__(self, args):
        self.bound = args.bound_ms / 1000.0
        self.properties = bounds(args.bound_ms)
        self.write_hang_s = args.write_hang_s
        self.write_hang_default_s = args.write_hang_default_s
        self.only_worker_freeze_s = args.only_worker_freeze_s
        self.frozen_long_s = args.frozen_long_s
        self.many_clients_freeze_s = args.many_clients_freeze_s
        self.write_trials_s = args.write_trials_s
        self.write_trials_default_s = args.write_trials_default_s
        self.black_hole_s = args.black_hole_s
        self.heal_after_s = args.heal_after_s
        self.unanswered_arp_s = args.unanswered_arp_s
        self.in_namespace = args.in_namespace
        self.misses = 0

    def line(self, measure, figure, reference, ratio, goal, met):
        if not met:
            self.misses += 1
        bench_line(measure, figure, reference, ratio, goal)

    def client(self, cluster, properties=None):
        return k.Korvane(k.Config(cluster.master_address(),
                                  properties=properties or self.properties))

    def routed(self, cluster, fs, block_id):
        """The index of the worker `block_id` is routed to: the one that
        listens on its port, whatever host it is listed at."""
        worker = fs.acquire_worker_for_block(block_id)
        port = worker.addr.rsplit(":", 1)[1]
        index = [a.rsplit(":", 1)[1] for a in cluster.workers].index(port)

        async def close():
            await worker.close()
        asyncio.run(close())
        return index

    def recovery(self, cluster, fs, read, server, path="/g", every=None, since=None):
        """Seconds from `since` (default now) until `server` serves a read of
        `path` again, the reads `every()` seconds apart (default back to back).

        `path` is read by nobody before: bytes that a frozen worker's kernel
        held are delivered once it thaws, so a request for "/f" may reach
        it late, from a call its client gave up long ago."""
        blocks = set(cluster.status(path)["block_ids"])
        start = time.monotonic() if since is None else since
        while time.monotonic() - start < 60:
            began = time.monotonic()
            cluster.clear_records()
            try:
                read(fs, path)
            except exc.KorvaneError:
                pass
            else:
                if any(r["decoded"] and int(r["decoded"][0]["block_id"]) in blocks
                       for r in cluster.records("ReadBlock", server=server)):
                    return time.monotonic() - start
            if every:
                time.sleep(max(0.0, began + every() - time.monotonic()))
        return float("inf")

    def road_case(self, cluster, name, read, expected, case):
        with self.client(cluster) as fs:
            info = cluster.status("/f")
            first = info["block_ids"][0]
            server = "worker%d" % self.routed(cluster, fs, first)
            baseline, got = timed(lambda: read(fs, "/f"))  # warms the pooled clients
            assert expected is None or got == expected, (name, case, got)
            if case == "at the connect":
                fs.close()
                fs = self.client(cluster)
                cluster.freeze(server)
            else:
                cluster.fault("ReadBlock", action="freeze", server=server,
                              after_messages=0 if case == "before the head" else 2)
            took, got = timed(lambda: read(fs, "/f"))
            if expected is None:
                right = isinstance(got, exc.RpcError) and (
                    "block %d cannot be read from worker %s" % (first, cluster.workers[
                        int(server[6:])]) in str(got))
            else:
                right = got == expected
            limit = self.bound + 2
            self.line("frozen %s, %s: time" % (case, name), seconds(took),
                      "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                      "<= %.2f (bound + 2 s)%s" % (limit / self.bound, "" if right else
                                                   ", WRONG RESULT: %s" % brief(got)),
                      took <= limit and right)
            nxt, got = timed(lambda: read(fs, "/f"))
            right = expected is None or got == expected
            self.line("frozen %s, %s: next operation" % (case, name), seconds(nxt),
                      "unfrozen %s" % seconds(baseline), "+%.2f s" % (nxt - baseline),
                      "< +1 s" + ("" if right else ", WRONG RESULT"), nxt - baseline < 1 and right)
            cluster.clear_faults()
            cluster.thaw(server)
            back = self.recovery(cluster, fs, read, server)
            self.line("frozen %s, %s: used again after the thaw" % (case, name), seconds(back),
                      "-", "-", "(information)", True)
            fs.close()

    def roads(self):
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            cluster.put_file("/f", DATA, block_size=BLOCK)
            cluster.put_file("/g", DATA, block_size=BLOCK)
            for case in ["before the head", "mid-stream", "at the connect"]:
                for name, read, expected in ROADS:
                    self.road_case(cluster, name, read, expected, case)

    def only_worker(self):
        with FakeCluster(workers=1, freezable_workers=True) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            address = cluster.workers[0]
            with self.client(cluster) as fs:
                assert fs.read_file("/f") == DATA
                cluster.freeze("worker0")
                for name, read in [("positioned_read", positioned),
                                   ("read_file", lambda fs, p: fs.read_file(p))]:
                    took, got = timed(lambda: read(fs, "/f"))
                    right = isinstance(got, exc.KorvaneError) and (
                        str(info["block_ids"][0]) in str(got) and address in str(got))
                    self.line("only worker frozen, %s: time to the error" % name, seconds(took),
                              "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                              "<= bound + 2 s, naming block and worker" +
                              ("" if right else ": %s" % brief(got)),
                              took <= self.bound + 2 and right)
                cluster.thaw("worker0")

    def writes(self):
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            with self.client(cluster) as fs:
                fs.write_file("/warm", DATA)
                cluster.fault("WriteBlock", action="freeze", server="worker", count=-1)
                took, got = timed(lambda: fs.write_file("/w", DATA))
                free = not fs.exists("/w")
                failed = isinstance(got, exc.KorvaneError)
                self.line("frozen WriteBlock, write_file: time to the error", seconds(took),
                          "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                          "<= bound + 2 s, path free" + ("" if free and failed else
                                                         ": free=%s, got %s" % (free, brief(got))),
                          took <= self.bound + 2 and free and failed)
                cluster.clear_faults()
                cluster.thaw("worker")
        with FakeCluster(workers=3) as cluster:
            with self.client(cluster) as fs:
                cluster.fail("CompleteFile", "UNAVAILABLE", count=-1)
                _, first = timed(lambda: fs.write_file("/c", DATA))
                cluster.clear_faults()
                _, second = timed(lambda: fs.write_file("/c", DATA))
                ok = isinstance(first, exc.KorvaneError) and second == len(DATA)
                self.line("failed CompleteFile, write_file again", "ok" if ok else "FAILED",
                          "-", "-", "succeeds" + ("" if ok else ": %s then %s" % (brief(first),
                                                                               brief(second))),
                          ok)

    def killed(self):
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            cluster.put_file("/g", DATA, block_size=BLOCK)
            with self.client(cluster) as fs:
                server = "worker%d" % self.routed(cluster, fs, info["block_ids"][0])
                baseline, _ = timed(lambda: fs.read_file("/f"))
                cluster.stop(server)
                took, got = timed(lambda: fs.read_file("/f"))
                self.line("killed worker, read_file: time", seconds(took),
                          "unfrozen %s" % seconds(baseline), "+%.2f s" % (took - baseline),
                          "right bytes", got == DATA)
                cluster.start(server)
                back = self.recovery(cluster, fs, lambda fs, p: fs.read_file(p), server)
                self.line("killed worker, read_file: used again after the restart", seconds(back),
                          "-", "-", "(information)", True)

    def silent_writes(self, fs, cluster, server, how, reference):
        """After `server` fell silent: the warm client's first write, then 20
        more, each read back, against `reference` (an unfrozen write's time)."""
        took, got = timed(lambda: fs.write_file("/first", SMALL))
        self.line("%s routed worker, first write_file (warm client)" % how, seconds(took),
                  "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                  "(information: may fail, bytes sent) " + brief(got, 140), True)
        times, wrong = [], []
        for i in range(20):
            took, got = timed(lambda: fs.write_file("/w%d" % i, SMALL))
            times.append(took)
            if got != len(SMALL) or fs.read_file("/w%d" % i) != SMALL:
                wrong.append(brief(got))
        slowest = max(times)
        self.line("%s routed worker, 20 write_file after the first: slowest" % how,
                  seconds(slowest), "unfrozen %s" % seconds(reference),
                  "+%.2f s" % (slowest - reference),
                  "< +1 s each, all succeed" + ("" if not wrong else ", %d FAILED: %s"
                                                % (len(wrong), wrong[0])),
                  slowest - reference < 1 and not wrong)

    def cold_write(self, cluster, how):
        with self.client(cluster) as fs:
            took, got = timed(lambda: fs.write_file("/cold", SMALL))
            right = got == len(SMALL) and fs.read_file("/cold") == SMALL
            limit = self.bound + 2
            if how == "hung":
                # Its connect succeeds, so the block's bytes go out before
                # anything tells that the service hangs, and bytes once sent
                # never move: the write fails within the bound.
                self.line("hung routed worker, new client's first write_file", seconds(took),
                          "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                          "(information: fails, bytes sent) " + brief(got, 140), True)
                return
            self.line("%s routed worker, new client's first write_file" % how, seconds(took),
                      "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                      "<= %.2f (bound + 2 s), succeeds%s" % (limit / self.bound, "" if right else
                                                             ": %s" % brief(got, 140)),
                      took <= limit and right)

    def silent_routed_worker(self, how):
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            cluster.put_file("/f", DATA, block_size=BLOCK)
            with self.client(cluster) as reader, self.client(cluster) as fs:
                assert reader.read_file("/f") == DATA  # warm pooled clients
                refs = [timed(lambda: fs.write_file("/ref%d" % i, SMALL))[0] for i in range(5)]
                reference = median(refs)
                servers = {r["server"] for r in cluster.records("WriteBlock")}
                assert len(servers) == 1, servers
                [server] = servers
                read_reference, _ = timed(lambda: reader.read_file("/f"))
                silence(cluster, server, how)
                if how.startswith("hung"):
                    times, wrong = [], 0
                    for _ in range(20):
                        took, got = timed(lambda: reader.read_file("/f"))
                        times.append(took)
                        wrong += got != DATA
                    paid = sum(t >= self.bound for t in times)
                    self.line("%s routed worker, 20 read_file: reads that waited out the bound"
                              % how,
                              "%d" % paid, "bound %s, unfrozen read %s" % (
                                  seconds(self.bound), seconds(read_reference)),
                              "slowest %s, median %s" % (seconds(max(times)),
                                                         seconds(median(times))),
                              "<= 2, every byte right" + ("" if not wrong else
                                                          ", %d WRONG" % wrong),
                              paid <= 2 and not wrong)
                self.silent_writes(fs, cluster, server, how, reference)
            self.cold_write(cluster, how)
            cluster.clear_faults()
            cluster.thaw(server)

    def slow_ack(self):
        big = os.urandom(BIG)
        block = 64 << 20  # the whole write is one block
        with FakeCluster(workers=3) as cluster:
            with self.client(cluster, bounds(3000)) as fs:
                reference, got = timed(lambda: fs.write_file("/ref", big, block_size_bytes=block))
                assert got == BIG, got
                for late in (5, 6):
                    cluster.fault("WriteBlock", action="slow_ack", delay_ms=late * 1000, count=-1)
                    path = "/slow%d" % late
                    took, got = timed(lambda: fs.write_file(path, big, block_size_bytes=block))
                    cluster.clear_faults()
                    right = got == BIG and fs.read_file(path) == big
                    if late == 5:
                        goal, met = "succeeds" + ("" if right else ": %s" % brief(got)), right
                    else:
                        # 64 KiB chunks: 32 of them and the transport's 8 MiB
                        # window are what a worker can hold unstored, waited
                        # on at 4 MiB/s: the bound plus 2.5 s.
                        goal, met = "(information: past the bound and what can be in " \
                                    "flight) " + brief(got, 60), True
                    self.line("32 MiB block, flush acknowledged %d s late, write bound 3 s: "
                              "write_file" % late, seconds(took),
                              "acknowledged at once %s" % seconds(reference),
                              "+%.2f s" % (took - reference), goal, met)

    def through_flush(self):
        """A THROUGH file's one stream is flushed once, at its close: what the
        close waits for is what can still be in flight, not the whole file."""
        size = 160 << 20
        big = os.urandom(size)
        properties = bounds(2000)
        properties["korvane.user.network.data.transfer.chunk.size"] = str(1 << 20)
        with FakeCluster(workers=1) as cluster:
            with self.client(cluster, properties) as fs:
                reference, got = timed(lambda: fs.write_file("/ref", big,
                                                             write_type=k.WriteType.Through))
                assert got == size, got
                cluster.fault("WriteBlock", action="slow_ack", delay_ms=120000, count=-1)
                took, got = timed(lambda: fs.write_file("/late", big,
                                                        write_type=k.WriteType.Through))
                cluster.clear_faults()
                failed = isinstance(got, exc.KorvaneError)
                self.line("THROUGH 160 MiB in 1 MiB chunks, one worker, flush acknowledged "
                          "120 s late, write bound 2 s: time to the error", seconds(took),
                          "acknowledged at once %s" % seconds(reference), "-",
                          "< 15 s, fails" + ("" if failed else ": %s" % brief(got)),
                          took < 15 and failed)

    def discard_round(self, cluster, fs, path, road):
        """One write whose CompleteFile answers fail while the master applies
        it late, at a random moment of the discard. Returns (what the path
        holds, what the close or cancel said)."""
        data = DATA[:BLOCK + 1034]
        code = "INVALID_ARGUMENT" if road == "refused" else "UNAVAILABLE"
        cluster.fail("CompleteFile", code, path=path, count=-1)
        if road == "cancel":  # the close cannot ask the master: cancel() discards
            cluster.fail("GetStatus", "UNAVAILABLE", path=path, count=-1)
        w = fs.create_file(path, block_size_bytes=BLOCK)
        w.write(data)
        cluster.clear_records()
        late = threading.Thread(target=self.complete_late,
                                args=(cluster, path, road != "cancel", random.uniform(0, 0.1)))
        if road != "cancel":
            late.start()
        try:
            w.close()
            said = "succeeded"
        except exc.KorvaneError as e:
            said = str(e)
        if road == "cancel":
            cluster.clear_faults()
            self.widen_discard(cluster, path)
            late.start()
            try:
                w.cancel()
                said = "cancelled; the close said: " + said
            except exc.KorvaneError as e:
                said = str(e)
        late.join()
        cluster.clear_faults()
        info = cluster.status(path)
        if info is None:
            return "nothing", said
        if info.get("completed") and cluster.read_file(path) == data:
            return "the whole file", said
        return "BROKEN (%s, %s bytes readable)" % (
            "completed" if info.get("completed") else "incomplete",
            len(cluster.read_file(path) or b"")), said

    @staticmethod
    def widen_discard(cluster, path):
        for method in ("GetStatus", "Remove"):
            cluster.fault(method, path=path, delay_ms=20, count=-1)

    def complete_late(self, cluster, path, after_first_answer, delay):
        if after_first_answer:
            cluster.wait_done("CompleteFile")
            self.widen_discard(cluster, path)
        time.sleep(delay)
        try:
            cluster.complete_file(path)
        except Exception:  # noqa: BLE001 (deleted already: the late call finds nothing)
            pass

    def discard(self):
        """A completion landing during the discard: the whole file or nothing."""
        rounds = 30
        with FakeCluster(workers=3) as cluster:
            cluster.mkdir("/d")
            with self.client(cluster) as fs:
                for road in ("lost", "refused", "cancel"):
                    held, wrong = {}, []
                    for i in range(rounds):
                        left, said = self.discard_round(cluster, fs, "/d/%s%d" % (road, i), road)
                        held[left] = held.get(left, 0) + 1
                        # The close's word must match what the path holds; a
                        # cancel() after the failed close returns quietly.
                        says_whole = said == "succeeded" or "completed all the same" in said
                        if left.startswith("BROKEN") or (
                                road != "cancel" and (left == "the whole file") != says_whole):
                            wrong.append("%s: %s" % (left, said[:160]))
                    self.line("completion landing during the discard (%s CompleteFile%s), "
                              "%d writes: what the path holds" % (
                                  road if road != "cancel" else "lost",
                                  ", cancel() discards" if road == "cancel" else "", rounds),
                              ", ".join("%s %d" % kv for kv in sorted(held.items())), "-", "-",
                              "whole or nothing, the error says which" +
                              ("" if not wrong else ": %d WRONG, %s" % (len(wrong), wrong[0])),
                              not wrong)

    def close_with_probes(self):
        servers = ["worker0", "worker1"]
        with FakeCluster(workers=2, freezable_workers=True) as cluster:
            cluster.put_file("/f", DATA, block_size=BLOCK)
            fs = self.client(cluster)
            cluster.freeze("worker")
            # A new client's connect to the routed worker runs out of time,
            # the read fails over to the other, frozen too: both remembered.
            _, got = timed(lambda: fs.read_file("/f"))
            assert isinstance(got, exc.KorvaneError), got
            met = [cluster.queued_connections(s) for s in servers]
            time.sleep(6)  # the probes run meanwhile
            before = [cluster.queued_connections(s) for s in servers]
            fs.close()
            closed = [cluster.queued_connections(s) for s in servers]
            time.sleep(20)
            after = [cluster.queued_connections(s) for s in servers]
            new = sum(after) - sum(closed)
            self.line("close() with two frozen workers remembered: connects in the next 20 s",
                      "%d" % new, "probes' connects in the 6 s before close: %d"
                      % (sum(before) - sum(met)), "-", "0", new == 0)
            cluster.thaw("worker")

    def stopped_process(self):
        """A worker that is a process of its own, stopped by SIGSTOP: its
        kernel completes connects, nothing answers. The other cluster holds
        the same files under the same block ids, and the master lists its
        worker beside its own two."""
        with FakeCluster(workers=2) as cluster, FakeCluster(workers=1) as other:
            files = ["/s%d" % i for i in range(12)]
            for path in files:
                ids = [c.put_file(path, DATA, block_size=BLOCK)["block_ids"]
                       for c in (cluster, other)]
                assert ids[0] == ids[1], ids
            address = other.workers[0]
            host, port = address.rsplit(":", 1)
            # First in the list, it is the local worker every block goes to;
            # the second takes the fail-over.
            listed = cluster.registered_workers()
            cluster.set_worker_list([dict(listed[0], id=99, address={
                "host": host, "rpc_port": int(port), "data_port": int(port)}), listed[1]])

            def routed_there(fs):
                out = []
                for path in files:
                    block = cluster.status(path)["block_ids"][0]
                    worker = fs.acquire_worker_for_block(block)
                    if worker.addr == address:
                        out.append(path)

                    async def close():
                        await worker.close()
                    asyncio.run(close())
                return out

            try:
                with self.client(cluster) as fs:
                    there = routed_there(fs)
                    assert len(there) >= 2, there
                    f, g = there[:2]
                    baseline, got = timed(lambda: fs.read_file(f))
                    assert got == DATA
                    os.kill(other.pid, signal.SIGSTOP)
                    took, got = timed(lambda: fs.read_file(f))
                    self.line("SIGSTOPped worker process, read_file (warm client): time",
                              seconds(took), "bound %s" % seconds(self.bound),
                              "%.2f" % (took / self.bound), "<= bound + 2 s, right bytes",
                              took <= self.bound + 2 and got == DATA)
                    took, got = timed(lambda: fs.read_file(f))
                    self.line("SIGSTOPped worker process, the next read_file", seconds(took),
                              "unstopped %s" % seconds(baseline), "+%.2f s" % (took - baseline),
                              "< +1 s, right bytes", took - baseline < 1 and got == DATA)
                    with self.client(cluster) as cold:
                        took, got = timed(lambda: cold.read_file(f))
                        self.line("SIGSTOPped worker process, read_file (new client)",
                                  seconds(took), "bound %s" % seconds(self.bound),
                                  "%.2f" % (took / self.bound), "<= bound + 2 s, right bytes",
                                  took <= self.bound + 2 and got == DATA)
                    os.kill(other.pid, signal.SIGCONT)
                    start = time.monotonic()
                    block = cluster.status(g)["block_ids"][0]
                    back = float("inf")
                    while time.monotonic() - start < 60:
                        other.clear_records()
                        if fs.read_file(g) == DATA and any(
                                r["decoded"] and int(r["decoded"][0]["block_id"]) == block
                                for r in other.records("ReadBlock")):
                            back = time.monotonic() - start
                            break
                        time.sleep(0.05)
                    self.line("SIGSTOPped worker process: used again after SIGCONT",
                              seconds(back), "-", "-", "< 10 s", back < 10)
            finally:
                os.kill(other.pid, signal.SIGCONT)

    def frozen_minute(self):
        properties = bounds(1000)
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            cluster.put_file("/g", DATA, block_size=BLOCK)
            with self.client(cluster, properties) as fs:
                server = "worker%d" % self.routed(cluster, fs, info["block_ids"][0])
                assert fs.read_file("/f") == DATA
                cluster.freeze(server)
                start = time.monotonic()
                reads = wrong = 0
                while time.monotonic() - start < 60:
                    _, got = timed(lambda: fs.read_file("/f"))
                    reads += 1
                    wrong += got != DATA
                    time.sleep(max(0.0, start + 0.5 * reads - time.monotonic()))
                queued = cluster.queued_connections(server)
                self.line("frozen 60 s, read_file every 0.5 s, bounds 1 s: connects queued at it",
                          "%d" % queued, "%d reads, %d wrong" % (reads, wrong), "-",
                          "<= 12, every byte right", queued <= 12 and not wrong)
                cluster.thaw(server)
                back = self.recovery(cluster, fs, lambda fs, p: fs.read_file(p), server)
                self.line("frozen 60 s: used again after the thaw", seconds(back), "-", "-",
                          "< 10 s", back < 10)

    def sasl_stall(self):
        with FakeCluster(workers=3) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            with self.client(cluster) as fs:
                server = "worker%d" % self.routed(cluster, fs, info["block_ids"][0])
            cluster.fault("authenticate", action="no_head", server=server, count=-1)
            with self.client(cluster) as fs:
                took, got = timed(lambda: fs.acquire_worker_for_block(info["block_ids"][0]))
                failed = isinstance(got, exc.KorvaneError)
                limit = self.bound + 1
                self.line("SASL exchange never answered: the connect's time to its error",
                          seconds(took), "bound %s" % seconds(self.bound),
                          "%.2f" % (took / self.bound),
                          "<= %.2f (bound + 1 s), fails" % (limit / self.bound)
                          + ("" if failed else ": %s" % brief(got)),
                          took <= limit and failed)
            with self.client(cluster) as fs:
                took, got = timed(lambda: fs.read_file("/f"))
                self.line("SASL exchange never answered: read_file (new client)", seconds(took),
                          "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                          "<= %.2f (bound + 1 s), right bytes" % ((self.bound + 1) / self.bound)
                          + ("" if got == DATA else ": %s" % brief(got)),
                          took <= self.bound + 1 and got == DATA)
            cluster.clear_faults()

    def write_server(self, cluster):
        """The one worker the WriteBlock calls recorded so far went to."""
        servers = {r["server"] for r in cluster.records("WriteBlock")}
        assert len(servers) == 1, servers
        return servers.pop()

    def write_hang_run(self, cluster, properties, label, bound, duration, interval, spacing,
                       spacing_text, most):
        """4 KiB writes, `interval()` apart (`spacing` on average), while the
        routed worker's WriteBlock calls hang and its ReadBlock calls answer."""
        with self.client(cluster, properties) as fs:
            fs.write_file("/warm", TINY)
            server = self.write_server(cluster)
            cluster.put_file("/f", DATA, block_size=BLOCK, worker=int(server[len("worker"):]))
            read_reference, _ = timed(lambda: fs.read_file("/f"))
            count = int(duration / spacing)
            reference = [timed(lambda: fs.write_file("/ref%d" % i, TINY)) for i in range(count)]
            ref_failed = sum(got != len(TINY) for _, got in reference)
            cluster.fault("WriteBlock", action="no_head", server=server, count=-1)
            done = paced(duration, interval,
                         lambda i: fs.write_file("/h%d" % i, TINY))
            failed = [(took, got) for took, got in done if got != len(TINY)]
            wrong = sum(fs.read_file("/h%d" % i) != TINY
                        for i, (_, got) in enumerate(done) if got == len(TINY))
            lost = sum(took for took, _ in failed)
            self.line("write-hung routed worker, %s: 4 KiB write_file every %s for %d s: failed"
                      % (label, spacing_text, duration),
                      "%d of %d" % (len(failed), len(done)),
                      "no fault: %d of %d failed, %s in all" % (
                          ref_failed, count, seconds(sum(t for t, _ in reference))),
                      "%s in failing writes (bound %s)" % (seconds(lost), seconds(bound)),
                      "<= %d, every byte right%s%s" % (
                          most, "" if not failed else ", first: " + brief(failed[0][1], 120),
                          "" if not wrong else ", %d WRONG" % wrong),
                      len(failed) <= most and not wrong and not ref_failed)
            # Its reads answer: a block it holds is still read from it.
            cluster.clear_records()
            took, got = timed(lambda: fs.read_file("/f"))
            blocks = set(cluster.status("/f")["block_ids"])
            reached = any(r["decoded"] and int(r["decoded"][0]["block_id"]) in blocks
                          for r in cluster.records("ReadBlock", server=server))
            self.line("write-hung routed worker, %s: read_file of a block it holds" % label,
                      seconds(took), "unhung %s" % seconds(read_reference),
                      "%+.2f s" % (took - read_reference),
                      "(information) %s, %s" % ("right bytes" if got == DATA else brief(got, 120),
                                                "read from it" if reached else "NOT read from it"),
                      True)

    def write_hang(self):
        """The worker new blocks are routed to hangs in WriteBlock only."""
        default_bounds = {"korvane.user.network.data.transfer.chunk.size": str(CHUNK)}
        for label, properties, bound, duration, interval, spacing, text, most in [
                ("bounds 1 s", bounds(1000), 1.0, self.write_hang_s, lambda: 0.2, 0.2,
                 "0.2 s", 3),
                ("default bounds (30 s)", default_bounds, 30.0, self.write_hang_default_s,
                 lambda: random.uniform(0.2, 1.0), 0.6, "0.2-1 s", 1)]:
            with FakeCluster(workers=3) as cluster:
                self.write_hang_run(cluster, properties, label, bound, duration, interval,
                                    spacing, text, most)

    def one_worker_hang(self, cluster, properties, method, what, op):
        """`method` hangs on the only worker, an operation fails, the hang is
        lifted, and the same operation is tried at once."""
        with self.client(cluster, properties) as fs:
            warm, got = timed(lambda: op(fs, 0))
            assert got is True, got
            cluster.fault(method, action="no_head", server="worker0", count=-1)
            first, failed = timed(lambda: op(fs, 1))
            cluster.clear_faults()
            took, got = timed(lambda: op(fs, 2))
            premise = isinstance(failed, exc.KorvaneError)
            self.line("only worker, %s hung then cleared: %s at once" % (method, what),
                      seconds(took), "the failing %s %s, unhung %s" % (what, seconds(first),
                                                                      seconds(warm)),
                      "-", "succeeds" + ("" if got is True else ": %s" % brief(got, 160)) +
                      ("" if premise else ", MISSED PREMISE: the hung %s gave %s"
                       % (what, brief(failed, 100))),
                      got is True and premise)

    def only_worker_recovery(self):
        properties = bounds(1000)
        bound = 1.0

        def write(fs, i):
            path = "/o%d" % i
            return fs.write_file(path, SMALL) == len(SMALL) and fs.read_file(path) == SMALL

        def read(fs, i):
            return fs.read_file("/f") == DATA

        with FakeCluster(workers=1, freezable_workers=True) as cluster:
            cluster.put_file("/f", DATA, block_size=BLOCK)
            self.one_worker_hang(cluster, properties, "WriteBlock", "write_file", write)
            self.one_worker_hang(cluster, properties, "ReadBlock", "read_file", read)

            # Frozen, an operation started every 0.5 s on a thread of its own.
            with self.client(cluster, properties) as fs:
                assert write(fs, -1) and read(fs, -1)
                ops = [lambda i: fs.write_file("/z%d" % i, SMALL),
                       lambda i: fs.read_file("/f")]
                results, threads = {}, []

                def run(i):
                    results[i] = outcome(lambda: ops[i % 2](i))

                cluster.freeze("worker0")
                start = time.monotonic()
                thawed = None
                i = 0
                while True:
                    due = start + 0.5 * i
                    if thawed is None and due - start >= self.only_worker_freeze_s:
                        time.sleep(max(0.0, due - time.monotonic()))
                        cluster.thaw("worker0")
                        thawed = time.monotonic()
                    if thawed is not None and due - thawed >= 10:
                        break
                    time.sleep(max(0.0, due - time.monotonic()))
                    t = threading.Thread(target=run, args=(i,), daemon=True)
                    t.start()
                    threads.append(t)
                    i += 1
                for t in threads:
                    t.join(max(0.0, thawed + 120 - time.monotonic()))
                hung = sum(t.is_alive() for t in threads)

                def right(i, value):
                    return value == (len(SMALL) if i % 2 == 0 else DATA)

                during = [(i, r) for i, r in sorted(results.items()) if r[0] < thawed]
                slowest = max(end - begin for _, (begin, end, _) in during)
                # Ended before the thaw yet succeeded: nothing answered, so wrong.
                succeeded = [i for i, (_, end, value) in during
                             if end < thawed and not isinstance(value, Exception)]
                slow = [i for i, (begin, end, _) in during if end - begin > bound + 1.5]
                self.line("only worker frozen %d s, write_file/read_file started every 0.5 s, "
                          "bounds 1 s: slowest during the freeze"
                          % self.only_worker_freeze_s, seconds(slowest),
                          "bound %s; %d operations, %d over bound + 1.5 s" % (
                              seconds(bound), len(during), len(slow)),
                          "%.2f" % (slowest / bound),
                          "<= %.2f (bound + 1.5 s), each fails%s%s" % (
                              (bound + 1.5) / bound,
                              "" if not succeeded else ", %d SUCCEEDED" % len(succeeded),
                              "" if not hung else ", %d NEVER ENDED" % hung),
                          not slow and not succeeded and not hung)
                after = [(i, r) for i, r in sorted(results.items()) if r[0] >= thawed + 0.5]
                bad = [(i, value) for i, (_, _, value) in after if not right(i, value)]
                first_ok = min((end - thawed for i, (_, end, value) in sorted(results.items())
                                if end >= thawed and right(i, value)), default=float("inf"))
                self.line("only worker thawed: operations started 0.5 s after the thaw",
                          "%d of %d succeeded" % (len(after) - len(bad), len(after)),
                          "first success %s after the thaw" % seconds(first_ok), "-",
                          "all succeed" + ("" if not bad else ": #%d %s" % (
                              bad[0][0], brief(bad[0][1], 160))),
                          after and not bad)
                written = [i for i, (_, _, value) in results.items()
                           if i % 2 == 0 and value == len(SMALL)]
                wrong = sum(fs.read_file("/z%d" % i) != SMALL for i in written)
                assert not wrong, "%d written files read back wrong" % wrong

    def frozen_85s(self):
        properties = bounds(2000)
        duration = self.frozen_long_s
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            with self.client(cluster, properties) as fs:
                reference = median([timed(lambda: fs.write_file("/ref%d" % i, SMALL))[0]
                                    for i in range(5)])
                server = self.write_server(cluster)
                cluster.freeze(server)
                done = paced(duration, lambda: 1.0,
                             lambda i: fs.write_file("/l%d" % i, SMALL))
                cluster.thaw(server)
                first_took, first = done[0]
                self.line("frozen %d s, bounds 2 s, write_file every 1 s: the first" % duration,
                          seconds(first_took), "bound 2.00 s", "%.2f" % (first_took / 2.0),
                          "(information) " + brief(first, 120), True)
                rest = done[1:]
                failed = [(i + 1, got) for i, (_, got) in enumerate(rest) if got != len(SMALL)]
                at = max(range(len(rest)), key=lambda i: rest[i][0])
                slowest = rest[at][0]
                wrong = sum(fs.read_file("/l%d" % (i + 1)) != SMALL
                            for i, (_, got) in enumerate(rest) if got == len(SMALL))
                self.line("frozen %d s, bounds 2 s, write_file every 1 s after the first: slowest"
                          % duration, seconds(slowest), "unfrozen %s" % seconds(reference),
                          "#%d of %d, %d failed" % (at + 2, len(done), len(failed)),
                          "< 1.5 s each, none fails%s%s" % (
                              "" if not failed else ": #%d %s" % (failed[0][0] + 1,
                                                                  brief(failed[0][1], 140)),
                              "" if not wrong else ", %d WRONG" % wrong),
                          slowest < 1.5 and not failed and not wrong)

    def many_clients(self):
        properties = bounds(1000)
        count = 20
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            cluster.put_file("/m", SMALL, block_size=BLOCK)
            owner = {}
            for c in range(count):
                for b in cluster.put_file("/n%d" % c, SMALL, block_size=BLOCK)["block_ids"]:
                    owner[b] = c
            clients = [self.client(cluster, properties) for _ in range(count)]
            try:
                routed = {self.routed(cluster, fs, cluster.status("/m")["block_ids"][0])
                          for fs in clients}
                assert len(routed) == 1, routed
                server = "worker%d" % routed.pop()
                phase = ["warm"]
                stop = threading.Event()
                reads = [[] for _ in range(count)]  # (phase, took, right)

                def reader(c):
                    fs = clients[c]
                    due = time.monotonic() + c / count
                    while not stop.is_set():
                        now_phase = phase[0]
                        path = "/n%d" % c if now_phase == "thawed" else "/m"
                        begin, end, got = outcome(lambda: fs.read_file(path))
                        reads[c].append((now_phase, end - begin, got == SMALL))
                        due += 1.0
                        stop.wait(max(0.0, due - time.monotonic()))

                threads = [threading.Thread(target=reader, args=(c,), daemon=True)
                           for c in range(count)]
                for t in threads:
                    t.start()
                time.sleep(3)
                cluster.freeze(server)
                phase[0] = "frozen"
                time.sleep(self.many_clients_freeze_s)
                queued = cluster.queued_connections(server)
                cluster.clear_records()
                cluster.thaw(server)
                thawed = time.monotonic()
                phase[0] = "thawed"
                served = {}
                seq = 0
                while len(served) < count and time.monotonic() - thawed < 60:
                    for r in cluster.records("ReadBlock", server=server, since=seq):
                        seq = max(seq, r["seq"])
                        c = owner.get(int(r["decoded"][0]["block_id"])) if r["decoded"] else None
                        if c is not None and r.get("code", 0) == 0 and r.get("finished"):
                            served.setdefault(c, time.monotonic() - thawed)
                    time.sleep(0.25)
                stop.set()
                for t in threads:
                    t.join(60)
                frozen = [r for rs in reads for r in rs if r[0] == "frozen"]
                warm = [took for rs in reads for p, took, _ in rs if p == "warm"]
                wrong = sum(not ok for _, _, ok in frozen)
                self.line("%d clients, frozen %d s, read_file each every 1 s, bounds 1 s: "
                          "connects queued at it" % (count, self.many_clients_freeze_s),
                          "%d" % queued, "%d reads, %d failed or wrong; unfrozen median %s" % (
                              len(frozen), wrong, seconds(median(warm))),
                          "slowest %s" % seconds(max((t for _, t, _ in frozen), default=0.0)),
                          "<= 60, every byte right", queued <= 60 and not wrong)
                times = sorted(served.values())
                last = times[-1] if len(times) == count else float("inf")
                self.line("%d clients: from the thaw until every client's reads are served by it"
                          % count, seconds(last) if times else "never",
                          "%d of %d served; first %s, median %s" % (
                              len(times), count, seconds(times[0]) if times else "-",
                              seconds(median(times))), "polled every 0.25 s",
                          "< 10 s", last < 10)
            finally:
                for fs in clients:
                    fs.close()

    # --- every connect ends, and the judgement rests on what the worker said

    def loop_clients(self, cluster, mode, properties, bound):
        """20 asynchronous clients read a 3-block file at once, all its blocks
        on worker 0: on one event loop, on one loop kept busy by unrelated
        work, or on a loop per thread (4 threads of 5). Returns [(seconds,
        right)] of the reads made while worker 0 was frozen, and the pending
        reads' count."""
        limit = bound * 2 + 30
        config = k.Config(cluster.master_address(), properties=properties)
        per_loop = {"loop per thread": 5}.get(mode, 20)
        loops = 20 // per_loop
        warm = threading.Barrier(loops + 1, timeout=limit)
        frozen = threading.Event()
        reads, pending, warm_times = [], [], []

        async def churn(stop):
            while not stop.is_set():
                sum(i * i for i in range(2000))
                await asyncio.sleep(0)

        async def one_loop():
            clients, stop = [], asyncio.Event()
            others = [asyncio.ensure_future(churn(stop))
                      for _ in range(4 if mode == "busy loop" else 0)]
            try:
                for _ in range(per_loop):
                    clients.append(await k.AsyncKorvane.connect(config))
                begin = time.monotonic()
                await asyncio.gather(*(fs.read_file("/three") for fs in clients))
                warm_times.append(time.monotonic() - begin)
                await asyncio.to_thread(warm.wait)
                await asyncio.to_thread(frozen.wait, limit)

                async def read(fs):
                    start = time.monotonic()
                    data = await fs.read_file("/three")
                    return time.monotonic() - start, data == THREE
                tasks = [asyncio.ensure_future(read(fs)) for fs in clients]
                _, left = await asyncio.wait(tasks, timeout=limit)
                pending.extend(left)
                reads.extend(t.result() for t in tasks if t.done() and not t.exception())
                reads.extend((float("inf"), False) for t in tasks
                             if t.done() and t.exception())
            finally:
                stop.set()
                await asyncio.gather(*others)
                for fs in clients:
                    await fs.close()

        threads = [threading.Thread(target=lambda: asyncio.run(one_loop()), daemon=True)
                   for _ in range(loops)]
        for t in threads:
            t.start()
        warm.wait()
        cluster.freeze("worker0")
        frozen.set()
        for t in threads:
            t.join(limit * 2)
        cluster.thaw("worker0")
        return reads, len(pending) + sum(t.is_alive() for t in threads), max(warm_times)

    def many_loop_clients(self):
        """Every connect ends at its bound, whatever executor awaits it."""
        default_bounds = {"korvane.user.network.data.transfer.chunk.size": str(CHUNK)}
        for mode, properties, bound in [("one loop", bounds(3000), 3.0),
                                        ("busy loop", bounds(3000), 3.0),
                                        ("loop per thread", bounds(3000), 3.0),
                                        ("loop per thread", default_bounds, 30.0)]:
            with FakeCluster(workers=3, freezable_workers=True) as cluster:
                cluster.put_file("/three", THREE, block_size=BLOCK, worker=0)
                reads, pending, warm = self.loop_clients(cluster, mode, properties, bound)
                wrong = sum(not right for _, right in reads)
                slowest = max((t for t, _ in reads), default=float("inf"))
                limit = bound + 2
                self.line("20 async clients (%s), worker 0 frozen, bounds %s: read_file, slowest"
                          % (mode, seconds(bound)), seconds(slowest),
                          "bound %s; unfrozen, all at once %s" % (seconds(bound), seconds(warm)),
                          "%.2f" % (slowest / bound),
                          "<= bound + 2 s, all 20 end, right bytes%s%s" % (
                              "" if not pending else ", %d NEVER ENDED" % pending,
                              "" if not wrong else ", %d FAILED OR WRONG" % wrong),
                          slowest <= limit and not pending and not wrong and len(reads) == 20)

    def stopped_before_client(self):
        """A worker process stopped before the client exists, default bounds:
        its connect runs to the bound, which is a silence however gRPC words
        it. With two other workers, the next reads go around it from memory;
        alone, the next operations fail from memory, and no further connect
        is made to it."""
        bound = 30.0
        default_bounds = {"korvane.user.network.data.transfer.chunk.size": str(CHUNK)}
        for others in (2, 0):
            with FakeCluster(workers=max(others, 1)) as cluster, \
                    FakeCluster(workers=1) as other:
                ids = [c.put_file("/s", DATA, block_size=BLOCK)["block_ids"]
                       for c in (cluster, other)]
                assert ids[0] == ids[1], ids
                address = other.workers[0]
                host, port = address.rsplit(":", 1)
                stopped = dict(cluster.registered_workers()[0], id=99, address={
                    "host": host, "rpc_port": int(port), "data_port": int(port)})
                cluster.set_worker_list([stopped] + cluster.registered_workers()[:others])
                os.kill(other.pid, signal.SIGSTOP)
                try:
                    watch = SocketWatch(int(port))
                    with watch, k.Korvane(k.Config(cluster.master_address(),
                                                   properties=default_bounds)) as fs:
                        runs = [timed(lambda: fs.read_file("/s")) for _ in range(4)]
                        connects = watch.seen()
                finally:
                    os.kill(other.pid, signal.SIGCONT)
                first, got = runs[0]
                where = "%d other workers" % others if others else "the only worker"
                expected = DATA if others else None
                right = (got == DATA) if others else isinstance(got, exc.KorvaneError)
                self.line("worker process stopped before the client, %s, default bounds: "
                          "the first read_file" % where, seconds(first),
                          "bound %s" % seconds(bound), "%.2f" % (first / bound),
                          "<= bound + 2 s, %s%s" % ("right bytes" if others else "fails",
                                                    "" if right else ": %s" % brief(got, 140)),
                          first <= bound + 2 and right)
                rest = runs[1:]
                slowest = max(t for t, _ in rest)
                wrong = [brief(g, 140) for _, g in rest
                         if (g != expected if others else not isinstance(g, exc.KorvaneError))]
                goal = 1.0 if others else 2.0
                self.line("worker process stopped before the client, %s: the next 3 read_file, "
                          "slowest" % where, seconds(slowest), "bound %s" % seconds(bound),
                          "connects made to it: %d" % connects,
                          "< %.0f s each, %s, at most 2 connects%s" % (
                              goal, "right bytes" if others else "fail from memory",
                              "" if not wrong else ": " + wrong[0]),
                          slowest < goal and not wrong and connects <= 2)

    def closed_clients(self, cluster, count, bound_ms):
        """`count` clients each read past frozen worker 0, which starts a probe
        whose connect waits at it, and are closed once every probe's connect
        is pending; worker 0 is thawed 10 s later. Returns (sockets of this
        process to it at the closes, seconds from the closes until none is
        left while it stays frozen, seconds from the thaw until none is
        left); inf: not within 30 s."""
        port = int(cluster.workers[0].rsplit(":", 1)[1])
        properties = bounds(bound_ms)
        cluster.freeze("worker0")
        clients = [self.client(cluster, properties) for _ in range(count)]
        try:
            def read(fs):
                assert fs.read_file("/c") == SMALL

            for start in range(0, count, 20):
                threads = [threading.Thread(target=read, args=(fs,))
                           for fs in clients[start:start + 20]]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            # Each client's operation and its probe made one connect each.
            pending = wait_until(lambda: cluster.queued_connections("worker0") >= 2 * count, 30)
            assert pending, cluster.queued_connections("worker0")
        finally:
            for fs in clients:
                fs.close()
        closed = time.monotonic()
        left = len(process_sockets_to(port))
        frozen_gone = wait_until(lambda: not process_sockets_to(port), 30)
        frozen_took = time.monotonic() - closed if frozen_gone else float("inf")
        time.sleep(max(0.0, closed + 10 - time.monotonic()))
        cluster.thaw("worker0")
        thawed = time.monotonic()
        gone = wait_until(lambda: not process_sockets_to(port), 30)
        return left, frozen_took, (time.monotonic() - thawed) if gone else float("inf")

    def close_leaves_no_socket(self):
        bound = 1.0
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            cluster.put_file("/c", SMALL, block_size=BLOCK, worker=0)
            for count in (5, 200):
                left, frozen, thawed = self.closed_clients(cluster, count, int(bound * 1000))
                self.line("%d clients closed with their probes' connects pending at a frozen "
                          "worker, bounds 1 s: until no socket to it is left, still frozen"
                          % count, seconds(frozen) if frozen < 30 else "never (30 s)",
                          "sockets at the closes: %d" % left, "-",
                          "<= connect bound + 1 s", frozen <= bound + 1)
                self.line("%d clients closed, the worker thawed 10 s later: until no socket "
                          "to it is left" % count,
                          seconds(thawed) if thawed < 30 else "never (30 s)", "-", "-",
                          "< 30 s", thawed < 30)

    def write_trials(self):
        """The routed worker acknowledges its flushes 60 s late while it
        answers the questions at once: only writes can tell it has recovered."""
        default_bounds = {"korvane.user.network.data.transfer.chunk.size": str(CHUNK)}
        for label, properties, bound, duration, writers in [
                ("bounds 1 s", bounds(1000), 1.0, self.write_trials_s, 4),
                ("default bounds (30 s)", default_bounds, 30.0, self.write_trials_default_s, 4)]:
            with FakeCluster(workers=3) as cluster, self.client(cluster, properties) as fs:
                fs.write_file("/warm", TINY)
                server = self.write_server(cluster)

                def run(tag, duration):
                    """[(writer, i, start, took, result)], start from the run's."""
                    done, threads = [[] for _ in range(writers)], []
                    begun = {}
                    zero = time.monotonic()

                    def write(w, i):
                        begun[w, i] = time.monotonic() - zero
                        return fs.write_file("/%s%d-%d" % (tag, w, i), TINY)

                    for w in range(writers):
                        threads.append(threading.Thread(target=lambda w=w: done[w].extend(
                            paced(duration, lambda: 0.2, lambda i: write(w, i)))))
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    return [(w, i, begun[w, i], took, got) for w in range(writers)
                            for i, (took, got) in enumerate(done[w])]

                reference = run("r", min(duration, 30))
                ref_failed = sum(got != len(TINY) for *_, got in reference)
                cluster.fault("WriteBlock", action="slow_ack", delay_ms=60000, server=server,
                              count=-1)
                done = run("t", duration)
                cluster.clear_faults()
                failed = [(start, took, got) for _, _, start, took, got in done
                          if got != len(TINY)]
                at_fault, trials, stray = split_trial_failures(
                    [(start, took) for start, took, _ in failed], bound)
                wrong = sum(fs.read_file("/t%d-%d" % (w, i)) != TINY
                            for w, i, _, _, got in done if got == len(TINY))
                self.line("flush acknowledged 60 s late, questions answered, %s: %d writer(s), "
                          "4 KiB write_file every 0.2 s for %d s: failed"
                          % (label, writers, duration),
                          "%d of %d (%d at the fault, %d in trials, %d in none)" % (
                              len(failed), len(done), at_fault, trials, stray),
                          "no fault: %d of %d failed" % (ref_failed, len(reference)),
                          "%s in failing writes" % seconds(sum(took for _, took, _ in failed)),
                          "<= 1 per writer at the fault (%d), then <= 1 per trial, every byte "
                          "right%s%s" % (
                              writers, "" if not failed else ", first: " + brief(failed[0][2], 120),
                              "" if not wrong else ", %d WRONG" % wrong),
                          at_fault <= writers and not stray and not wrong and not ref_failed)

    def ask_now_fresh(self):
        """The only worker's ReadBlock hangs, then it recovers for new calls
        only: the question the probe asked before stays stuck, a new one is
        answered in 0.6 s. A read asking now must not wait on the old one,
        however recently it was asked."""
        bound = 2.0
        runs = []
        ages = (0.2, 0.6, 1.0, 1.4)
        with FakeCluster(workers=1) as cluster:
            cluster.put_file("/f", DATA, block_size=BLOCK)
            for age in ages:
                with self.client(cluster, bounds(int(bound * 1000))) as fs:
                    assert fs.read_file("/f") == DATA
                    cluster.fault("ReadBlock", action="no_head", count=-1)
                    _, got = timed(lambda: fs.read_file("/f"))
                    assert isinstance(got, exc.KorvaneError), got
                    cluster.clear_records()
                    stuck = wait_question(cluster)
                    cluster.clear_faults()  # the stuck question stays stuck
                    cluster.fault("ReadBlock", delay_ms=600, question=True, count=-1)
                    time.sleep(max(0.0, stuck + age - time.monotonic()))
                    runs.append(timed(lambda: fs.read_file("/f")))
                    cluster.clear_faults()
        failed = [brief(got, 140) for _, got in runs if got != DATA]
        slowest = max(t for t, _ in runs)
        self.line("only worker, the probe's question stuck %s s, new ones answered in 0.6 s: "
                  "read_file asking now, slowest" % "/".join("%g" % a for a in ages),
                  seconds(slowest), "bound %s" % seconds(bound),
                  "%d of %d succeeded" % (len(runs) - len(failed), len(runs)),
                  "all succeed, each < bound" + ("" if not failed else ": " + failed[0]),
                  not failed and slowest < bound)

    def question_status(self):
        """A worker answering the questions with an error status has answered:
        the memory ends, whatever the code."""
        with FakeCluster(workers=1) as cluster:
            cluster.put_file("/f", DATA, block_size=BLOCK)
            for method, code, op in [
                    ("ReadBlock", "INTERNAL", lambda fs, i: fs.read_file("/f") == DATA),
                    ("WriteBlock", "RESOURCE_EXHAUSTED",
                     lambda fs, i: fs.write_file("/q%d" % i, SMALL) == len(SMALL))]:
                with self.client(cluster, bounds(1000)) as fs:
                    assert op(fs, 0)
                    cluster.fault(method, action="no_head", count=-1)
                    _, got = timed(lambda: op(fs, 1))
                    assert isinstance(got, exc.KorvaneError), got
                    cluster.clear_faults()
                    cluster.fail(method, code, question=True, count=-1)
                    cluster.clear_records()
                    took, got = timed(lambda: op(fs, 2))
                    asked = [r for r in cluster.records(method) if r.get("code") == CODES[code]]
                    cluster.clear_faults()
                    self.line("only worker, its questions answered %s: the next %s" % (
                                  code, "read_file" if method == "ReadBlock" else "write_file"),
                              seconds(took), "questions answered %s: %d" % (code, len(asked)),
                              "-", "succeeds" + ("" if got is True else ": " + brief(got, 140)),
                              got is True)

    def black_hole(self):
        """A worker behind a black hole, in this process's private network
        (see in_private_network): its kernel drops every SYN, and what was
        connected gets nothing."""
        default_bounds = {"korvane.user.network.data.transfer.chunk.size": str(CHUNK)}
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            with self.client(cluster, default_bounds) as fs:
                server = "worker%d" % self.routed(cluster, fs, info["block_ids"][0])
                reference = [timed(lambda: fs.read_file("/f"))[0] for _ in range(20)]
            with self.client(cluster, default_bounds) as fs:
                cluster.black_hole(server)
                first, got = timed(lambda: fs.read_file("/f"))
                self.line("black-holed worker, default bounds, kernel gives up after 3 SYN "
                          "retries: a new client's first read_file", seconds(first),
                          "connect bound 30.00 s", "-",
                          "(information: its connect ends by the kernel's time-out) "
                          + brief(got, 140), True)
                runs = paced(self.black_hole_s, lambda: random.uniform(2, 5),
                             lambda i: fs.read_file("/f"))
                cluster.thaw(server)
            slow = [t for t, _ in runs if t > 1]
            wrong = [brief(g, 140) for _, g in runs if g != DATA]
            slowest = max(t for t, _ in runs)
            self.line("black-holed worker for %d s, read_file every 2-5 s: slowest of %d"
                      % (self.black_hole_s, len(runs)), seconds(slowest),
                      "no worker black-holed: slowest %s, median %s"
                      % (seconds(max(reference)), seconds(median(reference))),
                      "reads > 1 s: %d" % len(slow),
                      "no read > 1 s, right bytes%s" % ("" if not wrong else ": " + wrong[0]),
                      not slow and not wrong)

    def heal_timer(self, cluster, server):
        """Black-holes `server` now and heals it (thaw) --heal-after-s seconds
        later on a timer of its own, whatever read is under way then. Returns
        the timer and a list that gets the heal's time (taken before the thaw,
        so that a time from it is never short)."""
        healed = []

        def heal():
            healed.append(time.monotonic())
            cluster.thaw(server)

        cluster.black_hole(server)
        timer = threading.Timer(self.heal_after_s, heal)
        timer.start()
        return timer, healed

    def black_hole_heal(self):
        """A black-holed worker that heals while reads go on, in a private
        network whose kernel retries a SYN 6 times (its default: a connect
        is given up after about 127 s), both stall bounds --bound-ms. Until
        the timer has healed the worker only the client touches the cluster:
        the control channel takes one caller at a time."""
        def every():
            return random.uniform(0.5, 1.0)

        def right(value):
            return value == DATA

        heal_s = self.heal_after_s
        with FakeCluster(workers=1, freezable_workers=True) as cluster:
            cluster.put_file("/f", DATA, block_size=BLOCK)
            with self.client(cluster) as fs:
                reference = [(took, right(got)) for took, got in
                             paced(10, every, lambda i: fs.read_file("/f"))]
                timer, healed = self.heal_timer(cluster, "worker0")
                runs = []  # (start, end, right)
                while True:
                    start, end, got = outcome(lambda: fs.read_file("/f"))
                    runs.append((start, end, right(got)))
                    if healed:
                        good = [e for _, e, ok in runs if ok and e >= healed[0]]
                        if end >= (good[0] + 5 if good else healed[0] + 60):
                            break
                    time.sleep(max(0.0, start + every() - time.monotonic()))
                timer.join()
            heal = healed[0]
            good = [e for _, e, ok in runs if ok and e >= heal]
            back = good[0] - heal if good else float("inf")
            during = [(s, e, ok) for s, e, ok in runs if s < heal]
            after = [ok for s, _, ok in runs if s >= heal]
            straddling = sum(not ok for s, e, ok in during if e >= heal)
            self.line("only worker black-holed %d s, healed, read_file every 0.5-1 s, bounds "
                      "%s, 6 SYN retries: from the heal to the first good read"
                      % (heal_s, seconds(self.bound)),
                      seconds(back) if good else "none in 60 s",
                      "no fault: %d reads, slowest %s, %d failed" % (
                          len(reference), seconds(max(t for t, _ in reference)),
                          sum(not ok for _, ok in reference)),
                      "reads in the black hole: %d, %d failed, slowest %s" % (
                          len(during), sum(not ok for *_, ok in during),
                          seconds(max(e - s for s, e, _ in during))),
                      "<= 6 s", back <= 6)
            self.line("only worker black-holed %d s, healed: failed reads started after the "
                      "heal" % heal_s, "%d of %d" % (after.count(False), len(after)),
                      "no fault: %d of %d failed" % (sum(not ok for _, ok in reference),
                                                     len(reference)),
                      "under way at the heal and failed: %d" % straddling, "<= 2",
                      after.count(False) <= 2)

        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            for path in ("/g", "/h"):
                cluster.put_file(path, DATA, block_size=BLOCK)
            with self.client(cluster) as fs:
                server = "worker%d" % self.routed(cluster, fs, info["block_ids"][0])
                reference = self.recovery(cluster, fs, lambda fs, p: fs.read_file(p), server,
                                          path="/h", every=every)
                timer, healed = self.heal_timer(cluster, server)
                during = []  # (took, right)
                while not healed:
                    start, end, got = outcome(lambda: fs.read_file("/f"))
                    during.append((end - start, right(got)))
                    time.sleep(max(0.0, start + every() - time.monotonic()))
                timer.join()
                back = self.recovery(cluster, fs, lambda fs, p: fs.read_file(p), server,
                                     every=every, since=healed[0])
            self.line("routed worker of three black-holed %d s, healed, read_file every "
                      "0.5-1 s, bounds %s, 6 SYN retries: until it serves a block again"
                      % (heal_s, seconds(self.bound)),
                      seconds(back) if back < 60 else "never (60 s)",
                      "no fault: served in %s" % seconds(reference),
                      "reads in the black hole: %d, %d failed, slowest %s" % (
                          len(during), sum(not ok for _, ok in during),
                          seconds(max(t for t, _ in during))),
                      "<= 6 s", back <= 6)

    def unanswered_arp(self):
        """A worker listed at an address of the client's own segment that no
        neighbour answers for (a host gone from its network, in this
        process's private network: see in_private_network): each connect to
        it fails with EHOSTUNREACH once the kernel's neighbour probes run
        out. The other two workers are on another host (OtherHost), so that
        no worker is local and the blocks are hashed over all three, the
        first block to that one."""
        default_bounds = {"korvane.user.network.data.transfer.chunk.size": str(CHUNK)}
        neighbour = "/proc/sys/net/ipv4/neigh/kv0/"
        with open(neighbour + "mcast_solicit") as a, open(neighbour + "retrans_time_ms") as b:
            probes = "%s probes %s ms apart" % (a.read().strip(), b.read().strip())
        with FakeCluster(workers=3) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            ports = [int(a.rsplit(":", 1)[1]) for a in cluster.workers]
            with OtherHost(ports):
                for i in range(len(ports)):
                    cluster.advertise("worker%d" % i, OTHER_HOST)
                with self.client(cluster, default_bounds) as fs:
                    index = self.routed(cluster, fs, info["block_ids"][0])
                    reference = [timed(lambda: fs.read_file("/f")) for _ in range(20)]
                assert all(got == DATA for _, got in reference), reference
                reference = [t for t, _ in reference]
                took, said = bare_connect(NO_NEIGHBOUR, ports[index])
                self.line("a bare TCP connect to an address no neighbour answers for",
                          seconds(took), probes, "-", "(information) " + said, True)
                cluster.advertise("worker%d" % index, NO_NEIGHBOUR)
                with self.client(cluster, default_bounds) as fs:
                    first, got = timed(lambda: fs.read_file("/f"))
                    self.line("worker at an address no neighbour answers for, default bounds: "
                              "a new client's first read_file", seconds(first),
                              "bare connect %s" % seconds(took), "-",
                              "<= 4.50 s (one give-up and a margin), right bytes" +
                              ("" if got == DATA else ": " + brief(got, 140)),
                              first <= 4.5 and got == DATA)
                    runs = paced(self.unanswered_arp_s, lambda: random.uniform(2, 5),
                                 lambda i: fs.read_file("/f"))
            slow = [t for t, _ in runs if t > 1]
            wrong = [brief(g, 140) for _, g in runs if g != DATA]
            self.line("worker at an address no neighbour answers for, %d s, read_file every "
                      "2-5 s: slowest of %d" % (self.unanswered_arp_s, len(runs)),
                      seconds(max(t for t, _ in runs)),
                      "no worker gone: slowest %s, median %s"
                      % (seconds(max(reference)), seconds(median(reference))),
                      "reads > 1 s: %d" % len(slow),
                      "no read > 1 s, right bytes%s" % ("" if not wrong else ": " + wrong[0]),
                      not slow and not wrong)


def no_neighbour_segment():
    """The client's segment: kv0 holds 10.99.0.1/24, its veth peer kv1 is up
    with no address, so nobody answers neighbour probes for NO_NEIGHBOUR."""
    run_ip("link add kv0 type veth peer name kv1", "addr add 10.99.0.1/24 dev kv0",
           "link set kv0 up", "link set kv1 up")


# Parts that run in a private network namespace of their own: the SYN
# retries after which its kernel gives a connect up (6, its default: about
# 127 s; 3: about 20 s on a 6.x kernel), and what else the part sets up there.
NAMESPACED = {
    "black_hole": (3, None),
    "black_hole_heal": (6, None),
    "unanswered_arp": (6, no_neighbour_segment),
}


def private_network(part):
    """In a new network namespace (this process is its only user): loopback
    up, the SYN retries and what else `part` needs (NAMESPACED). The reason
    it cannot be had, or None."""
    retries, more = NAMESPACED[part]
    try:
        run_ip("link set lo up")
        with open("/proc/sys/net/ipv4/tcp_syn_retries", "w") as f:
            f.write(str(retries))
        if more:
            more()
    except (OSError, subprocess.CalledProcessError) as e:
        return str(e) + (": " + e.stderr.decode().strip() if getattr(e, "stderr", None) else "")
    return None


def in_private_network(args, part):
    """Runs `part` of this benchmark in a process of its own under `unshare
    -n`; the goals it missed, or None when it cannot run (a line says why)."""
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True) \
        if shutil.which("unshare") else None
    if probe is None or probe.returncode != 0:
        why = "no unshare" if probe is None else probe.stderr.strip() or "unshare failed"
        print("SKIP %s: no private network namespace here (%s)" % (part, why), flush=True)
        return None
    child = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__),
                            "--in-namespace", "--only", part, "--bound-ms", str(args.bound_ms),
                            "--black-hole-s", str(args.black_hole_s),
                            "--heal-after-s", str(args.heal_after_s),
                            "--unanswered-arp-s", str(args.unanswered_arp_s)])
    return child.returncode if child.returncode >= 0 else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bound-ms", type=int, default=3000, help="both stall bounds")
    p.add_argument("--only", nargs="*", default=[],
                   help="run only the parts whose name contains one of these words")
    p.add_argument("--write-hang-s", type=int, default=30,
                   help="write_hang: how long the writes go on at 1 s bounds")
    p.add_argument("--write-hang-default-s", type=int, default=120,
                   help="write_hang: how long the writes go on at the default bounds")
    p.add_argument("--only-worker-freeze-s", type=int, default=40,
                   help="only_worker_recovery: how long the only worker stays frozen")
    p.add_argument("--frozen-long-s", type=int, default=85,
                   help="frozen_85s: how long the routed worker stays frozen")
    p.add_argument("--many-clients-freeze-s", type=int, default=60,
                   help="many_clients: how long the worker stays frozen")
    p.add_argument("--write-trials-s", type=int, default=60,
                   help="write_trials: how long the writers go on at 1 s bounds")
    p.add_argument("--write-trials-default-s", type=int, default=300,
                   help="write_trials: how long the writer goes on at the default bounds")
    p.add_argument("--black-hole-s", type=int, default=600,
                   help="black_hole: how long the reads go on past the black-holed worker")
    p.add_argument("--heal-after-s", type=int, default=40,
                   help="black_hole_heal: how long the worker stays black-holed")
    p.add_argument("--unanswered-arp-s", type=int, default=600,
                   help="unanswered_arp: how long the reads go on past the worker")
    p.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    bench = Bench(args)
    parts = [
        ("roads", bench.roads),
        ("only_worker", bench.only_worker),
        ("writes", bench.writes),
        ("killed", bench.killed),
        ("frozen_writes", lambda: bench.silent_routed_worker("frozen")),
        ("hung_service", lambda: bench.silent_routed_worker("hung")),
        ("hung_service_sasl", lambda: bench.silent_routed_worker("hung, SASL too")),
        ("slow_ack", bench.slow_ack),
        ("through_flush", bench.through_flush),
        ("discard", bench.discard),
        ("close_with_probes", bench.close_with_probes),
        ("frozen_minute", bench.frozen_minute),
        ("stopped_process", bench.stopped_process),
        ("sasl_stall", bench.sasl_stall),
        ("write_hang", bench.write_hang),
        ("only_worker_recovery", bench.only_worker_recovery),
        ("frozen_85s", bench.frozen_85s),
        ("many_clients", bench.many_clients),
        ("many_loop_clients", bench.many_loop_clients),
        ("stopped_before_client", bench.stopped_before_client),
        ("close_leaves_no_socket", bench.close_leaves_no_socket),
        ("question_status", bench.question_status),
        ("ask_now_fresh", bench.ask_now_fresh),
        ("write_trials", bench.write_trials),
        ("black_hole", bench.black_hole),
        ("black_hole_heal", bench.black_hole_heal),
        ("unanswered_arp", bench.unanswered_arp),
    ]
    if args.in_namespace:
        # A part re-run in a private network namespace: its misses are the
        # exit status.
        why = private_network(args.only[0])
        if why:
            print("SKIP %s: cannot set up the private network (%s)" % (args.only[0], why))
            sys.exit(0)
        dict(parts)[args.only[0]]()
        sys.exit(min(bench.misses, 100))
    for name, part in parts:
        if not args.only or any(w in name for w in args.only):
            if name in NAMESPACED:
                bench.misses += in_private_network(args, name) or 0
            else:
                part()
    print("%d goal(s) missed" % bench.misses)


if __name__ == "__main__":
    main()
