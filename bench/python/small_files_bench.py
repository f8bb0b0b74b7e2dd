"""Small files from Python at the price of their RPCs, in one run.

Measures, each printed as
`BENCH <measure> | <figure> | <reference> | <ratio> | <goal>`:

- 4 KiB `get_status`, `read_file` and `write_file` through `Korvane` (one at
  a time) and `AsyncKorvane` (64 in flight, one event loop), each against a
  bare C++ client on the generated stubs (`bench_small_files --serve-bare`,
  a process of its own) making the same RPCs against the same fake cluster,
  rounds alternating (goal: at most 1.6x the bare client's time). Time, CPU
  and context switches per operation are shown for both; each process
  measures itself (getrusage), so the figures are the clients' alone.
- `AsyncKorvane.batch_get_status` of 10,000 paths against the bare C++
  client making the same 10,000 GetStatus calls with 64 in flight, rounds
  alternating: the wall time (goal at most 1.25x the bare client's) and
  the client CPU per call (goal at most 1.5x). For information only, a
  Python grpcio asyncio client making the same calls with 64 in flight on
  one channel: its wall time and CPU per call. Its requests come from
  protobuf's Python package over the project's .proto files (protoc), or
  are serialized by hand when either is missing; it parses each response
  when it can, as a client would. It runs in a child process of its own,
  given at most 3 minutes.

The figures are the medians of the rounds, a ratio the median of the rounds'
ratios. Needs build/bench/bench_small_files and build/testing/fake_cluster;
grpcio (Debian package python3-grpcio) for the grpcio figures.

Usage: /usr/bin/python3 bench/python/small_files_bench.py [--rounds 5] [--ops 400]
       [--only get_status,read_file,write_file,batch]
"""

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from bench_support import BUILD, ROOT, CpuMeter, bench_line, median, usage  # noqa: E402
import korvane as k  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402

PAYLOAD = bytes((i * 131 + 7) & 0xFF for i in range(4096))
READ_FILES = 256  # as the bare client prepares them
GET_STATUS = "/com.drelna.vey.korvane.grpc.file.FileSystemMasterClientService/GetStatus"
# Every get_status asks the master, as the bare client does.
PROPERTIES = {"korvane.user.file.info.cache.ttl.ms": "0",
              "korvane.user.metrics.collection.enabled": "false"}


def read_path(i):
    return "/small/r/%d" % (i % READ_FILES)


SMALL_FILES_EXE = os.path.join(BUILD, "bench", "bench_small_files")


def batch_path(i):
    return "/small/batch/d%d" % i


