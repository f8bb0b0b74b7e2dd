"""Concurrent operations on one path: what each call returns while others
replace, delete and rename the file under it.

Every version of a file is written with a header (its tag and length) and a
body derived from the header, so a read that mixes two versions, serves a
stale page of another version or hands out another file's bytes shows as a
result that is not one version whole. A read may fail while the file changes
under it, but only with a `KorvaneError`; nothing may hang.

The rounds are seeded; `KORVANE_STRESS_SECONDS` (default 0.6 per case)
widens them, `KORVANE_STRESS_SEED` picks another seed. On a slow machine a
case runs on past its time until some reads have succeeded, so that it always
checks something.
"""

import asyncio
import hashlib
import os
import random
import struct
import threading
import time

import pytest

import korvane as k
from korvane import exceptions as exc

BLOCK = 1024
SIZES = [13, 500, BLOCK, 2500, 4096, 5000]  # a header needs 12 bytes
SECONDS = float(os.environ.get("KORVANE_STRESS_SECONDS", "0.6"))
SEED = int(os.environ.get("KORVANE_STRESS_SEED", "1"))
MIN_READS = 20
# How long a case may run on past SECONDS waiting for MIN_READS.
GRACE = 30.0
JOIN_TIMEOUT = SECONDS + GRACE + 60.0
PATH = "/d/f"


def version(tag, size):
    head = struct.pack("<QI", tag, size)
    return head + hashlib.shake_128(head).digest(size - len(head))


class Versions:
    """Every version written so far, and what the checks found."""

    def __init__(self):
        self._lock = threading.Lock()
        self._tags = 0
        self.written = []
        self.faults = []
        self.reads = 0

    def new(self, size):
        with self._lock:
            self._tags += 1
            data = version(self._tags, size)
            self.written.append(data)
            return data

    def fault(self, text):
        with self._lock:
            self.faults.append(text)

    def whole(self, what, data):
        """`data` is one version whole (empty: the file had no bytes)."""
        self.reads += 1
        if not data:
            return
        if len(data) < 12 or data != version(*struct.unpack("<QI", data[:12])):
            self.fault("%s: %d bytes are not one version whole" % (what, len(data)))

    def part(self, what, data, offset):
        """`data` is the bytes at `offset` of one version."""
        self.reads += 1
        with self._lock:
            written = list(self.written)
        if data and not any(v[offset:offset + len(data)] == data for v in written):
            self.fault("%s: %d bytes at %d belong to no version" % (what, len(data), offset))

    def call(self, what, fn, *args, **kwargs):
        """fn's result, or None when it failed with an SDK error."""
        try:
            return fn(*args, **kwargs)
        except exc.KorvaneError:
            return None
        except ValueError as e:
            # A block index past the file's current blocks is the caller's
            # mistake, and the file's block count changes under the caller.
            if what == "positioned_read":
                return None
            self.fault("%s raised %r" % (what, e))
        except Exception as e:  # noqa: BLE001 (anything else is the fault looked for)
            self.fault("%s raised %r" % (what, e))
        return None


def replace(fs, versions, rnd, path, tmp):
    """One change of `path`: delete and rewrite it (in one call or as a
    stream), or rename another file over it."""
    data = versions.new(rnd.choice(SIZES))
    how = rnd.randrange(3)
    call = versions.call
    if how == 2:
        if call("write", fs.write_file, tmp, data, block_size_bytes=BLOCK) is None:
            return
        call("delete", fs.delete, path)
        call("rename", fs.rename, tmp, path)
        return
    call("delete", fs.delete, path)
    if how == 0:
        call("write", fs.write_file, path, data, block_size_bytes=BLOCK)
        return
    writer = call("create", fs.create_file, path, block_size_bytes=BLOCK)
    if writer is None:
        return
    for start in range(0, len(data), 700):
        call("write", writer.write, data[start:start + 700])
    call("close", writer.close)


def read_once(fs, versions, rnd, path):
    """One read of `path` by a random road, checked."""
    call = versions.call
    road = rnd.randrange(5)
    if road == 0:
        data = call("read_file", fs.read_file, path)
        if data is not None:
            versions.whole("read_file", data)
    elif road == 1:
        offset = rnd.randrange(5000)
        data = call("read_range", fs.read_range, path, offset, rnd.randrange(1, 3000))
        if data is not None:
            versions.part("read_range", data, offset)
    elif road == 2:
        index = rnd.randrange(5)
        data = call("positioned_read", fs.positioned_read, path, block_index=index)
        if data is not None:
            versions.part("positioned_read", data, index * BLOCK)
    else:
        reader = call("open_file", fs.open_file, path)
        if reader is None:
            return
        try:
            if road == 3:
                parts = []
                while (part := call("read", reader.read, rnd.choice([100, 1000, 3000]))):
                    parts.append(part)
                if part is not None:
                    versions.whole("stream", b"".join(parts))
            else:
                for _ in range(4):
                    offset = rnd.randrange(5000)
                    if rnd.random() < 0.5 and call("seek", reader.seek, offset) is not None:
                        data = call("read", reader.read, rnd.randrange(1, 3000))
                    else:
                        data = call("read_at", reader.read_at, offset, rnd.randrange(1, 3000))
                    if data is not None:
                        versions.part("seek and read", data, offset)
        finally:
            reader.close()


