"""WriteType, ReadType and the option classes."""

import json
import operator

import pytest

import korvane._korvane as k
from support import run_python

WT, RT = k.WriteType, k.ReadType

WRITE_TYPES = [
    ("MustCache", 1, "must_cache"),
    ("TryCache", 2, "try_cache"),
    ("CacheThrough", 3, "cache_through"),
    ("Through", 4, "through"),
    ("AsyncThrough", 5, "async_through"),
]


@pytest.mark.parametrize("attr, value, lower", WRITE_TYPES)
def test_write_type_members(attr, value, lower):
    m = getattr(WT, attr)
    assert m is getattr(WT, attr)
    assert (int(m), m.value, str(m), m.as_str(), repr(m)) == (value, value, lower, lower, f"WriteType.{attr}")
    parsed = WT.from_str(lower.upper())
    assert parsed == m and parsed is not m


def test_read_type_members():
    assert (int(RT.NoCache), RT.NoCache.value, repr(RT.NoCache), str(RT.NoCache)) == (
        1, 1, "ReadType.NoCache", "ReadType.NoCache")
    assert (int(RT.Cache), str(RT.Cache)) == (2, "ReadType.Cache")
    assert not hasattr(RT, "from_str") and not hasattr(RT, "as_str")
    assert not hasattr(WT, "MUST_CACHE")


@pytest.mark.parametrize("text", ["cache_through", "CACHE_THROUGH", "Cache_Through"])
def test_from_str_ignores_ascii_case(text):
    assert WT.from_str(text) == WT.CacheThrough


@pytest.mark.parametrize("text", [" through", "", "through ", "cache-through"])
def test_from_str_rejects(text):
    with pytest.raises(ValueError) as e:
        WT.from_str(text)
    assert str(e.value) == (
        f"unknown write type '{text}'. Expected one of: "
        "must_cache, try_cache, cache_through, through, async_through"
    )


def test_from_str_argument_errors():
    with pytest.raises(TypeError) as e:
        WT.from_str(3)
    assert str(e.value) == "argument 's': 'int' object cannot be cast as 'str'"
    with pytest.raises(TypeError):
        WT.from_str()


def test_equality_and_ordering():
    m = WT.MustCache
    assert m == 1 and 1 == m and m == True  # noqa: E712
    assert not (m == 1.0) and m != 1.0
    assert not (WT.AsyncThrough == 2**40) and WT.AsyncThrough != 2**40
    assert not (m == RT.NoCache) and m != RT.NoCache
    assert m != WT.TryCache and m == WT.from_str("must_cache")
    assert m != "must_cache"
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        with pytest.raises(TypeError):
            op(m, WT.TryCache)
    with pytest.raises(TypeError):
        operator.index(m)
    with pytest.raises(TypeError):
        [0, 1][m]


class _RaisingIndex:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, MemoryError, ValueError])
def test_an_error_inside_the_others_index_is_not_swallowed(exc):
    # Only a missing __index__ means "not comparable"; an interrupt or a
    # failure inside one must reach the caller, not turn into "not equal".
    with pytest.raises(exc):
        WT.MustCache == _RaisingIndex(exc)
    with pytest.raises(exc):
        RT.Cache != _RaisingIndex(exc)
    assert WT.MustCache != _RaisingIndex(TypeError)


def test_equal_objects_hash_equal():
    for _, value, _ in WRITE_TYPES:
        assert hash(WT.from_str(WT_NAMES[value])) == hash(value)
    assert hash(RT.Cache) == hash(2)
    table = {1: "one", 3: "three"}
    assert table[WT.MustCache] == "one" and table[WT.CacheThrough] == "three"
    assert {WT.MustCache, 1, WT.from_str("must_cache")} == {1}
    assert {RT.NoCache: "x"}[1] == "x"


WT_NAMES = {v: lower for _, v, lower in WRITE_TYPES}


# ---- option classes ----


def test_delete_options():
    d = k.DeleteOptions()
    assert (d.recursive, d.unchecked, d.korvane_only) == (False, False, False)
    assert repr(d) == "DeleteOptions(recursive=false, unchecked=false, korvane_only=false)"
    d = k.DeleteOptions(recursive=True, korvane_only=True)
    assert repr(d) == "DeleteOptions(recursive=true, unchecked=false, korvane_only=true)"