class Bare:
    """The bare C++ client in its own process; each request answers with its
    (seconds, CPU seconds, context switches)."""

    def __init__(self, master, worker):
        self.proc = subprocess.Popen([SMALL_FILES_EXE, "--serve-bare", master, worker],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError("the bare client ended")
        return answer.split()

    def run(self, op, width, count):
        seconds, cpu, switches = (float(x) for x in self.ask("%s %d %d" % (op, width, count)))
        return seconds, cpu, switches

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


_written = 0


def next_write_path():
    global _written
    _written += 1
    return "/small/w/py-%d" % _written


def op_call(fs, op):
    """The call of one operation (blocking or awaitable as `fs` is)."""
    if op == "get_status":
        return lambda i: fs.get_status(read_path(i))
    if op == "read_file":
        return lambda i: fs.read_file(read_path(i))
    return lambda i: fs.write_file(next_write_path(), PAYLOAD)


def measured(body, count):
    """(seconds, CPU seconds, context switches) of body(), all per op."""
    cpu0, sw0 = usage()
    start = time.perf_counter()
    body()
    seconds = time.perf_counter() - start
    cpu1, sw1 = usage()
    return seconds / count, (cpu1 - cpu0) / count, (sw1 - sw0) / count


def run_blocking(fs, op, count):
    call = op_call(fs, op)

    def body():
        for i in range(count):
            call(i)
    return measured(body, count)


def run_async(loop, fs, op, count, width=64):
    call = op_call(fs, op)

    async def all_of_them():
        next_index = 0

        async def worker():
            nonlocal next_index
            while next_index < count:
                i = next_index
                next_index += 1
                await call(i)
        await asyncio.gather(*[worker() for _ in range(width)])
    return measured(lambda: loop.run_until_complete(all_of_them()), count)


def text(per_op):
    seconds, cpu, switches = per_op
    return "%.0f us/op, CPU %.0f us/op, %.1f switches/op" % (seconds * 1e6, cpu * 1e6, switches)


def medians(rounds):
    return tuple(median([r[i] for r in rounds]) for i in range(3))


def compare(name, ours, bare_run, rounds, goal):
    ours()  # warm both
    bare_run()
    mine, theirs, ratios = [], [], []
    for r in range(rounds):
        if r % 2 == 0:
            a, b = ours(), bare_run()
        else:
            b, a = bare_run(), ours()
        mine.append(a)
        theirs.append(b)
        ratios.append(a[0] / b[0])
    m, t = medians(mine), medians(theirs)
    print("%s, %d rounds (medians)\n  ours  %s\n  bare  %s" % (name, rounds, text(m), text(t)))
    bench_line("small: %s, time" % name, text(m), "bare C++ " + text(t),
               "%.2f" % median(ratios), goal)


def small_files(cluster, bare, ops_wanted, rounds, ops):
    config = k.Config(cluster.master_address(), properties=PROPERTIES)
    fs = k.Korvane(config)
    loop = asyncio.new_event_loop()
    async def connect():
        return await k.AsyncKorvane.connect(config)
    afs = loop.run_until_complete(connect())
    for op in ops_wanted:
        compare("Korvane %s 4 KiB, one at a time" % op,
                lambda: run_blocking(fs, op, ops),
                lambda: tuple(x / ops for x in bare.run(op, 1, ops)), rounds, "<= 1.6")
        count = ops * 4
        compare("AsyncKorvane %s 4 KiB, 64 in flight" % op,
                lambda: run_async(loop, afs, op, count),
                lambda: tuple(x / count for x in bare.run(op, 64, count)), rounds, "<= 1.6")
    async def close():
        await afs.close()
    loop.run_until_complete(close())
    loop.close()
    fs.close()


# --- batch_get_status against the bare client and grpcio ------------------------------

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


async def batch_get_status(cluster, bare, n, rounds):
    paths = [batch_path(i) for i in range(n)]
    fs = await k.AsyncKorvane.connect(k.Config(cluster.master_address(), properties=PROPERTIES))
    cpu = {"ours": [0.0, 0.0]}  # [this process, the fake cluster]
    loop_busy = []

    async def run_ours():
        """(wall seconds, CPU seconds of this process) of one batch."""
        before = usage()[0]
        with CpuMeter(cluster.pid, cpu["ours"]):
            start, loop_cpu = time.perf_counter(), time.thread_time()
            statuses = await fs.batch_get_status(paths)
            wall = time.perf_counter() - start
            loop_busy.append((time.thread_time() - loop_cpu) / wall)
        assert len(statuses) == n and statuses[-1].path == paths[-1]
        return wall, usage()[0] - before

    await fs.batch_get_status(paths)  # warm both
    bare.run("batch", 64, n)
    ours, bare_wall, bare_cpu, wall_ratios, cpu_ratios = [], [], [], [], []
    for r in range(rounds):
        if r % 2 == 0:
            wall, own = await run_ours()
            b_wall, b_cpu, _ = bare.run("batch", 64, n)
        else:
            b_wall, b_cpu, _ = bare.run("batch", 64, n)
            wall, own = await run_ours()
        ours.append(wall)
        bare_wall.append(b_wall)
        bare_cpu.append(b_cpu / n)
        wall_ratios.append(wall / b_wall)
        cpu_ratios.append(own / b_cpu)
    await fs.close()

    bench_line("batch_get_status %d paths, wall" % n, "%.1f ms" % (median(ours) * 1e3),
               "bare C++ 64 in flight %.1f ms" % (median(bare_wall) * 1e3),
               "%.2f" % median(wall_ratios), "<= 1.25")
    per_call = cpu["ours"][0] / (rounds * n) * 1e6
    bench_line("batch_get_status client CPU per call", "%.0f us" % per_call,
               "bare C++ 64 in flight %.0f us" % (median(bare_cpu) * 1e6),
               "%.2f" % median(cpu_ratios), "<= 1.5")
    print("note: the fake master spent %.0f us of CPU per call of ours" % (
        cpu["ours"][1] / (rounds * n) * 1e6))
    # The bare client spreads its calls over gRPC's callback threads, so its
    # wall is about what the fake master serves on one connection; the event
    # loop's thread shows how much of ours it carries.
    print("note: the event loop's thread was %.0f%% busy during ours" % (
        median(loop_busy) * 100))
    sys.stdout.flush()
    grpcio_note(cluster, n, rounds, median(ours))


GRPCIO_SECONDS = 180


def grpcio_note(cluster, n, rounds, ours):
    """The grpcio figures, for information. grpcio runs in a child process:
    its asyncio poller has been seen to deadlock against its own wake-up
    socket, and a hang there must cost neither this run nor our figures."""
    master_cpu = [0.0, 0.0]
    try:
        with CpuMeter(cluster.pid, master_cpu):
            child = subprocess.run(
                [sys.executable, os.path.abspath(__file__), "--grpcio", cluster.master_address(),
                 "--paths", str(n), "--rounds", str(rounds)],
                capture_output=True, text=True, timeout=GRPCIO_SECONDS)
    except subprocess.TimeoutExpired:
        print("note: the grpcio client did not finish within %d s; no grpcio figures"
              % GRPCIO_SECONDS)
        return
    if child.returncode != 0:
        print("note: no grpcio figures: " + (child.stdout + child.stderr).strip()[-300:])
        return
    got = json.loads(child.stdout.strip().splitlines()[-1])
    print("note: grpcio asyncio, 64 in flight on one channel (%s): %.1f ms, %.1fx ours; "
          "CPU %.0f us per call (the fake master's %.0f us)" % (
              got["how"], median(got["walls"]) * 1e3, median(got["walls"]) / ours,
              got["cpu"] / (rounds * n) * 1e6, master_cpu[1] / ((rounds + 1) * n) * 1e6))
    sys.stdout.flush()


def grpcio_child(address, n, rounds):
    """The grpcio side, in its own process: one JSON line of its walls, its
    CPU seconds over the rounds and how it made its requests."""
    try:
        import grpc  # noqa: F401
    except ImportError:
        print("grpcio is missing (apt-get install python3-grpcio)")
        return 1
    serialize, parse, how = get_status_codec()
    requests = [serialize(batch_path(i)) for i in range(n)]

    async def rounds_of_calls():
        await grpcio_get_status(address, requests, parse, 64)  # warm
        walls, before = [], usage()[0]
        for _ in range(rounds):
            elapsed, results = await grpcio_get_status(address, requests, parse, 64)
            assert len(results) == n and all(r is not None for r in results)
            walls.append(elapsed)
        return walls, usage()[0] - before

    walls, cpu = asyncio.run(rounds_of_calls())
    print(json.dumps({"walls": walls, "cpu": cpu, "how": how}))
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--ops", type=int, default=400, help="operations per round one at a time "
                   "(four times as many 64 in flight)")
    p.add_argument("--paths", type=int, default=10000, help="paths of batch_get_status")
    p.add_argument("--only", default="get_status,read_file,write_file,batch")
    p.add_argument("--grpcio", metavar="MASTER", help=argparse.SUPPRESS)  # the grpcio child
    args = p.parse_args()
    if args.grpcio:
        return grpcio_child(args.grpcio, args.paths, args.rounds)
    wanted = args.only.split(",")
    cluster = FakeCluster()
    bare = Bare(cluster.master_address(), cluster.worker_address())
    try:
        bare.ask("prepare %d" % (1 if "batch" in wanted else 0))
        ops = [op for op in ("get_status", "read_file", "write_file") if op in wanted]
        small_files(cluster, bare, ops, args.rounds, args.ops)
        if "batch" in wanted:
            asyncio.run(batch_get_status(cluster, bare, args.paths, args.rounds))
    finally:
        bare.close()
        cluster.close()


if __name__ == "__main__":
    sys.exit(main())
