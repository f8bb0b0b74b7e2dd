"""The exception hierarchy and the mapping of SDK errors onto it."""

import pytest

import korvane._korvane as k
from support import MAPPING

E = k.exceptions

SUBCLASSES = [
    "NotFound", "AlreadyExists", "PermissionDenied", "InvalidArgument", "FileIncomplete",
    "DirectoryNotEmpty", "IsADirectory", "AuthenticationFailed", "NoWorkerAvailable",
    "MasterUnavailable", "RpcError", "IoError", "ConfigError",
]


def test_hierarchy_and_names():
    assert E.KorvaneError.__bases__ == (Exception,)
    for name in ["KorvaneError"] + SUBCLASSES:
        cls = getattr(E, name)
        assert cls.__module__ == "korvane.exceptions"
        assert cls.__qualname__ == cls.__name__ == name
        assert cls.__doc__ is None
        if name != "KorvaneError":
            assert cls.__bases__ == (E.KorvaneError,)
    # Not part of the operating-system error family.
    for name in ("NotFound", "IsADirectory", "IoError"):
        assert not issubclass(getattr(E, name), OSError)


@pytest.mark.parametrize("kind, cls_name, prefix", MAPPING)
def test_sdk_error_mapping(testing, kind, cls_name, prefix):
    with pytest.raises(E.KorvaneError) as info:
        testing.raise_sdk_error(kind, "/some/path")
    exc = info.value
    assert type(exc) is getattr(E, cls_name)
    assert exc.args == (str(exc),)
    assert str(exc).startswith(prefix + "/some/path")
    assert exc.__cause__ is None


def test_transport_and_grpc_texts(testing):
    with pytest.raises(E.RpcError) as info:
        testing.raise_sdk_error("Transport", "transport error")
    assert str(info.value) == "gRPC transport error: transport error \u2014 transport error"
    with pytest.raises(E.RpcError) as info:
        testing.raise_sdk_error("Grpc", "call failed")
    assert str(info.value) == (
        "gRPC error: call failed \u2014 code: 'The service is currently unavailable', "
        'message: "connection refused"'
    )
