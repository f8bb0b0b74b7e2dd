"""The awaitable bridge and the blocking-call guard, through test-only operations."""

import asyncio
import concurrent.futures
import gc
import os
import sys
import threading
import time
import weakref

import pytest

import korvane._korvane as k

from support import MAPPING, NoReaderLoop, run_python, wait_for_async

# A result delivered after its loop closed is reported through the unraisable
# hook, from whichever test runs then: let no test here leave one behind.
pytestmark = pytest.mark.filterwarnings("error::pytest.PytestUnraisableExceptionWarning")

E = k.exceptions
LOOP_TEXT = ("Korvane sync methods cannot be invoked from inside an asyncio event loop; "
             "use `AsyncKorvane` and `await` instead")
STREAM_LOOP_TEXT = ("sync streaming methods cannot be invoked from inside an asyncio event loop; "
                    "use the async streaming classes and `await` instead")


async def wait_state(t, token, state, timeout=10.0):
    await wait_for_async(lambda: t.op_state(token) == state,
                         lambda: f"{token}: {t.op_state(token)!r}, expected {state!r}", timeout)


def test_results_errors_and_the_loops_own_future(testing):
    async def main():
        marker = object()
        fut = testing.succeed(marker)
        assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
        assert fut.done()  # it ended in its first step: no loop turn to wait for
        assert await fut is marker
        for kind, cls_name, prefix in MAPPING:
            with pytest.raises(getattr(E, cls_name)) as e:
                await testing.fail(kind, "/p")
            assert str(e.value).startswith(prefix + "/p")
        with pytest.raises(Exception) as e:
            await testing.fault("boom")  # the operation ends abnormally
        assert type(e.value).__name__ == "OperationFailed" and not isinstance(e.value, E.KorvaneError)
        assert str(e.value).endswith(": boom") and "unexpectedly" in str(e.value)
        with pytest.raises(ValueError, match="conversion failed"):
            await testing.conversion_error()
        # An SDK value becomes its Python object when delivered.
        status = await testing.async_uri_status(path="/s", length=3)
        assert type(status).__name__ == "URIStatus" and (status.path, status.length) == ("/s", 3)
        # Many at once: every result reaches its own future.
        assert await asyncio.gather(*[testing.succeed(i) for i in range(500)]) == list(range(500))

    asyncio.run(main())


@pytest.mark.parametrize("make", [
    lambda t: t.fail("NotFound", "/p"),
    lambda t: t.fault("boom"),
    lambda t: t.conversion_error(),
], ids=["sdk-error", "abnormal-end", "conversion"])
def test_an_exception_is_chained_where_it_is_awaited(testing, make):
    # These end in their first step, while the call that made the awaitable
    # is handling an unrelated error; the exception is raised only at the
    # await, and chains to what is being handled there.
    async def main():
        try:
            raise KeyError("around the call")
        except KeyError:
            fut = make(testing)
        assert fut.done()
        with pytest.raises(Exception) as e:
            await fut
        assert e.value.__context__ is None and e.value.__cause__ is None

        try:
            raise KeyError("around the await")
        except KeyError as handled:
            with pytest.raises(Exception) as e:
                await make(testing)
            assert e.value.__context__ is handled

    asyncio.run(main())


def test_without_running_loop_nothing_starts(testing):
    with pytest.raises(TypeError):
        testing.succeed()  # argument errors come first
    with pytest.raises(RuntimeError, match="no running event loop"):
        testing.sleep(0, token="no-loop")
    assert testing.op_state("no-loop") is None


class Refused(Exception):
    pass


class RefusingFuture(asyncio.Future):
    def add_done_callback(self, *args, **kwargs):
        raise Refused("add_done_callback")


class RefusingLoop(asyncio.SelectorEventLoop):
    refuse = None

    def create_future(self):
        if self.refuse == "create_future":
            raise Refused("create_future")
        if self.refuse == "add_done_callback":
            return RefusingFuture(loop=self)
        return super().create_future()


