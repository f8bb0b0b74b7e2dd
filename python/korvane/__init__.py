"""Korvane client library: the Python face of the native SDK.

Everything is implemented in the extension module ``korvane._korvane``; this
package re-exports its public names. Exceptions live in
:mod:`korvane.exceptions`.
"""

from . import _korvane
from ._korvane import *  # noqa: F401,F403  (the names of _korvane.__all__)

# The star import bound `exceptions` to the extension's submodule; while that
# name is bound, `from . import exceptions` would not load this package's own
# module, the importable home of the exception classes.
del exceptions  # noqa: F821
from . import exceptions  # noqa: E402

__all__ = list(_korvane.__all__)
__version__ = _korvane.__version__
