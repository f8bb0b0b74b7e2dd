"""Client churn at a frozen worker: what each client opened and closed leaves in memory.

N blocking Korvane clients (default 2000), one after another: each is opened,
reads a small file whose block is routed to a worker frozen behind the fake
cluster's relay (connects complete, nothing answers), so that the read waits
out its connect's bound (--bound-ms, both stall bounds) there, remembers the
worker as silent (its probe starts) and is served by the other worker (every
fake worker serves every block); then the client is closed. The process's
resident size (/proc/self/statm) is sampled every --every clients. The
reference is the same churn against the same kind of cluster with no worker
frozen. Each churn runs in a fresh interpreter of its own, so that neither
inherits the other's heap.

Figure: the growth per client from client N/4 to client N (the first
quarter warms the allocator, gRPC's thread pools and the runtime's threads),
the last sample taken after a pause that lets every connect given up at the
frozen worker end (rpc/detail/settle.h). Goal: no more than the reference's
growth per client plus 0.5 KiB (resident pages come in 4 KiB steps and
glibc's per-thread arenas fill unevenly, so a few hundred bytes per client
either way are noise, not an object kept per client). The growth over the
last half of each churn is shown too (information): what is kept per client
keeps its pace, fragmentation and bounded caches slow down.

    /usr/bin/python3 bench/python/client_churn_bench.py [-n 2000] [--bound-ms 100] [--every 100]
    /usr/bin/python3 bench/python/client_churn_bench.py --child frozen   # one churn, its samples

`--child frozen` (or `healthy`) runs one churn in this process and prints one
"SAMPLE <clients> <resident bytes> <details>" line per sample: the form to
run under a heap profiler (heaptrack /usr/bin/python3 ... --child frozen).
`--trim` hands glibc's free pages back (malloc_trim) before each sample.
"""

import argparse
import asyncio
import ctypes
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))

from bench_support import bench_line  # noqa: E402 (puts the package under test on sys.path)
from support import PYTHON_DIR  # noqa: E402
import korvane as k  # noqa: E402
from korvane import exceptions as exc  # noqa: E402
from fake_cluster import FakeCluster  # noqa: E402

BLOCK = 1 << 20
SMALL = bytes((i * 31) % 256 for i in range(50000))
PAGE = os.sysconf("SC_PAGE_SIZE")
# Past the longest hold of a connect given up: its bound plus gRPC's attempt
# margin twice (rpc/detail/settle.h), plus slack for a busy machine.
SETTLE_PAUSE_S = 3.0
NOISE_BYTES = 512


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def details():
    """Beside the resident size: threads, descriptors, Python's allocated
    blocks, and the bytes glibc's arenas count in use and free (in use
    includes the chunks parked in each thread's cache: only a heap profiler
    tells the live bytes)."""
    fields = {"threads": "?", "fds": len(os.listdir("/proc/self/fd")),
              "py_blocks": sys.getallocatedblocks()}
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                fields["threads"] = int(line.split()[1])
    try:
        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = MallInfo2
        info = libc.mallinfo2()
        fields["heap_in_use"] = info.uordblks + info.hblkhd
        fields["heap_free"] = info.fordblks
    except (AttributeError, OSError):
        pass
    return " ".join("%s=%s" % item for item in fields.items())


def routed_worker(cluster, config, path):
    """The worker the file's first block is routed to (the same for every
    client: routing is by block)."""
    block_id = cluster.status(path)["block_ids"][0]
    with k.Korvane(config) as fs:
        worker = fs.acquire_worker_for_block(block_id)
        address = worker.addr

        async def close():
            await worker.close()
        asyncio.run(close())
    return "worker%d" % cluster.workers.index(address)


def thread_names():
    """How many threads of each name run (gRPC's pools grow on demand)."""
    names = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                name = f.read().strip()
        except OSError:
            continue
        names[name] = names.get(name, 0) + 1
    return ", ".join("%s %d" % item for item in sorted(names.items()))


def trim():
    """Hands every free page of glibc's arenas back to the system."""
    libc = ctypes.CDLL(None)
    libc.malloc_trim.argtypes = [ctypes.c_size_t]
    libc.malloc_trim(0)


