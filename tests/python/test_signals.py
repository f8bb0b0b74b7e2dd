"""Signals during a blocking call: handlers run while it waits, and one that raises ends it."""

import pytest

from support import SANITIZER_SLOWDOWN, run_python

# The bound on a child, which only a hang reaches.
CHILD_LIMIT_S = 60 * SANITIZER_SLOWDOWN


@pytest.mark.parametrize(
    "keep_lock, import_on_thread",
    [(False, None), (True, None), (False, "threading"), (False, "_thread")],
    ids=["lock-released", "lock-kept", "imported-on-another-thread",
         "imported-first-on-a-bare-thread"],
)
def test_ctrl_c_cancels_a_blocking_call_and_raises(keep_lock, import_on_thread):
    # The call would sleep for twice the child's time-out unless the
    # interruption ends it. A periodic SIGALRM stands in for a
    # timer thread (on the road that keeps the lock no Python thread could
    # run): its handler runs during the call without ending it, and the
    # second time it finds the operation running it sends SIGINT, whose
    # default handler raises KeyboardInterrupt. The call returns only once
    # the operation has seen the cancellation. The main thread stays the
    # one that runs handlers when the module was first imported elsewhere,
    # also on a bare thread that imports threading first (threading then
    # takes that thread for its main thread).
    r = run_python(
        f"""
        import _thread
        if {import_on_thread!r} == "_thread":
            imported = _thread.allocate_lock()
            imported.acquire()
            def first_import():
                __import__("korvane._korvane_testing")
                imported.release()
            _thread.start_new_thread(first_import, ())
            assert imported.acquire(timeout=30)
        import os, signal, threading
        if {import_on_thread!r} == "threading":
            th = threading.Thread(target=lambda: __import__("korvane._korvane_testing"))
            th.start()
            th.join()
        import korvane._korvane_testing as t

        seen_running = []

        def on_alarm(*_):
            if t.op_state("tok") == "running":
                seen_running.append(1)
                if len(seen_running) == 2:
                    os.kill(os.getpid(), signal.SIGINT)

        # A process started as a background job inherits SIGINT ignored, and
        # Python then installs no handler of its own: install it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGALRM, on_alarm)
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        try:
            t.block_sleep({2 * CHILD_LIMIT_S}, "late", token="tok", keep_lock={keep_lock!r})
        except KeyboardInterrupt:
            signal.setitimer(signal.ITIMER_REAL, 0)
            print("interrupted", t.op_state("tok"), len(seen_running))
        else:
            print("returned")
        """,
        timeout=CHILD_LIMIT_S,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "interrupted cancelled 2"


def test_a_blocking_call_outside_the_main_thread_is_not_interrupted():
    # Only the main thread runs signal handlers: a worker thread's call runs
    # to its end and hands back its value.
    r = run_python(
        """
        import os, signal, threading, time
        import korvane._korvane_testing as t

        signal.signal(signal.SIGINT, signal.default_int_handler)
        out = []
        th = threading.Thread(target=lambda: out.append(t.block_sleep(1, "v", token="bg")))
        th.start()
        deadline = time.monotonic() + 20
        while t.op_state("bg") != "running":
            assert time.monotonic() < deadline
            time.sleep(0.005)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            while th.is_alive():
                time.sleep(0.01)
        except KeyboardInterrupt:
            pass
        th.join(30)
        print(out, t.op_state("bg"))
        """,
        timeout=CHILD_LIMIT_S,
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['v'] completed"
