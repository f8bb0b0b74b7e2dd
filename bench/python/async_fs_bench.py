"""AsyncKorvane against plain Python on the fake cluster, in one run.

Measures, each printed as
`BENCH <measure> | <figure> | <reference> | <ratio> | <goal>`:

- "batch_get_status": `AsyncKorvane.batch_get_status` of 10,000 paths
  against a Python grpcio asyncio client making the same 10,000 GetStatus
  calls with 64 in flight on one channel (goal: at least 5x faster). The
  request bytes come from protobuf's Python package over the project's
  .proto files (protoc), or are serialized by hand when either is missing;
  the grpcio client parses each response when it can, as a client would.
- "read_file short-circuit": `read_file` of a 64 MiB one-block file through
  short-circuit reads against Python's `open(block_file, "rb").read()` of
  the same bytes (goal: at most 1.0x the time). Printed twice: with the
  huge-page advice on the fresh result buffer (the default) and without it,
  since the first touch of fresh memory, not the copy, dominates. The best
  round is the figure; the median and the first round are shown beside it,
  because a fill that finds no free huge pages (usually the first) stalls
  while the kernel reclaims memory for them.
- "read_file gRPC peak memory": the peak resident memory above the baseline
  of a fresh process reading a 256 MiB file over gRPC (goal: at most the
  file size plus 64 MiB).

Needs the fake cluster executable (build/testing/fake_cluster) and the
test-only module korvane._korvane_testing (for the advice switch); grpcio
(Debian package python3-grpcio) for the first measure.

Usage: /usr/bin/python3 bench/python/async_fs_bench.py [--only NAME] [--rounds 5]
"""

import argparse
import asyncio
import glob
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from support import PYTHON_DIR  # noqa: E402 (puts the package under test on sys.path)
import korvane as k  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402

MiB = 1 << 20
GET_STATUS = "/com.drelna.vey.korvane.grpc.file.FileSystemMasterClientService/GetStatus"
SHORT_CIRCUIT = {"korvane.user.short.circuit.enabled": "true"}


def bench_line(measure, figure, reference, ratio, goal):
    print("BENCH %s | %s | %s | %s | %s" % (measure, figure, reference, ratio, goal), flush=True)


async def connect(cluster, properties=None):
    return await k.AsyncKorvane.connect(k.Config(cluster.master_address(), properties=properties))


class CpuMeter:
    """Adds the CPU seconds this process and the cluster's process spent in
    the block to `into` ([own, cluster])."""

    def __init__(self, cluster, into):
        self.pid, self.into = cluster.pid, into

    def _now(self):
        own = resource.getrusage(resource.RUSAGE_SELF)
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        other = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        return own.ru_utime + own.ru_stime, other

    def __enter__(self):
        self.start = self._now()

    def __exit__(self, *exc):
        end = self._now()
        for i in range(2):
            self.into[i] += end[i] - self.start[i]


# --- batch_get_status against grpcio ------------------------------------------

def get_status_codec():
    """(serialize(path) -> bytes, parse(bytes) -> object or None, how)."""
    try:
        from google.protobuf import message  # noqa: F401
        out = tempfile.mkdtemp(prefix="korvane-bench-pb-")
        subprocess.run(["protoc", "-I", os.path.join(ROOT, "proto", "korvane"),
                        "--python_out", out, "file.proto"], check=True, capture_output=True)
        sys.path.insert(0, out)
        import file_pb2
        return (lambda p: file_pb2.GetStatusPRequest(path=p).SerializeToString(),
                file_pb2.GetStatusPResponse.FromString, "protobuf messages")
    except (ImportError, OSError, subprocess.CalledProcessError):
        def serialize(p):  # field 1 (path), length-delimited
            raw = p.encode()
            n, varint = len(raw), b""
            while True:
                byte, n = n & 0x7F, n >> 7
                varint += bytes([byte | (0x80 if n else 0)])
                if not n:
                    return b"\x0a" + varint + raw
        return serialize, None, "hand-serialized requests, raw responses"


async def grpcio_get_status(address, requests, parse, width):
    import grpc
    async with grpc.aio.insecure_channel(address) as channel:
        call = channel.unary_unary(GET_STATUS, request_serializer=None,
                                   response_deserializer=parse)
        results = [None] * len(requests)
        next_index = 0

        async def worker():
            nonlocal next_index
            while next_index < len(requests):
                i = next_index
                next_index += 1
                results[i] = await call(requests[i])

        start = time.perf_counter()
        await asyncio.gather(*[worker() for _ in range(width)])
        return time.perf_counter() - start, results


