#!/usr/bin/python3
"""A short tour of the Korvane Python client.

Runs against the cluster named by --master ("host:port", a comma-separated
list, or a "kvn://" URI); `scripts/demo` starts a fake cluster on loopback
and runs this file against it. Everything happens under one fresh directory
(--root, default /quickstart-<pid>), which is deleted at the end. Every byte
read back is compared with what was written; any difference ends the tour
with a non-zero exit status.

    /usr/bin/python3 examples/quickstart.py --master 127.0.0.1:19998
"""

import argparse
import asyncio
import os
import sys

from korvane import AsyncKorvane, Config, Korvane, WriteType

MiB = 1024 * 1024
BLOCK = 1 * MiB  # small blocks, so that a few MiB already span several of them


def payload(size, seed):
    """Deterministic, position-dependent bytes: a shifted read cannot match."""
    pattern = bytes((i * 31 + seed) % 251 for i in range(251))
    return (pattern * (size // len(pattern) + 1))[:size]


def check(what, got, want):
    if got != want:
        raise SystemExit(f"FAILED: {what}: got {len(got)} bytes that differ from the {len(want)} written")
    print(f"  ok  {what} ({len(got)} bytes)")


async def tour_async(config, root):
    print("AsyncKorvane (asyncio)")
    async with await AsyncKorvane.connect(config) as fs:
        await fs.mkdir(f"{root}/async/in", recursive=True)
        print(f"  made {root}/async/in")

        # One call: create, write and complete a file of three and a half blocks.
        data = payload(3 * BLOCK + BLOCK // 2, seed=1)
        path = f"{root}/async/in/whole.bin"
        written = await fs.write_file(path, data, block_size_bytes=BLOCK)
        print(f"  wrote {path}: {written} bytes with write_file")

        # A streaming writer: the file grows chunk by chunk.
        streamed = payload(2 * BLOCK + 12345, seed=2)
        spath = f"{root}/async/in/streamed.bin"
        writer = await fs.create_file(spath, block_size_bytes=BLOCK, write_type=WriteType.MustCache)
        async with writer:
            for start in range(0, len(streamed), 256 * 1024):
                await writer.write(streamed[start:start + 256 * 1024])
        print(f"  wrote {spath}: {len(streamed)} bytes through a streaming writer")

        entries = await fs.list_status(f"{root}/async/in")
        print("  listed:", ", ".join(f"{e.name} ({e.length} bytes)" for e in entries))
        status = await fs.get_status(path)
        print(f"  status of {status.name}: length {status.length}, {status.block_count()} blocks")

        check("read_file", await fs.read_file(path), data)
        check("read_range across a block edge",
              await fs.read_range(path, BLOCK - 100, 300), data[BLOCK - 100:BLOCK + 200])

        async with await fs.open_file(spath) as reader:
            head = await reader.read(1000)
            await reader.seek(BLOCK + 5)
            middle = await reader.read(4096)
            check("seekable reader: first bytes", head, streamed[:1000])
            check("seekable reader: after a seek", middle, streamed[BLOCK + 5:BLOCK + 5 + 4096])
            check("seekable reader: read_at", await reader.read_at(2 * BLOCK, 100),
                  streamed[2 * BLOCK:2 * BLOCK + 100])

        # The last block of `path` is half a block long; by default a
        # positioned read runs to the end of the block's data.
        last = await fs.positioned_read(path, block_index=3)
        check("positioned_read of the last block", last, data[3 * BLOCK:])

        exists = await fs.batch_exists([path, spath, f"{root}/async/in/missing"])
        print(f"  batch_exists: {exists}")
        if exists != [True, True, False]:
            raise SystemExit("FAILED: batch_exists")


def tour_blocking(config, root):
    print("Korvane (blocking)")
    with Korvane(config) as fs:
        fs.mkdir(f"{root}/blocking", recursive=True)
        paths = [f"{root}/blocking/part-{i}.bin" for i in range(4)]
        parts = [payload(BLOCK + i * 1000, seed=10 + i) for i in range(4)]
        for p, d in zip(paths, parts):
            fs.write_file(p, d, block_size_bytes=BLOCK)
        print(f"  wrote {len(paths)} files with write_file")

        with fs.create_file(f"{root}/blocking/log.txt") as w:
            for i in range(3):
                w.write(f"line {i}\n".encode())
        check("streaming writer", fs.read_file(f"{root}/blocking/log.txt"),
              b"line 0\nline 1\nline 2\n")

        statuses = fs.batch_get_status(paths)
        print("  batch_get_status:", [s.length for s in statuses])
        for p, d in zip(paths, parts):
            check(f"read_file {os.path.basename(p)}", fs.read_file(p), d)

        with fs.open_file(paths[3]) as r:
            r.seek(BLOCK - 10)
            check("seekable reader across a block edge", r.read(20), parts[3][BLOCK - 10:BLOCK + 10])
        check("positioned_read", fs.positioned_read(paths[2], block_index=1, offset=10, length=50),
              parts[2][BLOCK + 10:BLOCK + 60])

        fs.rename(paths[0], f"{root}/blocking/renamed.bin")
        names = sorted(s.name for s in fs.list_status(f"{root}/blocking"))
        print("  after rename:", ", ".join(names))
        if "renamed.bin" not in names or "part-0.bin" in names:
            raise SystemExit("FAILED: rename")

        fs.delete(root, recursive=True)
        if fs.exists(root):
            raise SystemExit("FAILED: delete")
        print(f"  deleted {root}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--master", default=os.environ.get("KORVANE_MASTER_ADDR"),
                        help='"host:port", a list of them, or a "kvn://" URI')
    parser.add_argument("--root", default=f"/quickstart-{os.getpid()}",
                        help="a directory of the cluster to work in (deleted at the end)")
    args = parser.parse_args()
    if not args.master:
        parser.error("--master is required (or set KORVANE_MASTER_ADDR)")

    config = Config(args.master)
    print(f"connecting to {args.master}")
    asyncio.run(tour_async(config, args.root))
    tour_blocking(config, args.root)
    print("quickstart: every byte read back matched")


if __name__ == "__main__":
    sys.exit(main())
