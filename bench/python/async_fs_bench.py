"""AsyncKorvane against plain Python on the fake cluster, in one run.

Measures, each printed as
`BENCH <measure> | <figure> | <reference> | <ratio> | <goal>`:

- "read_file short-circuit": `read_file` of a 64 MiB one-block file through
  short-circuit reads against Python's `open(block_file, "rb").read()` of
  the same bytes (goal: at most 1.0x the time). Printed twice: with the
  huge-page advice on the fresh result buffer (the default) and without it,
  since the first touch of fresh memory, not the copy, dominates. The best
  round is the figure; the median and the first round are shown beside it,
  because a fill that finds no free huge pages (usually the first) stalls
  while the kernel reclaims memory for them.
- "read_file gRPC peak memory": the peak resident memory above the baseline
  of a fresh process reading a 256 MiB file over gRPC, its record fetched
  from the master, through `AsyncKorvane` and through `Korvane` (goal: at
  most the file size plus 64 MiB).

Needs the fake cluster executable (build/testing/fake_cluster) and the
test-only module korvane._korvane_testing (for the advice switch).
`batch_get_status` is measured by small_files_bench.py.

Usage: /usr/bin/python3 bench/python/async_fs_bench.py [--only NAME] [--rounds 5]
"""

import argparse
import asyncio
import glob
import os
import statistics
import subprocess
import sys
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from bench_support import PYTHON_DIR, bench_line  # noqa: E402
import korvane as k  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402

MiB = 1 << 20
SHORT_CIRCUIT = {"korvane.user.short.circuit.enabled": "true"}


async def connect(cluster, properties=None):
    return await k.AsyncKorvane.connect(k.Config(cluster.master_address(), properties=properties))


# --- read_file through short-circuit reads -----------------------------------------

async def timed_reads(fs, path, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        data = await fs.read_file(path)
        times.append(time.perf_counter() - start)
        del data
    return times


def python_reads(block_file, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        with open(block_file, "rb") as f:
            data = f.read()
        times.append(time.perf_counter() - start)
        del data
    return times


async def read_short_circuit(cluster, rounds):
    import korvane._korvane_testing as t
    size = 64 * MiB
    payload = os.urandom(size)
    fs = await connect(cluster, SHORT_CIRCUIT)
    await fs.write_file("/sc/f64", payload, block_size_bytes=size, recursive=True)
    # The first read opens the block locally, which writes its block file.
    assert await fs.read_file("/sc/f64") == payload
    block_id = (await fs.get_status("/sc/f64")).block_ids[0]
    found = glob.glob(os.path.join(cluster.data_dir, "**", str(block_id)), recursive=True)
    if not found:
        print("read_file short-circuit: no block file for block %d" % block_id)
        return
    with open(found[0], "rb") as f:
        assert f.read() == payload
    del payload
    ref = min(python_reads(found[0], rounds))
    for advice in (True, False):
        t.set_huge_page_advice(advice)
        try:
            times = await timed_reads(fs, "/sc/f64", rounds)
        finally:
            t.set_huge_page_advice(True)
        bench_line("read_file 64 MiB short-circuit (%s)" % (
                       "huge-page advice" if advice else "no advice"),
                   "%.1f ms (best of %d; median %.1f, first %.1f ms)" % (
                       min(times) * 1e3, rounds, statistics.median(times) * 1e3,
                       times[0] * 1e3),
                   "python open(block_file).read(): %.1f ms" % (ref * 1e3),
                   "%.2fx the time" % (min(times) / ref), "<= 1.0x")
    await fs.close()


# --- read_file over gRPC: peak memory -----------------------------------------------

PEAK_CHILD = textwrap.dedent("""
    import asyncio, resource, sys
    import korvane as k

    def rss_kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    def reset_peak():
        try:  # reset the peak to the current size
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            return rss_kib("VmRSS")
        except OSError:
            return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    # Every read asks the master for the file's record, as a first read does.
    config = k.Config(sys.argv[2], properties={"korvane.user.file.info.cache.ttl.ms": "0"})
    path, size = sys.argv[3], int(sys.argv[4])

    async def read_async():
        fs = await k.AsyncKorvane.connect(config)
        assert len(await fs.read_range(path, 0, 1 << 20)) == 1 << 20  # warm the connections
        base = reset_peak()
        data = await fs.read_file(path)
        peak = rss_kib("VmHWM")
        assert len(data) == size
        await fs.close()
        return base, peak

    def read_blocking():
        with k.Korvane(config) as fs:
            assert len(fs.read_range(path, 0, 1 << 20)) == 1 << 20
            base = reset_peak()
            data = fs.read_file(path)
            peak = rss_kib("VmHWM")
            assert len(data) == size
        return base, peak

    print(*(asyncio.run(read_async()) if sys.argv[1] == "AsyncKorvane" else read_blocking()))
""")


async def read_grpc_peak(cluster):
    size = 256 * MiB
    fs = await connect(cluster)
    await fs.write_file("/grpc/f256", os.urandom(size), block_size_bytes=64 * MiB,
                        recursive=True)
    await fs.close()
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    for client in ("AsyncKorvane", "Korvane"):
        out = subprocess.run([sys.executable, "-c", PEAK_CHILD, client, cluster.master_address(),
                              "/grpc/f256", str(size)], env=env, capture_output=True, text=True,
                             timeout=600)
        if out.returncode != 0:
            print("read_file gRPC peak memory (%s): the reading process failed:\n%s"
                  % (client, out.stderr))
            continue
        base, peak = (int(v) for v in out.stdout.split())
        above = (peak - base) / 1024
        bench_line("%s read_file 256 MiB gRPC peak memory above baseline" % client,
                   "%.0f MiB" % above, "file size 256 MiB", "%.2fx the file size" % (above / 256),
                   "<= 320 MiB")


MEASURES = {
    "short_circuit": lambda c, a: read_short_circuit(c, a.rounds),
    "grpc_peak": lambda c, a: read_grpc_peak(c),
}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--only", choices=sorted(MEASURES), action="append",
                   help="run only this measure (repeatable)")
    p.add_argument("--rounds", type=int, default=5, help="runs per figure; the best is shown")
    args = p.parse_args()
    cluster = FakeCluster()
    try:
        for name in args.only or list(MEASURES):
            asyncio.run(MEASURES[name](cluster, args))
    finally:
        cluster.close()


if __name__ == "__main__":
    main()
