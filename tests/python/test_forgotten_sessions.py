"""A long-lived file-system client after a worker forgot the sessions of the
client's pooled connections (they expired, or the worker restarted): a call
that meets a refused connection may fail, but the client must not keep the
refused connections, so that every later call works again on the same
client, with one connection per slot of the pool or with several."""

import asyncio
import itertools

import pytest

import korvane as k
from korvane import exceptions as exc

BLOCK = 100_000
DATA = bytes((i * 13 + i // 509) % 256 for i in range(3 * BLOCK + 7_000))
EVENTS = ["expire_sessions", "restart"]


def forget_sessions(cluster, event):
    if event == "restart":
        cluster.restart("worker0")
    else:
        assert cluster.expire_sessions("worker0") > 0


def connect(cluster, pool_size, **properties):
    props = {"korvane.user.worker.connection.pool.size": str(pool_size),
             "korvane.user.short.circuit.enabled": "false"}
    props.update(properties)
    return k.Korvane(k.Config(cluster.master_address(), properties=props))


def read_open_file(fs, n):
    with fs.open_file("/f") as r:
        return r.read()


def write_file(fs, n):
    fs.write_file("/w%d" % n, DATA, block_size_bytes=BLOCK)
    return fs.read_file("/w%d" % n)


def write_with_writer(fs, n):
    w = fs.create_file("/c%d" % n, block_size_bytes=BLOCK)
    w.write(DATA)
    w.close()
    return fs.read_file("/c%d" % n)


def read_through_worker_client(fs, n):
    block = fs.get_status("/f").block_ids[1]
    worker = fs.acquire_worker_for_block(block)

    async def read():
        return await worker.read_block_positioned(block, 0, BLOCK)
    return DATA[:BLOCK] + asyncio.run(read()) + DATA[2 * BLOCK:]


# Each call gives back the whole of DATA when it worked.
CALLS = {
    "read_file": lambda fs, n: fs.read_file("/f"),
    "read_range": lambda fs, n: DATA[:5] + fs.read_range("/f", 5, len(DATA) - 5),
    "open_file": read_open_file,
    "positioned_read": lambda fs, n: DATA[:BLOCK] + fs.positioned_read(
        "/f", block_index=1) + DATA[2 * BLOCK:],
    "write_file": write_file,
    "create_file": write_with_writer,
    "worker_client": read_through_worker_client,
}


@pytest.mark.parametrize("pool_size", [1, 4])
@pytest.mark.parametrize("event", EVENTS)
@pytest.mark.parametrize("call", sorted(CALLS))
def test_at_most_one_call_fails_then_every_call_works(fake_cluster_factory, call, event,
                                                      pool_size):
    cluster = fake_cluster_factory(require_auth=True)
    cluster.put_file("/f", DATA, block_size=BLOCK)
    run = CALLS[call]
    n = itertools.count()
    with connect(cluster, pool_size) as fs:
        for _ in range(pool_size):
            assert run(fs, next(n)) == DATA
        forget_sessions(cluster, event)
        outcomes = []
        for _ in range(2 * pool_size + 1):
            try:
                outcomes.append("ok" if run(fs, next(n)) == DATA else "wrong data")
            except (exc.AuthenticationFailed, exc.RpcError) as e:
                outcomes.append(type(e).__name__)
        assert outcomes[1:] == ["ok"] * (len(outcomes) - 1), outcomes


# The worker restarts while a call streams to or from it: the call fails on
# the lost connection, and the connection must go with it, or gRPC would
# reconnect it to the new worker under a session that worker never granted,
# and the next call would fail as well.
STREAMED = {call: "WriteBlock" if call in ("write_file", "create_file") else "ReadBlock"
            for call in CALLS}


@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_worker_restarted_under_a_call_costs_at_most_that_call(fake_cluster_factory, call):
    cluster = fake_cluster_factory(require_auth=True)
    cluster.put_file("/f", DATA, block_size=BLOCK)
    run = CALLS[call]
    n = itertools.count()
    with connect(cluster, 1) as fs:
        assert run(fs, next(n)) == DATA
        cluster.fault(STREAMED[call], action="restart_server", server="worker0")
        try:
            run(fs, next(n))
        except (exc.AuthenticationFailed, exc.RpcError):
            pass
        assert cluster.faults() == []
        # The call ended when the old worker stopped; the new one is
        # listening once this returns (starting a running server does nothing).
        cluster.start("worker0")
        for _ in range(2):
            assert run(fs, next(n)) == DATA


# A worker going away cancels the streams it holds, and which of its frames
# the client reads first decides the status: UNAVAILABLE, or CANCELLED.
# Here the worker cancels a writer's stream, then restarts while the writer
# still holds it, so that the writer meets the cancellation only when it
# closes (the cache block's last chunk, or the UFS stream's flush). That
# write fails; the next ones must not go over the old connection.
@pytest.mark.parametrize("write_type, requests", [
    (None, 1),  # the open command; the bytes wait in the writer for close()
    ("Through", 2),  # the open command and the bytes
])
def test_a_stream_cancelled_by_a_restarting_worker_costs_at_most_that_write(
        fake_cluster_factory, write_type, requests):
    cluster = fake_cluster_factory(require_auth=True)
    options = {} if write_type is None else {"write_type": getattr(k.WriteType, write_type)}
    n = itertools.count()

    def write(path):
        w = fs.create_file(path, block_size_bytes=BLOCK, **options)
        w.write(DATA[:5_000])
        return w

    with connect(cluster, 1) as fs:
        write("/first").close()
        cluster.fault("WriteBlock", code="CANCELLED", after_requests=requests)
        w = write("/cancelled")
        assert cluster.wait_done("WriteBlock", count=2)
        cluster.restart("worker0")
        with pytest.raises(exc.RpcError, match="The operation was cancelled"):
            w.close()
        for _ in range(2):
            path = "/after%d" % next(n)
            write(path).close()
            assert fs.read_file(path) == DATA[:5_000]


# A short-circuit open over a refused connection falls back to a read over
# the network, which renews only the slot it read through; the refused one
# must not be handed to every later open, or short-circuit reads never
# resume while every read still works.
@pytest.mark.parametrize("pool_size", [1, 4])
@pytest.mark.parametrize("event", EVENTS)
def test_short_circuit_reads_resume(fake_cluster_factory, event, pool_size, tmp_path):
    cluster = fake_cluster_factory(require_auth=True)
    files = ["/g%d" % i for i in range(2 * pool_size + 3)]
    for path in files:
        cluster.put_file(path, DATA[:BLOCK], block_size=BLOCK)
    with connect(cluster, pool_size, **{"korvane.user.short.circuit.enabled": "true"}) as fs:
        # One block of its own per read: a cached local reader would hide
        # the connection.
        for path in files[:pool_size]:
            assert fs.read_file(path) == DATA[:BLOCK]
        forget_sessions(cluster, event)
        cluster.clear_records()
        for path in files[pool_size:-1]:
            assert fs.read_file(path) == DATA[:BLOCK]
        refused = [r for r in cluster.records("OpenLocalBlock") if r["code"] == 16]
        assert len(refused) <= 1, refused

        cluster.clear_records()
        assert fs.read_file(files[-1]) == DATA[:BLOCK]
        # Served from the local file: the open stays under way (it holds the
        # block's lock), and nothing is read over the network.
        after = [(r["method"].rsplit("/", 1)[1], r["code"])
                 for r in cluster.records(server="worker0")]
        assert after == [("OpenLocalBlock", -1)], after
