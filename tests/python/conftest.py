import os

import pytest

import support  # noqa: F401 (first: it puts the source tree's package on sys.path)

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
