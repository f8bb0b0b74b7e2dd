"""The worker block clients, AsyncWorkerClient and WorkerClient, against the
fake cluster, and the file-system clients' acquire_worker_for_block, which
hands out the asynchronous one (from the blocking Korvane too).

Most behaviour is the same for both classes; those tests run once per class
through a small driver (`kind.run(fn)` calls fn and, for the asynchronous
class, awaits its result on an event loop).
"""

import asyncio
import threading
import time
import warnings

import pytest

import korvane as k
from korvane import exceptions as exc
from fake_cluster import interrupt_hung_call
from support import AsyncDriver, ClientSuite, KorvaneDriver, wait_for

BLOCK = 64 * 1024
# Three blocks, the last one short.
DATA = bytes((i * 7 + i // 251) % 256 for i in range(3 * BLOCK - 1000))
WARNING_TEXT = "connect_simple is deprecated \u2014 use connect() with proper Config for production use"


def short_read_text(block_id, received, length):
    return ("internal error: short positioned read on block %d: received %d of %d bytes "
            "(server half-closed early)" % (block_id, received, length))


class Blocking:
    cls = k.WorkerClient
    name = "WorkerClient"

    def run(self, fn):
        return fn()

    def close(self):
        pass


class Awaiting:
    cls = k.AsyncWorkerClient
    name = "AsyncWorkerClient"

    def __init__(self):
        self.loop = asyncio.new_event_loop()

    def run(self, fn):
        async def go():
            return await fn()
        return self.loop.run_until_complete(go())

    def close(self):
        self.loop.close()


@pytest.fixture(params=[Blocking, Awaiting], ids=["blocking", "async"])
def kind(request):
    driver = request.param()
    yield driver
    driver.close()


@pytest.fixture
def cluster(fake_cluster):
    fake_cluster.put_file("/f", DATA, block_size=BLOCK)
    fake_cluster.block_ids = fake_cluster.status("/f")["block_ids"]  # in file order
    fake_cluster.config = k.Config(fake_cluster.master_address())
    return fake_cluster


@pytest.fixture
def client(kind, cluster):
    return kind.run(lambda: kind.cls.connect(cluster.worker_address(), cluster.config))


def test_class_surface():
    common = ["connect", "connect_simple", "read_block_positioned", "close"]
    assert [n for n in vars(k.AsyncWorkerClient) if n in common + ["__aenter__", "__aexit__"]] == (
        common + ["__aenter__", "__aexit__"])
    assert [n for n in vars(k.WorkerClient) if n in common + ["__enter__", "__exit__"]] == (
        common + ["__enter__", "__exit__"])
    assert not hasattr(k.WorkerClient, "__aenter__") and not hasattr(k.AsyncWorkerClient,
                                                                       "__enter__")
    for cls in (k.AsyncWorkerClient, k.WorkerClient):
        sig = lambda name: getattr(cls, name).__text_signature__  # noqa: E731
        assert sig("connect") == "(addr, config)"
        assert sig("connect_simple") == "(addr, connect_timeout_ms=10000)"
        assert sig("read_block_positioned") == (
            "($self, block_id, offset, length, chunk_size=...)")
        assert sig("close") == "($self)"
        with pytest.raises(TypeError, match="cannot create 'korvane._korvane.%s' instances"
                           % cls.__name__):
            cls()
    assert k.AsyncWorkerClient.__aexit__.__text_signature__ == (
        "($self, _exc_type=None, _exc_value=None, _traceback=None)")
    assert k.WorkerClient.__exit__.__text_signature__ == (
        "($self, _exc_type=None, _exc_value=None, _traceback=None)")


# --- reads ----------------------------------------------------------------

@pytest.mark.parametrize("block, offset, length, chunk_size", [
    (1, 0, BLOCK, None),              # the whole block in the default chunk
    (1, 0, 1, None),
    (1, BLOCK - 1, 1, None),          # the block's last byte
    (1, 1000, 5000, 1000),            # many chunks, none aligned to the range
    (1, 100, BLOCK - 100, 4096),      # up to the block's end
    (0, 7, 10, 1 << 30),              # a chunk size far above the length
    (0, 7, 10, 2 ** 63 - 1),          # the largest chunk size
    (2, 0, BLOCK - 1000, 3333),       # the whole short last block
])
def test_reads_within_a_block(kind, cluster, client, block, offset, length, chunk_size):
    block_id = cluster.block_ids[block]
    extra = {} if chunk_size is None else {"chunk_size": chunk_size}
    got = kind.run(lambda: client.read_block_positioned(block_id, offset, length, **extra))
    start = block * BLOCK + offset
    assert type(got) is bytes and got == DATA[start:start + length]
    if chunk_size:
        sent = cluster.records("ReadBlock")[-1]["decoded"][0]
        assert (int(sent["offset"]), int(sent["length"]), int(sent["chunk_size"]),
                sent["position_short"]) == (offset, length, chunk_size, True)


def test_ranges_past_the_block_fail_without_a_short_result(kind, cluster, client):
    last = cluster.block_ids[2]
    short = BLOCK - 1000
    # Sent unchanged; fewer bytes than asked is a failure. A huge length is
    # not reserved up front, so it fails the same way instead of exhausting
    # memory.
    for length in (BLOCK, 2 ** 62, 2 ** 63 - 1):
        with pytest.raises(exc.KorvaneError) as e:
            kind.run(lambda: client.read_block_positioned(last, 0, length))
        assert type(e.value) is exc.KorvaneError
        assert str(e.value) == short_read_text(last, short, length)
    # The largest offset and length together do not wrap anywhere: the worker
    # refuses the offset.
    with pytest.raises(exc.RpcError, match="offset 9223372036854775807 is beyond the length"):
        kind.run(lambda: client.read_block_positioned(last, 2 ** 63 - 1, 2 ** 63 - 1))
    with pytest.raises(exc.NotFound, match="^not found: Block 12345 not found$"):
        kind.run(lambda: client.read_block_positioned(12345, 0, 1))


def test_a_failed_read_leaves_the_client_usable(kind, cluster, client):
    b = cluster.block_ids[0]
    cluster.fail("ReadBlock", "UNAVAILABLE")
    with pytest.raises(exc.RpcError, match="injected fault"):
        kind.run(lambda: client.read_block_positioned(b, 0, 10))
    assert kind.run(lambda: client.read_block_positioned(b, 0, 10)) == DATA[:10]
    # Both reads went over the one connection: nothing was reconnected.
    assert len({r["channel_id"] for r in cluster.records("ReadBlock")}) == 1


# --- connecting -------------------------------------------------------------

def test_connect_keeps_the_address_as_given(kind, cluster, client):
    addr = cluster.worker_address()
    assert client.addr == addr
    assert repr(client) == '%s(addr="%s")' % (kind.name, addr)
    # connect authenticates its own new connection.
    assert any(s["state"] == "authenticated" for s in cluster.sessions())
    with pytest.raises(exc.ConfigError, match="^config error: invalid worker endpoint: "):
        kind.run(lambda: kind.cls.connect("bad host:1", cluster.config))
    cluster.stop("worker0")
    with pytest.raises(exc.RpcError):
        kind.run(lambda: kind.cls.connect(addr, cluster.config))


def test_connect_simple_warns_once_then_connects_without_authentication(kind, cluster):
    addr = cluster.worker_address()

    def make():
        return kind.cls.connect_simple(addr, connect_timeout_ms=5000)

    def attributed_here(): return make()  # noqa: E704 (stacklevel 2 points at this line)

    sessions = len(cluster.sessions())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        w = kind.run(attributed_here)
    assert [(type(c.message), str(c.message)) for c in caught] == [
        (DeprecationWarning, WARNING_TEXT)]
    assert (caught[0].filename, caught[0].lineno) == (
        __file__, attributed_here.__code__.co_firstlineno)
    assert w.addr == addr and isinstance(w, kind.cls)
    assert kind.run(lambda: w.read_block_positioned(cluster.block_ids[0], 3, 4)) == DATA[3:7]
    assert len(cluster.sessions()) == sessions  # no SASL exchange

    # A warning turned into an error stops the call before any connection.
    connections = cluster.connections(server="worker0")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="connect_simple is deprecated"):
            kind.run(make)
    assert cluster.connections(server="worker0") == connections


@pytest.mark.parametrize("call, error, text", [
    (lambda c, cfg: c.connect("", cfg), ValueError, "{cls}.connect: addr must not be empty"),
    # config is converted before addr is checked.
    (lambda c, cfg: c.connect("", "cfg"), TypeError,
     "argument 'config': 'str' object cannot be cast as 'Config'"),
    (lambda c, cfg: c.connect(addr="x"), TypeError,
     "{cls}.connect() missing 1 required positional argument: 'config'"),
    (lambda c, cfg: c.connect_simple(""), ValueError,
     "{cls}.connect_simple: addr must not be empty"),
    (lambda c, cfg: c.connect_simple("x", -1), OverflowError,
     "can't convert negative value to unsigned int"),
    (lambda c, cfg: c.connect_simple(b"x"), TypeError,
     "argument 'addr': 'bytes' object cannot be cast as 'str'"),
])
def test_connect_argument_errors(kind, cluster, call, error, text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error) as e:
            kind.run(lambda: call(kind.cls, cluster.config))
    assert str(e.value) == text.format(cls=kind.name)
    assert caught == []  # refused before the deprecation warning


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1, -1, -1), {"chunk_size": 0}, ValueError, "offset must be non-negative"),
    ((1, 0, -1), {"chunk_size": 0}, ValueError, "length must be non-negative"),
    ((1, 0, 1), {"chunk_size": 0}, ValueError, "chunk_size must be positive"),
    ((1, 0, 1), {"chunk_size": -5}, ValueError, "chunk_size must be positive"),
    (("1", 0, 1), {}, TypeError,
     "argument 'block_id': 'str' object cannot be interpreted as an integer"),
    ((1, 2 ** 63, 1), {}, OverflowError, "Python int too large to convert to C long"),
    ((1, 0), {}, TypeError,
     "{cls}.read_block_positioned() missing 1 required positional argument: 'length'"),
    # The interpreter's wordings for several names and for optional positions.
    ((), {}, TypeError, "{cls}.read_block_positioned() missing 3 required positional "
                        "arguments: 'block_id', 'offset', and 'length'"),
    ((1,), {}, TypeError, "{cls}.read_block_positioned() missing 2 required positional "
                          "arguments: 'offset' and 'length'"),
    ((1, 0, 1, 1, 1), {}, TypeError,
     "{cls}.read_block_positioned() takes from 3 to 4 positional arguments but 5 were given"),
    ((1, 0, 1), {"chunk": 1}, TypeError,
     "{cls}.read_block_positioned() got an unexpected keyword argument 'chunk'"),
])
def test_read_argument_errors_come_before_the_closed_state(kind, client, args, kwargs, error,
                                                            text):
    kind.run(client.close)
    with pytest.raises(error) as e:
        kind.run(lambda: client.read_block_positioned(*args, **kwargs))
    assert str(e.value) == text.format(cls=kind.name)


