"""The shared runtime's sizing, fork and interpreter exit (in subprocesses)."""

import os

import pytest

from support import FORK_SCRIPT_HELPERS, UNDER_ADDRESS_SANITIZER, run_python

SETTINGS = "import korvane._korvane_testing as t; print(*t.runtime_settings())"


def default_workers():
    # The larger of the CPUs available (affinity, lowered by a cgroup quota)
    # and 16; on these machines the quota never raises it above the mask.
    return max(len(os.sched_getaffinity(0)), 16)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("0", 1), (" 8 ", 8), ("+8", 8), ("3", 3),
        ("-1", None), ("8x", None), ("0x10", None), ("", None), ("99999999999999999999999", None),
    ],
)
def test_sizing_from_environment(value, expected):
    env = {"KORVANE_RUNTIME_WORKER_THREADS": value, "KORVANE_RUNTIME_MAX_BLOCKING_THREADS": value}
    r = run_python(SETTINGS, env=env)
    assert r.returncode == 0, r.stderr
    workers, blocking = map(int, r.stdout.split())
    if expected is None:
        assert workers >= 16 and blocking == 64
    else:
        assert (workers, blocking) == (expected, expected)


def test_defaults_and_variables_set_after_import():
    r = run_python(
        """
        import os
        import korvane._korvane_testing as t
        os.environ["KORVANE_RUNTIME_WORKER_THREADS"] = "2"
        os.environ["KORVANE_RUNTIME_MAX_BLOCKING_THREADS"] = "3"
        print(*t.runtime_settings())
        """
    )
    assert r.returncode == 0, r.stderr
    workers, blocking = map(int, r.stdout.split())
    assert blocking == 64
    assert workers >= 16


FORK = """
import asyncio, os, sys, time
import korvane._korvane_testing as t

async def echo(v):
    return await t.echo(v)

def child_result():
    try:
        t.start_echo_server()
        return "ok %s %s %s" % (t.block(1), asyncio.run(echo(b"2")), t.block_echo(b"3"))
    except RuntimeError as e:
        return "refused: %s" % e

def in_child():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(w, child_result().encode())
        os._exit(0)
    os.close(w)
    deadline = time.monotonic() + 20  # a hang fails instead of hanging the test
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.005)
    out = os.read(r, 4096).decode()
    os.close(r)
    return out

if {use_before_fork}:
    t.start_echo_server()
    assert t.block_echo(b"0") == b"0" and asyncio.run(echo(b"0")) == b"0"
for _ in range({iterations}):
    print(in_child())
# The parent is unaffected.
if {use_before_fork}:
    print("parent", t.block_echo(b"3"), asyncio.run(echo(b"4")))
"""


def test_fork_after_grpc_started_refuses_at_once():
    # gRPC cannot be carried into a forked child: every road refuses at once,
    # however often, and the parent keeps working.
    r = run_python(FORK.format(use_before_fork=True, iterations=20), timeout=120)
    assert r.returncode == 0, r.stderr
    *children, parent = r.stdout.splitlines()
    assert len(children) == 20
    for child in children:
        assert child.startswith("refused: "), child
        assert "'spawn' or 'forkserver'" in child
    assert parent == "parent b'3' b'4'"


