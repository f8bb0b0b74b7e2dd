"""The streaming file writers against the fake cluster.

`WriterTests` holds what both writer classes do, and how each file-system
client creates them, written against a small driver (`connect`, `fs_call`,
`call`, `scoped`); `TestAsyncFileWriter` runs it for `AsyncFileWriter` (made
by `AsyncKorvane.create_file`) and adds what only the awaitable class has
(call order of gathered calls, cancelled awaitables, no running loop);
`TestFileWriter` runs it for `FileWriter` (made by `Korvane.create_file`) and
adds the guard.
"""

import asyncio
import gc
import subprocess
import threading

import pytest

import korvane as k
from korvane import exceptions as exc
from fake_cluster import interrupt_hung_call
from support import run_python, wait_for, wait_for_async

BLOCK = 1024
DATA = bytes(range(256)) * 10  # 2560 bytes: two full blocks of 1024 and a short one

# write type -> (cache-block streams, UFS streams, persistence scheduled)
WRITE_TYPES = [
    (None, 3, 0, False),
    ("MustCache", 3, 0, False),
    ("TryCache", 3, 0, False),
    ("CacheThrough", 3, 1, False),
    ("Through", 0, 1, False),
    ("AsyncThrough", 3, 0, True),
]

CACHE_STREAM, UFS_STREAM = 0, 1  # WriteBlock request types


def names_called(cluster):
    return {r["name"] for r in cluster.records()}