def test_open_file_options():
    for o in (k.OpenFileOptions(), k.OpenFileOptions(read_type=None)):
        assert o.read_type == RT.Cache and repr(o) == "OpenFileOptions(read_type=Cache)"
    o = k.OpenFileOptions(read_type=RT.NoCache)
    assert o.read_type == RT.NoCache and o.read_type is not RT.NoCache
    assert repr(o) == "OpenFileOptions(read_type=NoCache)"


def test_create_file_options():
    c = k.CreateFileOptions()
    assert (c.write_type, c.block_size_bytes, c.replication_max, c.recursive) == (None, None, None, False)
    assert repr(c) == (
        "CreateFileOptions(write_type=None, block_size_bytes=None, replication_max=None, recursive=false)"
    )
    c = k.CreateFileOptions(write_type=WT.CacheThrough, block_size_bytes=0, replication_max=-1, recursive=True)
    assert c.write_type == WT.CacheThrough and c.write_type is not WT.CacheThrough
    assert (c.block_size_bytes, c.replication_max, c.recursive) == (0, -1, True)
    assert repr(c) == (
        "CreateFileOptions(write_type=Some(CacheThrough), block_size_bytes=Some(0), "
        "replication_max=Some(-1), recursive=true)"
    )
    assert k.CreateFileOptions(block_size_bytes=True).block_size_bytes == 1  # __index__
    for bound in (-2**31, 2**31 - 1):  # both ends of the 32-bit range are held
        assert k.CreateFileOptions(replication_max=bound).replication_max == bound


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: k.DeleteOptions(recursive=1), TypeError, "argument 'recursive': 'int' object cannot be cast as 'bool'"),
        (lambda: k.DeleteOptions(unchecked=None), TypeError,
         "argument 'unchecked': 'NoneType' object cannot be cast as 'bool'"),
        (lambda: k.DeleteOptions(True), TypeError, "DeleteOptions.__new__() takes 0 positional arguments but 1 was given"),
        (lambda: k.DeleteOptions(force=True), TypeError,
         "DeleteOptions.__new__() got an unexpected keyword argument 'force'"),
        # A keyword is matched whole: one that only begins with a parameter's
        # name and a NUL is unknown, and is shown as given.
        (lambda: k.DeleteOptions(**{"recursive\x00": True}), TypeError,
         "DeleteOptions.__new__() got an unexpected keyword argument 'recursive\x00'"),
        (lambda: k.WriteType.from_str(**{"s\x00junk": "through"}), TypeError,
         "WriteType.from_str() got an unexpected keyword argument 's\x00junk'"),
        (lambda: k.DeleteOptions(**{"\ud800": True}), TypeError,
         "DeleteOptions.__new__() got an unexpected keyword argument '\ud800'"),
        (lambda: k.OpenFileOptions(read_type=2), TypeError,
         "argument 'read_type': 'int' object cannot be cast as 'ReadType'"),
        (lambda: k.CreateFileOptions(write_type=3), TypeError,
         "argument 'write_type': 'int' object cannot be cast as 'WriteType'"),
        (lambda: k.CreateFileOptions(write_type=RT.Cache), TypeError,
         "argument 'write_type': 'ReadType' object cannot be cast as 'WriteType'"),
        (lambda: k.CreateFileOptions(block_size_bytes=1.5), TypeError,
         "argument 'block_size_bytes': 'float' object cannot be interpreted as an integer"),
        (lambda: k.CreateFileOptions(replication_max=2**31), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: k.CreateFileOptions(replication_max=-2**31 - 1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: k.CreateFileOptions(replication_max=2**64), OverflowError, None),
        (lambda: k.CreateFileOptions(block_size_bytes=2**63), OverflowError, None),
        (lambda: k.CreateFileOptions(recursive=1), TypeError, "argument 'recursive': 'int' object cannot be cast as 'bool'"),
    ],
)
def test_option_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    if message is not None:
        assert str(e.value) == message
    if exc is OverflowError:
        assert not str(e.value).startswith("argument ")