async def batch_get_status(cluster, n, rounds):
    try:
        import grpc  # noqa: F401
    except ImportError:
        print("batch_get_status: grpcio is missing (apt-get install python3-grpcio)")
        return
    serialize, parse, how = get_status_codec()
    paths = ["/bgs/d%05d" % i for i in range(n)]
    fs = await connect(cluster)
    await fs.mkdir("/bgs")
    await fs.batch_create_dir(paths)
    requests = [serialize(p) for p in paths]

    ours, theirs = [], []
    cpu = {"ours": [0.0, 0.0], "grpcio": [0.0, 0.0]}  # [this process, the fake cluster]
    for _ in range(rounds):
        with CpuMeter(cluster, cpu["ours"]):
            start = time.perf_counter()
            statuses = await fs.batch_get_status(paths)
            ours.append(time.perf_counter() - start)
        assert len(statuses) == n and statuses[-1].path == paths[-1]
        with CpuMeter(cluster, cpu["grpcio"]):
            elapsed, results = await grpcio_get_status(cluster.master_address(), requests,
                                                       parse, 64)
        theirs.append(elapsed)
        assert len(results) == n and all(r is not None for r in results)
    await fs.close()
    best, ref = min(ours), min(theirs)
    bench_line("batch_get_status %d paths" % n, "%.1f ms" % (best * 1e3),
               "grpcio asyncio, 64 in flight, one channel (%s): %.1f ms" % (how, ref * 1e3),
               "%.1fx faster" % (ref / best), ">= 5x")
    per_call = {k: [v / (rounds * n) * 1e6 for v in pair] for k, pair in cpu.items()}
    bench_line("batch_get_status client CPU per call", "%.0f us" % per_call["ours"][0],
               "grpcio asyncio: %.0f us" % per_call["grpcio"][0],
               "%.1fx less" % (per_call["grpcio"][0] / per_call["ours"][0]), "-")
    print("note: the fake master spent %.0f us (ours) and %.0f us (grpcio) of CPU per call; "
          "when both clients wait on it, the wall-clock ratio shows the server, not the "
          "clients" % (per_call["ours"][1], per_call["grpcio"][1]), flush=True)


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

    async def main(master, path, size):
        fs = await k.AsyncKorvane.connect(k.Config(master))
        assert len(await fs.read_range(path, 0, 1 << 20)) == 1 << 20  # warm the connections
        try:  # reset the peak to the current size
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            base = rss_kib("VmRSS")
        except OSError:
            base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        data = await fs.read_file(path)
        peak = rss_kib("VmHWM")
        assert len(data) == size
        await fs.close()
        print(base, peak)

    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
""")


async def read_grpc_peak(cluster):
    size = 256 * MiB
    fs = await connect(cluster)
    await fs.write_file("/grpc/f256", os.urandom(size), block_size_bytes=64 * MiB,
                        recursive=True)
    await fs.close()
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, cluster.master_address(),
                          "/grpc/f256", str(size)], env=env, capture_output=True, text=True,
                         timeout=600)
    if out.returncode != 0:
        print("read_file gRPC peak memory: the reading process failed:\n" + out.stderr)
        return
    base, peak = (int(v) for v in out.stdout.split())
    above = (peak - base) / 1024
    bench_line("read_file 256 MiB gRPC peak memory above baseline", "%.0f MiB" % above,
               "file size 256 MiB", "%.2fx the file size" % (above / 256), "<= 320 MiB")


MEASURES = {
    "batch_get_status": lambda c, a: batch_get_status(c, a.paths, a.rounds),
    "short_circuit": lambda c, a: read_short_circuit(c, a.rounds),
    "grpc_peak": lambda c, a: read_grpc_peak(c),
}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--only", choices=sorted(MEASURES), action="append",
                   help="run only this measure (repeatable)")
    p.add_argument("--rounds", type=int, default=5, help="runs per figure; the best is shown")
    p.add_argument("--paths", type=int, default=10000, help="paths of the batch_get_status run")
    args = p.parse_args()
    cluster = FakeCluster()
    try:
        for name in args.only or list(MEASURES):
            asyncio.run(MEASURES[name](cluster, args))
    finally:
        cluster.close()


if __name__ == "__main__":
    main()
