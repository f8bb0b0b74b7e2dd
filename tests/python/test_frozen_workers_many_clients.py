"""Many asynchronous clients reading at once past a frozen worker: twenty
warm clients on one event loop, the same on a loop kept busy by unrelated
work, and ten on each of three threads' loops. Every read ends within
the stall bound plus a margin with every byte right. An operation whose
steps ran on a runtime worker and started the background probe under the
silent-worker memory's lock once deadlocked that worker and left most such
reads pending for good.

Each scenario runs in frozen_worker_crowd.py as a child interpreter: such a
deadlock can also block a thread that closes a client, inside the library,
which only a bound outside the process reaches."""

import os
import subprocess
import sys

import pytest

from fake_cluster import find_executable
from support import child_env

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "frozen_worker_crowd.py")
# A run takes a few seconds; a read left pending fails it after 14 s (its
# own bound), and past this only a hang inside the library is left.
CHILD_LIMIT_S = 60


def text(output):
    # A killed child's output so far comes as bytes.
    return output.decode(errors="replace") if isinstance(output, bytes) else output or ""


@pytest.mark.parametrize("scenario", ["one-loop", "busy-loop", "loop-per-thread"])
def test_every_read_past_a_frozen_worker_ends_in_time_with_the_right_bytes(scenario):
    try:
        r = subprocess.run([sys.executable, SCRIPT, scenario],
                           env=child_env({"KORVANE_FAKE_CLUSTER": find_executable()}),
                           capture_output=True, text=True, timeout=CHILD_LIMIT_S)
    except subprocess.TimeoutExpired as e:
        r, said = None, text(e.stderr)[-3000:]
    if r is None:
        pytest.fail("the run hung past %ss:\n%s" % (CHILD_LIMIT_S, said), pytrace=False)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]
