"""Calls abandoned at any point leave the client sound.

Runs the seeded fuzzer of cancellation_fuzz.py in child interpreters: every
asynchronous method, reader and writer step, batch and listing is abandoned
after a swept or drawn number of loop iterations, by a tiny time-out or by
the end of its loop, and every blocking call is interrupted by SIGINT from a
helper thread at a drawn moment, with and without the page cache and
short-circuit reads. Each abandoned call must give its caller the
cancellation or its true result, leave the files it touched in a state its
abandonment allows, hold no call on the cluster, block, descriptor, thread,
task or in-progress gauge for good, log nothing, and leave the client serving
right data.

The committed run is small. KORVANE_FUZZ_SEEDS widens it (a count, or a
first:count pair) and KORVANE_FUZZ_OPS sets the operations per seed; a
failure names its seed and operation, which
`python cancellation_fuzz.py MODE SEED 1 OPS` replays.
"""

import os
import subprocess
import sys

import pytest

from fake_cluster import find_executable
from support import PYTHON_DIR

# Between them: page cache on and off, short-circuit reads on and off, each
# way of abandoning a call, and a neighbour thread on the blocking client.
DEFAULT_SEEDS = {"async": (4, 2), "blocking": (2, 2)}
DEFAULT_OPS = {"async": 6, "blocking": 12}

# What asyncio or the interpreter prints when an abandoned call left an
# exception nobody took, a task behind, or a fault in a finaliser.
UNTAKEN = ["never retrieved", "destroyed but it is pending", "Exception ignored"]


def seeds(mode):
    wanted = os.environ.get("KORVANE_FUZZ_SEEDS")
    if not wanted:
        return DEFAULT_SEEDS[mode]
    first, _, count = wanted.rpartition(":")
    return int(first) if first else 1, int(count)


@pytest.mark.parametrize("mode", ["async", "blocking"])
def test_abandoned_calls_leave_the_client_sound(mode):
    first, count = seeds(mode)
    ops = os.environ.get("KORVANE_FUZZ_OPS", str(DEFAULT_OPS[mode]))
    env = {name: value for name, value in os.environ.items() if not name.startswith("KORVANE_")}
    env.update(PYTHONPATH=PYTHON_DIR, KORVANE_FAKE_CLUSTER=find_executable())
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cancellation_fuzz.py")
    r = subprocess.run([sys.executable, script, mode, str(first), str(count), ops], env=env,
                       capture_output=True, text=True, timeout=60 + 60 * count)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-3000:]
    for text in UNTAKEN:
        assert text not in r.stderr, r.stderr[-3000:]
