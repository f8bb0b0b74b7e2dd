"""The file readers against the fake cluster.

`ReaderTests` holds what both readers do, and how each file-system client
opens them, written against a small driver (`connect`, `fs_call`, `call`);
it runs for `AsyncFileReader` (opened by `AsyncKorvane.open_file`, every
data method awaited) and for the blocking `FileReader` (opened by
`Korvane.open_file`). Each class then adds what only it has: batches,
call-time ordering and cancellation for the asynchronous reader, the guard
and threads for the blocking one.
"""

import _testcapi
import asyncio
import random
import subprocess
import threading

import pytest

import korvane as k
from korvane import exceptions as exc
from fake_cluster import interrupt_hung_call
from support import FORK_SCRIPT_HELPERS, NoReaderLoop, run_python

MiB = 1 << 20
BLOCK = 1_000_000
# Three blocks, the last one short; longer than one read-ahead fill.
LENGTH = 2 * BLOCK + 500_000
DATA = random.Random(7).randbytes(LENGTH)
I64_MAX = 2**63 - 1
STREAMING_LOOP_TEXT = (
    "sync streaming methods cannot be invoked from inside an asyncio event loop; use the async "
    "streaming classes and `await` instead")


def fails_for_want_of_memory(call):
    """Whether `call()` raises MemoryError while every allocation of the
    interpreter fails (nothing here may allocate until that ends)."""
    _testcapi.set_nomemory(0)
    try:
        call()
    except MemoryError:
        return True
    finally:
        _testcapi.remove_mem_hooks()
    return False


class Model:
    """What the readers promise about read(size): parked read-ahead first,
    else one fill of min(max(size, 1 MiB), what the file has left)."""

    def __init__(self, length):
        self.length = length
        self.stream = 0  # where the stream stands (read-ahead included)
        self.parked = 0

    def tell(self):
        return self.stream - self.parked

    def read(self, size):
        start = self.tell()
        if size >= 0 and self.parked:
            n = min(size, self.parked)
            self.parked -= n
            return start, n
        if size < 0:
            self.stream, self.parked = self.length, 0
            return start, self.length - start
        fill = min(max(size, MiB), self.length - self.stream)
        n = min(size, fill)
        self.stream += fill
        self.parked = fill - n
        return start, n


@pytest.fixture
def loop():
    lp = asyncio.new_event_loop()
    yield lp
    lp.close()


def awaited(loop, method, *args):
    """Calls an asynchronous method inside the loop and awaits it."""
    async def go():
        return await method(*args)
    return loop.run_until_complete(go())


