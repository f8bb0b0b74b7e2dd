import os
import subprocess
import sys
import textwrap

import pytest

# Import the package from the source tree; the build places the extension
# module next to it (python/korvane/_korvane*.so).
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON_DIR = os.path.join(ROOT, "python")
sys.path.insert(0, PYTHON_DIR)

# The fake cluster fixtures, `fake_cluster` and `fake_cluster_factory`.
from fake_cluster import fake_cluster, fake_cluster_factory  # noqa: E402,F401


@pytest.fixture(autouse=True)
def _no_korvane_env(monkeypatch):
    """Tests start without KORVANE_* variables (they override configuration)."""
    for name in list(os.environ):
        if name.startswith("KORVANE_"):
            monkeypatch.delenv(name)


@pytest.fixture(scope="session")
def testing():
    """The test-only operations of korvane._korvane (bridge, guard, hooks)."""
    import korvane._korvane_testing as t

    return t


def run_python(code, env=None, timeout=60):
    """Runs `code` in a fresh interpreter that imports from the source tree.

    Returns the CompletedProcess (text mode). KORVANE_* variables of the test
    process are not passed on unless given in `env`.
    """
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_")}
    child_env["PYTHONPATH"] = PYTHON_DIR
    child_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=child_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
