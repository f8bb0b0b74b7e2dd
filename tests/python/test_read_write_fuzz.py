"""Seeded differential fuzzing of writes and reads across configurations.

Each seed draws a client configuration (block and chunk sizes, page cache with
its page size, store and capacity, short-circuit reads, the file-information
cache) and sometimes a worker that pads its answers or sends empty messages;
writes files of sizes near the block, chunk and page boundaries through
`write_file` and through blocking and asynchronous writers with random write
sizes and write types; and reads them back by every road in random order:
cold, warm, and once more after one file was deleted and written anew and
another renamed. Each result is compared with a plain in-memory model: the
bytes, or the error a request out of range must raise.

The committed run is small. KORVANE_FUZZ_SEEDS widens it (a count, or a
first:count pair) and KORVANE_FUZZ_OPS sets the reads per file and pass; a
failure names its seed, which KORVANE_FUZZ_SEEDS=<seed>:1 replays.
"""

import asyncio
import os
import random

import pytest

from support import k

MIB = 1 << 20

BLOCK_SIZES = [1, 3, 4, 7, 64, 1000, 4096, 4097, 8192, 65536 + 3, MIB + 5]


# The committed run: seeds whose draws between them take the page cache's
# sequential and positioned paths, short circuit, one-byte blocks and chunks,
# and blocks above the 1 MiB read-ahead, in a few seconds.
DEFAULT_SEEDS = [2, 3, 4, 5, 6, 20]


def seeds():
    wanted = os.environ.get("KORVANE_FUZZ_SEEDS")
    if not wanted:
        return DEFAULT_SEEDS
    first, _, count = wanted.rpartition(":")
    first = int(first) if first else 1
    return range(first, first + int(count))


def ops_per_pass():
    return int(os.environ.get("KORVANE_FUZZ_OPS", "8"))


# Paths last written with the write type that leaves no cached blocks.
THROUGH = {}


