"""Sequential reads through the blocking FileReader vs. one whole-file read.

Writes a file (256 MiB by default) to a fake cluster, then reads it, in
alternating rounds:

- "read_file": `Korvane.read_file`, the whole file in one call;
- "FileReader.read(1 MiB)": a reader from `Korvane.open_file` read in 1 MiB
  pieces until the end, each piece one guarded call (the read-ahead never
  holds anything, as every read asks for exactly one fill).

and prints the best throughput of each and their ratio as
`BENCH <measure> | <figure> | <reference> | <ratio> | <goal>`. Needs the
fake cluster executable: `ninja _korvane korvane-fake-cluster`.

Usage: /usr/bin/python3 bench/python/file_reader_bench.py [--mib 256] [--rounds 3]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

from support import PYTHON_DIR  # noqa: E402,F401 (puts the package under test on sys.path)
import korvane as k  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402

MiB = 1 << 20
PATH = "/bench/file"


def read_whole(fs, size):
    start = time.perf_counter()
    data = fs.read_file(PATH)
    elapsed = time.perf_counter() - start
    assert len(data) == size
    return elapsed


def read_pieces(fs, size, piece):
    reader = fs.open_file(PATH)
    start = time.perf_counter()
    total = 0
    while True:
        chunk = reader.read(piece)
        if not chunk:
            break
        total += len(chunk)
    elapsed = time.perf_counter() - start
    reader.close()
    assert total == size
    return elapsed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--mib", type=int, default=256, help="file size in MiB")
    p.add_argument("--rounds", type=int, default=3, help="rounds of each; the best is shown")
    args = p.parse_args()
    size = args.mib * MiB

    with FakeCluster() as cluster, k.Korvane(k.Config(cluster.master_address())) as fs:
        payload = os.urandom(size)
        assert fs.write_file(PATH, payload) == size
        del payload

        # Warm up both roads (connections, the runtime, the allocator).
        read_whole(fs, size)
        read_pieces(fs, size, MiB)
        whole = pieces = float("inf")
        for _ in range(args.rounds):
            whole = min(whole, read_whole(fs, size))
            pieces = min(pieces, read_pieces(fs, size, MiB))

    reader_rate = size / MiB / pieces
    whole_rate = size / MiB / whole
    print(f"BENCH FileReader.read(1 MiB) of {args.mib} MiB, MiB/s | {reader_rate:.0f} | "
          f"read_file {whole_rate:.0f} | {reader_rate / whole_rate:.2f}x | >= 0.8x")


if __name__ == "__main__":
    main()
