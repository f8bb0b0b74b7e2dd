"""Calls that run out of interpreter memory: each raises MemoryError or
succeeds, and the object it was made on has lost nothing. A reader goes on
from the position it reports with exactly the bytes that follow; a writer's
file, once closed, holds exactly the writes that succeeded; a client's next
call works.

Each case fails allocation number i of a blocking call (one alone, and
every one after it) for the first few i. The allocations that matter come
last: the result object, made after the bytes have moved. The asynchronous
classes share these steps; their reader is swept too, one failing
allocation in the call and its await together, on reads that need no I/O
wait (an event loop starved across longer waits loses its own wake-ups). The
sweeps run in a child interpreter, so that a crash fails the test instead of
ending the run.
"""

import pytest

from support import run_python

pytest.importorskip("_testcapi")

MiB = 1 << 20

SWEEP_HELPERS = """
import os, _testcapi
import korvane as k

MiB = 1 << 20
DATA = bytes(range(251)) * (3 * MiB // 251 + 1)

def starved(call, start, stop):
    # call() with allocations start+1 .. stop failing (stop 0: every one
    # after start); (succeeded, result).
    _testcapi.set_nomemory(start, stop)
    try:
        return True, call()
    except MemoryError:
        return False, None
    finally:
        _testcapi.remove_mem_hooks()

fs = k.Korvane(k.Config(os.environ["ADDR"]))
faults = []
SWEEP = [(start, stop) for start in range(12) for stop in (start + 1, 0)]
"""

READER_SWEEP = SWEEP_HELPERS + """
# (case, bytes read before, the read)
READS = [
    ("read(10) from a fill", 0, lambda r: r.read(10)),
    ("read(10) from the read-ahead", 100, lambda r: r.read(10)),
    ("read() to the end", 100, lambda r: r.read()),
    ("read(0) keeping the read-ahead", 100, lambda r: r.read(0)),
]
for case, before, read in READS:
    for start, stop in SWEEP:
        r = fs.open_file("/f")
        r.read(before)
        pos = r.tell()
        ok, got = starved(lambda: read(r), start, stop)
        now = r.tell()
        if ok and (got != DATA[pos:pos + len(got)] or now != pos + len(got)):
            faults.append(f"{case} [{start}, {stop}]: wrong bytes or position")
        if not ok and now != pos:
            faults.append(f"{case} [{start}, {stop}]: failed, position {pos} -> {now}")
        if r.read() != DATA[now:]:
            faults.append(f"{case} [{start}, {stop}]: the rest does not follow")
        r.close()
print("\\n".join(faults) or "sound")
"""

ASYNC_READER_SWEEP = SWEEP_HELPERS + """
import asyncio, signal

loop = asyncio.new_event_loop()

def run(make):
    async def go():
        return await make()
    return loop.run_until_complete(go())

async def starved_read(r, size, start):
    _testcapi.set_nomemory(start, start + 1)
    try:
        return True, await r.read(size)
    except MemoryError:
        return False, None
    finally:
        _testcapi.remove_mem_hooks()

def stuck(*_):
    raise SystemExit("a starved read never completed")

signal.signal(signal.SIGALRM, stuck)
afs = run(lambda: k.AsyncKorvane.connect(k.Config(os.environ["ADDR"])))
for case, before in [("read(10) from a fill", 0), ("read(10) from the read-ahead", 100)]:
    for start in range(12):
        r = run(lambda: afs.open_file("/f"))
        run(lambda: r.read(before))
        pos = r.tell()
        signal.alarm(20)
        ok, got = loop.run_until_complete(starved_read(r, 10, start))
        signal.alarm(0)
        now = r.tell()
        if ok and (got != DATA[pos:pos + 10] or now != pos + 10):
            faults.append(f"{case} [{start}]: wrong bytes or position")
        if not ok and now != pos:
            faults.append(f"{case} [{start}]: failed, position {pos} -> {now}")
        if run(lambda: r.read()) != DATA[now:]:
            faults.append(f"{case} [{start}]: the rest does not follow")
print("\\n".join(faults) or "sound")
"""

WRITER_SWEEP = SWEEP_HELPERS + """
for start, stop in SWEEP:
    path = f"/w{start}-{stop}"
    w = fs.create_file(path)
    w.write(b"A" * 1000)
    ok, got = starved(lambda: w.write(b"B" * 5000), start, stop)
    if ok and got != 5000:
        faults.append(f"write [{start}, {stop}]: returned {got!r}")
    w.close()
    want = b"A" * 1000 + (b"B" * 5000 if ok else b"")
    if fs.read_file(path) != want:
        faults.append(f"write [{start}, {stop}]: {'ok' if ok else 'failed'}, yet the file "
                      "holds other bytes")
print("\\n".join(faults) or "sound")
"""

CLIENT_SWEEP = SWEEP_HELPERS + """
READS = [
    ("read_file", lambda: fs.read_file("/f"), DATA),
    ("read_range", lambda: fs.read_range("/f", 5, 2 * MiB), DATA[5:5 + 2 * MiB]),
]
for case, read, want in READS:
    for start, stop in SWEEP:
        try:
            ok, got = starved(read, start, stop)
        except Exception as e:
            faults.append(f"{case} [{start}, {stop}]: {type(e).__name__}: {e}")
            continue
        if ok and got != want:
            faults.append(f"{case} [{start}, {stop}]: wrong bytes")
        if fs.read_range("/f", 0, 10) != DATA[:10]:
            faults.append(f"{case} [{start}, {stop}]: the client's next call failed")
print("\\n".join(faults) or "sound")
"""


@pytest.fixture
def cluster(fake_cluster):
    data = bytes(range(251)) * (3 * MiB // 251 + 1)
    fake_cluster.put_file("/f", data, block_size=MiB)
    return fake_cluster


@pytest.mark.parametrize(
    "script", [READER_SWEEP, ASYNC_READER_SWEEP, WRITER_SWEEP, CLIENT_SWEEP],
    ids=["reader", "async-reader", "writer", "whole-file-reads"])
def test_a_call_out_of_memory_raises_memory_error_and_loses_nothing(cluster, script):
    r = run_python(script, env={"ADDR": cluster.master_address()}, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "sound"