@pytest.mark.parametrize("refuse", ["copy_context", "create_future", "add_done_callback"])
def test_a_refused_future_or_context_starts_nothing(testing, monkeypatch, refuse):
    import contextvars

    def refused_copy():
        raise Refused("copy_context")

    loop = RefusingLoop()
    if refuse == "copy_context":
        monkeypatch.setattr(contextvars, "copy_context", refused_copy)
    else:
        loop.refuse = refuse

    async def main():
        with pytest.raises(Refused, match=refuse):
            testing.sleep(30, token=f"refused-{refuse}")
        with pytest.raises(Refused, match=refuse):
            testing.succeed(1)  # would have ended in its first step

    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert testing.op_state(f"refused-{refuse}") is None


@pytest.fixture
def place_steps(testing):
    yield testing.place_steps
    testing.place_steps("load")


# Later steps on the loop's thread (while it has time to spare) or on the
# runtime (a loop busy with many operations' steps), forced.
@pytest.mark.parametrize("where", ["loop", "runtime"])
def test_cancellation_reaches_the_operation(testing, place_steps, where):
    place_steps(where)

    async def main():
        fut = testing.sleep(30, token=f"{where}-cancel-running")
        await wait_state(testing, f"{where}-cancel-running", "running")
        fut.cancel()
        await wait_state(testing, f"{where}-cancel-running", "cancelled")
        with pytest.raises(asyncio.CancelledError):
            await fut
        # Cancelled before its first step: it runs to its first wait, then stops.
        early = testing.sleep(30, token=f"{where}-cancel-early")
        early.cancel()
        await wait_state(testing, f"{where}-cancel-early", "cancelled")
        # Cancelling the awaiting task cancels the future too.
        task = asyncio.ensure_future(testing.sleep(30, token=f"{where}-cancel-task"))
        await wait_state(testing, f"{where}-cancel-task", "running")
        task.cancel()
        await wait_state(testing, f"{where}-cancel-task", "cancelled")

    asyncio.run(main())


# The future's done callback, run on the loop's thread while nobody runs the
# operation's steps, signals the operation there and then. Queued as a step
# of its own instead, the signal went out only after the steps queued before
# it: a runtime worker running them could end the operation, its result be
# delivered on another thread and the operation freed, and the queued signal
# then reached into freed memory (a crash under load with many cancellations).
@pytest.mark.parametrize("where", ["loop", "runtime"])
def test_a_cancellation_signals_the_operation_in_the_done_callback(testing, place_steps, where):
    place_steps(where)
    token = f"{where}-signalled"

    async def main():
        loop = asyncio.get_running_loop()
        fut = testing.wait_for_cancel(token)
        assert testing.op_state(token) == "running"
        seen = []
        fut.cancel()  # queues the future's done callbacks; the probe runs right after them
        loop.call_soon(lambda: seen.append(testing.op_state(token)))
        with pytest.raises(asyncio.CancelledError):
            await fut
        await wait_state(testing, token, "cancelled")
        # Signalled in the callback; on the runtime the operation may even
        # have resumed and ended by the time the probe looks.
        assert seen in (["signalled"], ["cancelled"])

    asyncio.run(main())


def test_operation_runs_without_being_awaited(testing):
    async def main():
        fut = testing.sleep(0.01, "done", token="never-awaited")
        await wait_state(testing, "never-awaited", "completed")
        # Collected before the loop closes: a result delivered to a closed
        # loop would be reported from whatever test runs next.
        assert await fut == "done"

    asyncio.run(main())


def test_discarded_values_are_released(testing):
    class Payload:
        pass

    async def main():
        payload = Payload()
        ref = weakref.ref(payload)
        fut = testing.sleep(30, payload, token="release")
        del payload
        await wait_state(testing, "release", "running")
        fut.cancel()
        await wait_state(testing, "release", "cancelled")
        return ref

    ref = asyncio.run(main())
    # Dropped on a runtime thread without the lock: queued, then released on
    # the next call into the module.
    deadline = time.monotonic() + 10
    while ref() is not None:
        assert time.monotonic() < deadline, "the value was never released"
        testing.noop()
        gc.collect()
        time.sleep(0.005)