def test_a_type_error_subclass_from_index_keeps_its_class():
    # Only a plain TypeError gets the argument prefix: a subclass that the
    # caller's own __index__ raised reaches the caller as it was raised.
    class MyTypeError(TypeError):
        pass

    class Index:
        def __index__(self):
            raise MyTypeError("mine")

    with pytest.raises(MyTypeError) as e:
        k.CreateFileOptions(block_size_bytes=Index())
    assert type(e.value) is MyTypeError and str(e.value) == "mine"


@pytest.mark.parametrize("text", ["idx \ud800", "idx\x00tail"])
def test_a_type_error_from_index_is_prefixed_whole(text):
    cause = ValueError("underneath")

    class Index:
        def __index__(self):
            raise TypeError(text) from cause

    with pytest.raises(TypeError) as e:
        k.CreateFileOptions(block_size_bytes=Index())
    assert str(e.value) == "argument 'block_size_bytes': " + text
    # The prefixed error keeps the cause, as the path lists' does.
    assert e.value.__cause__ is cause


def test_flags_accept_numpy_booleans():
    np = pytest.importorskip("numpy")
    d = k.DeleteOptions(recursive=np.bool_(True), unchecked=np.bool_(False))
    assert (d.recursive, d.unchecked) == (True, False)
    with pytest.raises(TypeError):
        k.DeleteOptions(recursive=np.int64(1))


@pytest.mark.parametrize("obj, attr", [
    (k.DeleteOptions(), "recursive"),
    (k.OpenFileOptions(), "read_type"),
    (k.CreateFileOptions(), "write_type"),
    (k.WriteType.MustCache, "value"),
])
def test_attributes_are_read_only(obj, attr):
    with pytest.raises(AttributeError):
        setattr(obj, attr, None)



# A conversion that runs Python code (an __index__, a NumPy-style __bool__)
# empties the keyword dictionary of the constructor call, reached through
# gc.get_referrers: the arguments not converted yet must stay alive until
# they are. In each case the first argument empties the dictionary and the
# second, converted after it, had its only reference there. Run in a fresh
# interpreter: a freed argument may crash it.
EMPTIED_KWARGS_SCRIPT = """
import gc, json, sys
import korvane._korvane as k

events = []

class Tracked:
    def __init__(self, name, hook):
        self.name, self.hook = name, hook
    def __del__(self):
        events.append("freed " + self.name)
    def converted(self):
        self.hook(self)
        events.append("converted " + self.name)

class NumpyBool(Tracked):  # how the binding recognises NumPy's boolean scalar
    def __bool__(self):
        self.converted()
        return True
NumpyBool.__name__, NumpyBool.__module__ = "bool_", "numpy"

class Index(Tracked):
    def __index__(self):
        self.converted()
        return 7

def empty_kwargs(arg):
    for d in gc.get_referrers(arg):
        if isinstance(d, dict) and d.get(arg.name) is arg:
            d.clear()
            events.append("emptied")

def keep(arg):
    pass

cls, (first, first_kind), (second, second_kind) = CASE
kinds = {"bool": NumpyBool, "index": Index}
getattr(k, cls)(**{first: kinds[first_kind](first, empty_kwargs),
                   second: kinds[second_kind](second, keep)})
events.append("made")
print(json.dumps(events))
"""


@pytest.mark.parametrize("case", [
    ("DeleteOptions", ("recursive", "bool"), ("unchecked", "bool")),
    ("DeleteOptions", ("unchecked", "bool"), ("korvane_only", "bool")),
    ("CreateFileOptions", ("block_size_bytes", "index"), ("replication_max", "index")),
    ("CreateFileOptions", ("replication_max", "index"), ("recursive", "bool")),
])
def test_constructor_arguments_outlive_an_emptied_keyword_dict(case):
    r = run_python("CASE = %r\n" % (case,) + EMPTIED_KWARGS_SCRIPT)
    assert r.returncode == 0, r.stderr
    first, second = case[1][0], case[2][0]
    events = json.loads(r.stdout)
    assert events[:3] == ["emptied", "converted " + first, "converted " + second]
    # Both stay alive until the constructor returns.
    assert sorted(events[3:5]) == sorted(["freed " + first, "freed " + second])
    assert events[5:] == ["made"]