# --- closing ----------------------------------------------------------------

def test_close_is_final_and_idempotent(kind, cluster, client):
    b = cluster.block_ids[0]
    text = repr(client)
    reads = len(cluster.records("ReadBlock"))
    assert kind.run(client.close) is None
    assert kind.run(client.close) is None
    with pytest.raises(RuntimeError, match="^%s is closed$" % kind.name):
        kind.run(lambda: client.read_block_positioned(b, 0, 1))
    # A zero-length read touches neither the slot nor the worker.
    assert kind.run(lambda: client.read_block_positioned(b, 0, 0)) == b""
    assert len(cluster.records("ReadBlock")) == reads
    assert repr(client) == text and client.addr == cluster.worker_address()


def test_with_statement_closes_and_lets_the_exception_through(cluster):
    b = cluster.block_ids[0]
    with k.WorkerClient.connect(cluster.worker_address(), cluster.config) as w:
        assert w.read_block_positioned(b, 0, 2) == DATA[:2]
    with pytest.raises(RuntimeError, match="^WorkerClient is closed$"):
        w.read_block_positioned(b, 0, 1)
    w = k.WorkerClient.connect(cluster.worker_address(), cluster.config)
    with pytest.raises(KeyError):
        with w:
            raise KeyError("propagates")
    assert w.__exit__() is None and w.__enter__() is w
    with pytest.raises(RuntimeError, match="^WorkerClient is closed$"):
        w.read_block_positioned(b, 0, 1)


