"""Workers that are alive on TCP but answer nothing (a frozen, swapping or
black-holed host), seen from Python: every wait on one lasts at most the
stall bound, reads then go to another worker with every byte right, the
positioned read and the worker clients fail naming the block and the worker,
a write fails and leaves its path free, and a thawed worker serves again.

The clusters put each worker behind a relay that the test freezes
(`freezable_workers`); every block is readable from every worker."""

import asyncio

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

        # A write has no other worker to go to: one that the client still
        # remembers as silent fails it at once, until the worker answers
        # again, which takes moments once thawed.
        def written():
            try:
                self.call(client, "write_file", "/w", DATA)
            except exc.RpcError:
                assert not self.call(client, "exists", "/w")
                return False
            return True
        wait_for(written, "the thawed worker never took a write again")
        assert self.call(client, "read_file", "/w") == DATA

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
