"""A seeded fuzzer of abandoned calls, run as a child interpreter.

    python cancellation_fuzz.py async|blocking FIRST_SEED COUNT [OPS]

Each seed starts a fake cluster of its own, draws a client configuration
(page cache or not, short-circuit reads or not, chunk size) and runs OPS
random operations. Every operation is a generator of calls on the client
and on the readers and writers it opens, with the checks of every result
it gets: the asynchronous driver awaits each call inside a task that is
cancelled after a drawn number of loop iterations (a sweep 0, 1, 2, ...
for some operations, so every await is hit), by a tiny `asyncio.timeout`
or `asyncio.wait_for`, or by the end of a loop of its own; the blocking
driver has a helper thread send SIGINT to the main thread at a drawn
moment. Afterwards every path the operation touched must be in a state
its abandonment allows (and in the one state a finished run gives), and
the client keeps serving right data. At the end of a seed the client is
closed and the process must be back where it started: no call left in
flight on the cluster, no block locked, no extra descriptor, thread or
asyncio task, no block stream still counted in progress, nothing logged by
asyncio. The first failure ends the run
with its seed and operation on standard error and exit status 1.
"""

import asyncio
import gc
import inspect
import os
import random
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fake_cluster import FakeCluster  # noqa: E402
from support import IN_PROGRESS, k, registry  # noqa: E402

from korvane import exceptions as exc  # noqa: E402

BLOCK = 1024
STABLE = {"/s/f%d" % i: random.Random(i).randbytes(n)
          for i, n in enumerate([0, 1, 700, BLOCK, 4 * BLOCK + 77])}
# A sweep abandons an operation at each of its first SWEEP_STRIDE loop
# iterations, then at ever wider spacing (long reads and writes take hundreds).
SWEEP_STRIDE = int(os.environ.get("KORVANE_FUZZ_STRIDE", "16"))
CACHE_BYTES = 16 * 4096
CONFIG = [None]  # the configuration of the seed's clients
NOTES = []  # what an operation drew, for the report of a failure
ABSENT, INCOMPLETE, DIR = "absent", "incomplete", "dir"
BOUND = float(os.environ.get("KORVANE_FUZZ_BOUND", "20"))  # seconds any settling wait may take


class Call:
    """One call a generator asks its driver to make: obj.name(*args, **kw)."""

    def __init__(self, obj, name, *args, **kw):
        self.obj, self.name, self.args, self.kw = obj, name, args, kw


def call(obj, name, *args, **kw):
    return Call(obj, name, *args, **kw)


def step(gen, value, error):
    """Hands a generator its last call's value or exception: (its next Call,
    None), or (None, its result) once it ended."""
    try:
        return (gen.throw(error) if error is not None else gen.send(value)), None
    except StopIteration as stop:
        return None, stop.value


# --- operations -------------------------------------------------------------------
#
# An operation is made by a function of (rng, names, fs, blocking) returning
# (setup, body, groups): setup maps fresh paths to the contents they start
# with, body is a generator of Calls, groups is a list of (paths, list of
# alternatives, the alternative of a finished run); an alternative gives one
# state per path.


def stable_path(rng):
    return rng.choice(list(STABLE))


def q_status(rng, names, fs, blocking):
    p = stable_path(rng)

    def body():
        st = yield call(fs, "get_status", p)
        assert st.path == p and st.length == len(STABLE[p]) and st.completed
        if rng.random() < 0.5:
            assert (yield call(fs, "exists", p)) is True
            assert (yield call(fs, "exists", "/s/none")) is False
    return {}, body(), []


def q_list(rng, names, fs, blocking):
    name = rng.choice(["list_status", "list_status_grouped"])
    recursive = rng.random() < 0.5

    def body():
        got = yield call(fs, name, "/", recursive=recursive)
        paths = sorted(s.path for s in got)
        if recursive:
            assert set(STABLE) <= set(paths), paths
        else:
            assert "/s" in paths, paths
        got = yield call(fs, name, "/s")
        assert sorted(s.path for s in got) == sorted(STABLE)
    return {}, body(), []