def test_async_with_closes_and_lets_the_exception_through(cluster):
    b = cluster.block_ids[0]

    async def body():
        w = await k.AsyncWorkerClient.connect(cluster.worker_address(), cluster.config)
        with pytest.raises(KeyError):
            async with w as entered:
                assert entered is w
                raise KeyError("propagates")
        with pytest.raises(RuntimeError, match="^AsyncWorkerClient is closed$"):
            await w.read_block_positioned(b, 0, 1)
        assert await w.__aexit__(None, None, None) is None
    asyncio.run(body())


def test_close_waits_its_turn_and_does_not_cut_off_a_read_in_flight(cluster):
    b = cluster.block_ids[0]

    async def body():
        w = await k.AsyncWorkerClient.connect(cluster.worker_address(), cluster.config)
        cluster.fault("ReadBlock", delay_ms=300)
        first = w.read_block_positioned(b, 0, 100)
        closing = w.close()
        after = w.read_block_positioned(b, 0, 100)
        return await asyncio.gather(first, closing, after, return_exceptions=True)
    first, closed, after = asyncio.run(body())
    assert first == DATA[:100] and closed is None
    assert type(after) is RuntimeError and str(after) == "AsyncWorkerClient is closed"


def test_async_calls_need_a_running_loop_but_check_arguments_first(cluster):
    async def connect():
        return await k.AsyncWorkerClient.connect(cluster.worker_address(), cluster.config)
    w = asyncio.run(connect())
    b = cluster.block_ids[0]
    with pytest.raises(ValueError, match="^AsyncWorkerClient.connect: addr must not be empty$"):
        k.AsyncWorkerClient.connect("", cluster.config)
    with pytest.raises(ValueError, match="^offset must be non-negative$"):
        w.read_block_positioned(b, -1, 1)
    for call in (lambda: k.AsyncWorkerClient.connect(cluster.worker_address(), cluster.config),
                 lambda: w.read_block_positioned(b, 0, 0),
                 lambda: w.read_block_positioned(b, 0, 1),
                 w.close):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    # The refused close() did not run: the client still reads.

    async def read():
        return await w.read_block_positioned(b, 0, 3)
    assert asyncio.run(read()) == DATA[:3]


