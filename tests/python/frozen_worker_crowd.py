"""Many asynchronous clients reading at once past a frozen worker, run as a
child interpreter.

    python frozen_worker_crowd.py one-loop|busy-loop|loop-per-thread

Starts a fake cluster of three freezable workers, puts a file of three 1 MiB
blocks on worker 0 and warms every client (each reads the file once, so it
holds a connection to worker 0). Then worker 0 freezes and every client
reads the file again, all at once: twenty clients on one event loop, the
same on a loop kept busy by unrelated work, or ten on each of three
threads' loops. Each read meets the silence, remembers the worker as silent
(which starts the background probe that waits for it to answer again) and
goes around it; it must end within the stall bound plus a margin, with every
byte right.

Prints "ok", or the failure on standard error with exit status 1. Every wait
is bounded, but a runtime thread that deadlocks can also block a thread
that closes a client, inside the library, where no bound of this process
reaches: that is why this runs as a child, whose parent bounds the whole
run. A read left pending is reported as soon as it is found, before the
clients are closed.
"""

import asyncio
import os
import random
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import korvane as k  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402

BOUND_S = 1.0
PROPERTIES = {
    "korvane.user.block.read.stall.timeout.ms": str(int(BOUND_S * 1000)),
    "korvane.user.block.write.stall.timeout.ms": str(int(BOUND_S * 1000)),
}
BLOCK = 1 << 20
PATH = "/f"
DATA = random.Random(3).randbytes(3 * BLOCK)  # three blocks, each its own bytes
FROZEN = "worker0"  # holds every block of the file
CLIENTS = 20  # on one loop
# loop-per-thread: enough clients on each loop that their reads keep 8 or
# more in flight for a while, the level at which a loop busy with their
# steps hands later steps to the runtime's workers.
THREADS, CLIENTS_PER_THREAD = 3, 10

# What a read past the frozen worker may take: it waits out the bound, then
# the other workers serve it, on a machine that may have two busy cores.
MARGIN_S = 5.0
# Only a hang reaches it: every wait of a run is bounded by it.
LIMIT_S = BOUND_S * 4 + 10


def fail(text):
    """Says what went wrong at once, then raises it."""
    print(text, file=sys.stderr, flush=True)
    raise AssertionError(text)


async def connect_warm(cluster, clients, n):
    """Connects `n` clients into `clients` (so that the caller closes those
    made before a failure) and has each read the file once."""
    config = k.Config(cluster.master_address(), properties=PROPERTIES)
    for _ in range(n):
        clients.append(await asyncio.wait_for(k.AsyncKorvane.connect(config), LIMIT_S))
    read = await asyncio.wait_for(asyncio.gather(*(fs.read_file(PATH) for fs in clients)),
                                  LIMIT_S)
    assert all(data == DATA for data in read)


async def read_at_once(clients):
    """Every client reads the file, all at once; their (seconds, bytes)."""
    async def timed(fs):
        start = time.monotonic()
        data = await fs.read_file(PATH)
        return time.monotonic() - start, data
    tasks = [asyncio.ensure_future(timed(fs)) for fs in clients]
    _, pending = await asyncio.wait(tasks, timeout=LIMIT_S)
    for task in pending:
        task.cancel()
    if pending:
        fail("%d of %d reads still pending after %ss" % (len(pending), len(tasks), LIMIT_S))
    return [task.result() for task in tasks]


async def close_all(clients):
    await asyncio.wait_for(asyncio.gather(*(fs.close() for fs in clients)), LIMIT_S)


def check(reads, clients):
    assert len(reads) == clients
    assert all(data == DATA for _, data in reads), "a read returned wrong bytes"
    slow = sorted(round(seconds, 2) for seconds, _ in reads if seconds > BOUND_S + MARGIN_S)
    assert not slow, "reads past the bound and the margin: %s" % slow


def freeze(cluster):
    assert cluster.records("ReadBlock", server=FROZEN), "the warm reads never met the worker"
    cluster.freeze(FROZEN)


async def churn(stop):
    """Unrelated work on the loop: short CPU bursts between yields."""
    while not stop.is_set():
        sum(i * i for i in range(2000))
        await asyncio.sleep(0)


def one_loop(cluster, busy):
    async def main():
        clients, stop = [], asyncio.Event()
        others = [asyncio.ensure_future(churn(stop)) for _ in range(4 if busy else 0)]
        try:
            await connect_warm(cluster, clients, CLIENTS)
            freeze(cluster)
            return await read_at_once(clients)
        finally:
            stop.set()
            await asyncio.wait_for(asyncio.gather(*others), LIMIT_S)
            cluster.thaw(FROZEN)
            await close_all(clients)
    return asyncio.run(main())


def loop_per_thread(cluster):
    warm = threading.Barrier(THREADS + 1, timeout=LIMIT_S)
    frozen = threading.Event()
    reads, errors = [], []

    async def main():
        clients = []
        try:
            await connect_warm(cluster, clients, CLIENTS_PER_THREAD)
            await asyncio.to_thread(warm.wait)
            assert await asyncio.to_thread(frozen.wait, LIMIT_S)
            reads.extend(await read_at_once(clients))
        finally:
            await close_all(clients)

    def run():
        try:
            asyncio.run(main())
        except BaseException as e:  # raised again by the main thread
            errors.append(e)
            warm.abort()

    threads = [threading.Thread(target=run, daemon=True) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    try:
        warm.wait(3 * LIMIT_S)
        freeze(cluster)
    except threading.BrokenBarrierError:
        pass  # a thread failed before the freeze: its error is raised below
    finally:
        frozen.set()
        for thread in threads:
            thread.join(3 * LIMIT_S)
        cluster.thaw(FROZEN)
    if errors:
        raise errors[0]
    if any(thread.is_alive() for thread in threads):
        fail("a thread's loop never ended")
    return reads


# Each scenario, and the number of reads it makes past the frozen worker.
SCENARIOS = {
    "one-loop": (lambda cluster: one_loop(cluster, busy=False), CLIENTS),
    "busy-loop": (lambda cluster: one_loop(cluster, busy=True), CLIENTS),
    "loop-per-thread": (loop_per_thread, THREADS * CLIENTS_PER_THREAD),
}


def main():
    scenario, clients = SCENARIOS[sys.argv[1]]
    cluster = FakeCluster(workers=3, freezable_workers=True)
    try:
        cluster.put_file(PATH, DATA, block_size=BLOCK, worker=0)
        check(scenario(cluster), clients)
    except BaseException:
        traceback.print_exc()
        sys.exit(1)
    finally:
        cluster.close()
    print("ok")


if __name__ == "__main__":
    main()