class ReaderTests:
    """A subclass supplies CLASS_NAME, CLIENT_NAME (the file-system client
    that opens it), connect(config) -> that client, fs_call(fs, name, *args)
    -> the client method's result, and call(reader, name, *args) -> the
    reader method's result (each awaited when it is an awaitable)."""

    CLASS_NAME = None
    CLIENT_NAME = None

    @pytest.fixture(autouse=True)
    def _driver(self, fake_cluster, loop):
        self.loop = loop
        fake_cluster.put_file("/f", DATA, block_size=BLOCK)
        self.fs = self.connect(k.Config(fake_cluster.master_address()))
        yield
        self.fs_call(self.fs, "close")

    def open(self, path):
        return self.fs_call(self.fs, "open_file", path)

    def read(self, r, *args):
        return self.call(r, "read", *args)

    # --- opening ------------------------------------------------------------

    def test_open_errors(self, fake_cluster):
        fake_cluster.mkdir("/d")
        with pytest.raises(exc.IsADirectory, match="^path is a directory: /d$"):
            self.open("/d")
        with pytest.raises(exc.NotFound):
            self.open("/missing")
        # A file whose writer never completed it (its clean-up refused too).
        for method in ("CompleteFile", "RemoveBlocks", "Remove"):
            fake_cluster.fault(method, code="INVALID_ARGUMENT")
        with pytest.raises(exc.InvalidArgument):
            self.fs_call(self.fs, "write_file", "/inc", b"abc")
        with pytest.raises(exc.FileIncomplete, match="^file is incomplete: /inc is incomplete$"):
            self.open("/inc")
        for args, error, text in [((1,), TypeError, "^argument 'path': "),
                                  ((), TypeError, r"^%s.open_file\(\) missing 1 required"
                                   % self.CLIENT_NAME)]:
            with pytest.raises(error, match=text):
                self.fs.open_file(*args)  # refused by the call itself

    def test_configuration_checked_before_any_call(self, fake_cluster):
        cfg = k.Config(fake_cluster.master_address(), properties={
            "korvane.user.block.size.bytes.default": "1048576",
            "korvane.user.network.data.transfer.chunk.size": "1048577"})
        fs = self.connect(cfg)
        fake_cluster.clear_records()
        with pytest.raises(exc.ConfigError,
                           match="^config error: chunk_size must be <= block_size$"):
            self.fs_call(fs, "open_file", "/f")
        assert fake_cluster.records("GetStatus") == []
        self.fs_call(fs, "close")

    def test_reader_outlives_its_client(self):
        r = self.open("/f")
        self.fs_call(self.fs, "close")
        assert type(r).__name__ == self.CLASS_NAME
        assert self.call(r, "read", 5) == DATA[:5]
        with pytest.raises(RuntimeError, match="^%s is closed$" % self.CLIENT_NAME):
            self.open("/f")

    # --- reading ------------------------------------------------------------

    @pytest.mark.parametrize("sizes", [
        [10, 5, 2 * MiB, 2 * MiB, 2 * MiB, 10],        # a small read parks the rest of 1 MiB
        [0, 0, 3, -1, 0, 5],                           # read(0) parks a fill and returns nothing
        [999_999, 2, 1_000_000, 499_999, 7, 600_000],  # odd sizes over both block boundaries
        [MiB - 1, 1, MiB, -5, -1],                     # exactly one fill; any negative size reads all
        [2**40, 1],                                    # never more memory than the file has left
        [I64_MAX],
    ])
    def test_sequential_reads_across_blocks(self, sizes):
        r = self.open("/f")
        model = Model(LENGTH)
        for size in sizes:
            start, n = model.read(size)
            assert self.read(r, size) == DATA[start:start + n], (size, start, n)
            assert r.tell() == model.tell()

    @pytest.mark.parametrize("steps", [
        # (method, arguments, result); a "read" result is the slice of DATA expected
        [("seek", (0, 2), LENGTH), ("tell", (), LENGTH), ("read", (10,), (LENGTH, LENGTH)),
         ("seek", (10, 2), LENGTH), ("seek", (-5, 2), LENGTH - 5), ("read", (), (LENGTH - 5, LENGTH))],
        [("read", (5,), (0, 5)), ("seek", (-10, 1), 0), ("read", (3,), (0, 3))],
        # over a block boundary, then a short forward move inside the block, then backwards
        [("seek", (BLOCK - 5,), BLOCK - 5), ("read", (10,), (BLOCK - 5, BLOCK + 5)),
         ("seek", (4000, 1), BLOCK + 4005), ("read", (7,), (BLOCK + 4005, BLOCK + 4012)),
         ("seek", (BLOCK // 2,), BLOCK // 2), ("read", (BLOCK,), (BLOCK // 2, BLOCK * 3 // 2))],
        # the sums saturate instead of wrapping round to a negative target
        [("read", (10,), (0, 10)), ("seek", (I64_MAX, 1), LENGTH), ("seek", (I64_MAX, 2), LENGTH),
         ("seek", (-2**63, 1), 0), ("seek", (I64_MAX,), LENGTH)],
        # a seek to where the reader stands still drops the read-ahead; reads go on from there
        [("read", (10,), (0, 10)), ("seek", (0, 1), 10), ("tell", (), 10),
         ("read", (MiB,), (10, MiB + 10))],
    ])
    def test_seek_and_tell(self, steps):
        r = self.open("/f")
        for name, args, want in steps:
            got = r.tell() if name == "tell" else self.call(r, name, *args)
            if name == "read":
                want = DATA[want[0]:want[1]]
            assert got == want, (name, args)

    @pytest.mark.parametrize("offset, length, want", [
        # want: the (start, end) of DATA expected
        (0, 0, (0, 0)),
        (LENGTH, 5, (0, 0)),
        (LENGTH + 10, 5, (0, 0)),
        (BLOCK - 10, 20, (BLOCK - 10, BLOCK + 10)),
        (2 * BLOCK - 1, 600_000, (2 * BLOCK - 1, LENGTH)),
        (0, LENGTH, (0, LENGTH)),
        (5, 2**64 - 1, (5, LENGTH)),   # offset + length saturates
        (I64_MAX, I64_MAX, (0, 0)),
    ])
    def test_read_at(self, offset, length, want):
        r = self.open("/f")
        assert self.read(r, 10) == DATA[:10]
        assert self.call(r, "read_at", offset, length) == DATA[want[0]:want[1]]
        # Neither the position nor the read-ahead moved.
        assert r.tell() == 10
        assert self.read(r, 5) == DATA[10:15]

    def test_argument_errors_touch_nothing(self):
        r = self.open("/f")
        assert self.read(r, 10) == DATA[:10]
        cases = [
            (TypeError, "^argument 'size'", "read", (None,)),
            (ValueError, r"^invalid whence value: 3 \(expected 0, 1, or 2\)$", "seek", (0, 3)),
            (ValueError, r"^invalid whence value: -1 \(expected 0, 1, or 2\)$", "seek", (0, -1)),
            (OverflowError, "", "seek", (0, 2**31)),
            (ValueError, "^offset must be non-negative$", "read_at", (-1, 5)),
            (OverflowError, "", "read_at", (0, -1)),
            (TypeError, "^argument 'offset'", "read_at", ("0", 1)),
        ]
        for cls, text, name, args in cases:
            with pytest.raises(cls, match=text):
                getattr(r, name)(*args)
        assert r.tell() == 10
        # A negative absolute seek is refused when it runs, after the
        # read-ahead was dropped: the position moves past the parked bytes.
        with pytest.raises(ValueError,
                           match=r"^negative seek offset is invalid for whence=0 \(SEEK_SET\)$"):
            self.call(r, "seek", -1)
        assert r.tell() == MiB
        assert self.read(r, 5) == DATA[MiB:MiB + 5]

    def test_closed_reader(self):
        r = self.open("/f")
        assert (len(r), repr(r)) == (LENGTH, "%s(length=%d)" % (self.CLASS_NAME, LENGTH))
        assert self.call(r, "close") is None
        assert self.call(r, "close") is None
        closed = "^%s is closed$" % self.CLASS_NAME
        for name, args in [("read", ()), ("read", (5,)), ("seek", (0,)), ("read_at", (0, 1))]:
            with pytest.raises(RuntimeError, match=closed):
                self.call(r, name, *args)
        with pytest.raises(RuntimeError, match=closed):
            r.tell()
        assert (len(r), repr(r)) == (LENGTH, "%s(length=%d)" % (self.CLASS_NAME, LENGTH))
        # Bytes that an earlier read parked go with the stream.
        r = self.open("/f")
        assert self.read(r, 5) == DATA[:5]
        assert self.call(r, "close") is None
        with pytest.raises(RuntimeError, match=closed):
            self.read(r, 5)

    def test_empty_file(self, fake_cluster):
        fake_cluster.put_file("/empty", b"")
        r = self.open("/empty")
        assert (len(r), self.read(r), self.read(r, 5), r.tell()) == (0, b"", b"", 0)
        assert self.call(r, "seek", 5) == 0

    def test_not_constructible(self):
        with pytest.raises(TypeError, match="^cannot create 'korvane._korvane.%s' instances$"
                           % self.CLASS_NAME):
            getattr(k, self.CLASS_NAME)()

    def test_text_signatures(self):
        cls = getattr(k, self.CLASS_NAME)
        assert cls.read.__text_signature__ == "($self, size=...)"
        assert cls.seek.__text_signature__ == "($self, offset, whence=0)"
        assert cls.read_at.__text_signature__ == "($self, offset, length)"


class TestAsyncFileReader(ReaderTests):
    CLASS_NAME = "AsyncFileReader"
    CLIENT_NAME = "AsyncKorvane"

    def connect(self, config):
        return awaited(self.loop, k.AsyncKorvane.connect, config)

    def fs_call(self, fs, name, *args):
        return awaited(self.loop, getattr(fs, name), *args)

    def call(self, r, name, *args):
        return awaited(self.loop, getattr(r, name), *args)

    def run(self, coro):
        return self.loop.run_until_complete(coro)

    def test_batch_open_file(self, fake_cluster):
        fake_cluster.mkdir("/d")
        assert awaited(self.loop, self.fs.batch_open_file, []) == []
        readers = awaited(self.loop, self.fs.batch_open_file, ["/f", "/f"])
        assert [type(r).__name__ for r in readers] == ["AsyncFileReader"] * 2
        # Duplicates are independent readers.
        assert self.call(readers[0], "read", 5) == DATA[:5]
        assert self.call(readers[1], "read", 3) == DATA[:3]
        # The first failure in input order, after every open has ended.
        with pytest.raises(exc.NotFound, match="/m1"):
            awaited(self.loop, self.fs.batch_open_file, ["/f", "/m1", "/d", "/m2"])
        with pytest.raises(TypeError, match="^argument 'paths'"):
            awaited(self.loop, self.fs.batch_open_file, "/f")

    def test_batch_open_file_beyond_one_window_of_opens_that_never_wait(self, fake_cluster):
        # With the file's record cached, every open ends in its first step,
        # and each place of the window is taken over by its next open while
        # the previous one is still being wound up. Run apart: a fault here
        # takes the whole interpreter down.
        r = run_python("""
            import asyncio
            import korvane as k

            async def main():
                fs = await k.AsyncKorvane.connect(k.Config(%r))
                await fs.batch_open_file(["/f"])  # fills the record cache
                for _ in range(3):
                    readers = await asyncio.wait_for(fs.batch_open_file(["/f"] * 200), 60)
                    assert len(readers) == 200
                    assert await readers[-1].read(3) == %r
                    for reader in readers:
                        await reader.close()
                await fs.close()
                print("done")

            asyncio.run(main())
        """ % (fake_cluster.master_address(), DATA[:3]), timeout=120)
        assert (r.returncode, r.stdout.strip()) == (0, "done"), r.stderr[-2000:]

    def test_async_with(self):
        async def go():
            reader = await self.fs.open_file("/f")
            with pytest.raises(KeyError):
                async with reader as r:
                    assert r is reader
                    raise KeyError("x")
            with pytest.raises(RuntimeError, match="closed"):
                await reader.read()
            assert await reader.__aexit__(1, 2, 3) is None  # any objects
        self.run(go())

    @pytest.mark.parametrize("loop_factory", [asyncio.new_event_loop, NoReaderLoop],
                             ids=["loop", "no-reader"])
    def test_calls_run_in_the_order_they_were_made(self, fake_cluster, loop_factory):
        # A loop that cannot watch a descriptor has each operation run on the
        # runtime from its first step: the order must not depend on which
        # runs first.
        async def go():
            r = await self.fs.open_file("/f")
            got = await asyncio.gather(r.read(100), r.read(MiB), r.seek(0), r.read(10),
                                       r.read_at(BLOCK, 4), r.read(), r.close(), r.read(1),
                                       return_exceptions=True)
            assert got[:7] == [DATA[:100], DATA[100:MiB], 0, DATA[:10], DATA[BLOCK:BLOCK + 4],
                               DATA[10:], None]
            assert isinstance(got[7], RuntimeError)

            r = await self.fs.open_file("/f")
            sizes = [1 + i % 7 for i in range(300)]
            got = await asyncio.gather(*[r.read(n) for n in sizes])
            assert b"".join(got) == DATA[:sum(sizes)]

            # A call cancelled before its turn leaves the line; the next one
            # takes its place. The first read's block stream waits at the
            # worker until the cancellation has been passed on (the future's
            # done callback, one loop turn): without a reader the first read
            # runs and delivers on other threads, and a call whose turn has
            # come keeps the bytes it took although it reports cancelled.
            r = await self.fs.open_file("/f")
            fake_cluster.fault("ReadBlock", action="hold")
            first, dropped, last = r.read(10), r.read(10), r.read(10)
            dropped.cancel()
            await asyncio.sleep(0)
            fake_cluster.release_held()
            assert (await first, await last) == (DATA[:10], DATA[10:20])
        loop = loop_factory()
        try:
            loop.run_until_complete(go())
        finally:
            loop.close()

    def test_tell_refuses_while_a_call_is_in_flight(self):
        async def go():
            r = await self.fs.open_file("/f")
            pending = r.read(10)
            with pytest.raises(RuntimeError, match="^tell\\(\\) while another read/seek is in "
                                                   "flight; await the in-flight call first$"):
                r.tell()
            assert await pending == DATA[:10]
            assert r.tell() == 10
        self.run(go())

    def test_needs_a_running_loop(self):
        r = self.open("/f")
        with pytest.raises(RuntimeError, match="no running event loop"):
            r.read(1)
        assert self.call(r, "read", 3) == DATA[:3]


class TestFileReader(ReaderTests):
    CLASS_NAME = "FileReader"
    CLIENT_NAME = "Korvane"

    def connect(self, config):
        return k.Korvane(config)

    def fs_call(self, fs, name, *args):
        return getattr(fs, name)(*args)

    def call(self, r, name, *args):
        return getattr(r, name)(*args)

    def test_tell_refuses_while_a_call_is_in_flight(self, fake_cluster):
        # tell() is asked from inside the read that hangs on the worker.
        r = self.open("/f")
        told = []

        def tell():
            with pytest.raises(RuntimeError) as e:
                r.tell()
            told.append(str(e.value))
        interrupt_hung_call(fake_cluster, "ReadBlock", lambda: r.read(10), tell)
        assert told == ["tell() while another op is in flight"]
        assert r.tell() == 0  # the interrupted call let go of the reader
        assert r.read(10) == DATA[:10]

    def test_parked_bytes_do_not_wait_for_a_call_in_flight(self, fake_cluster):
        # While a positioned read hangs on the worker holding the reader,
        # parked bytes are still served at once: from inside that call (its
        # thread counts as inside the runtime) and from a thread whose event
        # loop is running. Neither may wait for the hung call or be refused.
        r = self.open("/f")
        assert r.read(10) == DATA[:10]
        served = []

        def in_a_loop():
            async def body():
                return r.read(5)
            try:
                served.append(asyncio.run(body()))
            except BaseException as e:  # noqa: B902 - compared below
                served.append(e)

        def meanwhile():
            served.append(r.read(5))
            t = threading.Thread(target=in_a_loop)
            t.start()
            t.join(30)
        interrupt_hung_call(fake_cluster, "ReadBlock", lambda: r.read_at(2 * BLOCK, 3), meanwhile)
        assert served == [DATA[10:15], DATA[15:20]]
        assert r.tell() == 20
        assert r.read(5) == DATA[20:25]

    def test_parked_bytes_stay_when_their_bytes_object_cannot_be_made(self):
        # A read served from the read-ahead that fails for want of memory
        # must not have consumed the bytes it could not hand out.
        r = self.open("/f")
        assert r.read(10) == DATA[:10]
        assert fails_for_want_of_memory(lambda: r.read(5))
        assert r.tell() == 10
        assert r.read(5) == DATA[10:15]

    def test_with_block_and_exit_argument_check(self):
        r = self.open("/f")
        with pytest.raises(TypeError, match="^argument '_exc_type': 'int' object cannot be cast "
                                            "as 'type'$"):
            r.__exit__(1, None, None)
        assert r.read(3) == DATA[:3]  # still open
        with pytest.raises(KeyError):
            with r as entered:
                assert entered is r
                raise KeyError("x")
        with pytest.raises(RuntimeError, match="^FileReader is closed$"):
            r.read()
        assert r.__exit__(None, None, None) is False

    def test_inside_a_running_loop(self):
        r = self.open("/f")
        assert r.read(10) == DATA[:10]
        closed = self.open("/f")
        closed.close()

        async def inside():
            # Served from the read-ahead: no guard, no I/O.
            assert r.read(5) == DATA[10:15]
            assert (r.tell(), len(r), repr(r)) == (15, LENGTH, "FileReader(length=%d)" % LENGTH)
            assert r.__enter__() is r
            refused = [(r.seek, (0,)), (r.read, ()), (r.read_at, (0, 1)), (r.close, ()),
                       (r.__exit__, (None, None, None)), (closed.read, (1,))]
            for method, args in refused:
                with pytest.raises(RuntimeError, match="^" + STREAMING_LOOP_TEXT + "$"):
                    method(*args)
            # A read that the read-ahead serves only in part returns what is
            # parked; once it is empty, reads are refused too.
            assert r.read(2 * MiB) == DATA[15:MiB]
            with pytest.raises(RuntimeError, match="^" + STREAMING_LOOP_TEXT + "$"):
                r.read(1)
        self.loop.run_until_complete(inside())
        # The refused calls dropped nothing.
        assert r.tell() == MiB
        assert r.read(5) == DATA[MiB:MiB + 5]

    def test_refused_calls_keep_the_read_ahead(self):
        r = self.open("/f")
        assert r.read(10) == DATA[:10]

        async def inside():
            for method in (lambda: r.seek(100), r.read, r.close):
                with pytest.raises(RuntimeError, match="asyncio event loop"):
                    method()
        self.loop.run_until_complete(inside())
        assert r.tell() == 10
        assert r.read(5) == DATA[10:15]

    def test_a_plain_thread_beside_a_running_loop_is_not_refused(self):
        r = self.open("/f")
        result = []

        async def inside():
            t = threading.Thread(target=lambda: result.append(r.read_at(1, 3)))
            t.start()
            await asyncio.get_running_loop().run_in_executor(None, t.join)
        self.loop.run_until_complete(inside())
        assert result == [DATA[1:4]]

    def test_two_threads_on_one_reader(self):
        r = self.open("/f")
        sizes = [777, 4096, 65536, 300_000, 1, 123_457]
        seen = {}
        errors = []
        start = threading.Barrier(2)

        def worker(name, step):
            try:
                start.wait(timeout=30)
                mine = []
                i = 0
                while True:
                    chunk = r.read(sizes[(i * step) % len(sizes)])
                    i += 1
                    if not chunk:
                        break
                    mine.append(chunk)
                seen[name] = mine
            except BaseException as e:  # noqa: B902 - reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(n, s)) for n, s in (("a", 1), ("b", 5))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        assert not errors and not any(t.is_alive() for t in threads)
        # Every chunk is found once in the file; each thread's chunks come in
        # file order, and together they cover the file without gap or overlap.
        spans = []
        for name, chunks in seen.items():
            offsets = []
            for chunk in chunks:
                at = DATA.find(chunk) if len(chunk) > 16 else None
                offsets.append(at)
                spans.append((at, len(chunk)))
            known = [o for o in offsets if o is not None]
            assert known == sorted(known), name
        assert sum(n for _, n in spans) == LENGTH
        pos = 0
        for at, n in sorted((at, n) for at, n in spans if at is not None):
            assert at >= pos
            pos = at + n
        assert pos == LENGTH


# A forked child cannot use korvane, but it may still let go of a reader it
# inherited. With a block stream open in the parent (small chunks keep it
# open after the first read), letting go in the child must neither hang the
# child on the parent's locks nor cancel the parent's stream. Either went
# wrong at random on a given fork, so each run forks several times. The
# at-exit child ends its interpreter, which would also drop a client it
# inherited: there the reader outlives its closed client.
FORK_READER = """
ASYNC, CHILD_EXITS = %r, %r
cfg = k.Config(%r, properties={"korvane.user.network.data.transfer.chunk.size": "65536"})

for _ in range(6):
    fs = run(k.AsyncKorvane.connect, cfg) if ASYNC else k.Korvane(cfg)
    whole = run(fs.read_file, "/f")
    r = run(fs.open_file, "/f")
    assert run(r.read, 10) == whole[:10]
    if CHILD_EXITS:
        run(fs.close)
    pid = os.fork()
    if pid == 0:
        if CHILD_EXITS:
            sys.exit(0)
        del r  # the last reference: the reader goes here
        os._exit(0)
    wait_for_child(pid)
    assert run(r.read) == whole[10:]
    run(r.close)
    run(fs.close)
print("done", flush=True)
"""


@pytest.mark.parametrize("use_async", [False, True], ids=["FileReader", "AsyncFileReader"])
@pytest.mark.parametrize("child_exits", [False, True], ids=["dropped", "at-exit"])
def test_a_forked_child_letting_go_of_an_inherited_reader_leaves_the_parent_intact(
        fake_cluster, use_async, child_exits):
    fake_cluster.put_file("/f", DATA, block_size=BLOCK)
    try:
        r = run_python(FORK_SCRIPT_HELPERS
                       + FORK_READER % (use_async, child_exits, fake_cluster.master_address()),
                       timeout=120)
    except subprocess.TimeoutExpired as e:
        pytest.fail("hung after printing %r" % (e.stdout or b""))
    assert (r.returncode, r.stdout.splitlines()) == (0, ["done"]), r.stderr[-2000:]