# --- the blocking client and the interpreter lock ----------------------------

def test_blocking_client_runs_inside_a_loop_but_not_on_a_runtime_thread(cluster, testing):
    w = k.WorkerClient.connect(cluster.worker_address(), cluster.config)
    b = cluster.block_ids[0]

    async def inside_a_loop():
        return w.read_block_positioned(b, 0, 5)  # no guard: the loop just waits
    assert asyncio.run(inside_a_loop()) == DATA[:5]

    reads = len(cluster.records("ReadBlock"))
    with pytest.raises(BaseException) as e:
        testing.call_inside_runtime(lambda: w.read_block_positioned(b, 0, 5))
    assert type(e.value).__name__ == "InternalFault"
    assert len(cluster.records("ReadBlock")) == reads  # nothing ran


def test_blocking_client_keeps_the_interpreter_lock_while_it_waits(cluster):
    w = k.WorkerClient.connect(cluster.worker_address(), cluster.config)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        wait_for(lambda: len(ticks) > 5)
        cluster.fault("ReadBlock", delay_ms=500)
        assert w.read_block_positioned(cluster.block_ids[0], 0, 10) == DATA[:10]
        after = len(ticks)
        wait_for(lambda: len(ticks) > after + 2)
    finally:
        stop.set()
        t.join(10)
    # The ticker could not run for the whole wait.
    assert max(b - a for a, b in zip(ticks, ticks[1:])) >= 0.4