async def read_async(fs, versions, rnd, path, running):
    """Reads by the awaitable roads while `running()`, some of them cancelled
    part-way; a cancelled read must leave nothing behind that a later read
    picks up."""
    while running():
        offset = rnd.randrange(5000)
        road = rnd.randrange(3)
        if road == 0:
            op = fs.read_file(path)
        elif road == 1:
            op = fs.read_range(path, offset, rnd.randrange(1, 3000))
        else:
            op = fs.positioned_read(path, block_index=offset // BLOCK)
        try:
            limit = rnd.choice([None, None, 0.0005, 0.003])
            data = await (asyncio.wait_for(op, limit) if limit else op)
        except (asyncio.TimeoutError, exc.KorvaneError):
            continue
        except ValueError:
            if road == 2:
                continue
            raise
        if road == 0:
            versions.whole("async read_file", data)
        else:
            versions.part("async read", data, offset if road == 1 else offset // BLOCK * BLOCK)


def run_threads(targets):
    threads = [threading.Thread(target=t, daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_TIMEOUT)
    hung = [t for t in threads if t.is_alive()]
    assert not hung, "%d of %d threads still running" % (len(hung), len(threads))


def guarded(versions, fn):
    def run():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 (reported as a fault of the test's own)
            versions.fault("thread ended with %r" % e)
    return run


# (file-information cache, page cache, short-circuit reads): each on and off.
SETTINGS = [
    (False, False, False),
    (True, True, True),
    (True, False, True),
    (False, True, False),
]


@pytest.mark.parametrize("file_info_cache,page_cache,short_circuit", SETTINGS)
def test_reads_see_one_version_while_the_path_changes(fake_cluster, tmp_path, file_info_cache,
                                                      page_cache, short_circuit):
    properties = {
        "korvane.user.file.info.cache.ttl.ms": "30000" if file_info_cache else "0",
        "korvane.user.short.circuit.enabled": str(short_circuit).lower(),
        "korvane.user.client.cache.enabled": str(page_cache).lower(),
        "korvane.user.client.cache.page.size": "700",
    }

    def config(name):
        # Each client keeps its own pages: a cache directory serves one.
        props = dict(properties, **{"korvane.user.client.cache.dirs": str(tmp_path / name)})
        return k.Config(fake_cluster.master_address(), properties=props)

    versions = Versions()
    clients = [k.Korvane(config("a")), k.Korvane(config("b"))]
    clients[0].mkdir("/d")
    stop = time.monotonic() + SECONDS

    def running():
        now = time.monotonic()
        return now < stop or (versions.reads < MIN_READS and now < stop + GRACE)

    def writer():
        rnd = random.Random(SEED)
        while running():
            replace(rnd.choice(clients), versions, rnd, PATH, "/d/tmp")

    def reader(i):
        rnd = random.Random(SEED * 100 + i)
        while running():
            read_once(rnd.choice(clients), versions, rnd, PATH)

    def lister():
        while running():
            for status in versions.call("list_status", clients[1].list_status, "/d") or []:
                if status.path == PATH and status.completed and status.length > 0:
                    assert status.length in SIZES, status.length

    def async_reader():
        async def go():
            fs = await k.AsyncKorvane.connect(config("c"))
            try:
                await asyncio.wait_for(asyncio.gather(
                    *[read_async(fs, versions, random.Random(SEED * 1000 + i), PATH, running)
                      for i in range(3)]), JOIN_TIMEOUT)
            finally:
                await fs.close()
        asyncio.run(go())

    try:
        run_threads([guarded(versions, f) for f in
                     [writer, lister, async_reader] + [lambda i=i: reader(i) for i in range(4)]])
    finally:
        for fs in clients:
            fs.close()
    assert versions.faults == [], versions.faults[:10]
    assert versions.reads > 0


def _delete(fs, path):
    fs.delete(path)


def _rename_away(fs, path):
    fs.rename(path, "/moved")


def _create_too(fs, path):
    with pytest.raises(exc.AlreadyExists):
        fs.create_file(path, block_size_bytes=BLOCK)


# What another client does to the path while a writer is part-way through
# it, and how the writer's close must end.
INTERFERENCE = [
    (_delete, exc.NotFound),
    (_rename_away, exc.NotFound),
    (_create_too, None),
]


@pytest.mark.parametrize("interfere,close_fails", INTERFERENCE)
def test_a_writer_part_way_meets_another_client(fake_cluster, interfere, close_fails):
    def connect():
        return k.Korvane(k.Config(fake_cluster.master_address()))

    data = version(1, 2500)
    with connect() as owner, connect() as other:
        writer = owner.create_file(PATH, block_size_bytes=BLOCK, recursive=True)
        writer.write(data[:1500])  # one block closed, one under way
        interfere(other, PATH)
        writer.write(data[1500:])
        if close_fails:
            with pytest.raises(close_fails):
                writer.close()
        else:
            writer.close()
            assert other.read_file(PATH) == data
        if interfere is _rename_away:
            # The file never completed: a read refuses it rather than
            # answering with no bytes.
            with pytest.raises(exc.FileIncomplete):
                other.read_file("/moved")