def churn(mode, count, every, bound_ms, trimmed):
    """Runs the churn in this process; prints its samples."""
    properties = {
        "korvane.user.block.read.stall.timeout.ms": str(bound_ms),
        "korvane.user.block.write.stall.timeout.ms": str(bound_ms),
    }
    bound = bound_ms / 1000.0
    with FakeCluster(workers=2, freezable_workers=True) as cluster:
        # Every worker of the fake cluster serves every block: a read waits
        # out its bound at the frozen one, then is served by the other.
        cluster.put_file("/f", SMALL, block_size=BLOCK)
        config = k.Config(cluster.master_address(), properties=properties)
        if mode == "frozen":
            # Found at the default bounds: a short one may be too short for a
            # connect under a heap profiler.
            cluster.freeze(routed_worker(cluster, k.Config(cluster.master_address()), "/f"))
        unexpected = 0
        start = time.monotonic()
        for i in range(1, count + 1):
            with k.Korvane(config) as fs:
                began = time.monotonic()
                try:
                    right = fs.read_file("/f") == SMALL
                except exc.KorvaneError as e:
                    right = False
                    print("read failed: %s" % e, flush=True)
                # A healthy read may be slow on a busy machine; a read that
                # did not wait out its bound never met the frozen worker.
                took = time.monotonic() - began
                if not right or (mode == "frozen" and took < 0.9 * bound):
                    unexpected += 1
                    print("unexpected read: client %d, %.3f s, %s bytes" % (
                        i, took, "right" if right else "wrong"), flush=True)
            if i % every == 0 or i == count:
                if i == count:
                    time.sleep(SETTLE_PAUSE_S + bound)
                if trimmed:
                    trim()
                print("SAMPLE %d %d %s" % (i, resident_bytes(), details()), flush=True)
        print("threads by name at the end: %s" % thread_names(), flush=True)
        print("TOOK %.1f" % (time.monotonic() - start), flush=True)
        print("UNEXPECTED %d" % unexpected, flush=True)


def run_child(mode, args):
    env = dict(os.environ)
    env["PYTHONPATH"] = PYTHON_DIR + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, os.path.abspath(__file__), "--child", mode, "-n", str(args.n),
           "--every", str(args.every), "--bound-ms", str(args.bound_ms)] + (
               ["--trim"] if args.trim else [])
    out = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=args.timeout)
    samples, took, unexpected = {}, 0.0, 0
    for line in out.stdout.splitlines():
        fields = line.split()
        if fields[:1] == ["TOOK"]:
            took = float(fields[1])
        elif fields[:1] == ["UNEXPECTED"]:
            unexpected = int(fields[1])
        else:
            print("%s: %s" % (mode, line))
            if fields[:1] == ["SAMPLE"]:
                samples[int(fields[1])] = int(fields[2])
    if out.returncode != 0 or args.n not in samples:
        raise SystemExit("the %s churn failed (exit status %d)" % (mode, out.returncode))
    print("%s churn: %d clients in %.0f s, resident MB by clients: %s" % (
        mode, args.n, took, " ".join("%d:%.1f" % (n, b / 1e6) for n, b in sorted(samples.items()))))
    return samples, unexpected


def per_client(samples, count, since):
    """Bytes of growth per client from the sample nearest client `since` to
    the last; and that sample."""
    first = min(samples, key=lambda n: abs(n - since))
    return (samples[count] - samples[first]) / max(1, count - first), first


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("-n", type=int, default=2000, help="clients per churn")
    p.add_argument("--every", type=int, default=100, help="clients between samples")
    p.add_argument("--bound-ms", type=int, default=100, help="both stall bounds")
    p.add_argument("--timeout", type=float, default=1800, help="seconds per churn")
    p.add_argument("--trim", action="store_true",
                   help="hand the allocator's free pages back before each sample (malloc_trim): "
                   "what is left is what the process holds, without fragmentation")
    p.add_argument("--child", choices=["frozen", "healthy"], help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        churn(args.child, args.n, args.every, args.bound_ms, args.trim)
        return 0
    healthy, healthy_wrong = run_child("healthy", args)
    frozen, frozen_wrong = run_child("frozen", args)
    ref, first = per_client(healthy, args.n, args.n // 4)
    fig, _ = per_client(frozen, args.n, args.n // 4)
    right = healthy_wrong == 0 and frozen_wrong == 0
    bench_line("%d clients each meeting a frozen worker, bounds %d ms: resident growth per "
               "client (clients %d to %d)" % (args.n, args.bound_ms, first, args.n),
               "%.0f B (%.1f MB at the end)" % (fig, frozen[args.n] / 1e6),
               "no worker frozen: %.0f B (%.1f MB)" % (ref, healthy[args.n] / 1e6),
               "%+.0f B" % (fig - ref),
               "<= reference + %d B%s" % (NOISE_BYTES, "" if right else ", UNEXPECTED READS: "
                                          "%d healthy, %d frozen" % (healthy_wrong, frozen_wrong)))
    late_ref, half = per_client(healthy, args.n, args.n // 2)
    late_fig, _ = per_client(frozen, args.n, args.n // 2)
    bench_line("the same, last half (clients %d to %d)" % (half, args.n), "%.0f B" % late_fig,
               "no worker frozen: %.0f B" % late_ref, "%+.0f B" % (late_fig - late_ref),
               "(information)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
