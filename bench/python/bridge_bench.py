"""Awaitable bridge vs. blocking road, in one run.

Runs the same operation N times through the blocking road
(`guarded_block_on`: release the lock, run on this thread, take it back) and
through the awaitable bridge (the operation's steps and its result queued for
the loop's own thread and run by its eventfd reader), and prints the time per
operation of each and their ratio. Operations:

- "unary": one real loopback gRPC unary call (an in-process echo server on
  127.0.0.1, reached through the SDK's call layer);
- "trivial": completes at once (pure bridge overhead).

For "unary" a reference row runs the call as a task on the runtime awaited
by the blocking road: the runtime's own thread hand-offs (caller -> worker,
gRPC callback -> worker, worker -> caller) without the bridge's, which
separates the bridge's cost from the runtime's.

Each is measured awaited one at a time (latency) and awaited `--concurrency`
at a time (throughput, where completions of many operations share one loop
wake-up), in `--rounds` rounds that each measure every road back to back;
the figures are the rounds' medians and a ratio the median of the rounds'
ratios, so that a change of the machine's load between roads cancels out. Needs the test-only module korvane._korvane_testing (built with
`ninja _korvane _korvane_testing`).

Usage: /usr/bin/python3 bench/python/bridge_bench.py [-n 5000] [--concurrency 64] [--rounds 7]
"""

import argparse
import asyncio
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))

from support import PYTHON_DIR  # noqa: E402,F401 (puts the package under test on sys.path)

import korvane._korvane_testing as t  # noqa: E402

PAYLOAD = b"x" * 64

OPS = {
    # name: (blocking call, awaitable factory, reference blocking call or None)
    "unary": (lambda: t.block_echo(PAYLOAD), lambda: t.echo(PAYLOAD), lambda: t.block_echo_spawned(PAYLOAD)),
    "trivial": (lambda: t.block(1), lambda: t.succeed(1), None),
}


def per_op_us(seconds, n):
    return seconds / n * 1e6


def blocking(call, n):
    start = time.perf_counter()
    for _ in range(n):
        call()
    return per_op_us(time.perf_counter() - start, n)


async def sequential(make, n):
    start = time.perf_counter()
    for _ in range(n):
        await make()
    return per_op_us(time.perf_counter() - start, n)


async def concurrent(make, n, width):
    start = time.perf_counter()
    done = 0
    while done < n:
        k = min(width, n - done)
        await asyncio.gather(*[make() for _ in range(k)])
        done += k
    return per_op_us(time.perf_counter() - start, n)


def median(xs):
    xs = sorted(xs)
    mid = len(xs) // 2
    return xs[mid] if len(xs) % 2 else (xs[mid - 1] + xs[mid]) / 2


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("-n", type=int, default=5000, help="operations per measurement")
    p.add_argument("--concurrency", type=int, default=64, help="operations in flight in the throughput run")
    p.add_argument("--rounds", type=int, default=7,
                   help="rounds per operation, each measuring every road once (alternating which "
                        "goes first); figures are medians, ratios the median of the rounds' ratios")
    args = p.parse_args()

    t.start_echo_server()
    print(f"{'operation':<9} {'road':<24} {'us/op':>9} {'vs blocking':>12}")
    for name, (block, make, spawned) in OPS.items():
        # Warm up: runtime, blocking threads, connection.
        blocking(block, 200)
        asyncio.run(concurrent(make, 1000, args.concurrency))
        roads = {
            "blocking": lambda: blocking(block, args.n),
            "seq": lambda: asyncio.run(sequential(make, args.n)),
            "con": lambda: asyncio.run(concurrent(make, args.n, args.concurrency)),
        }
        if spawned:
            roads["spawned"] = lambda: blocking(spawned, args.n)
        # A shared machine's load changes from second to second: each round
        # measures every road back to back and is compared within itself.
        times = {road: [] for road in roads}
        for r in range(args.rounds):
            order = list(roads) if r % 2 == 0 else list(reversed(roads))
            for road in order:
                times[road].append(roads[road]())
        base = median(times["blocking"])

        def ratio(road):
            return median([x / b for x, b in zip(times[road], times["blocking"])])

        print(f"{name:<9} {'blocking':<24} {base:9.1f} {1.0:11.2f}x")
        if spawned:
            print(f"{name:<9} {'blocking, runtime task':<24} {median(times['spawned']):9.1f} "
                  f"{ratio('spawned'):11.2f}x")
        seq, con = median(times["seq"]), median(times["con"])
        print(f"{name:<9} {'async, one at a time':<24} {seq:9.1f} {ratio('seq'):11.2f}x")
        print(f"{name:<9} {f'async, {args.concurrency} in flight':<24} {con:9.1f} {ratio('con'):11.2f}x")
        goal = "<= 1.15" if name == "unary" else "-"
        print(f"BENCH bridge {name}: async one at a time vs blocking | {seq:.1f} us/op | "
              f"{base:.1f} us/op | {ratio('seq'):.2f} | {goal}")
        print(f"BENCH bridge {name}: async {args.concurrency} in flight vs blocking | {con:.1f} us/op | "
              f"{base:.1f} us/op | {ratio('con'):.2f} | -")


if __name__ == "__main__":
    main()
