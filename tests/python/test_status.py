"""URIStatus and URIStatusList, built through the test-only hook."""

import pytest


@pytest.fixture
def make(testing):
    return testing.make_uri_status


def test_attributes(make):
    s = make(
        file_id=7, name="f", path="/d/f", ufs_path="hdfs://x/d/f", length=10, block_size_bytes=4,
        block_ids=[11, 12, 13], creation_time_ms=1, last_modification_time_ms=2, last_access_time_ms=3,
        completed=True, cacheable=True, persisted=True, in_korvane_percentage=100,
        in_memory_percentage=50, owner="o", group="g", mode=0o644, persistence_state="PERSISTED",
        mount_id=-1, ufs_fingerprint="fp", xattr={"innerWriteType": b"\x00\xff"}, symlink="/t",
    )
    assert (s.file_id, s.name, s.path, s.ufs_path, s.length, s.block_size_bytes) == (
        7, "f", "/d/f", "hdfs://x/d/f", 10, 4)
    assert (s.creation_time_ms, s.last_modification_time_ms, s.last_access_time_ms) == (1, 2, 3)
    assert (s.completed, s.folder, s.cacheable, s.persisted, s.mount_point) == (True, False, True, True, False)
    assert (s.in_korvane_percentage, s.in_memory_percentage, s.mode, s.mount_id) == (100, 50, 0o644, -1)
    assert (s.owner, s.group, s.persistence_state, s.ufs_fingerprint, s.symlink) == ("o", "g", "PERSISTED", "fp", "/t")
    assert s.xattr == {"innerWriteType": b"\x00\xff"}
    assert s.block_ids == [11, 12, 13] and s.block_count() == 3
    assert (s.is_readable(), s.is_completed(), s.is_folder(), s.is_persisted()) == (True, True, False, True)
    # Fresh containers on every read.
    s.block_ids.append(99)
    s.xattr["x"] = b"y"
    assert s.block_ids == [11, 12, 13] and s.xattr == {"innerWriteType": b"\x00\xff"}
    with pytest.raises(AttributeError):
        s.length = 1


def test_defaults_and_directory(make):
    d = make(path="/d", folder=True)
    assert d.symlink is None and d.block_ids == [] and d.block_count() == 0 and d.xattr == {}
    assert d.is_readable() and not d.completed
    assert not make(path="/f").is_readable()


def test_repr_quotes_texts(make):
    s = make(path='/a "b"\t\u0301', length=3, folder=False, completed=True, owner="o'k")
    assert repr(s) == 'URIStatus(path="/a \\"b\\"\\t\\u{301}", length=3, folder=false, completed=true, owner="o\'k")'


def test_equality_and_hash(make):
    a = make(path="/f", last_modification_time_ms=5, length=1)
    b = make(path="/f", last_modification_time_ms=5, length=2)
    c = make(path="/f", last_modification_time_ms=6)
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a != c and not (a == c)
    assert not (a == "/f") and a != "/f"
    with pytest.raises(TypeError):
        a < b
    assert len({a, b, c}) == 2


def test_list_indexing_and_iteration(testing):
    lst = testing.make_uri_status_list([{"path": "/a"}, {"path": "/b"}, {"path": "/c"}])
    assert len(lst) == 3 and bool(lst) and repr(lst) == "URIStatusList(len=3)"
    assert lst[-1].path == "/c" and lst[0].path == "/a"
    assert lst[0] is not lst[0] and lst[0] == lst[0]
    assert [s.path for s in lst] == ["/a", "/b", "/c"]
    assert [s.path for s in lst] == ["/a", "/b", "/c"]  # a new iterator starts again
    it = iter(lst)
    assert iter(it) is it
    del lst
    assert [s.path for s in it] == ["/a", "/b", "/c"]  # the iterator shares the records
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize(
    "index, exc, message",
    [
        (3, IndexError, "index 3 out of range for length 3"),
        (-4, IndexError, "index -4 out of range for length 3"),
        (slice(0, 1), TypeError, "argument 'index': 'slice' object cannot be interpreted as an integer"),
        ("0", TypeError, "argument 'index': 'str' object cannot be interpreted as an integer"),
        (2**63, OverflowError, None),
    ],
)
def test_list_index_errors(testing, index, exc, message):
    lst = testing.make_uri_status_list([{"path": "/a"}, {"path": "/b"}, {"path": "/c"}])
    with pytest.raises(exc) as e:
        lst[index]
    if message:
        assert str(e.value) == message


def test_empty_list(testing):
    lst = testing.make_uri_status_list([])
    assert not lst and len(lst) == 0 and repr(lst) == "URIStatusList(len=0)" and list(lst) == []