def test_a_signal_handler_that_raises_cancels_a_blocking_read(cluster):
    """The blocking client keeps the lock, yet Ctrl-C style handlers still run
    while it waits: the read is cancelled and the handler's exception raised."""
    w = k.WorkerClient.connect(cluster.worker_address(), cluster.config)
    b = cluster.block_ids[0]

    interrupt_hung_call(cluster, "ReadBlock", lambda: w.read_block_positioned(b, 0, 10))
    assert cluster.wait_done("ReadBlock")
    assert cluster.records("ReadBlock")[-1]["cancelled"]
    assert w.read_block_positioned(b, 0, 10) == DATA[:10]


def test_blocking_wait_with_the_lock_does_not_deadlock_async_results(fake_cluster_factory):
    """A WorkerClient call holds the interpreter lock while asynchronous calls
    on a loop in another thread get their answers: those results wait for the
    lock off the network threads, and everything completes."""
    cluster = fake_cluster_factory(workers=2)
    cluster.put_file("/w0", DATA, block_size=BLOCK, worker=0)
    cluster.put_file("/w1", DATA[:1000], block_size=BLOCK, worker=1)
    b0 = cluster.status("/w0")["block_ids"][0]
    b1 = cluster.status("/w1")["block_ids"][0]
    cfg = k.Config(cluster.master_address())
    results = {}

    def loop_thread():
        async def main():
            w = await k.AsyncWorkerClient.connect(cluster.worker_address(0), cfg)
            fs = await k.AsyncKorvane.connect(cfg)
            results["async"] = await asyncio.gather(
                w.read_block_positioned(b0, 10, 1000), fs.read_file("/w0"))
            await fs.close()
        try:
            asyncio.run(main())
        except BaseException as e:  # reported by the main thread
            results["error"] = e

    wc = k.WorkerClient.connect(cluster.worker_address(1), cfg)
    cluster.fault("ReadBlock", server="worker0", delay_ms=200, count=2)
    t = threading.Thread(target=loop_thread)
    t.start()
    try:
        wait_for(lambda: cluster.counters("ReadBlock", server="worker0")["in_flight"] >= 2
                 or not t.is_alive())
        # Their answers arrive while this call holds the lock.
        cluster.fault("ReadBlock", server="worker1", delay_ms=800)
        assert wc.read_block_positioned(b1, 0, 1000) == DATA[:1000]
    finally:
        t.join(30)
    assert not t.is_alive()
    assert "error" not in results, results.get("error")
    assert results["async"] == [DATA[10:1010], DATA]


# --- acquire_worker_for_block --------------------------------------------------

