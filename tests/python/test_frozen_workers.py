"""Workers that are alive on TCP but answer nothing (a frozen, swapping or
black-holed host), seen from Python: every wait on one lasts at most the
stall bound, reads then go to another worker with every byte right, the
positioned read and the worker clients fail naming the block and the worker,
a write fails and leaves its path free, and a thawed worker serves again.
A service whose block calls hang on a live transport is silent the same way.
Writes go around a silent worker, and close() ends the background probes
that wait for silent workers to answer.

The clusters put each worker behind a relay that the test freezes
(`freezable_workers`); every block is readable from every worker."""

import asyncio
import time

import pytest

import korvane as k
from korvane import exceptions as exc
from support import AsyncDriver, ClientSuite, KorvaneDriver, wait_for

BOUND_MS = 2000
PROPERTIES = {
    "korvane.user.block.read.stall.timeout.ms": str(BOUND_MS),
    "korvane.user.block.write.stall.timeout.ms": str(BOUND_MS),
    # Several chunks per block, so that a freeze can come mid-stream.
    "korvane.user.network.data.transfer.chunk.size": "16KB",
}
BLOCK = 64 * 1024
# Two blocks, the last one short.
DATA = bytes((i * 13 + i // 97) % 256 for i in range(BLOCK + 20000))


# The pool's probes of a silent worker: the first 0.5 s after the silence,
# each later one after a wait that doubles from there; a probe's connect to a
# frozen worker gives up at the connect bound (BOUND_MS here).
FIRST_PROBE_WAIT = 0.5


def silence(cluster, server, how):
    """Makes a worker silent: "frozen" (its relay frozen: connects complete,
    nothing answers) or "hung service" (its block calls never answer, not
    even with a response head, while connects and SASL still do)."""
    if how == "frozen":
        cluster.freeze(server)
    else:
        for method in ("ReadBlock", "WriteBlock"):
            cluster.fault(method, action="no_head", server=server, count=-1)


def block_asked(record):
    """The block id of a ReadBlock record's first request (None before it
    arrived). The pool's probes ask for block -1."""
    return int(record["decoded"][0]["block_id"]) if record["decoded"] else None


def stays(predicate, seconds, what):
    """Asserts that `predicate` holds at every poll for `seconds` (a check
    that something does not happen, bounded by the caller's reason)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert predicate(), what() if callable(what) else what
        time.sleep(0.05)


def run_worker(call):
    """Runs `call` (an AsyncWorkerClient method, called inside a running
    loop) to its end."""
    async def go():
        return await call()
    return asyncio.run(go())


class FrozenWorkerTests(ClientSuite):

    @pytest.fixture
    def cluster(self, fake_cluster_factory):
        return fake_cluster_factory(workers=2, freezable_workers=True)

    @pytest.fixture
    def client(self, cluster):
        fs = self.connect(cluster, PROPERTIES)
        yield fs
        self.close(fs)

    def routed_server(self, cluster, fs, block_id):
        """The server name of the worker the block is routed to."""
        worker = self.call(fs, "acquire_worker_for_block", block_id)
        index = cluster.workers.index(worker.addr)
        run_worker(worker.close)
        return "worker%d" % index

    def read_sequentially(self, fs, path):
        reader = self.call(fs, "open_file", path)
        out = b""
        while True:
            piece = self.call(reader, "read", 7777)
            if not piece:
                break
            out += piece
        self.call(reader, "close")
        return out

    def reads(self, fs, path):
        """Every whole-file road: read_file, read_range, the stream."""
        return [self.call(fs, "read_file", path),
                self.call(fs, "read_range", path, 0, len(DATA)),
                self.read_sequentially(fs, path)]

    @pytest.mark.parametrize("after_messages", [0, 1], ids=["before the head", "mid-stream"])
    def test_reads_go_around_a_frozen_worker_and_return_once_it_thaws(
            self, cluster, client, after_messages):
        info = cluster.put_file("/f", DATA, block_size=BLOCK)
        first = info["block_ids"][0]
        server = self.routed_server(cluster, client, first)
        assert self.reads(client, "/f") == [DATA] * 3  # warm pooled clients
        cluster.fault("ReadBlock", action="freeze", server=server,
                      after_messages=after_messages)
        assert self.reads(client, "/f") == [DATA] * 3
        assert cluster.frozen(server)
        # The next operations still find every byte, without the worker.
        assert self.reads(client, "/f") == [DATA] * 3

        cluster.clear_faults()
        cluster.thaw(server)

        def served_by_it():
            cluster.clear_records()
            assert self.call(client, "read_file", "/f") == DATA
            return cluster.records("ReadBlock", server=server)
        wait_for(served_by_it, "the thawed worker never served again")

    def test_a_positioned_read_names_the_block_and_the_frozen_worker(self, cluster, client):
        info = cluster.put_file("/f", DATA, block_size=BLOCK)
        block = info["block_ids"][1]
        server = self.routed_server(cluster, client, block)
        address = cluster.workers[int(server[len("worker"):])]
        assert self.call(client, "positioned_read", "/f", block_index=1) == DATA[BLOCK:]
        cluster.freeze(server)
        for _ in range(2):  # the second is answered from the pool's memory
            with pytest.raises(exc.RpcError) as e:
                self.call(client, "positioned_read", "/f", block_index=1)
            assert "block %d cannot be read from worker %s: " % (block, address) in str(e.value)
        cluster.thaw(server)

        # Until the client hears from it again, it answers from its memory.
        def served():
            try:
                return self.call(client, "positioned_read", "/f", block_index=1) == DATA[BLOCK:]
            except exc.RpcError:
                return False
        wait_for(served, "the thawed worker never served the positioned read again")

    def test_a_frozen_write_fails_within_the_bound_and_frees_its_path(self, cluster, client):
        cluster.fault("WriteBlock", action="freeze", server="worker", count=-1)
        with pytest.raises(exc.RpcError) as e:
            self.call(client, "write_file", "/w", DATA)
        assert "within %dms" % BOUND_MS in str(e.value)
        assert not self.call(client, "exists", "/w")
        cluster.clear_faults()
        cluster.thaw("worker")

        # Every worker froze under a write: a new write goes around the one
        # the client remembers as silent, or to it once it answers again.
        def written():
            try:
                self.call(client, "write_file", "/w", DATA)
            except exc.RpcError:
                assert not self.call(client, "exists", "/w")
                return False
            return True
        wait_for(written, "the thawed worker never took a write again")
        assert self.call(client, "read_file", "/w") == DATA

    @pytest.mark.parametrize("how, new_client", [
        ("frozen", False), ("hung service", False), ("frozen", True)],
        ids=["frozen, warm client", "hung service, warm client", "frozen, new client"])
    def test_writes_go_around_a_silent_worker(self, cluster, client, how, new_client):
        assert self.call(client, "write_file", "/warm", DATA) == len(DATA)
        [warm] = cluster.records("WriteBlock")
        server = warm["server"]  # the worker new blocks are routed to
        silence(cluster, server, how)
        fs = self.connect(cluster, PROPERTIES) if new_client else client
        try:
            if not new_client:
                # The pooled connection takes the first write's bytes before
                # the silence shows, and bytes once sent never move: it may
                # fail, and leaves its path free if it does.
                try:
                    self.call(fs, "write_file", "/first", DATA)
                except exc.KorvaneError:
                    assert not self.call(fs, "exists", "/first")
            # A new client's connect runs out of time before any byte is
            # sent, and its block goes to the other worker.
            cluster.clear_records()
            for i in range(5):
                path = "/w%d" % i
                assert self.call(fs, "write_file", path, DATA) == len(DATA)
                assert self.call(fs, "read_file", path) == DATA
            # Nothing but the client's questions (write streams that name no
            # block) reached the silent worker.
            assert not [r for r in cluster.records("WriteBlock", server=server)
                        if r["decoded"] and "command" in r["decoded"][0]]
        finally:
            if new_client:
                self.close(fs)

    def test_reads_go_around_a_hung_service_and_return_once_it_answers(self, cluster, client):
        info = cluster.put_file("/f", DATA, block_size=BLOCK)
        blocks = set(info["block_ids"])
        server = self.routed_server(cluster, client, info["block_ids"][0])
        assert self.reads(client, "/f") == [DATA] * 3  # warm pooled clients
        silence(cluster, server, "hung service")
        assert self.call(client, "read_file", "/f") == DATA  # waits out the bound once
        assert any(block_asked(r) in blocks for r in cluster.records("ReadBlock", server=server))

        # The pool remembers it: later reads ask it nothing about the file;
        # only the pool's probes (block -1) reach it.
        cluster.clear_records()
        for _ in range(3):
            assert self.reads(client, "/f") == [DATA] * 3
        asked = [block_asked(r) for r in cluster.records("ReadBlock", server=server)]
        assert not blocks.intersection(asked), asked

        # Once the service answers a probe, reads go to it again.
        cluster.clear_faults()

        def served_by_it():
            cluster.clear_records()
            assert self.call(client, "read_file", "/f") == DATA
            return any(block_asked(r) in blocks
                       for r in cluster.records("ReadBlock", server=server))
        wait_for(served_by_it, "the hung worker never served again once it answered")

    def test_close_ends_the_probes_of_silent_workers(self, cluster):
        cluster.put_file("/f", DATA, block_size=BLOCK)

        def queued():
            return [cluster.queued_connections(s) for s in ("worker0", "worker1")]
        fs = self.connect(cluster, PROPERTIES)
        cluster.freeze("worker")
        # A new client connects to the routed worker, runs out of time, and
        # fails over to the other, which is frozen too: both are remembered.
        with pytest.raises(exc.KorvaneError):
            self.call(fs, "read_file", "/f")
        met = queued()
        assert all(met), met
        # Each gets probed: a connect of its own, besides the read's, that
        # queues at the frozen relay (and stays open there, waiting).
        wait_for(lambda: all(q >= 2 for q in queued()),
                 lambda: "no probe reached both frozen workers: %s, then %s" % (met, queued()))
        self.close(fs)
        after_close = queued()
        # Had close() not ended them, the probe of worker1 (remembered last,
        # so the one just seen was its first) would connect again one connect
        # bound plus the second wait (twice the first) later: the check
        # outlasts that.
        stays(lambda: queued() == after_close, BOUND_MS / 1000 + 2 * FIRST_PROBE_WAIT + 0.5,
              lambda: "a connect reached a frozen worker after close(): %s, then %s"
              % (after_close, queued()))

    def test_a_worker_client_waits_on_a_frozen_worker_at_most_the_bound(self, cluster, client):
        info = cluster.put_file("/f", DATA, block_size=BLOCK)
        block = info["block_ids"][0]
        worker = self.call(client, "acquire_worker_for_block", block)
        server = "worker%d" % cluster.workers.index(worker.addr)

        def read():
            return run_worker(lambda: worker.read_block_positioned(block, 0, 100))
        assert read() == DATA[:100]
        cluster.freeze(server)
        with pytest.raises(exc.RpcError) as e:
            read()
        assert "got no response within %dms" % BOUND_MS in str(e.value)
        cluster.thaw(server)
        run_worker(worker.close)


class TestAsyncKorvaneFrozenWorkers(AsyncDriver, FrozenWorkerTests):
    pass


class TestKorvaneFrozenWorkers(KorvaneDriver, FrozenWorkerTests):
    pass
