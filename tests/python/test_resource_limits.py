"""The client in a process the operating system refuses resources: each call
ends with a clear error or succeeds with the right bytes, the process lives
on, and once the resource is back the next client works.

Each case runs in a child interpreter, so that a crash fails the test
instead of ending the run.
"""

import random
import subprocess
import sys
import textwrap

import pytest

from support import (UNDER_ADDRESS_SANITIZER, child_env, require_package_as, run_python,
                     run_python_as, unprivileged_user)

DATA = random.Random(5).randbytes(200_000)

# A child that lowers its descriptor limit to the descriptors it has open
# plus EXTRA, makes its first client and reads /f, raises the limit again
# and does it once more. It prints how each attempt ended.
# The start of both children: read() makes a client of the kind argv[2]
# names ("sync" or "async") and reads /f through it.
CHILD_READ = """
import asyncio, os, resource, sys
import korvane as k

ADDR, ASYNC = sys.argv[1], sys.argv[2] == "async"
cfg = k.Config(ADDR)
loop = asyncio.new_event_loop()  # its own descriptors are taken before any limit

def read():
    if not ASYNC:
        with k.Korvane(cfg) as fs:
            return fs.read_file("/f")
    async def go():
        fs = await k.AsyncKorvane.connect(cfg)
        try:
            return await fs.read_file("/f")
        finally:
            await fs.close()
    return loop.run_until_complete(go())
"""

FIRST_USE = CHILD_READ + """
EXTRA = int(sys.argv[3])

def attempt(name):
    try:
        data = read()
        print(name, "read", len(data), flush=True)
    except BaseException as e:
        print(name, "raised", type(e).__name__, flush=True)

hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) - 1 + EXTRA, hard))
attempt("first")
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
attempt("again")
"""


# The undefined-behaviour sanitizer checks a pointer's type through a pipe:
# short of descriptors it reports every virtual call it checks as invalid.
@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER,
                    reason="the sanitizers' own checks need descriptors this test withholds")
@pytest.mark.parametrize("mode", ["sync", "async"])
def test_first_use_short_of_descriptors_fails_cleanly_and_recovers(fake_cluster, mode):
    """The first client of a process with only a few descriptors to spare:
    the runtime's reactor and gRPC's pollers are made then, and a refusal at
    any of those points must be an error, not an abort. A runtime that could
    not be built stays failed (InternalFault); a failed connect or read is
    gone once descriptors are free again."""
    fake_cluster.put_file("/f", DATA)
    children = {
        extra: subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(FIRST_USE), fake_cluster.master_address(), mode,
             str(extra)],
            env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        for extra in range(16)
    }
    for extra, child in children.items():
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, f"{extra} spare: {err[-2000:]}"
        first, again = out.split("\n")[:2]
        assert first.startswith("first ") and again.startswith("again "), (extra, out, err)
        assert first in (f"first read {len(DATA)}", "first raised RpcError",
                         "first raised InternalFault"), (extra, out)
        if first != "first raised InternalFault":
            assert again == f"again read {len(DATA)}", (extra, out)
        else:
            assert again in (f"again read {len(DATA)}", "again raised InternalFault"), (extra, out)


# A child that, as an unprivileged user allowed only LIMIT threads, makes a
# client and reads /f, and prints how it ended.
FEW_THREADS = CHILD_READ + """
try:
    print("read", len(read()), flush=True)
except BaseException as e:
    print("raised", type(e).__name__, flush=True)
"""


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_a_client_short_of_threads_fails_cleanly(fake_cluster, mode):
    """With a thread limit that lets the runtime start but not every thread
    the calls need (gRPC's, the connectivity and deadline threads), a connect
    or read must end with an error, never wait for good for a thread that
    was never started. Each child runs alone: the limit counts every thread
    of the user."""
    import resource

    user = unprivileged_user()
    if user is None:
        pytest.skip("needs root and a 'nobody' user to run children under a thread limit")
    require_package_as(user)
    fake_cluster.put_file("/f", DATA)
    for limit in range(18, 34, 2):
        child = run_python_as(
            user, FEW_THREADS, args=(fake_cluster.master_address(), mode),
            then=lambda: resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit)))
        assert child.returncode == 0, f"limit {limit}: {child.stderr[-2000:]}"
        assert child.stdout in (f"read {len(DATA)}\n", "raised RpcError\n",
                                "raised InternalFault\n"), (limit, child.stdout, child.stderr[-2000:])


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER,
                    reason="the address sanitizer reserves more address space than any limit here")
def test_a_write_refused_memory_raises_memory_error_and_leaves_no_file(fake_cluster):
    """A blocking write_file whose copy of the data the system refuses (an
    address-space limit) raises MemoryError, an Exception like any other
    failed call, and leaves no file; the client writes it once the memory is
    back."""
    child = run_python(f"""
        import resource
        import korvane as k

        fs = k.Korvane(k.Config({fake_cluster.master_address()!r}))
        data = bytes(range(256)) * (96 * 1024 * 1024 // 256)
        def size():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize"):
                    return int(line.split()[1]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size() + (8 << 20), resource.RLIM_INFINITY))
        try:
            fs.write_file("/w", data)
            print("written")
        except Exception as e:
            print(type(e).__name__)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(fs.exists("/w"))
        fs.write_file("/w", data)
        print(fs.read_file("/w") == data)
        fs.close()
    """, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.split() == ["MemoryError", "False", "True"], (child.stdout, child.stderr[-2000:])
