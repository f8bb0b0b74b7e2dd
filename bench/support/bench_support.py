"""What the Python benchmarks share: the summary line bench/run collects,
medians, this process's CPU time and context switches, another process's CPU
time, and the import paths of the package and of the fake cluster driver.

    sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
    from bench_support import ROOT, bench_line, usage
"""

import os
import resource
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
# The package of the build under test: the first PYTHONPATH entry holding one
# (bench/run points it at the chosen build directory), else the source tree's.
from support import PYTHON_DIR  # noqa: E402,F401


def bench_line(measure, figure, reference, ratio, goal):
    """BENCH <measure> | <figure> | <reference> | <ratio> | <goal>"""
    print("BENCH %s | %s | %s | %s | %s" % (measure, figure, reference, ratio, goal), flush=True)


def median(values):
    return statistics.median(values) if values else 0.0


def usage():
    """(CPU seconds, context switches) of this process so far, all threads."""
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_nvcsw + u.ru_nivcsw


def process_cpu_seconds(pid):
    """CPU seconds (user + system) process `pid` has spent so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class CpuMeter:
    """Adds the CPU seconds this process and process `pid` spent in the block
    to `into` ([own, other])."""

    def __init__(self, pid, into):
        self.pid, self.into = pid, into

    def _now(self):
        return usage()[0], process_cpu_seconds(self.pid)

    def __enter__(self):
        self.start = self._now()

    def __exit__(self, *exc):
        end = self._now()
        for i in range(2):
            self.into[i] += end[i] - self.start[i]
