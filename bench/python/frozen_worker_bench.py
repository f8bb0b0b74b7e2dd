"""Frozen workers: what a worker alive on TCP but answering nothing costs each road, in one run.

Against the fake cluster with three freezable workers (every block readable
from each, each worker behind a relay the benchmark freezes, as a SIGSTOPped
process) and both stall bounds set to --bound-ms, through a blocking Korvane
client of its own per case:

- each read road (read_file, read_range, FileReader.read, FileReader.read_at,
  positioned_read) while the worker its block is routed to freezes before the
  response head on a warm pooled connection, mid-stream, or before the
  connect: the read's time against the bound (goal: at most the bound plus
  2 s; every byte checked), then the next operation's time against the same
  read with no worker frozen (goal: less than 1 s more), then the time from
  the thaw until the worker serves again;
- the only worker frozen: the positioned read's and read_file's time to
  their error, which must name the block and the worker;
- write_file to a worker that freezes under its block: the time to the error
  (goal: the write bound plus 2 s), and whether the path is free afterwards;
- write_file of a path whose CompleteFile failed without being applied, and
  then succeeded: the second write;
- a killed worker (stopped: connects refused): the read's time, and after a
  restart, the time until it serves again.

Prints `BENCH <measure> | <figure> | <reference> | <ratio> | <goal>` lines.

Usage: /usr/bin/python3 bench/python/frozen_worker_bench.py [--bound-ms 3000]
"""

import argparse
import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))

from bench_support import bench_line  # noqa: E402 (puts the package under test on sys.path)
import korvane as k  # noqa: E402
from korvane import exceptions as exc  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402