def q_batch(rng, names, fs, blocking):
    paths = [stable_path(rng) for _ in range(rng.randrange(0, 80))]
    name = rng.choice(["batch_get_status", "batch_exists", "batch_list_status",
                       "batch_list_status_grouped"])

    def body():
        if name.startswith("batch_list"):
            got = yield call(fs, name, ["/s"] * (len(paths) % 5), recursive=True)
            assert [sorted(s.path for s in g) for g in got] == [sorted(STABLE)] * (len(paths) % 5)
            return
        got = yield call(fs, name, paths)
        if name == "batch_exists":
            assert got == [True] * len(paths)
        else:
            assert [(s.path, s.length) for s in got] == [(p, len(STABLE[p])) for p in paths]
    return {}, body(), []


def q_read(rng, names, fs, blocking):
    p = stable_path(rng)
    data = STABLE[p]
    off, n = rng.randrange(0, len(data) + 3), rng.randrange(0, 3 * BLOCK)

    def body():
        if rng.random() < 0.5:
            assert (yield call(fs, "read_file", p)) == data
        assert (yield call(fs, "read_range", p, off, n)) == data[off:off + n]
    return {}, body(), []


def q_positioned(rng, names, fs, blocking):
    p = rng.choice([q for q, d in STABLE.items() if d])
    data = STABLE[p]
    index = rng.randrange(0, (len(data) + BLOCK - 1) // BLOCK)
    size = min(BLOCK, len(data) - index * BLOCK)
    off = rng.randrange(0, size)
    n = rng.randrange(1, size - off + 1)
    via_worker = rng.random() < 0.4 and not blocking  # the blocking client hands an async one

    def body():
        if not via_worker:
            got = yield call(fs, "positioned_read", p, block_index=index, offset=off, length=n,
                             chunk_size=rng.choice([1 << 20, 100]))
            assert got == data[index * BLOCK + off:index * BLOCK + off + n]
            return
        st = yield call(fs, "get_status", p)
        block = st.block_ids[index]
        worker = yield call(fs, "acquire_worker_for_block", block)
        try:
            got = yield call(worker, "read_block_positioned", block, off, n)
            assert got == data[index * BLOCK + off:index * BLOCK + off + n]
        finally:
            if rng.random() < 0.7:
                yield call(worker, "close")
    return {}, body(), []


def q_reader(rng, names, fs, blocking):
    """A reader walked by reads, seeks, positioned reads and a read to the end."""
    p = stable_path(rng)
    data = STABLE[p]
    steps = rng.randrange(1, 8)
    batch = not blocking and rng.random() < 0.3
    how_closed = rng.choice(["close", "exit", "dropped"])
    go_on = rng.random() < 0.5
    NOTES.append("%d steps%s, then %s" % (steps, " of a batch" if batch else "", how_closed))

    def walk(r):
        pos = 0
        for _ in range(steps):
            what = rng.choice(["read", "seek", "read_at", "tell", "iterate"])
            if what == "read":
                size = rng.choice([-1, 0, 1, 100, BLOCK, BLOCK + 1])
                got = yield call(r, "read", size)
                end = len(data) if size < 0 else min(len(data), pos + size)
                assert got == data[pos:end], (what, pos, size)
                pos = end
            elif what == "seek":
                whence = rng.choice([0, 1, 2])
                off = rng.randrange(0, len(data) + 1) - {0: 0, 1: pos, 2: len(data)}[whence]
                assert (yield call(r, "seek", off, whence)) == off + {0: 0, 1: pos,
                                                                       2: len(data)}[whence]
                pos += off - pos + {0: 0, 1: pos, 2: len(data)}[whence]
            elif what == "read_at":
                off, n = rng.randrange(0, len(data) + 2), rng.randrange(0, 2 * BLOCK)
                assert (yield call(r, "read_at", off, n)) == data[off:off + n]
            elif what == "tell":
                assert (yield call(r, "tell")) == pos
            else:
                parts = []
                while True:
                    piece = yield call(r, "read", rng.choice([300, BLOCK]))
                    if not piece:
                        break
                    parts.append(piece)
                assert b"".join(parts) == data[pos:]
                pos = len(data)

    def body():
        if batch:
            readers = yield call(fs, "batch_open_file", [p] * rng.randrange(1, 4))
        else:
            readers = [(yield call(fs, "open_file", p))]
        r = readers[0]
        try:
            yield from walk(r)
        except BaseException:
            if go_on:
                # The reader is still sound: where it says it is, it reads on.
                # (seek, not tell: the abandoned call may hold the reader a
                # moment longer, and tell refuses rather than wait.)
                pos = yield call(r, "seek", 0, 1)
                assert 0 <= pos <= len(data), pos
                assert (yield call(r, "read", -1)) == data[pos:], pos
                assert (yield call(r, "read_at", 0, 5)) == data[:5]
            raise
        finally:
            if how_closed != "dropped":
                for each in readers:
                    if how_closed == "close":
                        yield call(each, "close")
                    else:
                        yield call(each, "__exit__" if blocking else "__aexit__", None, None, None)
    return {}, body(), []


def q_shared_reader(rng, names, fs, blocking):
    """Two tasks on one reader, one of them abandoned: the other, and the
    reader's next calls, get right data."""
    if blocking:
        return q_reader(rng, names, fs, blocking)
    p = rng.choice([q for q, d in STABLE.items() if len(d) > BLOCK])
    data = STABLE[p]
    off = rng.randrange(0, len(data))

    def body():
        r = yield call(fs, "open_file", p)
        other = r.read_at(off, BLOCK)  # runs beside the reads below
        try:
            assert (yield call(r, "read", BLOCK + 1)) == data[:BLOCK + 1]
        finally:
            got = yield call(asyncio, "shield", other)
            assert got == data[off:off + BLOCK]
            assert (yield call(r, "read_at", 0, 10)) == data[:10]
            yield call(r, "close")
    return {}, body(), []


def q_crowd(rng, names, fs, blocking):
    """Reads of one file at once, some given up on their own: the others
    (which may wait for a page or block the given-up ones were fetching)
    still get right data."""
    if blocking:
        return q_read(rng, names, fs, blocking)
    p = rng.choice([q for q, d in STABLE.items() if len(d) > BLOCK])
    data = STABLE[p]
    reads = []
    for _ in range(rng.randrange(2, 6)):
        off = rng.randrange(0, len(data))
        how = rng.choice(["read_range", "read_file", "positioned_read"])
        block_end = min(len(data), off - off % BLOCK + BLOCK)
        n = (rng.randrange(1, block_end - off + 1) if how == "positioned_read" else
             len(data) - off if how == "read_file" else rng.randrange(1, 2 * BLOCK))
        reads.append((how, off, n, rng.random() < 0.5, rng.randrange(0, 8)))
    NOTES.append("reads %r" % reads)

    def start(how, off, n):
        if how == "read_file":
            return fs.read_file(p)
        if how == "read_range":
            return fs.read_range(p, off, n)
        return fs.positioned_read(p, block_index=off // BLOCK, offset=off % BLOCK, length=n)

    async def one_read(how, off, n, given_up, after):
        task = asyncio.ensure_future(start(how, off, n))
        if how == "read_file":
            off, n = 0, len(data)
        try:
            if given_up:
                for _ in range(after):
                    await asyncio.sleep(0)
                task.cancel()
            assert await task == data[off:off + n], (off, n)
        except asyncio.CancelledError:
            if not given_up or asyncio.current_task().cancelling():
                raise
        finally:
            # Not left running when this read itself is abandoned: a loop
            # that closes meanwhile could not take its result.
            task.cancel()

    def body():
        yield call(asyncio, "gather", *[one_read(*r) for r in reads])
    return {}, body(), []


def m_write_file(rng, names, fs, blocking):
    p = names()
    data = rng.randbytes(rng.choice([0, 1, 500, BLOCK, 3 * BLOCK + 5]))

    def body():
        got = yield call(fs, "write_file", p, data, block_size_bytes=BLOCK, recursive=True)
        assert got == len(data)
    return {}, body(), [([p], [{p: ABSENT}, {p: INCOMPLETE}, {p: data}], 2)]


def m_writer(rng, names, fs, blocking):
    """A streaming writer: writes of drawn sizes, then close; on an abandoned
    step it is cancelled (as a with-block does), or left to be collected."""
    p = names()
    parts = [rng.randbytes(rng.choice([0, 1, 200, BLOCK, 2 * BLOCK + 1]))
             for _ in range(rng.randrange(0, 5))]
    data = b"".join(parts)
    on_abandon = rng.choice(["cancel", "exit", "dropped"])
    NOTES.append("%d writes, then %s" % (len(parts), on_abandon))

    def body():
        w = yield call(fs, "create_file", p, block_size_bytes=BLOCK, recursive=True)
        try:
            for part in parts:
                assert (yield call(w, "write", part)) == len(part)
            yield call(w, "close")
        except BaseException:
            if on_abandon == "cancel":
                yield call(w, "cancel")
            elif on_abandon == "exit":
                yield call(w, "__exit__" if blocking else "__aexit__", KeyError, None, None)
            raise
    return {}, body(), [([p], [{p: ABSENT}, {p: INCOMPLETE}, {p: data}], 2)]


def m_batch_create(rng, names, fs, blocking):
    paths = [names() for _ in range(rng.randrange(1, 6))]

    def body():
        assert (yield call(fs, "batch_create_file", paths)) == [0] * len(paths)
    return {}, body(), [([p], [{p: ABSENT}, {p: INCOMPLETE}, {p: b""}], 2) for p in paths]


def m_mkdir(rng, names, fs, blocking):
    paths = [names() + "/d" for _ in range(rng.randrange(1, 4))]
    batch = rng.random() < 0.5

    def body():
        if batch:
            assert (yield call(fs, "batch_create_dir", paths, recursive=True)) is None
        else:
            for p in paths:
                assert (yield call(fs, "mkdir", p, recursive=True)) is None
    return {}, body(), [([p], [{p: ABSENT}, {p: DIR}], 1) for p in paths]


def m_delete(rng, names, fs, blocking):
    paths = [names() for _ in range(rng.randrange(1, 4))]
    setup = {p: rng.randbytes(rng.randrange(0, 2 * BLOCK)) for p in paths}
    how = rng.choice(["delete", "delete_with_options", "batch_delete"])

    def body():
        if how == "batch_delete":
            assert (yield call(fs, "batch_delete", paths)) is None
        for p in paths:
            if how == "delete":
                assert (yield call(fs, "delete", p)) is None
            elif how == "delete_with_options":
                assert (yield call(fs, "delete_with_options", p, k.DeleteOptions())) is None
    return setup, body(), [([p], [{p: setup[p]}, {p: ABSENT}], 1) for p in paths]


def m_rename(rng, names, fs, blocking):
    pairs = [(names(), names()) for _ in range(rng.randrange(1, 4))]
    setup = {a: rng.randbytes(rng.randrange(0, 2 * BLOCK)) for a, _ in pairs}
    batch = rng.random() < 0.5

    def body():
        if batch:
            assert (yield call(fs, "batch_rename", [p for pair in pairs for p in pair])) is None
        else:
            for a, b in pairs:
                assert (yield call(fs, "rename", a, b)) is None
    return setup, body(), [([a, b], [{a: setup[a], b: ABSENT}, {a: ABSENT, b: setup[a]}], 1)
                           for a, b in pairs]


def q_second_client(rng, names, fs, blocking):
    """Another client of the same configuration: connected, used, closed."""
    p = stable_path(rng)

    def body():
        if blocking:
            other = yield call(k, "Korvane", CONFIG[0])
        else:
            other = yield call(k.AsyncKorvane, "connect", CONFIG[0])
        try:
            assert (yield call(other, "read_file", p)) == STABLE[p]
        finally:
            if rng.random() < 0.8:
                yield call(other, "close")
    return {}, body(), []


OPERATIONS = [q_crowd, q_second_client, q_shared_reader, q_status, q_list, q_batch, q_read, q_positioned,
              q_reader, q_reader, m_write_file, m_writer, m_writer, m_batch_create, m_mkdir,
              m_delete, m_rename]


# --- checks -----------------------------------------------------------------------

def state_of(fs, p):
    """The state of a path, as a generator of calls nobody abandons."""
    try:
        st = yield call(fs, "get_status", p)
    except exc.NotFound:
        return ABSENT
    if st.folder:
        return DIR
    if not st.completed:
        return INCOMPLETE
    return (yield call(fs, "read_file", p))


def one(c):
    return (yield c)


def writes(fs, setup):
    for p, data in setup.items():
        got = yield call(fs, "write_file", p, data, block_size_bytes=BLOCK, recursive=True)
        assert got == len(data)


def warm_up(rng, names, fs, blocking):
    """Every operation once, to its end: what the process starts on first
    use (its runtime, pools, the threads of the call layer) is then there
    before the counts are taken."""
    for make in OPERATIONS:
        setup, body, _ = make(rng, names, fs, blocking)
        yield from writes(fs, setup)
        yield from body
    for _ in range(2):  # the second time from the page cache, when there is one
        yield from reads_back(fs)


def reads_back(fs):
    for p, data in STABLE.items():
        assert (yield call(fs, "read_file", p)) == data, "%s after the run" % p


def reads_after_the_run(fs):
    """The client still serves right data, also of a file larger than the
    page cache: pages that abandoned reads were filling must not stay pinned
    against eviction."""
    yield from reads_back(fs)
    big = random.Random(len(STABLE)).randbytes(CACHE_BYTES + 5000)
    got = yield call(fs, "write_file", "/b", big, block_size_bytes=1 << 20, recursive=True)
    assert got == len(big)
    assert (yield call(fs, "read_file", "/b")) == big
    assert (yield call(fs, "read_range", "/b", 777, 9000)) == big[777:9777]


def idle(cluster, where, sessions_too=False):
    """Waits until the cluster has no call in flight, but for those a live
    client keeps open (authentication streams, the local-block streams of
    its cached short-circuit mappings) unless `sessions_too`."""
    # An abandoned operation's frames (with a reader or writer dropped in
    # them) sit in reference cycles through its exception's traceback.
    gc.collect()

    def in_flight():
        busy = cluster.counters()["in_flight"]
        if not sessions_too:
            for kept in ("authenticate", "OpenLocalBlock"):
                busy -= cluster.counters(kept)["in_flight"]
        return busy

    deadline = time.monotonic() + BOUND
    while in_flight():
        if time.monotonic() > deadline:
            left = [(r["name"], r["server"], r["request_count"], r["responses"])
                    for r in cluster.records(decode=False) if not r["done"]]
            raise AssertionError("%s: calls left in flight: %r" % (where, left))
        time.sleep(0.005)


def check_groups(fs, drive, groups, finished, where):
    for paths, alternatives, done in groups:
        got = {p: drive(state_of(fs, p)) for p in paths}
        allowed = [alternatives[done]] if finished else alternatives
        assert got in allowed, "%s: %r not in %r" % (where, short(got), short(allowed))


def short(obj):
    text = repr(obj)
    return text if len(text) < 300 else text[:300] + "..."


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % tid) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return sorted(names)


def fd_kinds():
    kinds = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        kinds[link.split(":")[0] + ":"] = kinds.get(link.split(":")[0] + ":", 0) + 1
    return kinds


def counts():
    """Descriptors, Python threads and the library's own threads, but for the
    runtime's blocking threads, which the pool keeps a while after their last
    job, and the process-wide pools started on first use (the call layer's
    queue threads, the io_uring threads; gRPC's pools and the kernel's
    io_uring workers come and go)."""
    own = [n for n in thread_names() if n.startswith(("korvane-", "kvn-"))
           and not n.startswith(("korvane-blk", "korvane-rpc-", "kvn-uring"))]
    return len(os.listdir("/proc/self/fd")), threading.active_count(), len(own)


class Baseline:
    """What the process holds once warmed up; `check` waits until a closed
    client gave everything back, down to that."""

    def __init__(self):
        self.counts, self.threads, self.fds = counts(), thread_names(), fd_kinds()

    def check(self, seed, cluster):
        gc.collect()
        idle(cluster, "seed %d" % seed, sessions_too=True)
        settle(lambda: "seed %d: blocks still locked: %r" % (seed, cluster.locked_blocks()),
               lambda: not cluster.locked_blocks())
        settle(lambda: "seed %d: (fds, threads) %r, at the start %r; fds %r, at the start %r; "
                       "threads %r, at the start %r" % (seed, counts(), self.counts, fd_kinds(),
                                                        self.fds, thread_names(), self.threads),
               lambda: all(now <= then for now, then in zip(counts(), self.counts)))
        # Last: the probe client that reads the registry holds descriptors
        # of its own for a moment.
        settle(lambda: "seed %d: in-progress gauges %r" % (seed, in_progress(cluster)),
               lambda: not any(in_progress(cluster).values()))


def in_progress(cluster):
    """The in-progress gauges: every stream an abandoned call opened has
    ended, however it was given up."""
    values = registry(cluster)
    return {name: values.get(("gauge", name), 0) for name in IN_PROGRESS}


def start_seed(rng, cluster, cache_dir):
    """The seed's files and configuration, and a maker of fresh paths."""
    for p, data in STABLE.items():
        cluster.put_file(p, data, block_size=BLOCK)
    CONFIG[0] = config(rng, cluster, cache_dir)
    serial = iter(range(1 << 30))
    return CONFIG[0], lambda: "/x/%d" % next(serial)


def settle(what, predicate):
    deadline = time.monotonic() + BOUND
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(what() if callable(what) else what)
        time.sleep(0.01)


SLOWED = ["GetStatus", "ListStatus", "CreateFile", "CompleteFile", "CreateDirectory", "Remove",
          "Rename", "ReadBlock", "WriteBlock", "OpenLocalBlock"]


def config(rng, cluster, cache_dir):
    # Answers that take a moment: abandonments land while requests wait.
    for method in rng.sample(SLOWED, rng.randrange(0, 4)):
        cluster.fault(method, delay_ms=rng.choice([1, 3, 10]), count=-1)
    props = {
        "korvane.user.metrics.collection.enabled": "false",
        "korvane.user.network.data.transfer.chunk.size": str(rng.choice([100, 512, BLOCK])),
        "korvane.user.short.circuit.enabled": rng.choice(["true", "false"]),
        "korvane.client.short.circuit.min.block.size": "0",
        "korvane.user.file.info.cache.ttl.ms": rng.choice(["0", "30000"]),
        "korvane.user.worker.connection.pool.size": rng.choice(["1", "4"]),
    }
    if rng.random() < 0.5:
        props.update({
            "korvane.user.client.cache.enabled": "true",
            "korvane.user.client.cache.dirs": cache_dir,
            "korvane.user.client.cache.page.size": str(rng.choice([256, BLOCK, 4096])),
            "korvane.user.client.cache.size": str(CACHE_BYTES),
            "korvane.user.client.cache.async.write.enabled": rng.choice(["true", "false"]),
        })
    return k.Config(cluster.master_address(), properties=props)


# --- the asynchronous driver ------------------------------------------------------

def connect(cfg):
    return (yield call(k.AsyncKorvane, "connect", cfg))


async def drive_async(gen):
    """Runs a generator's calls, awaiting each; an exception of a call, the
    cancellation included, is thrown into the generator."""
    value, error = None, None
    while True:
        c, result = step(gen, value, error)
        if c is None:
            return result
        value, error = None, None
        try:
            value = getattr(c.obj, c.name)(*c.args, **c.kw)
            if inspect.isawaitable(value):  # tell() answers at once
                value = await value
        except BaseException as e:  # noqa: B902 (handed to the operation)
            error = e


def abandon_async(rng, loop, gen, sweep_at):
    """Runs the body under one way of abandoning it; True when it finished."""
    how = "steps" if sweep_at is not None else rng.choice(
        ["steps", "steps", "timeout", "wait_for", "loop_end"])
    n = sweep_at if sweep_at is not None else rng.randrange(0, 2 ** rng.randrange(0, 7))
    tiny = rng.choice([0, 1e-5, 1e-4, 1e-3, 5e-3])

    async def steps():
        task = asyncio.ensure_future(drive_async(gen))
        for _ in range(n):
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
            return True
        except asyncio.CancelledError:
            if asyncio.current_task().cancelling():
                raise
            return False

    async def timeout():
        try:
            async with asyncio.timeout(tiny):
                await drive_async(gen)
            return True
        except TimeoutError:
            return False

    async def wait_for():
        try:
            await asyncio.wait_for(drive_async(gen), tiny)
            return True
        except TimeoutError:
            return False

    if how == "loop_end":
        # The task is left behind when its loop ends: asyncio.run cancels it.
        outcome = []

        async def main():
            async def body():
                await drive_async(gen)
                outcome.append(True)
            asyncio.ensure_future(body())
            for _ in range(n):
                await asyncio.sleep(0)
        asyncio.run(main())
        return bool(outcome), how, n
    return loop.run_until_complete({"steps": steps, "timeout": timeout,
                                    "wait_for": wait_for}[how]()), how, n


def run_async_seed(seed, ops, cache_dir):
    rng = random.Random(seed)
    loop = asyncio.new_event_loop()
    logged = []
    loop.set_exception_handler(lambda _loop, context: logged.append(context.get("message")))
    run = loop.run_until_complete

    def drive(gen):
        return run(drive_async(gen))
    with FakeCluster() as cluster:
        cfg, names = start_seed(rng, cluster, cache_dir)
        # A first client and its close warm the process up: what stays from
        # it (runtime threads, pools of the process) is not a leak.
        fs = drive(connect(cfg))
        drive(warm_up(random.Random(seed), names, fs, False))
        drive(one(call(fs, "close")))
        del fs
        gc.collect()
        baseline = Baseline()
        fs = drive(connect(cfg))
        for i in range(ops):
            make = rng.choice(OPERATIONS)
            sweep = rng.random() < 0.2
            n = 0
            while True:
                state = rng.getstate()
                NOTES.clear()
                setup, body, groups = make(rng, names, fs, False)
                drive(writes(fs, setup))
                try:
                    finished, how, at = abandon_async(rng, loop, body, n if sweep else None)
                except Exception as e:
                    raise AssertionError("seed %d op %d %s %s (at %d): %r" % (
                        seed, i, make.__name__, NOTES, n, e)) from e
                where = "seed %d op %d %s %s (%s %d%s)" % (
                    seed, i, make.__name__, NOTES, how, at, ", finished" if finished else "")
                # A request sent before the abandonment may still take effect:
                # look once the cluster saw every call end.
                idle(cluster, where)
                check_groups(fs, drive, groups, finished, where)
                assert not logged, "%s: asyncio logged %r" % (where, logged)
                if not sweep or finished:
                    break
                rng.setstate(state)  # the same operation, abandoned a little later
                n += 1 + n // SWEEP_STRIDE
        drive(reads_after_the_run(fs))
        drive(one(call(fs, "close")))
        del fs
        gc.collect()
        run(asyncio.sleep(0))
        assert not [t for t in asyncio.all_tasks(loop)], "seed %d: tasks left" % seed
        baseline.check(seed, cluster)
        assert not logged, "seed %d: asyncio logged %r" % (seed, logged)
    loop.close()


# --- the blocking driver ------------------------------------------------------------

class Signaller:
    """Sends SIGINT to the main thread after a drawn delay, at most once per arm."""

    def __init__(self):
        self.main = threading.get_ident()
        self.armed = threading.Event()
        self.sent = threading.Event()
        self.delay = 0.0
        self.live = False  # read by the handler: is a call under fire
        self.stop = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while True:
            self.armed.wait()
            self.armed.clear()
            if self.stop:
                return
            if self.delay:
                time.sleep(self.delay)
            signal.pthread_kill(self.main, signal.SIGINT)
            self.sent.set()

    def handler(self, *_):
        if self.live:
            self.live = False
            raise KeyboardInterrupt


class Neighbour:
    """A thread that reads through the same client meanwhile (its calls are
    never interrupted, so they must all give right data); paused while the
    main thread looks at the cluster."""

    def __init__(self, seed, fs):
        self.rng = random.Random(seed)
        self.fs = fs
        self.failures = []
        self.go = threading.Event()
        self.paused = threading.Event()
        self.stop = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.go.set()
        self.thread.start()

    def _loop(self):
        while not self.stop:
            if not self.go.is_set():
                self.paused.set()
                self.go.wait()
                continue
            make = self.rng.choice([q_status, q_read, q_positioned, q_reader, q_list])
            try:
                drive_blocking(make(self.rng, None, self.fs, True)[1], None)
            except BaseException as e:  # noqa: B902 (reported by the main thread)
                self.failures.append("%s: %r" % (make.__name__, e))
                return

    def pause(self):
        self.paused.clear()
        self.go.clear()
        settle("the neighbour did not pause", lambda: self.paused.is_set() or
               not self.thread.is_alive())

    def resume(self):
        self.go.set()

    def end(self):
        self.stop = True
        self.go.set()
        self.thread.join(BOUND)
        assert not self.thread.is_alive(), "the neighbour hung"
        assert not self.failures, self.failures


def drive_blocking(gen, sig):
    value, error = None, None
    while True:
        c, result = step(gen, value, error)
        if c is None:
            return result
        cleanup = error is not None
        value, error = None, None
        try:
            if sig:
                sig.live = not cleanup  # a clean-up after the interrupt runs undisturbed
            value = getattr(c.obj, c.name)(*c.args, **c.kw)
            if sig:
                sig.live = False
        except BaseException as e:  # noqa: B902 (handed to the operation)
            if sig:
                sig.live = False
            if isinstance(e, KeyboardInterrupt):
                NOTES.append("interrupted in " + c.name)
            error = e


def run_blocking_seed(seed, ops, cache_dir):
    rng = random.Random(seed)
    sig = Signaller()
    drive = lambda gen: drive_blocking(gen, None)  # noqa: E731
    previous = signal.signal(signal.SIGINT, sig.handler)
    with FakeCluster() as cluster:
        cfg, names = start_seed(rng, cluster, cache_dir)
        fs = k.Korvane(cfg)
        # With a neighbour: blocking runs lend each thread a context of the
        # process (with its descriptors) that stays for the next run.
        neighbour = Neighbour(seed, fs)
        drive(warm_up(random.Random(seed), names, fs, True))
        neighbour.end()
        fs.close()
        del fs
        gc.collect()
        baseline = Baseline()
        fs = k.Korvane(cfg)
        neighbour = Neighbour(seed, fs) if rng.random() < 0.5 else None
        for i in range(ops):
            make = rng.choice(OPERATIONS)
            NOTES.clear()
            setup, body, groups = make(rng, names, fs, True)
            drive(writes(fs, setup))
            sig.delay = rng.choice([0, 0, 1e-5, 1e-4, 5e-4, 1e-3, 3e-3, 1e-2])
            try:
                sig.armed.set()
                drive_blocking(body, sig)
                finished = True
            except KeyboardInterrupt:
                finished = False
            sig.live = False
            where = "seed %d op %d %s %s (after %gs%s)" % (
                seed, i, make.__name__, NOTES, sig.delay, ", finished" if finished else "")
            settle(where + ": the signal was never sent", sig.sent.is_set)
            sig.sent.clear()
            if neighbour:
                neighbour.pause()
            idle(cluster, where)
            check_groups(fs, drive, groups, finished, where)
            if neighbour:
                neighbour.resume()
        if neighbour:
            neighbour.end()
        drive(reads_after_the_run(fs))
        fs.close()
        del fs
        baseline.check(seed, cluster)
    sig.stop = True
    sig.armed.set()
    sig.thread.join(BOUND)
    signal.signal(signal.SIGINT, previous)


def main():
    mode, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ops = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    for seed in range(first, first + count):
        # Each seed's page cache in a directory of its own, gone afterwards
        # whatever the seed's outcome. A client a failed seed left open may
        # still hold files there: what cannot be removed stays.
        with tempfile.TemporaryDirectory(prefix="kvn-cancel-",
                                         ignore_cleanup_errors=True) as cache_dir:
            (run_async_seed if mode == "async" else run_blocking_seed)(seed, ops, cache_dir)
    print("ok")


if __name__ == "__main__":
    main()
