"""The asyncio file-system client against the fake cluster.

`ClientTests` (client_tests.py) holds what every file-system client must do, written against a
small driver (`connect`, `call`, `close`); `TestAsyncKorvane` runs it for
`AsyncKorvane` with `AsyncDriver` and adds what only the asynchronous client
has (awaitables, `async with`, close without a running loop). The blocking `Korvane` reuses
`ClientTests` with a driver of its own.
"""

import asyncio
import inspect
import os
import socket

import pytest

import korvane as k
from korvane import exceptions as exc
from client_tests import ClientTests
from support import AsyncDriver, run_python, wait_for_async


class TestAsyncKorvane(AsyncDriver, ClientTests):
    # --- what only the asynchronous client has ------------------------------

    def test_class_surface(self):
        names = [n for n in vars(k.AsyncKorvane) if not n.startswith("__") or n in (
            "__aenter__", "__aexit__")]
        assert names == [
            "connect", "get_status", "list_status", "list_status_grouped", "exists",
            "batch_get_status", "batch_exists", "batch_open_file", "batch_create_file",
            "batch_create_dir", "batch_rename", "batch_delete", "batch_list_status",
            "batch_list_status_grouped", "mkdir", "delete", "delete_with_options", "rename",
            "read_file", "read_range", "write_file", "open_file", "create_file",
            "acquire_worker_for_block", "positioned_read", "close", "__aenter__", "__aexit__"]
        sig = lambda name: getattr(k.AsyncKorvane, name).__text_signature__  # noqa: E731
        assert sig("connect") == "(config)"
        assert sig("list_status") == "($self, path, *, recursive=False)"
        assert sig("batch_delete") == (
            "($self, paths, *, recursive=False, unchecked=False, korvane_only=False)")
        assert sig("__aexit__") == "($self, _exc_type=None, _exc_value=None, _traceback=None)"
        assert str(inspect.signature(k.AsyncKorvane.rename)) == "(self, /, src, dst)"
        assert sig("write_file") == (
            "($self, path, data, *, write_type=None, block_size_bytes=None, recursive=False)")
        assert "BATCH_CONCURRENCY_LIMIT" in k.AsyncKorvane.batch_get_status.__doc__
        assert not hasattr(k, "BATCH_CONCURRENCY_LIMIT")

    def test_connect_repr_and_lifecycle(self, fake_cluster):
        with pytest.raises(TypeError, match="^argument 'config': 'str' object cannot be cast as "
                                            "'Config'$"):
            k.AsyncKorvane.connect("kvn://x")
        with pytest.raises(TypeError, match="cannot create 'korvane._korvane.AsyncKorvane'"):
            k.AsyncKorvane()
        cfg = k.Config(fake_cluster.master_address())
        fs = self.connect(fake_cluster)
        self.close(self.connect(fake_cluster))
        assert repr(fs) == 'AsyncKorvane(master="%s")' % fake_cluster.master_address()
        assert type(fs).connect is k.AsyncKorvane.connect  # reachable through the instance too

        async def body():
            # Errors of the call come at the call, before any awaitable.
            fs.close()  # not awaited: the client is closed at once
            with pytest.raises(RuntimeError, match="^AsyncKorvane is closed$"):
                fs.get_status("/x")
            assert await fs.close() is None
            other = await fs.connect(cfg)
            async with other as entered:
                assert entered is other
            assert repr(other) == "AsyncKorvane(<closed>)"
            async with other:  # a closed client enters and leaves normally
                pass
            third = await k.AsyncKorvane.connect(cfg)
            with pytest.raises(KeyError):
                async with third:
                    raise KeyError("propagates")
            assert repr(third) == "AsyncKorvane(<closed>)"
        self.run(body())
        assert repr(fs) == "AsyncKorvane(<closed>)"

    def test_a_refused_master_is_named_with_the_reason(self):
        with socket.socket() as s:  # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            address = "127.0.0.1:%d" % s.getsockname()[1]
        async def go():
            return await k.AsyncKorvane.connect(k.Config(address))
        with pytest.raises(exc.RpcError) as info:
            self.run(go())
        text = str(info.value)
        assert text.startswith("gRPC transport error: cannot connect to %s: " % address), text
        assert "Connection refused" in text and text.endswith(" \u2014 transport error"), text

    def test_aexit_refuses_a_non_class_and_leaves_the_client_open(self, fake_cluster, fs):
        async def body():
            with pytest.raises(TypeError, match="^argument '_exc_type': 'int' object cannot be "
                                                "cast as 'type'$"):
                fs.__aexit__(1)
            assert await fs.exists("/") is True
        self.run(body())

    @pytest.mark.parametrize("how", ["close", "__aexit__"])
    def test_close_without_a_running_loop_still_closes(self, fake_cluster, how):
        fs = self.connect(fake_cluster)
        with pytest.raises(RuntimeError, match="no running event loop"):
            fs.get_status("/")  # an operation starts nothing and leaves the client open
        assert repr(fs).startswith("AsyncKorvane(master=")
        with pytest.raises(RuntimeError, match="no running event loop"):
            getattr(fs, how)()
        # The call took the handle before it asked for the loop.
        assert repr(fs) == "AsyncKorvane(<closed>)"

        async def body():
            with pytest.raises(RuntimeError, match="^AsyncKorvane is closed$"):
                fs.exists("/")
            assert await fs.close() is None
        self.run(body())

    def test_an_operation_started_before_close_completes(self, fake_cluster, fs):
        fake_cluster.put_file("/late/f", b"x")
        fake_cluster.fault("ListStatus", delay_ms=200)

        async def body():
            listing = fs.list_status("/late")
            batch = fs.batch_get_status(["/late/f"] * 100)
            await fs.close()
            assert [s.path for s in await listing] == ["/late/f"]
            assert len(await batch) == 100
        self.run(body())

    def test_a_slow_first_entry_holds_back_the_window(self, fake_cluster, fs):
        # The first entry hangs; the 63 after it end at once but wait for it
        # in the window, so the 65th is never sent.
        fake_cluster.fault("GetStatus", action="hang", path="/slow")

        async def body():
            batch = fs.batch_get_status(["/slow"] + ["/x"] * 149)
            await wait_for_async(lambda: fake_cluster.counters("GetStatus")["calls"] == 64 and
                                 fake_cluster.counters("GetStatus")["in_flight"] == 1)
            await asyncio.sleep(0.1)  # room for a wrong 65th request
            assert fake_cluster.counters("GetStatus")["calls"] == 64
            batch.cancel()
            with pytest.raises(asyncio.CancelledError):
                await batch
            # Cancelling dropped the hung entry's call and started nothing more.
            await wait_for_async(lambda: fake_cluster.counters("GetStatus")["in_flight"] == 0)
            assert fake_cluster.counters("GetStatus")["calls"] == 64
        self.run(body())

    def test_a_cancellation_that_comes_after_an_end_starts_nothing_more(self):
        # The batch is cancelled after an entry ended but before the batch
        # went on from that end: the freed place must stay empty.
        import korvane._korvane_testing as t
        assert t.batch_cancelled_after_an_end(100) == (64, True)

    def test_write_holds_the_data_of_the_moment_of_the_call(self, fake_cluster, fs):
        async def body():
            buf = bytearray(b"before")
            pending = fs.write_file("/copy", buf)  # started here, awaited below
            buf[:] = b"AFTER!"
            return await pending
        assert self.run(body()) == 6
        assert fake_cluster.read_file("/copy") == b"before"

    def test_abandoned_connects_leave_no_connection_open(self, fake_cluster):
        # Connects cancelled at once, while their channels to the master are
        # still being set up (as a program that retries connects under a
        # time-out does): none of their connections may stay open. Whether
        # set-ups are caught at the wrong moment depends on timing, most of
        # all in a fresh process, so a few fresh processes try.
        port = int(fake_cluster.master_address().rsplit(":", 1)[1])
        script = f"""
            import asyncio, sys
            sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
            from support import connections_to, wait_for_async
            import korvane as k
            cfg = k.Config("127.0.0.1:{port}", properties={{
                "korvane.user.master.connection.pool.size": "3",
                "korvane.security.authentication.type": "NOSASL"}})

            async def main():
                for _ in range(60):
                    pending = asyncio.ensure_future(k.AsyncKorvane.connect(cfg))
                    pending.cancel()
                    try:
                        await pending
                    except asyncio.CancelledError:
                        pass
                await wait_for_async(lambda: connections_to({port}) == 0,
                                     lambda: f"{{connections_to({port})}} connections left open")
            asyncio.run(main())
        """
        for _ in range(3):
            r = run_python(script)
            assert r.returncode == 0, r.stderr[-1500:]

    def test_released_without_close(self, fake_cluster):
        import gc
        import weakref
        fs = self.connect(fake_cluster)
        ref = weakref.ref(fs)
        del fs
        gc.collect()
        assert ref() is None