def test_fork_before_the_runtime_started_works():
    r = run_python(FORK.format(use_before_fork=False, iterations=1), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["ok 1 b'2' b'3'"]


# A child cannot use a client it inherited, but it lets go of it: when it
# drops it, when its interpreter ends, or (AsyncKorvane and the worker
# clients, which have no fork check of their own) when it closes it and the
# close is refused. Releasing the parent's context or connection there would
# stop background tasks or wake the parent's tasks through a runtime whose
# threads did not survive the fork, on a lock one of them may have held: the
# child hung at random. The parent keeps its runtime busy with timers while
# it forks, so that its threads are often inside those locks, and each run
# forks several times. A worker client made with connect() is the only owner
# of its connection, so the child's drop is the last one.
FORK_CLIENT = """
import threading
import korvane._korvane_testing as t
ASYNC, HOW, KIND = %r, %r, %r
cfg = k.Config(%r)
WORKER, BLOCK = %r, %r

stop = threading.Event()
def keep_the_runtime_busy():
    async def timers():
        while not stop.is_set():
            await asyncio.gather(*[t.sleep(0.0005 * (i %% 4), i) for i in range(64)])
    asyncio.run(timers())
busy = threading.Thread(target=keep_the_runtime_busy, daemon=True)
busy.start()

def connect():
    if KIND == "fs":
        return run(k.AsyncKorvane.connect, cfg) if ASYNC else k.Korvane(cfg)
    return run((k.AsyncWorkerClient if ASYNC else k.WorkerClient).connect, WORKER, cfg)

def use(c):
    if KIND == "fs":
        return run(c.exists, "/")
    return run(c.read_block_positioned, BLOCK, 0, 2) == b"ok"

for _ in range(6):
    fs = connect()
    assert use(fs)
    pid = os.fork()
    if pid == 0:
        if HOW == "close":
            try:
                run(fs.close)
            except RuntimeError:
                pass
        if HOW == "exit":
            sys.exit(0)
        del fs
        os._exit(0)
    wait_for_child(pid)
    assert use(fs)
    run(fs.close)
stop.set()
busy.join(20)
print("done", flush=True)
"""


@pytest.mark.skipif(UNDER_ADDRESS_SANITIZER,
                    reason="a child forked from a busy process can hang in the sanitiser's allocator")
@pytest.mark.parametrize("kind", ["fs", "worker"])
@pytest.mark.parametrize("use_async, how", [(False, "dropped"), (False, "exit"), (False, "close"),
                                            (True, "dropped"), (True, "exit"), (True, "close")])
def test_a_forked_child_lets_go_of_an_inherited_client(fake_cluster, kind, use_async, how):
    fake_cluster.put_file("/ok", b"ok")
    block = fake_cluster.status("/ok")["block_ids"][0]
    script = FORK_CLIENT % (use_async, how, kind, fake_cluster.master_address(),
                            fake_cluster.worker_address(), block)
    r = run_python(FORK_SCRIPT_HELPERS + script, timeout=180)
    assert (r.returncode, r.stdout.splitlines()) == (0, ["done"]), r.stderr[-2000:]


def test_exit_with_operations_in_flight():
    # Pending operations hold Python objects; at exit they are leaked, and no
    # runtime or completion thread touches the interpreter any more.
    r = run_python(
        """
        import asyncio, threading
        import korvane._korvane_testing as t

        def blocked():
            t.block_sleep(30, "daemon")

        threading.Thread(target=blocked, daemon=True).start()

        async def main():
            for i in range(50):
                t.sleep(30, [i])
            for i in range(200):
                t.sleep(0.001 * (i % 20), {"i": i})
            await asyncio.sleep(0.01)

        asyncio.run(main())
        print("bye")
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "bye"
    assert "Fatal" not in r.stderr and "terminate" not in r.stderr


# What a worker thread does with the client in a loop; each pass ends with a
# call in flight, so stopping the loop always waits for one more to finish.
EXIT_WORKERS = {
    "client call": "fs.read_file('/f')",
    "stream calls": "r = fs.open_file('/f'); r.read(100); r.close()",
}


@pytest.mark.parametrize("work", EXIT_WORKERS.values(), ids=EXIT_WORKERS.keys())
def test_an_atexit_callback_registered_before_import_can_join_a_busy_thread(fake_cluster, work):
    # The module is imported after the program registered its stop-and-join
    # callback (a lazy import), so that callback runs after the module's
    # own; the joined thread's last blocking call must still return.
    fake_cluster.put_file("/f", b"x" * 100_000)
    r = run_python(
        f"""
        import atexit, threading

        stop = threading.Event()

        def stop_worker():
            stop.set()
            worker.join()
            print("joined")

        atexit.register(stop_worker)

        import korvane as k

        fs = k.Korvane(k.Config({fake_cluster.master_address()!r}))
        busy = threading.Event()

        def work():
            while True:
                busy.set()
                {work}
                if stop.is_set():
                    break

        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        busy.wait()
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "joined"


def test_a_reader_closed_after_the_atexit_callbacks_while_a_daemon_thread_reads_it(fake_cluster):
    # The daemon thread is in a read when exit begins; it can never take the
    # interpreter lock back and parks. The exiting thread still closes the
    # reader when it lets go of the last callback's object, and that close
    # must not wait for the parked thread's read to be delivered.
    fake_cluster.put_file("/f", b"x" * 100_000)
    r = run_python(
        f"""
        import atexit, threading
        import korvane as k

        fs = k.Korvane(k.Config({fake_cluster.master_address()!r}))
        reader = fs.open_file("/f")
        reading = threading.Event()

        def work():
            while True:
                reading.set()
                reader.read()

        class ClosesWhenCollected:
            def __init__(self, reader):
                self.reader = reader

            def noop(self):
                pass

            def __del__(self):
                self.reader.close()
                print("closed", flush=True)

        threading.Thread(target=work, daemon=True).start()
        reading.wait(10)
        # Registered after the import, so let go of after the module's own.
        atexit.register(ClosesWhenCollected(reader).noop)
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "closed"
