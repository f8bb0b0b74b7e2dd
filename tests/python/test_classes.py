"""Traits shared by every class of the module."""

import weakref

import pytest

import korvane._korvane as k
from support import run_python

ALL_CLASSES = [
    "Config", "WriteType", "ReadType", "URIStatus", "URIStatusList", "_URIStatusListIter",
    "OpenFileOptions", "CreateFileOptions", "DeleteOptions", "AsyncKorvane", "Korvane",
    "AsyncFileReader", "AsyncFileWriter", "FileReader", "FileWriter", "AsyncWorkerClient",
    "WorkerClient",
]
WITHOUT_CONSTRUCTOR = [
    "WriteType", "ReadType", "URIStatus", "URIStatusList", "_URIStatusListIter", "AsyncKorvane",
    "AsyncFileReader", "AsyncFileWriter", "FileReader", "FileWriter", "AsyncWorkerClient",
    "WorkerClient",
]


@pytest.mark.parametrize("name", ALL_CLASSES)
def test_class_identity_and_finality(name):
    cls = getattr(k, name)
    assert cls.__module__ == "korvane._korvane"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert f"korvane._korvane.{name}" in repr(cls)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", WITHOUT_CONSTRUCTOR)
def test_refused_construction(name):
    cls = getattr(k, name)
    expected = f"cannot create 'korvane._korvane.{name}' instances"
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == expected
    with pytest.raises(TypeError) as e:
        cls(1, x=2)
    assert str(e.value) == expected


def test_instances_come_only_from_the_module():
    # Class attributes stay writable, so a program may point `__new__` at
    # object.__new__; the instance that would make holds no native value and
    # must never exist. Every class in one child: a crash fails the test
    # without taking the suite with it.
    result = run_python(f"""
        import korvane._korvane as k
        for name in {ALL_CLASSES!r}:
            cls = getattr(k, name)
            cls.__new__ = lambda cls, *args, **kwargs: object.__new__(cls)
            try:
                obj = cls()
            except TypeError as e:
                print(name, e)
            else:
                print(name, "made", repr(obj))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"{name} cannot create 'korvane._korvane.{name}' instances" for name in ALL_CLASSES
    ]


def test_weak_references_and_instance_dicts(testing):
    cfg = k.Config("m1:9200")
    status = testing.make_uri_status(path="/a")
    for obj in (cfg, status, k.WriteType.MustCache, k.DeleteOptions()):
        with pytest.raises(TypeError):
            weakref.ref(obj)
        with pytest.raises(AttributeError):
            obj.not_an_attribute = 1
    assert k.AsyncKorvane.__weakrefoffset__ != 0
    assert k.Korvane.__weakrefoffset__ != 0
    for name in ALL_CLASSES:
        if name not in ("AsyncKorvane", "Korvane"):
            assert getattr(k, name).__weakrefoffset__ == 0, name


@pytest.mark.parametrize(
    "name, signature",
    [
        ("Config", "(master_addr, *, properties=None)"),
        ("DeleteOptions", "(*, recursive=False, unchecked=False, korvane_only=False)"),
        ("OpenFileOptions", "(*, read_type=None)"),
        (
            "CreateFileOptions",
            "(*, write_type=None, block_size_bytes=None, replication_max=None, recursive=False)",
        ),
        ("Korvane", "(config)"),
    ],
)
def test_constructor_text_signatures(name, signature):
    cls = getattr(k, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ and not cls.__doc__.startswith(name + "(")


def test_docstrings():
    assert k.AsyncKorvane.__doc__ == "Async Korvane filesystem client."
    assert k.URIStatus.__doc__ == "Read-only metadata for a single Korvane path."
    assert k.FileWriter.__doc__ is None
    for name in ALL_CLASSES:
        if name != "FileWriter":
            assert getattr(k, name).__doc__, name


def test_method_text_signatures():
    assert k.WriteType.as_str.__text_signature__ == "($self)"
    assert k.WriteType.from_str.__text_signature__ == "(s)"
    assert k.Config.from_uri.__text_signature__ == "(uri, *, properties=None)"
    assert k.Config.from_properties_file.__text_signature__ == "(path)"
    assert k.URIStatus.is_readable.__text_signature__ == "($self)"
