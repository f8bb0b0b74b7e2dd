"""The exception classes of the Korvane client library.

Every failure of the cluster or of the SDK is raised as a subclass of
:class:`KorvaneError`. The classes are made by the extension module (their
qualified names are ``korvane.exceptions.<Name>``); this module is where they
can be imported from, and where pickle finds them.
"""

from ._korvane import exceptions as _native

KorvaneError = _native.KorvaneError
NotFound = _native.NotFound
AlreadyExists = _native.AlreadyExists
PermissionDenied = _native.PermissionDenied
InvalidArgument = _native.InvalidArgument
FileIncomplete = _native.FileIncomplete
DirectoryNotEmpty = _native.DirectoryNotEmpty
IsADirectory = _native.IsADirectory
AuthenticationFailed = _native.AuthenticationFailed
NoWorkerAvailable = _native.NoWorkerAvailable
MasterUnavailable = _native.MasterUnavailable
RpcError = _native.RpcError
IoError = _native.IoError
ConfigError = _native.ConfigError

__all__ = list(_native.__all__)

del _native