BLOCK = 1 << 20
CHUNK = 64 << 10
DATA = bytes((i * 31 + i // 4093) % 256 for i in range(2 * BLOCK + 12345))


def seconds(t):
    return "%.2f s" % t


def timed(fn):
    start = time.monotonic()
    try:
        value = fn()
    except exc.KorvaneError as e:
        return time.monotonic() - start, e
    return time.monotonic() - start, value


def brief(value):
    """A result as a short text: an error's, or the size of the bytes."""
    if isinstance(value, bytes):
        return "%d bytes" % len(value)
    return repr(value)[:300]


def sequential(fs, path):
    with fs.open_file(path) as r:
        out = b""
        while True:
            piece = r.read(100000)
            if not piece:
                return out
            out += piece


def read_at(fs, path):
    with fs.open_file(path) as r:
        return r.read_at(0, len(DATA))


def positioned(fs, path):
    return fs.positioned_read(path, block_index=0, chunk_size=CHUNK)


ROADS = [
    ("read_file", lambda fs, p: fs.read_file(p), DATA),
    ("read_range", lambda fs, p: fs.read_range(p, 0, len(DATA)), DATA),
    ("FileReader.read", sequential, DATA),
    ("FileReader.read_at", read_at, DATA),
    ("positioned_read", positioned, None),  # no fail-over: an error naming both
]


class Bench:
    def __init__(self, bound_ms):
        self.bound = bound_ms / 1000.0
        self.properties = {
            "korvane.user.block.read.stall.timeout.ms": str(bound_ms),
            "korvane.user.block.write.stall.timeout.ms": str(bound_ms),
            "korvane.user.network.data.transfer.chunk.size": str(CHUNK),
        }
        self.misses = 0

    def line(self, measure, figure, reference, ratio, goal, met):
        if not met:
            self.misses += 1
        bench_line(measure, figure, reference, ratio, goal)

    def client(self, cluster):
        return k.Korvane(k.Config(cluster.master_address(), properties=self.properties))

    def routed(self, cluster, fs, block_id):
        worker = fs.acquire_worker_for_block(block_id)
        index = cluster.workers.index(worker.addr)

        async def close():
            await worker.close()
        asyncio.run(close())
        return index

    def recovery(self, cluster, fs, read, server):
        """Seconds from now until `server` serves a read again."""
        start = time.monotonic()
        while time.monotonic() - start < 60:
            cluster.clear_records()
            try:
                read(fs, "/f")
            except exc.KorvaneError:
                continue
            if cluster.records("ReadBlock", server=server):
                return time.monotonic() - start
        return float("inf")

    def road_case(self, cluster, name, read, expected, case):
        with self.client(cluster) as fs:
            info = cluster.status("/f")
            first = info["block_ids"][0]
            server = "worker%d" % self.routed(cluster, fs, first)
            baseline, got = timed(lambda: read(fs, "/f"))  # warms the pooled clients
            assert expected is None or got == expected, (name, case, got)
            if case == "at the connect":
                fs.close()
                fs = self.client(cluster)
                cluster.freeze(server)
            else:
                cluster.fault("ReadBlock", action="freeze", server=server,
                              after_messages=0 if case == "before the head" else 2)
            took, got = timed(lambda: read(fs, "/f"))
            if expected is None:
                right = isinstance(got, exc.RpcError) and (
                    "block %d cannot be read from worker %s" % (first, cluster.workers[
                        int(server[6:])]) in str(got))
            else:
                right = got == expected
            limit = self.bound + 2
            self.line("frozen %s, %s: time" % (case, name), seconds(took),
                      "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                      "<= %.2f (bound + 2 s)%s" % (limit / self.bound, "" if right else
                                                   ", WRONG RESULT: %s" % brief(got)),
                      took <= limit and right)
            nxt, got = timed(lambda: read(fs, "/f"))
            right = expected is None or got == expected
            self.line("frozen %s, %s: next operation" % (case, name), seconds(nxt),
                      "unfrozen %s" % seconds(baseline), "+%.2f s" % (nxt - baseline),
                      "< +1 s" + ("" if right else ", WRONG RESULT"), nxt - baseline < 1 and right)
            cluster.clear_faults()
            cluster.thaw(server)
            back = self.recovery(cluster, fs, read, server)
            self.line("frozen %s, %s: used again after the thaw" % (case, name), seconds(back),
                      "-", "-", "(information)", True)
            fs.close()

    def roads(self):
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            cluster.put_file("/f", DATA, block_size=BLOCK)
            for case in ["before the head", "mid-stream", "at the connect"]:
                for name, read, expected in ROADS:
                    self.road_case(cluster, name, read, expected, case)

    def only_worker(self):
        with FakeCluster(workers=1, freezable_workers=True) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            address = cluster.workers[0]
            with self.client(cluster) as fs:
                assert fs.read_file("/f") == DATA
                cluster.freeze("worker0")
                for name, read in [("positioned_read", positioned),
                                   ("read_file", lambda fs, p: fs.read_file(p))]:
                    took, got = timed(lambda: read(fs, "/f"))
                    right = isinstance(got, exc.KorvaneError) and (
                        str(info["block_ids"][0]) in str(got) and address in str(got))
                    self.line("only worker frozen, %s: time to the error" % name, seconds(took),
                              "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                              "<= bound + 2 s, naming block and worker" +
                              ("" if right else ": %s" % brief(got)),
                              took <= self.bound + 2 and right)
                cluster.thaw("worker0")

    def writes(self):
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            with self.client(cluster) as fs:
                fs.write_file("/warm", DATA)
                cluster.fault("WriteBlock", action="freeze", server="worker", count=-1)
                took, got = timed(lambda: fs.write_file("/w", DATA))
                free = not fs.exists("/w")
                failed = isinstance(got, exc.KorvaneError)
                self.line("frozen WriteBlock, write_file: time to the error", seconds(took),
                          "bound %s" % seconds(self.bound), "%.2f" % (took / self.bound),
                          "<= bound + 2 s, path free" + ("" if free and failed else
                                                         ": free=%s, got %s" % (free, brief(got))),
                          took <= self.bound + 2 and free and failed)
                cluster.clear_faults()
                cluster.thaw("worker")
        with FakeCluster(workers=3) as cluster:
            with self.client(cluster) as fs:
                cluster.fail("CompleteFile", "UNAVAILABLE", count=-1)
                _, first = timed(lambda: fs.write_file("/c", DATA))
                cluster.clear_faults()
                _, second = timed(lambda: fs.write_file("/c", DATA))
                ok = isinstance(first, exc.KorvaneError) and second == len(DATA)
                self.line("failed CompleteFile, write_file again", "ok" if ok else "FAILED",
                          "-", "-", "succeeds" + ("" if ok else ": %s then %s" % (brief(first),
                                                                               brief(second))),
                          ok)

    def killed(self):
        with FakeCluster(workers=3, freezable_workers=True) as cluster:
            info = cluster.put_file("/f", DATA, block_size=BLOCK)
            with self.client(cluster) as fs:
                server = "worker%d" % self.routed(cluster, fs, info["block_ids"][0])
                baseline, _ = timed(lambda: fs.read_file("/f"))
                cluster.stop(server)
                took, got = timed(lambda: fs.read_file("/f"))
                self.line("killed worker, read_file: time", seconds(took),
                          "unfrozen %s" % seconds(baseline), "+%.2f s" % (took - baseline),
                          "right bytes", got == DATA)
                cluster.start(server)
                back = self.recovery(cluster, fs, lambda fs, p: fs.read_file(p), server)
                self.line("killed worker, read_file: used again after the restart", seconds(back),
                          "-", "-", "(information)", True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bound-ms", type=int, default=3000, help="both stall bounds")
    args = p.parse_args()
    bench = Bench(args.bound_ms)
    bench.roads()
    bench.only_worker()
    bench.writes()
    bench.killed()
    print("%d goal(s) missed" % bench.misses)


if __name__ == "__main__":
    main()