class WriterTests:
    """A subclass supplies CLASS_NAME, CLIENT_NAME (the file-system client
    that creates it) and the driver: connect(config) -> that client,
    fs_call(fs, name, *args, **kwargs) -> the client method's result,
    call(writer, name, *args) -> the writer method's result (each awaited
    for the async classes), scoped(writer, data, fail) -> writes `data`
    inside `with` / `async with`, then raises KeyError when `fail`,
    abandon(cluster, method, call, **fault) -> runs the writer method `call`
    and gives it up (interrupted, or its awaitable cancelled) once the
    `method` call it made hangs on the cluster."""

    CLASS_NAME = None
    CLIENT_NAME = None
    ENTER, EXIT = None, None

    @pytest.fixture
    def loop(self):
        yield None

    @pytest.fixture(autouse=True)
    def fs(self, loop, fake_cluster):
        self._fs = self.connect(k.Config(fake_cluster.master_address()))
        yield self._fs
        self.fs_call(self._fs, "close")

    def create(self, path, block_size_bytes=None, write_type=None):
        """A writer from the client's create_file (with an option given,
        parents are asked for too)."""
        if block_size_bytes is None and write_type is None:
            return self.fs_call(self._fs, "create_file", path)
        return self.fs_call(self._fs, "create_file", path, block_size_bytes=block_size_bytes,
                            write_type=write_type, recursive=True)

    def test_class_surface(self):
        cls = getattr(k, self.CLASS_NAME)
        methods = [n for n, v in vars(cls).items() if callable(v) and n not in (
            "__new__", "__repr__")]
        assert methods == ["write", "close", "cancel", self.ENTER, self.EXIT]
        signatures = {n: getattr(cls, n).__text_signature__ for n in methods}
        assert signatures == {
            "write": "($self, data)", "close": "($self)", "cancel": "($self)",
            self.ENTER: "($self)",
            self.EXIT: "($self, exc_type=None, _exc_value=None, _traceback=None)"}
        # The texts users read with help(): None is a signature-only docstring,
        # a text ending in a line break is only the docstring's opening line.
        docs = dict({n: getattr(cls, n).__doc__ for n in methods}, cls=cls.__doc__)
        for name, want in self.DOCS.items():
            got = docs[name]
            if want is not None and want.endswith("\n"):
                got = got[:len(want)]
            assert got == want, name

    def test_every_write_type_on_the_wire(self, fake_cluster):
        for name, cache_streams, ufs_streams, persisted in WRITE_TYPES:
            fake_cluster.clear_records()
            path = "/types/%s" % name
            write_type = getattr(k.WriteType, name) if name else None
            w = self.create(path, block_size_bytes=BLOCK, write_type=write_type)
            assert self.call(w, "write", DATA[:1000]) == 1000
            assert self.call(w, "write", DATA[1000:]) == len(DATA) - 1000
            assert self.call(w, "close") is None

            options = fake_cluster.records("CreateFile")[0]["decoded"][0]["options"]
            assert options.get("write_type") == (write_type.value if name else None), name
            streams = [r["decoded"][0]["command"]["request_type"] for r in fake_cluster.records("WriteBlock")]
            assert streams.count(CACHE_STREAM) == cache_streams, name
            assert streams.count(UFS_STREAM) == ufs_streams, name
            assert ("ScheduleAsyncPersistence" in names_called(fake_cluster)) == persisted, name
            info = fake_cluster.status(path)
            assert info["completed"] and info["length"] == len(DATA), name
            assert fake_cluster.read_file(path) == DATA, name
            if ufs_streams:
                assert fake_cluster.ufs_file(info["ufs_path"]) == DATA, name

    def test_write_results_and_data_forms(self, fake_cluster):
        w = self.create("/forms")
        buf = bytearray(b"ab")
        assert self.call(w, "write", buf) == 2
        buf[:] = b"XY"  # copied at the call: the change is not written
        assert self.call(w, "write", b"") == 0
        assert self.call(w, "write", memoryview(b"-cd-")[1:3]) == 2
        assert self.call(w, "write", [101, 102]) == 2
        for data, text in [
            ("text", "`data` must be a bytes-like object (bytes, bytearray, memoryview); got str. "
                     "Encode it explicitly with `s.encode(\"utf-8\")` first."),
            ([256], "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        ]:
            with pytest.raises(TypeError) as e:
                w.write(data)  # raised by the call itself, no awaitable made
            assert str(e.value) == text
        with pytest.raises(TypeError):
            w.write()
        with pytest.raises(TypeError):
            w.write(b"x", b"y")
        self.call(w, "close")
        assert fake_cluster.read_file("/forms") == b"abcdef"

    def test_closed_writer(self, fake_cluster):
        closed = "%s is closed" % self.CLASS_NAME
        for first in ["close", "cancel"]:
            path = "/closed/" + first
            w = self.create(path)
            self.call(w, "write", b"x")
            assert self.call(w, first) is None
            completes = len(fake_cluster.records("CompleteFile"))
            for again in ["close", "cancel", "close"]:
                assert self.call(w, again) is None
            with pytest.raises(RuntimeError, match="^%s$" % closed):
                self.call(w, "write", b"y")
            assert len(fake_cluster.records("CompleteFile")) == completes  # nothing after the first
        assert fake_cluster.status("/closed/close")["completed"] is True
        info = fake_cluster.status("/closed/cancel")
        assert info is None or info["completed"] is False

    def test_cancel_removes_the_written_blocks(self, fake_cluster):
        w = self.create("/cancelled", block_size_bytes=BLOCK)
        self.call(w, "write", DATA)
        self.call(w, "cancel")
        removed = fake_cluster.records("RemoveBlocks")
        assert len(removed) == 1 and len(removed[0]["decoded"][0]["block_ids"]) == 2
        assert fake_cluster.records("CompleteFile") == []

    def test_with_block_commits_or_cancels(self, fake_cluster):
        w = self.create("/with/ok")
        self.scoped(w, b"kept", fail=False)
        assert fake_cluster.read_file("/with/ok") == b"kept"

        w = self.create("/with/failed")
        with pytest.raises(KeyError):
            self.scoped(w, b"lost", fail=True)
        assert len(fake_cluster.records("CompleteFile")) == 1  # only /with/ok's
        with pytest.raises(RuntimeError, match="is closed"):
            self.call(w, "write", b"x")

    def test_failed_write_leaves_the_writer_failed(self, fake_cluster):
        w = self.create("/failed", block_size_bytes=BLOCK)
        self.call(w, "write", DATA[:BLOCK])  # one committed block
        fake_cluster.fail("WriteBlock", "UNAVAILABLE")
        # The worker's own status, whichever request of the block met it.
        with pytest.raises(exc.RpcError, match="WriteBlock server error for block_id=") as first:
            self.call(w, "write", DATA[BLOCK:])
        with pytest.raises(exc.RpcError) as again:
            self.call(w, "write", b"x")
        assert str(again.value) == str(first.value)
        with pytest.raises(exc.IoError, match="^block IO error: cannot complete file after a "
                                              "failed write: "):
            self.call(w, "close")
        assert self.call(w, "cancel") is None
        assert fake_cluster.records("CompleteFile") == []
        # The committed block is removed by the clean-up of the refused close.
        [removed] = fake_cluster.records("RemoveBlocks")
        assert len(removed["decoded"][0]["block_ids"]) == 1

    def test_failed_close_leaves_the_writer_closed(self, fake_cluster):
        w = self.create("/close-fails")
        self.call(w, "write", b"x")
        fake_cluster.fail("CompleteFile", "PERMISSION_DENIED", message="no")
        with pytest.raises(exc.PermissionDenied):
            self.call(w, "close")
        assert self.call(w, "close") is None
        with pytest.raises(RuntimeError, match="^%s is closed$" % self.CLASS_NAME):
            self.call(w, "write", b"y")

    def test_a_cancel_discards_what_a_failed_close_could_not(self, fake_cluster):
        # Neither the completion nor the asks answered: the close cannot tell
        # what the master holds, and leaves the file. Left for good, it would
        # keep the path taken while exists() says False.
        path = "/left"
        w = self.create(path)
        self.call(w, "write", b"x")
        fake_cluster.fail("CompleteFile", "UNAVAILABLE", count=-1)
        fake_cluster.fail("GetStatus", "UNAVAILABLE", count=-1)
        with pytest.raises(exc.KorvaneError, match="injected fault"):
            self.call(w, "close")
        assert fake_cluster.status(path)["completed"] is False
        fake_cluster.clear_faults()
        assert self.call(w, "cancel") is None
        assert fake_cluster.status(path) is None
        assert self.call(w, "close") is None  # still closed
        assert fake_cluster.records("RemoveBlocks") == []  # the delete drops them with the file
        assert self.fs_call(self._fs, "write_file", path, b"again") == 5

    def test_repr_and_no_constructor(self, fake_cluster):
        path = '/r/a "quoted" \\ name\n\ttab'
        w = self.create(path)
        shown = '%s(path="/r/a \\"quoted\\" \\\\ name\\n\\ttab")' % self.CLASS_NAME
        assert repr(w) == shown
        self.call(w, "close")
        assert repr(w) == shown
        with pytest.raises(TypeError, match="cannot create 'korvane._korvane.%s' instances"
                           % self.CLASS_NAME):
            type(w)()

    def test_released_writer_is_cleaned_up(self, fake_cluster):
        w = self.create("/dropped", block_size_bytes=BLOCK)
        self.call(w, "write", DATA)  # two committed blocks, one open
        del w
        gc.collect()
        assert fake_cluster.wait_done("Remove")  # the blocks first, then the incomplete file
        [removed] = fake_cluster.records("RemoveBlocks")
        assert len(removed["decoded"][0]["block_ids"]) == 2
        assert fake_cluster.records("CompleteFile") == []
        assert fake_cluster.status("/dropped") is None

    @pytest.mark.parametrize("how", ["cancel", "exception in with", "failed write then close",
                                     "failed write then cancel", "drop", "write_file fails"])
    def test_an_abandoned_write_frees_its_path(self, fake_cluster, how):
        path = "/again"
        if how == "write_file fails":
            fake_cluster.fail("WriteBlock", "UNAVAILABLE", skip=1)
            with pytest.raises(exc.RpcError):
                self.fs_call(self._fs, "write_file", path, DATA, block_size_bytes=BLOCK)
        else:
            w = self.create(path, block_size_bytes=BLOCK)
            if how.startswith("failed write"):
                fake_cluster.fail("WriteBlock", "UNAVAILABLE", skip=1)
                with pytest.raises(exc.RpcError):
                    self.call(w, "write", DATA)
            if how == "exception in with":
                with pytest.raises(KeyError):
                    self.scoped(w, DATA, fail=True)
            elif how == "failed write then close":
                with pytest.raises(exc.IoError):
                    self.call(w, "close")
            elif how == "drop":
                self.call(w, "write", DATA)
                del w
                gc.collect()
                assert fake_cluster.wait_done("Remove")
            else:
                self.call(w, "cancel")
        # Nothing of it is left: the path reads as absent and takes a new file.
        assert fake_cluster.status(path) is None
        assert self.fs_call(self._fs, "exists", path) is False
        assert self.fs_call(self._fs, "write_file", path, b"again") == 5
        assert self.fs_call(self._fs, "read_file", path) == b"again"


    # A close or cancel its caller gives up on part-way (an interrupted
    # blocking call, a cancelled awaitable) leaves the object closed, and the
    # clean-up it could not finish runs in the background: the incomplete
    # file must not keep its path. A CompleteFile that took effect although
    # its answer was lost leaves a complete file, which stays and reads back
    # through the client. Once the UFS stream has closed, the clean-up is the
    # one a failed CompleteFile gets: the persisted UFS file stays.
    @pytest.mark.parametrize("end, method, applied, kept, write_type", [
        ("close", "CompleteFile", False, False, None),
        ("close", "CompleteFile", True, True, None),
        ("cancel", "Remove", False, False, None),
        ("close", "CompleteFile", False, False, "CacheThrough"),
        ("close", "CompleteFile", True, True, "CacheThrough"),
    ])
    def test_an_abandoned_end_frees_its_path(self, fake_cluster, end, method, applied, kept,
                                             write_type):
        path = "/ended"
        w = self.create(path, block_size_bytes=BLOCK,
                        write_type=write_type and getattr(k.WriteType, write_type))
        self.call(w, "write", DATA)
        ufs_path = fake_cluster.status(path).get("ufs_path")
        fake_cluster.clear_records()
        # The call counts as in flight before the master applies it: a lost
        # answer is only lost once the file is complete.
        def applied_yet():
            return (fake_cluster.status(path) or {}).get("completed")
        self.abandon(fake_cluster, method, getattr(w, end), ready=applied_yet if applied else None,
                     applied=applied or None)
        fake_cluster.clear_faults()
        assert self.call(w, "close") is None  # closed all the same
        if kept:
            # The clean-up asks the master first (before any RemoveBlocks),
            # and finds the file complete.
            assert fake_cluster.wait_done("GetStatus")
            assert fake_cluster.records("RemoveBlocks") == fake_cluster.records("Remove") == []
            assert fake_cluster.read_file(path) == DATA
            assert self.fs_call(self._fs, "read_file", path) == DATA
        else:
            wait_for(lambda: fake_cluster.status(path) is None, "the incomplete file stayed")
            if end == "close":
                # The master is asked what the path names just before the
                # delete, and no blocks are removed: the lost CompleteFile may
                # still land, and would complete a file without its blocks
                # (the delete drops them with the file).
                assert len(fake_cluster.records("GetStatus")) == 1
                assert fake_cluster.records("RemoveBlocks") == []
            if write_type:
                assert fake_cluster.ufs_file(ufs_path) == DATA
                assert fake_cluster.wait_done("Remove")
                [remove] = fake_cluster.records("Remove")
                assert remove["decoded"][0]["options"]["korvane_only"] is True
            assert self.fs_call(self._fs, "write_file", path, b"again") == 5
            assert self.fs_call(self._fs, "read_file", path) == b"again"

    def test_create_file_options_and_errors(self, fake_cluster):
        fs = self._fs
        assert getattr(k, self.CLIENT_NAME).create_file.__text_signature__ == (
            "($self, path, *, write_type=None, block_size_bytes=None, recursive=False)")

        def sent_options():
            return [r["decoded"][0].get("options") for r in fake_cluster.records("CreateFile")]

        made = [self.fs_call(fs, "create_file", "/c/deep/a"),  # no options: parents made
                self.fs_call(fs, "create_file", "/c/b", recursive=False, write_type=None),
                self.fs_call(fs, "create_file", "/c/c", block_size_bytes=0),
                self.fs_call(fs, "create_file", "/c/d", block_size_bytes=-1)]
        assert {type(w).__name__ for w in made} == {self.CLASS_NAME}
        for w in made:
            self.call(w, "close")
        opts = sent_options()
        assert opts[1] == opts[0] and opts[0]["recursive"] is True
        # A block size of 0 becomes the configured one; no parents are made then.
        assert opts[2]["recursive"] is False
        assert opts[2]["block_size_bytes"] == opts[0]["block_size_bytes"] > 0
        # A negative one is the master's to judge: it goes out as given.
        assert (opts[3]["block_size_bytes"], opts[3]["recursive"]) == (-1, False)
        with pytest.raises(exc.NotFound, match="Parent path /nope does not exist"):
            self.fs_call(fs, "create_file", "/nope/x", block_size_bytes=0)

        for args, kwargs, error, text in [
            ((1,), {}, TypeError, "argument 'path': "),
            (("/c/e",), {"write_type": 1}, TypeError,
             "argument 'write_type': 'int' object cannot be cast as 'WriteType'"),
            (("/c/e",), {"block_size_bytes": 2 ** 63}, OverflowError, ""),
            (("/c/e",), {"recursive": 1}, TypeError, "argument 'recursive': "),
            (("/c/e", True), {}, TypeError, "takes 1 positional argument"),
        ]:
            with pytest.raises(error) as e:
                fs.create_file(*args, **kwargs)  # at the call (no awaitable made)
            assert text in str(e.value), (args, kwargs)
        assert len(sent_options()) == 5

    def test_writer_outlives_its_client(self, fake_cluster):
        w = self.create("/outlives")
        self.fs_call(self._fs, "close")
        with pytest.raises(RuntimeError, match="^%s is closed$" % self.CLIENT_NAME):
            self._fs.create_file("/other")
        self.call(w, "write", b"still")
        self.call(w, "close")
        assert fake_cluster.read_file("/outlives") == b"still"

class TestAsyncFileWriter(WriterTests):
    CLASS_NAME = "AsyncFileWriter"
    CLIENT_NAME = "AsyncKorvane"
    ENTER, EXIT = "__aenter__", "__aexit__"
    DOCS = {
        "cls": "Coroutine-returning streaming file writer.\n",
        "write": "`await writer.write(data)` → number of bytes accepted.\n",
        "close": "`await writer.close()` — finalise the file. Idempotent.",
        "cancel": ("`await writer.cancel()` — abandon all uncommitted state and let\n"
                   "the master discard the (incomplete) file. Idempotent."),
        "__aenter__": None,
    }

    @pytest.fixture
    def loop(self):
        self._loop = asyncio.new_event_loop()
        yield self._loop
        self._loop.close()

    def run(self, make):
        """Runs make() (an awaitable, made inside the loop) to its end."""
        async def go():
            return await make()
        return self._loop.run_until_complete(go())

    def connect(self, config):
        return self.run(lambda: k.AsyncKorvane.connect(config))

    def fs_call(self, fs, name, *args, **kwargs):
        return self.run(lambda: getattr(fs, name)(*args, **kwargs))

    def call(self, w, name, *args):
        return self.run(lambda: getattr(w, name)(*args))

    def scoped(self, w, data, fail):
        async def go():
            async with w as entered:
                assert entered is w
                await w.write(data)
                if fail:
                    raise KeyError("inside")
        self._loop.run_until_complete(go())


    def abandon(self, cluster, method, make, ready=None, **fault):
        """Cancels the awaitable of make() once a `method` call it made hangs
        (and `ready()`, when given, holds)."""
        cluster.fault(method, action="hang", **fault)

        async def body():
            pending = make()
            await wait_for_async(
                lambda: cluster.counters(method)["in_flight"] > 0 and (ready is None or ready()),
                "%s never reached the cluster" % method)
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
        self.run(body)

    # --- what only the awaitable class has ---------------------------------

    @pytest.fixture
    def placed(self, testing, request):
        testing.place_steps(request.param)
        yield
        testing.place_steps("load")

    # Whether later steps run on the loop or on the runtime, first steps run
    # as the calls are made.
    @pytest.mark.parametrize("placed", ["load", "runtime"], indirect=True)
    def test_gathered_calls_take_effect_in_call_order(self, fake_cluster, placed):
        w = self.create("/order", block_size_bytes=BLOCK)
        parts = [bytes([i]) * (37 * i + 1) for i in range(30)]  # across block boundaries

        async def body():
            calls = [w.write(p) for p in parts] + [w.close(), w.write(b"late")]
            return await asyncio.gather(*reversed(calls), return_exceptions=True)

        late, closed, *written = self.run(body)
        assert list(reversed(written)) == [len(p) for p in parts] and closed is None
        assert isinstance(late, RuntimeError) and str(late) == "AsyncFileWriter is closed"
        assert fake_cluster.read_file("/order") == b"".join(parts)

    def test_cancelled_write_leaves_the_writer_failed(self, fake_cluster):
        # The worker stops reading: the write sends its first block and then
        # waits for the block's acknowledgement, which never comes.
        fake_cluster.fault("WriteBlock", action="stall_reads")
        w = self.create("/stalled", block_size_bytes=BLOCK)

        async def body():
            pending = w.write(DATA)
            deadline = asyncio.get_running_loop().time() + 10
            while fake_cluster.counters("WriteBlock")["in_flight"] == 0:
                assert asyncio.get_running_loop().time() < deadline
                await asyncio.sleep(0.01)
            assert not pending.done()
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending

        self.run(body)
        with pytest.raises(exc.IoError, match="a write was abandoned before it finished"):
            self.call(w, "write", b"x")
        with pytest.raises(exc.IoError, match="cannot complete file after a failed write"):
            self.call(w, "close")
        assert self.call(w, "cancel") is None
        assert fake_cluster.records("CompleteFile") == []

    def test_methods_need_a_running_loop(self, fake_cluster):
        w = self.create("/no-loop")
        for call in [lambda: w.write(b"x"), w.close, w.cancel, w.__aenter__, w.__aexit__]:
            with pytest.raises(RuntimeError, match="^no running event loop$"):
                call()
        with pytest.raises(TypeError, match="got str"):
            w.write("text")  # the data is checked before the loop is looked for
        self.call(w, "write", b"ok")  # untouched by the refused calls
        self.call(w, "close")
        assert fake_cluster.read_file("/no-loop") == b"ok"

    def test_aexit_cancels_for_any_exception_type(self, fake_cluster):
        w = self.create("/aexit")
        self.call(w, "write", b"x")
        assert self.run(lambda: w.__aexit__(1)) is None
        with pytest.raises(RuntimeError, match="is closed"):
            self.call(w, "write", b"y")
        assert fake_cluster.records("CompleteFile") == []

    def test_writer_released_with_a_write_in_flight(self, fake_cluster):
        # The write's operation holds the last share of the writer: the
        # clean-up starts where it ends, on the loop's thread.
        async def body():
            w = await self._fs.create_file("/in-flight", block_size_bytes=BLOCK, recursive=True)
            pending = w.write(DATA)
            del w
            gc.collect()
            return await pending

        assert self.run(body) == len(DATA)
        assert fake_cluster.wait_done("RemoveBlocks")
        assert fake_cluster.records("CompleteFile") == []

class TestFileWriter(WriterTests):
    CLASS_NAME = "FileWriter"
    CLIENT_NAME = "Korvane"
    ENTER, EXIT = "__enter__", "__exit__"
    DOCS = {"cls": None, "write": None, "close": None, "cancel": None, "__enter__": None,
            "__exit__": "On unhandled exception in `with` block, cancel instead of close."}

    def connect(self, config):
        return k.Korvane(config)

    def fs_call(self, fs, name, *args, **kwargs):
        return getattr(fs, name)(*args, **kwargs)

    def call(self, w, name, *args):
        return getattr(w, name)(*args)

    def scoped(self, w, data, fail):
        with w as entered:
            assert entered is w
            w.write(data)
            if fail:
                raise KeyError("inside")

    def abandon(self, cluster, method, call, ready=None, **fault):
        """Interrupts call() (as Ctrl-C does) once a `method` call it made hangs
        (and `ready()`, when given, holds)."""
        interrupt_hung_call(cluster, method, call, ready=ready, **fault)

    # --- the guard and threads -------------------------------------------------

    LOOP_TEXT = ("sync streaming methods cannot be invoked from inside an asyncio event loop; "
                 "use the async streaming classes and `await` instead")

    def test_refused_inside_a_running_loop(self, fake_cluster):
        w = self.create("/in-loop")
        refused = [lambda: w.write(b"x"), w.close, w.cancel, lambda: w.__exit__(None),
                   lambda: w.__exit__(KeyError)]

        async def inside():
            for call in refused:
                with pytest.raises(RuntimeError) as e:
                    call()
                assert str(e.value) == self.LOOP_TEXT
            with pytest.raises(TypeError, match="got str"):
                w.write("text")  # the data is checked before the guard
            assert w.__enter__() is w and repr(w) == 'FileWriter(path="/in-loop")'

        asyncio.run(inside())
        w.write(b"after")  # the refused calls touched nothing
        w.close()
        assert fake_cluster.read_file("/in-loop") == b"after"
        asyncio.run(inside())  # closed: still the guard's refusal, not a no-op

    def test_refused_inside_the_runtime(self, fake_cluster, testing):
        w = self.create("/in-runtime")
        with pytest.raises(RuntimeError, match="^sync streaming methods cannot be invoked from "
                                               "inside a Boost.Asio runtime; use "
                                               "`AsyncFileReader` / `AsyncFileWriter` from "
                                               "your async code instead$"):
            testing.call_inside_runtime(lambda: w.write(b"x"))
        w.write(b"ok")
        w.close()
        assert fake_cluster.read_file("/in-runtime") == b"ok"

    def test_exit_takes_none_or_a_class(self, fake_cluster):
        w = self.create("/exit")
        w.write(b"x")
        with pytest.raises(TypeError, match="^argument 'exc_type': 'int' object cannot be cast "
                                            "as 'type'$"):
            w.__exit__(1)
        assert w.write(b"y") == 1  # still open
        assert w.__exit__(KeyError, None, None) is False
        assert fake_cluster.records("CompleteFile") == []
        with pytest.raises(RuntimeError, match="^FileWriter is closed$"):
            w.write(b"z")

    def test_two_threads_on_one_writer(self, fake_cluster):
        w = self.create("/threads", block_size_bytes=BLOCK)
        run, rounds = 50, 40

        def writer(tag):
            for _ in range(rounds):
                assert w.write(tag * run) == run

        threads = [threading.Thread(target=writer, args=(tag,)) for tag in (b"a", b"b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
            assert not t.is_alive()
        w.close()
        content = fake_cluster.read_file("/threads")
        chunks = [content[i:i + run] for i in range(0, len(content), run)]
        assert sorted(chunks) == [b"a" * run] * rounds + [b"b" * run] * rounds


# A forked child cannot use korvane, but it may still let go of a writer it
# inherited: that must leave the parent's file and connections alone (no
# clean-up of the "abandoned" file, no use of the parent's streams).
FORK_PARENT = """
import gc, os, sys
import korvane as k

fs = k.Korvane(k.Config(%r))
w = fs.create_file("/w")
w.write(b"abc")
pid = os.fork()
if pid == 0:
    %s
os.waitpid(pid, 0)
print("exists", fs.exists("/w"), flush=True)  # still being written: False
w.write(b"def")
w.close()
print("closed", flush=True)
"""


@pytest.mark.parametrize("child", [
    "del w; gc.collect(); os._exit(0)",  # dropped by the child's own code
    "sys.exit(0)",                       # dropped as the child's interpreter ends
], ids=["dropped", "at-exit"])
def test_a_forked_child_letting_go_of_an_inherited_writer_leaves_the_parent_intact(
        fake_cluster, child):
    try:
        r = run_python(FORK_PARENT % (fake_cluster.master_address(), child), timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail("hung after printing %r" % (e.stdout or b""))
    assert (r.returncode, r.stdout.splitlines()) == (0, ["exists False", "closed"]), r.stderr
    assert fake_cluster.read_file("/w") == b"abcdef"
    assert "Remove" not in [rec["name"] for rec in fake_cluster.records()]
