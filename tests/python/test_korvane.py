"""The blocking file-system client against the fake cluster.

`TestKorvane` runs the behaviour every file-system client shares
(`ClientTests`) with the blocking driver `KorvaneDriver`, and adds what only
`Korvane` has: the guards of the blocking road, the process check after fork,
`with`, and the close that a guard refuses.
"""

import asyncio
import gc
import os
import signal
import threading
import time
import weakref

import pytest

import korvane as k
from korvane import exceptions as exc
from client_tests import ClientTests
from support import KorvaneDriver
from support import wait_for as until

CLOSED = "^Korvane is closed$"
INSIDE_LOOP = ("Korvane sync methods cannot be invoked from inside an asyncio event loop; use "
               "`AsyncKorvane` and `await` instead")
INSIDE_RUNTIME = ("Korvane sync methods cannot be invoked from inside a Boost.Asio runtime; use "
                  "`AsyncKorvane` from your async code instead")


def in_loop(fn):
    """Runs fn() inside a coroutine on a running event loop; returns what it returns."""
    async def body():
        return fn()
    return asyncio.run(body())


class TestKorvane(KorvaneDriver, ClientTests):
    # --- the class ------------------------------------------------------------

    def test_class_surface(self):
        names = [n for n in vars(k.Korvane) if not n.startswith("__") or n in (
            "__enter__", "__exit__")]
        assert names == [
            "get_status", "list_status", "list_status_grouped", "exists", "batch_get_status",
            "batch_exists", "batch_create_file", "batch_create_dir", "batch_rename",
            "batch_delete", "batch_list_status", "batch_list_status_grouped", "mkdir", "delete",
            "delete_with_options", "rename", "read_file", "read_range", "write_file", "open_file", "create_file",
            "acquire_worker_for_block", "positioned_read", "close", "__enter__", "__exit__"]
        assert k.Korvane.__text_signature__ == "(config)"
        assert k.Korvane.__doc__.startswith("Synchronous (blocking) Korvane filesystem client.\n")
        sig = lambda name: getattr(k.Korvane, name).__text_signature__  # noqa: E731
        assert sig("batch_delete") == (
            "($self, paths, *, recursive=False, unchecked=False, korvane_only=False)")
        assert sig("__exit__") == "($self, _exc_type=None, _exc_value=None, _traceback=None)"
        assert sig("close") == sig("__enter__") == "($self)"
        # Each docstring summarises its own method as a call on `fs`.
        for name in names:
            if not name.startswith("__"):
                assert getattr(k.Korvane, name).__doc__.startswith("`fs.%s(" % name), name
        assert k.Korvane.__enter__.__doc__ is None  # only the signature line
        assert k.Korvane.batch_list_status_grouped.__doc__ == (
            "`fs.batch_list_status_grouped(dirs, *, recursive=False)` → `list[URIStatusList]`.\n\n"
            "Synchronous lazy counterpart to `batch_list_status`. See\n"
            "`AsyncKorvane.batch_list_status_grouped` for performance rationale.")
        assert k.Korvane.close.__doc__ == (
            "`fs.close()` — release master + worker connections.\n\n"
            "Idempotent: calling close on an already-closed instance is a no-op.\n"
            "After close, every other method raises `RuntimeError`.")

    def test_docstring_summaries(self):
        # The one-line summary that opens each docstring (after the signature),
        # and the notes whose wording is fixed.
        summaries = {
            "get_status": "`fs.get_status(path)` → `URIStatus`.",
            "list_status": "`fs.list_status(path, recursive=False)` → `list[URIStatus]`.",
            "list_status_grouped":
                "`fs.list_status_grouped(path, recursive=False)` → `URIStatusList`.",
            "exists": "`fs.exists(path)` → `bool`.",
            "batch_get_status": "`fs.batch_get_status(paths)` → `list[URIStatus]`.",
            "batch_exists": "`fs.batch_exists(paths)` → `list[bool]`.",
            "batch_create_file": "`fs.batch_create_file(paths, *, write_type=None, "
                                 "block_size_bytes=None, recursive=False)` → `list[int]`.",
            "batch_create_dir": "`fs.batch_create_dir(paths, *, recursive=False)`.",
            "batch_rename": "`fs.batch_rename(pairs)`.",
            "batch_delete": "`fs.batch_delete(paths, *, recursive=False, unchecked=False, "
                            "korvane_only=False)`.",
            "batch_list_status":
                "`fs.batch_list_status(dirs, *, recursive=False)` → `list[list[URIStatus]]`.",
            "mkdir": "`fs.mkdir(path, recursive=False)`.",
            "delete": "`fs.delete(path, *, recursive=False, unchecked=False, "
                      "korvane_only=False)`.",
            "delete_with_options": "`fs.delete_with_options(path, opts)` — same as `delete()` "
                                   "but takes",
            "rename": "`fs.rename(src, dst)`.",
            "read_file": "`fs.read_file(path)` → `bytes` (full file contents).",
            "read_range": "`fs.read_range(path, offset, length)` → `bytes`.",
            "write_file": "`fs.write_file(path, data, *, write_type=None, "
                          "block_size_bytes=None, recursive=False)` → `int`.",
            "open_file": "`fs.open_file(path)` → `FileReader` (sync).",
            "create_file": "`fs.create_file(path, *, write_type=None, block_size_bytes=None, "
                           "recursive=False)` → `FileWriter`.",
            "acquire_worker_for_block":
                "`fs.acquire_worker_for_block(block_id)` → `AsyncWorkerClient`.",
            "positioned_read": "`fs.positioned_read(path, *, block_index=0, offset=0, "
                               "length=-1, chunk_size=1<<20)` → `bytes`.",
        }
        for name, line in summaries.items():
            assert getattr(k.Korvane, name).__doc__.split("\n")[0] == line, name
        full = {
            "mkdir": ("`fs.mkdir(path, recursive=False)`.\n\n"
                      "Idempotent: creating an already-existing directory is a no-op\n"
                      "(the underlying SDK hard-wires `allow_exists=true`)."),
            "delete_with_options": ("`fs.delete_with_options(path, opts)` — same as `delete()` "
                                    "but takes\na pre-built `DeleteOptions` instance."),
            "batch_get_status": ("`fs.batch_get_status(paths)` → `list[URIStatus]`.\n\n"
                                 "Concurrent `get_status` for every path with bounded "
                                 "concurrency\n(at most `BATCH_CONCURRENCY_LIMIT` RPCs in "
                                 "flight); results in\ninput order. The\n"
                                 "whole batch fails on the first error."),
            "batch_list_status": ("`fs.batch_list_status(dirs, *, recursive=False)` → "
                                  "`list[list[URIStatus]]`.\n\n"
                                  "Lists each directory with bounded concurrency (at most\n"
                                  "`BATCH_CONCURRENCY_LIMIT` RPCs in flight) and returns the "
                                  "entries\nfor each directory in input order as a "
                                  "list-of-lists."),
        }
        for name, doc in full.items():
            assert getattr(k.Korvane, name).__doc__ == doc, name

    def test_construction(self, fake_cluster):
        cfg = k.Config(fake_cluster.master_address())
        fs = k.Korvane(config=cfg)
        assert repr(fs) == 'Korvane(master="%s")' % fake_cluster.master_address()
        assert fs.exists("/") is True
        fs.close()
        assert repr(fs) == "Korvane(<closed>)"
        k.Korvane(cfg).close()  # the Config is left as it was and can be used again

        with pytest.raises(TypeError, match="^argument 'config': 'str' object cannot be cast as "
                                            "'Config'$"):
            k.Korvane("kvn://x")
        with pytest.raises(TypeError, match=r"^Korvane.__new__\(\) missing 1 required"):
            k.Korvane()

    def test_a_failed_connection_creates_nothing(self, fake_cluster):
        address = fake_cluster.master_address()
        fake_cluster.stop("master0")
        with pytest.raises(exc.RpcError, match="^gRPC transport error: "):
            k.Korvane(k.Config(address))

    def test_with_closes_and_lets_the_exception_through(self, fake_cluster):
        cfg = k.Config(fake_cluster.master_address())
        with k.Korvane(cfg) as fs:
            assert isinstance(fs, k.Korvane) and fs.exists("/")
        assert repr(fs) == "Korvane(<closed>)"
        with pytest.raises(RuntimeError, match=CLOSED):
            fs.exists("/")
        with fs as again:  # a closed client enters and leaves
            assert again is fs

        other = k.Korvane(cfg)
        with pytest.raises(ValueError, match="^inside$"):
            with other:
                raise ValueError("inside")
        assert repr(other) == "Korvane(<closed>)"

        third = k.Korvane(cfg)
        with pytest.raises(TypeError, match="^argument '_exc_type': 'int' object cannot be "
                                            "cast as 'type'$"):
            third.__exit__(1)
        assert third.exists("/") is True  # still open
        assert third.__exit__(KeyError, KeyError("x"), None) is False
        assert repr(third) == "Korvane(<closed>)"

    def test_released_without_close(self, fake_cluster):
        fs = self.connect(fake_cluster)
        ref = weakref.ref(fs)
        del fs
        gc.collect()
        assert ref() is None

    # --- the guards -------------------------------------------------------------

    def test_refused_inside_a_running_loop(self, fake_cluster, fs):
        cfg = k.Config(fake_cluster.master_address())
        # A new connection authenticates first; the calls ask for a status.
        def calls():
            return [fake_cluster.counters(m)["calls"] for m in (
                "authenticate", "GetStatus", "CreateFile", "ReadBlock")]

        before = calls()
        for call in (lambda: fs.exists("/"), lambda: fs.batch_exists([]),
                     lambda: fs.read_file("/f"), lambda: fs.read_range("/f", 0, 1),
                     lambda: fs.open_file("/f"), lambda: fs.write_file("/w", b"x"),
                     lambda: fs.create_file("/w"), lambda: fs.batch_create_file(["/w"]),
                     lambda: fs.positioned_read("/f"), lambda: fs.acquire_worker_for_block(1),
                     lambda: k.Korvane(cfg)):
            with pytest.raises(RuntimeError) as e:
                in_loop(call)
            assert str(e.value) == INSIDE_LOOP
        assert calls() == before  # nothing reached the cluster
        # Argument errors and the data conversion come before the guard.
        with pytest.raises(TypeError, match="argument 'path'"):
            in_loop(lambda: fs.exists(1))
        with pytest.raises(TypeError, match="got str"):
            in_loop(lambda: fs.write_file("/w", "text"))

    def test_a_closed_client_in_a_loop_says_it_is_closed(self, fake_cluster, fs):
        fs.close()
        with pytest.raises(RuntimeError, match=CLOSED):
            in_loop(lambda: fs.get_status("/"))
        assert in_loop(fs.close) is None

    def test_allowed_on_an_executor_thread_of_a_loop(self, fake_cluster, fs):
        async def body():
            return await asyncio.get_running_loop().run_in_executor(None, fs.exists, "/")
        assert asyncio.run(body()) is True

    def test_refused_on_a_runtime_thread(self, fake_cluster, fs, testing):
        cfg = k.Config(fake_cluster.master_address())
        for call in (lambda: fs.list_status("/"), lambda: k.Korvane(cfg), fs.close):
            with pytest.raises(RuntimeError) as e:
                testing.call_inside_runtime(call)
            assert str(e.value) == INSIDE_RUNTIME
        # The refused close still closed the client.
        with pytest.raises(RuntimeError, match=CLOSED):
            fs.exists("/")

    def test_a_refused_close_still_closes_the_context(self, fake_cluster):
        # Closing a context sends a last metrics heartbeat (the periodic ones are
        # an hour apart here): it shows that the context's background work was
        # stopped although the call refused.
        fs = k.Korvane(k.Config(fake_cluster.master_address(), properties={
            "korvane.user.metrics.heartbeat.interval": "3600000"}))
        assert fake_cluster.records("MetricsHeartbeat") == []
        fs.exists("/")  # a counted call, so that the last report has something to send
        with pytest.raises(RuntimeError) as e:
            in_loop(fs.close)
        assert str(e.value) == INSIDE_LOOP
        assert fake_cluster.wait_done("MetricsHeartbeat")
        assert repr(fs) == "Korvane(<closed>)"
        with pytest.raises(RuntimeError, match=CLOSED):
            fs.exists("/")
        assert fs.close() is None

    # --- threads ------------------------------------------------------------

    @pytest.mark.parametrize("what", ["read_file", "FileReader.read", "FileWriter.write"])
    def test_the_lock_is_released_during_a_long_wait(self, fake_cluster, fs, what):
        fake_cluster.put_file("/big", b"x" * 4096)
        if what == "read_file":
            method, call = "ReadBlock", lambda: fs.read_file("/big")
        elif what == "FileReader.read":
            reader = fs.open_file("/big")
            method, call = "ReadBlock", lambda: reader.read(10)
        else:
            # The write fills its first block, then waits for the worker's
            # answer to that block's end, which never comes.
            writer = fs.create_file("/w", block_size_bytes=1024, recursive=True)
            method, call = "WriteBlock", lambda: writer.write(b"y" * 2500)
        fake_cluster.fault(method, action="stall_reads")
        outcome = []

        def waiting():
            try:
                outcome.append(call())
            except Exception as e:  # noqa: BLE001: handed to the main thread
                outcome.append(e)

        th = threading.Thread(target=waiting)
        th.start()
        try:
            # This thread runs Python code while the call waits in the worker.
            until(lambda: fake_cluster.counters(method)["in_flight"] == 1)
            assert th.is_alive() and outcome == []
        finally:
            fake_cluster.stop("worker0")  # ends the stalled call
            th.join(30)
        assert not th.is_alive() and isinstance(outcome[0], (exc.RpcError, exc.IoError))

    @pytest.fixture
    def default_sigint(self):
        # A test process started as a background job inherits SIGINT ignored,
        # and Python then installs no handler of its own: Ctrl-C would do nothing.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        yield
        signal.signal(signal.SIGINT, previous)

    def test_a_slow_first_entry_holds_back_the_window_until_ctrl_c(self, fake_cluster, fs,
                                                                   default_sigint):
        # The first entry hangs; the 63 after it end at once but wait for it
        # in the window, so the 65th is never sent. Ctrl-C (sent by a helper
        # thread, whatever it saw) then cancels the batch.
        fake_cluster.fault("GetStatus", action="hang", path="/slow")
        seen = []

        def interrupt():
            try:
                until(lambda: fake_cluster.counters("GetStatus")["calls"] == 64 and
                      fake_cluster.counters("GetStatus")["in_flight"] == 1)
                time.sleep(0.1)  # room for a wrong 65th request
            finally:
                seen.append(fake_cluster.counters("GetStatus")["calls"])
                os.kill(os.getpid(), signal.SIGINT)

        th = threading.Thread(target=interrupt)
        th.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                fs.batch_get_status(["/slow"] + ["/x"] * 149)
        finally:
            th.join(30)
        assert seen == [64]
        # The hung entry's call was dropped, and nothing more was started.
        until(lambda: fake_cluster.counters("GetStatus")["in_flight"] == 0)
        assert fake_cluster.counters("GetStatus")["calls"] == 64
        assert fs.exists("/") is True  # the client goes on

    # (close() is left out: its wait for the last metrics report ends on its
    # own after 3 s, so an interruption could come too late on a busy host.)
    @pytest.mark.parametrize("method, call", [
        ("GetStatus", lambda fs: fs.get_status("/")),
        ("ReadBlock", lambda fs: fs.read_file("/f")),
    ], ids=["get_status", "read_file"])
    def test_ctrl_c_ends_a_hung_call(self, fake_cluster, default_sigint, method, call):
        fs = k.Korvane(k.Config(fake_cluster.master_address()))
        fake_cluster.put_file("/f", b"data")
        fake_cluster.fault(method, action="hang")

        def interrupt():
            try:
                until(lambda: fake_cluster.counters(method)["in_flight"] == 1)
            finally:
                os.kill(os.getpid(), signal.SIGINT)

        th = threading.Thread(target=interrupt)
        th.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                call(fs)
        finally:
            th.join(30)
        # The hung request went with the call.
        until(lambda: fake_cluster.counters(method)["in_flight"] == 0)
        assert fs.read_file("/f") == b"data"  # the client goes on
        fs.close()

    def test_a_call_in_progress_outlives_close(self, fake_cluster, fs):
        fake_cluster.put_file("/late/f", b"x")
        fake_cluster.fault("ListStatus", delay_ms=500)
        outcome = []
        th = threading.Thread(target=lambda: outcome.append(fs.list_status("/late")))
        th.start()
        # Once the master has the request, the call holds its own handle copy.
        until(lambda: fake_cluster.records("ListStatus"))
        fs.close()
        th.join(30)
        assert [s.path for s in outcome[0]] == ["/late/f"]

    # --- fork ---------------------------------------------------------------

    def test_a_forked_child_refuses_with_both_process_ids(self, fake_cluster, fs):
        cfg = k.Config(fake_cluster.master_address())
        closed = k.Korvane(cfg)
        closed.close()
        parent = os.getpid()
        read_end, write_end = os.pipe()
        child = os.fork()
        if child == 0:  # the child: report every outcome through the pipe, then leave
            try:
                lines = []
                for name, call in [("exists", lambda: fs.exists("/")), ("close", fs.close),
                                   ("closed", closed.close), ("new", lambda: k.Korvane(cfg))]:
                    try:
                        call()
                        lines.append("%s returned" % name)
                    except RuntimeError as e:
                        lines.append("%s %s" % (name, e))
                lines.append("repr " + repr(fs))
                lines.append("enter %s" % (fs.__enter__() is fs))
                os.write(write_end, "\n".join(lines).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            lines = pipe.read().decode().split("\n")
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        # The advice is what works: a new client in the child is refused too.
        fork_text = ("Korvane cannot be used after fork (created in pid=%d, now in pid=%d); "
                     "a forked child cannot use korvane at all: start worker processes with the "
                     "'spawn' or 'forkserver' multiprocessing start method and connect there"
                     % (parent, child))
        # An already closed client refuses there too: the process is checked first.
        assert lines[:3] == ["exists " + fork_text, "close " + fork_text, "closed " + fork_text]
        # A new client in this child refuses at once instead of hanging.
        assert lines[3].startswith("new korvane cannot run operations in process %d" % child)
        assert lines[4:] == ['repr Korvane(master="%s")' % fake_cluster.master_address(),
                             "enter True"]
        assert fs.exists("/") is True  # the parent's client is unaffected