def draw_config(rng, cache_dir):
    """A configuration a user may set, and the file block size it writes with."""
    block = rng.choice(BLOCK_SIZES)
    chunk = max(1, rng.choice([1, block - 1, block, block + 1, 4096, MIB, block // 3 + 1]))
    # A chunk larger than the block is legal for a file's own block size, not
    # for the configured default: that one stays large.
    props = {
        "korvane.user.block.size.bytes.default": str(max(chunk, 64 * MIB)),
        "korvane.user.network.data.transfer.chunk.size": str(chunk),
        "korvane.user.metrics.collection.enabled": "false",
        "korvane.user.short.circuit.enabled": rng.choice(["true", "false"]),
        "korvane.client.short.circuit.min.block.size": "0",
        "korvane.user.file.info.cache.ttl.ms": rng.choice(["0", "30000"]),
        # Few cached block mappings and pooled connections: reuse and eviction.
        "korvane.client.short.circuit.cache.capacity": rng.choice(["0", "1", "1024"]),
        "korvane.client.short.circuit.prefetch.enabled": rng.choice(["true", "false"]),
        "korvane.user.worker.connection.pool.size": rng.choice(["1", "4"]),
    }
    if rng.random() < 0.6:
        page = max(1, rng.choice([1, 3, 4096, 5000, block - 1, block + 1, 2 * block + 1,
                                  block // 2 + 1, 65536]))
        pages_kept = rng.choice([1, 2, 3, 1000])
        props.update({
            "korvane.user.client.cache.enabled": "true",
            "korvane.user.client.cache.dirs": str(cache_dir),
            "korvane.user.client.cache.page.size": str(page),
            "korvane.user.client.cache.size": str(page * pages_kept * 100 // 95 + 1),
            "korvane.user.client.cache.async.write.enabled": rng.choice(["true", "false"]),
            "korvane.user.client.cache.uring.enabled": rng.choice(["true", "false"]),
            "korvane.user.client.cache.sequential.read.enabled": rng.choice(["true", "false"]),
            "korvane.user.client.cache.eviction.policy": rng.choice(["LRU", "LFU"]),
        })
    return block, chunk, props


def draw_size(rng, block, chunk, page):
    """A file size at or near a boundary of the block, chunk or page size."""
    sizes = [0, 1, 2, block - 1, block, block + 1, 2 * block, 3 * block + 1,
             chunk - 1, chunk, chunk + 1, page - 1, page, page + 1, 2 * page + 1,
             rng.randrange(1, 5 * block + 2)]
    size = max(0, rng.choice(sizes))
    # Bound the blocks (and chunk messages) a file takes, so that a seed runs
    # in well under a second even with one-byte blocks or chunks.
    return min(size, 60 * block, 1000 * chunk, 50 * page, 3 * MIB)


def split(rng, n):
    """Random write-call sizes summing to n, with some empty calls."""
    parts = []
    while n > 0:
        take = min(n, rng.choice([1, 2, 3, rng.randrange(1, n + 1), n]))
        parts.append(take)
        n -= take
        if rng.random() < 0.1:
            parts.append(0)
    return parts


def write(rng, fs, path, data, block):
    how = {"block_size_bytes": block, "recursive": True,
           "write_type": rng.choice([None, None, k.WriteType.MustCache, k.WriteType.CacheThrough,
                                     k.WriteType.Through, k.WriteType.AsyncThrough])}
    THROUGH[path] = how["write_type"] == k.WriteType.Through
    if rng.random() < 0.4:
        assert fs.write_file(path, data, **how) == len(data)
        return
    w = fs.create_file(path, **how)
    pos = 0
    for n in split(rng, len(data)):
        piece = data[pos:pos + n]
        assert w.write(rng.choice([bytes, bytearray, memoryview])(piece)) == n
        pos += n
    w.close()


class ReaderModel:
    """What a seekable reader must return: the logical position and the
    read-ahead bytes that a bounded read parks."""

    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.parked = 0

    def read(self, size):
        left = len(self.data) - self.pos
        if size < 0:
            n = left
            self.parked = 0
        elif self.parked:
            n = min(size, self.parked)
            self.parked -= n
        else:
            filled = min(max(size, MIB), left)
            n = min(size, filled)
            self.parked = filled - n
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def seek(self, offset, whence):
        if whence == 0 and offset < 0:
            # The parked bytes are dropped before the offset is refused.
            self.pos += self.parked
            self.parked = 0
            return ValueError
        self.parked = 0
        base = {0: 0, 1: self.pos, 2: len(self.data)}[whence]
        self.pos = min(max(base + offset, 0), len(self.data))
        return self.pos


def check_reader(rng, r, data, where):
    m = ReaderModel(data)
    n = len(data)
    for step in range(ops_per_pass()):
        op = rng.choice(["read", "read", "read_all", "seek", "read_at", "tell"])
        at = f"{where} step {step} pos {m.pos}"
        if op == "read":
            size = rng.choice([0, 1, 2, 7, 100, 4096, 8191, 8192, MIB - 1, MIB, MIB + 1,
                               rng.randrange(0, n + 2)])
            assert r.read(size) == m.read(size), f"{at} read({size})"
        elif op == "read_all":
            assert r.read(rng.choice([-1, -5])) == m.read(-1), f"{at} read()"
        elif op == "seek":
            whence = rng.choice([0, 1, 2])
            offset = rng.choice([0, 1, -1, 8191, 8192, -8191, n, n + 1, -n,
                                 rng.randrange(-n - 2, n + 3)])
            if rng.random() < 0.3:
                # Just past the bytes read ahead: where the stream itself is,
                # so that a short move forward skips inside its open block.
                whence, offset = 1, m.parked + rng.choice([0, 1, 100, 8191, 8192])
            want = m.seek(offset, whence)
            if want is ValueError:
                with pytest.raises(ValueError, match="negative seek offset"):
                    r.seek(offset, whence)
            else:
                assert r.seek(offset, whence) == want, f"{at} seek({offset}, {whence})"
        elif op == "read_at":
            off = rng.choice([0, n, n + 1, max(0, n - 1), rng.randrange(0, n + 2)])
            length = rng.choice([0, 1, n, n + 5, rng.randrange(0, n + 2)])
            got = r.read_at(off, length)
            assert got == data[off:off + length], f"{at} read_at({off}, {length})"
        assert r.tell() == m.pos, f"{at} after {op}"


def block_ranges(rng, data, block):
    """(index, start, bytes held) of every block, or of a sample of them and
    the last one when there are many."""
    n = len(data)
    count = (n + block - 1) // block
    indexes = range(count) if count <= 6 else sorted(rng.sample(range(count - 1), 5)) + [count - 1]
    return [(i, i * block, min(block, n - i * block)) for i in indexes]


def check_positioned(rng, fs, path, data, block, chunk, pads):
    ranges = block_ranges(rng, data, block)
    if not ranges:
        with pytest.raises(ValueError, match="has no blocks"):
            fs.positioned_read(path)
        return
    for index, start, have in ranges:
        off = rng.randrange(have)
        length = rng.choice([0, 1, have - off, rng.randrange(0, have - off + 1)])
        got = fs.positioned_read(path, block_index=index, offset=off, length=length,
                                 chunk_size=chunk)
        assert got == data[start + off:start + off + length], (index, off, length)
        # Without a length the read ends with the block's data, also on a
        # short last block.
        got = fs.positioned_read(path, block_index=index, offset=off)
        assert got == data[start + off:start + have], (index, off)
        if have < block and not pads:
            # A length cut at the block size only runs past the short last
            # block's end: a failure, never fewer bytes than asked.
            with pytest.raises(k.exceptions.KorvaneError, match="short positioned read"):
                fs.positioned_read(path, block_index=index, offset=off, length=block + 1)
    with pytest.raises(ValueError, match="out of range"):
        fs.positioned_read(path, block_index=len(data) // block + (len(data) % block > 0))
    with pytest.raises(ValueError, match=f"offset={block} >= block_size_bytes={block}"):
        fs.positioned_read(path, block_index=index, offset=block)


def check_worker_client(rng, cluster, config, path, data, block, chunk, pads):
    ids = cluster.status(path).get("block_ids", [])
    with k.WorkerClient.connect(cluster.worker_address(), config) as wc:
        for index, start, have in block_ranges(rng, data, block):
            off = rng.randrange(have)
            length = rng.randrange(1, have - off + 1)
            got = wc.read_block_positioned(ids[index], off, length, chunk)
            assert got == data[start + off:start + off + length], (index, off, length)
            if not pads:
                with pytest.raises(k.exceptions.KorvaneError):
                    wc.read_block_positioned(ids[index], off, have - off + 1, chunk)


def read_roads(rng, fs, cluster, config, path, data, block, chunk, pads, where):
    n = len(data)
    roads = ["read_file", "read_range", "reader"]
    if not THROUGH[path]:  # these two read cached blocks only
        roads += ["positioned", "worker"]
    rng.shuffle(roads)
    for road in roads:
        at = f"{where} {road}"
        if road == "read_file":
            assert fs.read_file(path) == data, at
        elif road == "read_range":
            for _ in range(ops_per_pass()):
                off = rng.choice([0, n, n + 1, 2**63, rng.randrange(0, n + 2)])
                length = rng.choice([0, 1, n, 2**64 - 1 - off if off < 2**63 else 1,
                                     rng.randrange(0, n + 2)])
                assert fs.read_range(path, off, length) == data[off:off + length], (at, off, length)
        elif road == "reader":
            with fs.open_file(path) as r:
                assert len(r) == n
                check_reader(rng, r, data, at)
        elif road == "positioned":
            check_positioned(rng, fs, path, data, block, chunk, pads)
        elif road == "worker":
            check_worker_client(rng, cluster, config, path, data, block, chunk, pads)


async def write_and_read_async(rng, config, files, block, size):
    async with await k.AsyncKorvane.connect(config) as afs:
        path, data = files[0][0] + "a", rng.randbytes(size)
        w = await afs.create_file(path, block_size_bytes=block, recursive=True)
        pos = 0
        for n in split(rng, len(data)):
            assert await w.write(data[pos:pos + n]) == n
            pos += n
        await w.close()
        for path, data in files + [(path, data)]:
            assert await afs.read_file(path) == data, path
            n = len(data)
            # Reads at once share the page cache and the worker connections.
            ranges = [(rng.randrange(0, n + 2), rng.randrange(0, n + 2)) for _ in range(8)]
            got = await asyncio.gather(*(afs.read_range(path, o, ln) for o, ln in ranges),
                                       afs.read_file(path))
            assert got == [data[o:o + ln] for o, ln in ranges] + [data], path
            r = await afs.open_file(path)
            try:
                m = ReaderModel(data)
                for _ in range(ops_per_pass()):
                    if rng.random() < 0.3:
                        offset, whence = rng.randrange(-2, n + 2), rng.choice([1, 2])
                        assert await r.seek(offset, whence) == m.seek(offset, whence)
                    size = rng.choice([0, 1, 100, 8192, MIB, rng.randrange(0, n + 2)])
                    assert await r.read(size) == m.read(size), (path, m.pos, size)
                    assert r.tell() == m.pos
                    off, length = rng.randrange(0, n + 2), rng.randrange(0, n + 2)
                    assert await r.read_at(off, length) == data[off:off + length]
            finally:
                await r.close()


def replace_files(rng, fs, files, block, chunk, page):
    """Deletes and rewrites one file and renames another after both were read
    (and cached): the new contents must be read, never the old ones."""
    (path, data), *rest = files
    fs.delete(path)
    fresh = rng.randbytes(draw_size(rng, block, chunk, page))
    write(rng, fs, path, fresh, block)
    renamed = []
    for old, old_data in rest[:1]:
        new = old + "r"
        fs.rename(old, new)
        THROUGH[new] = THROUGH[old]
        with pytest.raises(k.exceptions.NotFound):
            fs.read_file(old)
        write(rng, fs, old, old_data[::-1], block)
        renamed = [(new, old_data), (old, old_data[::-1])]
    return [(path, fresh)] + renamed + rest[1:]


@pytest.mark.parametrize("seed", seeds())
def test_reads_return_what_was_written(fake_cluster, tmp_path, seed):
    rng = random.Random(seed)
    block, chunk, props = draw_config(rng, tmp_path / "cache")
    page = int(props.get("korvane.user.client.cache.page.size", block))
    config = k.Config(fake_cluster.master_address(), properties=props)
    where = f"seed {seed} block {block} chunk {chunk} {props}"
    oddity = rng.choice([None, None, None, ("extra_bytes", {"bytes": rng.randrange(1, 9)}),
                         ("empty_frames", {})])
    # A worker that pads its answers fills a request past a block's end.
    pads = bool(oddity) and oddity[0] == "extra_bytes"
    if oddity:
        # A worker that sends more than asked, or empty messages among the
        # data: every read must still return exactly the file's bytes.
        fake_cluster.fault("ReadBlock", action=oddity[0], count=-1, **oddity[1])
        where += f" worker {oddity[0]}"
    files = []
    with k.Korvane(config) as fs:
        for i in range(rng.randrange(2, 5)):
            data = rng.randbytes(draw_size(rng, block, chunk, page))
            path = f"/fz{seed}/f{i}"
            write(rng, fs, path, data, block)
            files.append((path, data))
        for attempt in ("cold", "warm", "replaced"):
            if attempt == "replaced":
                files = replace_files(rng, fs, files, block, chunk, page)
            for path, data in files:
                read_roads(rng, fs, fake_cluster, config, path, data, block, chunk, pads,
                           f"{where} {attempt} {path} size {len(data)}")
    size = draw_size(rng, block, chunk, page)
    asyncio.run(asyncio.wait_for(write_and_read_async(rng, config, files, block, size), 120))