def test_later_steps_on_the_runtime(testing, place_steps):
    # Forced as a loop busy with many operations' steps would choose: the
    # results and errors still reach their futures on the loop.
    place_steps("runtime")

    async def main():
        assert await testing.call_after(0.001, threading.get_ident) != threading.get_ident()
        got = await asyncio.gather(*[testing.sleep(0.001 * (i % 3), i) for i in range(200)])
        assert got == list(range(200))
        kind, cls_name, prefix = MAPPING[0]
        with pytest.raises(getattr(E, cls_name), match="^" + prefix):
            await testing.fail(kind, "/p")

    asyncio.run(main())
    with pytest.raises(ValueError):
        place_steps("elsewhere")


def test_runtime_steps_run_where_grpc_completes(testing, place_steps):
    # A reply's next step runs on the gRPC thread that delivered it, once its
    # callback has returned, not on a runtime worker woken for it. (A reply
    # that arrives while the loop's thread still ends the first step is left
    # to a worker, so not every call shows it.)
    testing.start_echo_server()
    place_steps("runtime")

    async def main():
        return [await testing.echo_thread(b"x") for _ in range(20)]

    names = asyncio.run(main())
    assert any(not n.startswith("korvane-rt") for n in names), names


def test_closed_loop_reports_and_moves_on():
    r = run_python(
        """
        import asyncio, sys, threading
        import korvane._korvane_testing as t
        # The delivery reports the refusal after the operation completed:
        # wait for the report itself.
        reported = threading.Event()
        def hook(unraisable, default=sys.unraisablehook):
            default(unraisable)
            reported.set()
        sys.unraisablehook = hook
        loop = asyncio.new_event_loop()
        async def start():
            return t.sleep(0.05, token="closed")
        fut = loop.run_until_complete(start())
        loop.close()
        assert reported.wait(30), "no report"
        print("pending" if not fut.done() else "done")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "pending"
    assert "Event loop is closed" in r.stderr


def test_loops_on_several_threads_each_get_their_own_results(testing):
    async def main(n):
        values = [(n, i) for i in range(300)]
        got = await asyncio.gather(*[testing.sleep(0.001 * (i % 5), v) for i, v in enumerate(values)])
        assert got == values
        return n

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert sorted(pool.map(lambda n: asyncio.run(main(n)), range(8))) == list(range(8))


@pytest.mark.parametrize("loop_factory", [asyncio.new_event_loop, NoReaderLoop], ids=["stuck", "no-reader"])
def test_results_reach_a_loop_that_does_not_drain(testing, loop_factory):
    # A loop stuck in a long callback while results arrive, or one that cannot
    # watch a descriptor, still gets every result, in its own future.
    async def main():
        futs = [testing.sleep(0.001, i) for i in range(20)]
        time.sleep(0.4)  # blocks the loop: nothing drains meanwhile
        return await asyncio.gather(*futs)

    loop = loop_factory()
    try:
        assert loop.run_until_complete(main()) == list(range(20))
    finally:
        loop.close()


def test_an_interrupt_while_a_loop_is_first_watched_is_raised(testing):
    # Ctrl-C landing in the loop's add_reader is the user's, not an answer
    # about the loop: it reaches the caller, and the next call watches the
    # loop as usual.
    class InterruptedOnce(asyncio.SelectorEventLoop):
        interrupted = False
        watched = 0

        def add_reader(self, *args):
            if not self.interrupted:
                self.interrupted = True
                raise KeyboardInterrupt
            self.watched += 1
            return super().add_reader(*args)

    async def main():
        with pytest.raises(KeyboardInterrupt):
            testing.succeed(1)
        return await testing.sleep(0.001, 2)

    loop = InterruptedOnce()
    try:
        assert loop.run_until_complete(main()) == 2
        assert loop.watched == 1
    finally:
        loop.close()


def test_operations_progress_while_their_loop_is_blocked(testing):
    # Steps of operations normally run on their loop's thread; a loop held up
    # by user code must not hold them up too.
    async def main():
        futs = [testing.sleep(0.002 * i, i, token=f"blocked-{i}") for i in range(5)]
        deadline = time.monotonic() + 10
        while any(testing.op_state(f"blocked-{i}") != "completed" for i in range(5)):
            assert time.monotonic() < deadline, "operations stalled behind a blocked loop"
            time.sleep(0.01)  # blocks the loop: it never drains meanwhile
        assert await asyncio.gather(*futs) == list(range(5))

    asyncio.run(main())


def needs_call_after(testing):
    if not hasattr(testing, "call_after"):
        pytest.skip("needs the call_after test operation")


def test_an_operation_may_take_the_lock_between_its_waits(testing):
    needs_call_after(testing)
    calls = []

    def probe():
        calls.append(None)
        return len(calls)

    async def main():
        # On a draining loop: the steps run on the loop's own thread, holding
        # the lock, or, deep into a long batch of steps, having let go of it.
        sleeps = [testing.sleep(0.002, i) for i in range(400)]
        got = await asyncio.gather(*[testing.call_after(0.002, probe) for i in range(30)])
        assert sorted(got) == list(range(1, 31))
        assert await asyncio.gather(*sleeps) == list(range(400))
        # On a blocked loop: the steps run elsewhere and still get the lock.
        fut = testing.call_after(0.001, probe)
        deadline = time.monotonic() + 10
        while len(calls) < 31:
            assert time.monotonic() < deadline, "the step never got the lock"
            time.sleep(0.01)
        assert await fut == 31

    asyncio.run(main())


def test_loops_on_two_threads_with_cancellations(testing):
    # Cancellations from the loop's thread meet steps queued by timer threads;
    # every third operation would sleep for 30 s unless cancelled.
    async def main(n):
        futs = [
            testing.sleep(30 if i % 3 == 0 else 0.001 * (i % 4), (n, i), token=f"mix-{n}-{i}")
            for i in range(300)
        ]
        await asyncio.sleep(0.001)
        for f in futs[::3]:
            f.cancel()
        got = await asyncio.gather(*futs, return_exceptions=True)
        for i, g in enumerate(got):
            if i % 3 == 0:
                assert isinstance(g, asyncio.CancelledError)
                await wait_state(testing, f"mix-{n}-{i}", "cancelled")
            else:
                assert g == (n, i)
        return n

    for _ in range(3):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            assert sorted(pool.map(lambda n: asyncio.run(main(n)), range(2))) == [0, 1]


def test_exit_while_a_loop_thread_runs_operations():
    # A daemon thread's loop keeps running operation steps (letting go of the
    # lock and taking it back) while the interpreter exits under it.
    r = run_python(
        """
        import asyncio, threading, time
        import korvane._korvane_testing as t

        started = threading.Event()

        async def churn():
            while True:
                await asyncio.gather(*[t.sleep(0.0005, i) for i in range(500)])
                started.set()

        threading.Thread(target=lambda: asyncio.run(churn()), daemon=True).start()
        assert started.wait(30)
        time.sleep(0.05)
        print("bye")
        """,
        timeout=60,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "bye"
    assert "Fatal" not in r.stderr and "terminate" not in r.stderr


@pytest.mark.parametrize("keep", [False, True], ids=["released", "kept after close"])
def test_finished_loops_leave_no_descriptors_behind(testing, keep):
    # An application may also keep a loop object long after closing it; a
    # closed loop never drains again, so its channel's descriptor must not stay.
    def open_fds():
        return len(os.listdir("/proc/self/fd"))

    async def main():
        assert await testing.succeed(1) == 1

    asyncio.run(main())
    gc.collect()
    before = open_fds()
    kept = []
    for _ in range(200 if keep else 30):
        if keep:
            loop = asyncio.new_event_loop()
            loop.run_until_complete(main())
            loop.close()
            kept.append(loop)
        else:
            asyncio.run(main())
    # A finished operation's last references to its loop may wait in the
    # deferred-release queue until the next call into the module.
    deadline = time.monotonic() + 10
    while open_fds() > before + 2:
        assert time.monotonic() < deadline, f"{open_fds() - before} descriptors left open"
        testing.noop()
        gc.collect()
        time.sleep(0.005)


# ---- the blocking roads ----


def test_blocking_roads_outside_a_loop(testing):
    assert testing.block(5) == 5
    assert testing.block(6, family="streaming") == 6
    assert testing.block_plain(7) == 7
    with pytest.raises(E.IsADirectory, match="^path is a directory: /d$"):
        testing.block_fail("IsADirectory", "/d")


def test_guard_refuses_inside_a_running_loop(testing):
    async def main():
        with pytest.raises(RuntimeError) as e:
            testing.block(1)
        assert str(e.value) == LOOP_TEXT
        with pytest.raises(RuntimeError) as e:
            testing.block(1, family="streaming")
        assert str(e.value) == STREAM_LOOP_TEXT
        # The plain road makes no check.
        assert testing.block_plain(2) == 2
        # A thread of the loop's executor has no running loop of its own.
        assert await asyncio.get_running_loop().run_in_executor(None, testing.block, 3) == 3

    asyncio.run(main())


def test_guard_allows_a_loop_that_is_not_running(testing):
    loop = asyncio.new_event_loop()
    try:
        asyncio.set_event_loop(loop)
        assert testing.block(4) == 4
    finally:
        asyncio.set_event_loop(None)
        loop.close()


def test_guard_refuses_inside_the_runtime(testing):
    with pytest.raises(RuntimeError) as e:
        testing.call_inside_runtime(lambda: testing.block(1))
    assert "cannot be invoked from inside a Boost.Asio runtime" in str(e.value)
    assert "AsyncKorvane" in str(e.value)
    with pytest.raises(RuntimeError) as e:
        testing.call_inside_runtime(lambda: testing.block(1, family="streaming"))
    assert str(e.value) == (
        "sync streaming methods cannot be invoked from inside a Boost.Asio runtime; use "
        "`AsyncFileReader` / `AsyncFileWriter` from your async code instead")


@pytest.mark.parametrize(
    "raised, passes",
    [
        (RuntimeError("no loop"), True),
        (ValueError("odd probe"), True),
        (MemoryError(), True),
        (KeyboardInterrupt(), False),
        (SystemExit(3), False),
    ],
)
@pytest.mark.parametrize("family", ["korvane", "streaming"])
def test_a_failing_loop_probe_means_no_loop_unless_it_is_an_interrupt(
    testing, monkeypatch, raised, passes, family
):
    def probe():
        raise raised

    monkeypatch.setattr(asyncio, "get_running_loop", probe)
    if passes:
        assert testing.block(1, family=family) == 1
    else:
        with pytest.raises(type(raised)):
            testing.block(1, family=family)


@pytest.mark.parametrize("family", ["korvane", "streaming"])
def test_guard_imports_asyncio_at_every_call(testing, monkeypatch, family):
    assert testing.block(1, family=family) == 1  # asyncio loaded and seen once
    monkeypatch.setitem(sys.modules, "asyncio", None)
    with pytest.raises(ImportError, match="asyncio"):
        testing.block(2, family=family)
    monkeypatch.undo()
    assert testing.block(3, family=family) == 3


def test_blocking_run_releases_the_lock(testing):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    th = threading.Thread(target=ticker)
    th.start()
    try:
        time.sleep(0.02)
        before = len(ticks)
        assert testing.block_sleep(0.3, "v") == "v"
        assert len(ticks) > before + 10
    finally:
        stop.set()
        th.join()


def test_blocking_calls_from_many_threads(testing):
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(testing.block, range(200))) == list(range(200))