class AcquireWorkerTests(ClientSuite):
    """acquire_worker_for_block of a file-system client (the driver of
    `ClientSuite`); the worker client it returns is awaited on a loop of
    its own."""

    def awaited(self, method, *args):
        async def go():
            return await method(*args)
        return asyncio.run(go())

    def test_hands_out_a_pooled_client_that_outlives_both_sides(self, cluster):
        fs = self.connect(cluster, {"korvane.user.worker.connection.pool.size": "1"})
        b = cluster.block_ids[1]
        w = self.call(fs, "acquire_worker_for_block", b)
        assert type(w) is k.AsyncWorkerClient and w.addr == cluster.worker_address()
        assert repr(w) == 'AsyncWorkerClient(addr="%s")' % cluster.worker_address()
        assert self.awaited(w.read_block_positioned, b, 5, 10) == DATA[BLOCK + 5:BLOCK + 15]
        connections = cluster.connections(server="worker0")
        # Closing it leaves the pool's connection to the client's reads.
        self.awaited(w.close)
        assert self.call(fs, "read_file", "/f") == DATA
        again = self.call(fs, "acquire_worker_for_block", b)
        assert self.awaited(again.read_block_positioned, b, 0, 3) == DATA[BLOCK:BLOCK + 3]
        assert cluster.connections(server="worker0") == connections
        # Negative ids are routed like any other.
        other = self.call(fs, "acquire_worker_for_block", -42)
        assert other.addr == cluster.worker_address()
        self.close(fs)
        # The worker client does not depend on the file-system client.
        assert self.awaited(again.read_block_positioned, b, 0, 3) == DATA[BLOCK:BLOCK + 3]
        with pytest.raises(RuntimeError, match="^%s is closed$" % self.CLASS_NAME):
            fs.acquire_worker_for_block(b)

    # A worker that forgot the pooled connections' sessions (they expired, or
    # it restarted) refuses them for good. The client that met the refusal
    # fails; the pool must not hand the refused connection out again, or
    # every later acquired client fails too while nothing else reconnects.
    # A call that lost its connection ("lost": scripted as unavailable, with
    # the sessions forgotten behind it) drops the connections too: their
    # channels would reconnect under the forgotten sessions.
    @pytest.mark.parametrize("pool_size", [1, 4])
    @pytest.mark.parametrize("event, failures", [
        ("expire_sessions", ["refused"]),
        # A call that gRPC sends before it noticed the closed transport
        # fails as unavailable instead of being refused.
        ("restart", ["refused", "lost"]),
        ("lost", ["lost"]),
    ])
    def test_clients_acquired_after_a_worker_forgot_its_sessions_read(self, cluster, event,
                                                                      failures, pool_size):
        cluster.require_auth(True)
        fs = self.connect(cluster, {"korvane.user.worker.connection.pool.size": str(pool_size)})
        b = cluster.block_ids[1]
        for _ in range(pool_size):
            w = self.call(fs, "acquire_worker_for_block", b)
            assert self.awaited(w.read_block_positioned, b, 0, 3) == DATA[BLOCK:BLOCK + 3]
        if event == "restart":
            cluster.restart("worker0")
        else:
            assert cluster.expire_sessions("worker0") == pool_size
        if event == "lost":
            cluster.fault("ReadBlock", server="worker0", code="UNAVAILABLE")
        outcomes = []
        for _ in range(2 * pool_size + 1):
            w = self.call(fs, "acquire_worker_for_block", b)
            try:
                outcomes.append(self.awaited(w.read_block_positioned, b, 0, 3))
            except exc.AuthenticationFailed:
                outcomes.append("refused")
            except exc.RpcError as e:
                assert "code: 'The service is currently unavailable'" in str(e), e
                outcomes.append("lost")
        ok = DATA[BLOCK:BLOCK + 3]
        assert outcomes in [[ok] * len(outcomes)] + [
            [failure] + [ok] * (len(outcomes) - 1) for failure in failures], outcomes
        self.close(fs)

    @pytest.mark.parametrize("workers, outcome", [
        ([{"id": 1, "address": {"rpc_port": "{port}"}}], "127.0.0.1:{port}"),
        # An empty host counts as absent.
        ([{"id": 1, "address": {"host": "", "rpc_port": "{port}"}}], "127.0.0.1:{port}"),
        ([{"id": 1}], (RuntimeError, "^selected worker has no address$")),
        ([], (exc.NoWorkerAvailable, "^no worker available: no workers registered$")),
    ])
    def test_worker_records(self, fake_cluster, workers, outcome):
        port = fake_cluster.worker_address().rsplit(":", 1)[1]
        for w in workers:
            if "address" in w:
                w["address"]["rpc_port"] = int(port)
        fake_cluster.set_worker_list(workers)
        fs = self.connect(fake_cluster)
        if isinstance(outcome, str):
            w = self.call(fs, "acquire_worker_for_block", 7)
            assert w.addr == outcome.format(port=port)
        else:
            with pytest.raises(outcome[0], match=outcome[1]):
                self.call(fs, "acquire_worker_for_block", 7)
        self.close(fs)

    @pytest.mark.parametrize("args, error, text", [
        ((), TypeError,
         "{cls}.acquire_worker_for_block() missing 1 required positional argument: 'block_id'"),
        (("7",), TypeError, "argument 'block_id': 'str' object cannot be interpreted as an "
                            "integer"),
        ((2 ** 63,), OverflowError, "Python int too large to convert to C long"),
    ])
    def test_argument_errors(self, fake_cluster, fs, args, error, text):
        with pytest.raises(error) as e:
            fs.acquire_worker_for_block(*args)
        assert str(e.value) == text.format(cls=self.CLASS_NAME)


class TestAsyncKorvaneAcquireWorker(AsyncDriver, AcquireWorkerTests):
    pass


class TestKorvaneAcquireWorker(KorvaneDriver, AcquireWorkerTests):
    pass
