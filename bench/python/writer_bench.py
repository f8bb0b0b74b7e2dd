"""Streaming a file with FileWriter.write vs. writing it with write_file, in one run.

Writes the same 256 MiB (by default) to the fake cluster two ways:

- FileWriter: create_file, then write(1 MiB) in a loop, then close;
- write_file: one call with the whole payload.

and prints the throughput of each and their ratio, best of `--repeat` rounds,
as `BENCH <measure> | <figure> | <reference> | <ratio> | <goal>`. Both roads
copy the payload once at the call; the writer pays a call per MiB on top.
Both run on one blocking Korvane client.

Usage: /usr/bin/python3 bench/python/writer_bench.py [--mib 256] [--chunk-mib 1] [--repeat 3]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from support import PYTHON_DIR  # noqa: E402,F401 (puts the package under test on sys.path)
import korvane as k  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402

MIB = 1 << 20


def streamed(fs, path, data, chunk):
    view = memoryview(data)
    start = time.perf_counter()
    w = fs.create_file(path)
    for offset in range(0, len(data), chunk):
        w.write(view[offset:offset + chunk])
    w.close()
    return time.perf_counter() - start


def whole(fs, path, data):
    start = time.perf_counter()
    assert fs.write_file(path, data) == len(data)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--mib", type=int, default=256, help="file size in MiB")
    p.add_argument("--chunk-mib", type=int, default=1, help="bytes per FileWriter.write, in MiB")
    p.add_argument("--repeat", type=int, default=3, help="rounds; the best of each is shown")
    args = p.parse_args()

    data = bytes(range(256)) * (args.mib * MIB // 256)
    chunk = args.chunk_mib * MIB
    with FakeCluster() as cluster:
        with k.Korvane(k.Config(cluster.master_address())) as fs:
            best_stream = best_whole = float("inf")
            for i in range(args.repeat):
                # Alternating which goes first spreads any warm-up over both.
                order = [("s", "/bench/stream"), ("w", "/bench/whole")]
                for kind, path in order if i % 2 == 0 else reversed(order):
                    if kind == "s":
                        best_stream = min(best_stream, streamed(fs, path, data, chunk))
                    else:
                        best_whole = min(best_whole, whole(fs, path, data))
                    fs.delete(path)

    stream_rate = args.mib / best_stream
    whole_rate = args.mib / best_whole
    print("BENCH FileWriter.write(%d MiB) of a %d MiB file | %.0f MiB/s | write_file %.0f MiB/s "
          "| %.2fx | >= 0.8x" % (args.chunk_mib, args.mib, stream_rate, whole_rate,
                                 stream_rate / whole_rate))


if __name__ == "__main__":
    main()
