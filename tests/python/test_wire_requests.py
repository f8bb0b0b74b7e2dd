"""What the client sends, field by field, as the fake cluster records it.

Each test drives public operations and compares the decoded requests of one
message family with the whole expected message: a field that is set, a field
that is left out and a field's value all count. Decoded requests use the
.proto field names; a present field holding 0 or false shows up, an absent
one does not.
"""

import asyncio
import base64
import gc
import inspect
import json
import re
import socket
import warnings

import pytest

import korvane as k

BLOCK = 1024
CHUNK = 300
DATA = bytes(range(256)) * 10  # three blocks of /f: 1024, 1024 and 512 bytes
INT64_MAX = 2**63 - 1
MASTER_MODE = {"owner_bits": 7, "group_bits": 5, "other_bits": 5}
DIR_MODE = {"owner_bits": 8, "group_bits": 6, "other_bits": 6}
# A channel identifier: a random version-4 UUID in lower-case text.
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
USER = "wire user"

QUIET = {
    "korvane.user.short.circuit.enabled": "false",
    "korvane.user.metrics.collection.enabled": "false",
    "korvane.user.network.data.transfer.chunk.size": str(CHUNK),
}


def connect(cluster, **properties):
    return k.Korvane(k.Config(cluster.master_address(), properties={**QUIET, **properties}))


class Blocking:
    """An AsyncKorvane, or one of its readers and writers, called as the
    blocking client is: each awaitable runs to its end on the test's loop."""

    WRAPPED = (k.AsyncFileReader, k.AsyncFileWriter)

    def __init__(self, target, loop):
        self._target, self._loop = target, loop

    def __getattr__(self, name):
        method = getattr(self._target, name)

        async def run(*args, **kwargs):
            result = method(*args, **kwargs)
            return await result if inspect.isawaitable(result) else result

        def call(*args, **kwargs):
            result = self._loop.run_until_complete(run(*args, **kwargs))
            return Blocking(result, self._loop) if isinstance(result, self.WRAPPED) else result
        return call


def connect_client(cluster, kind, loop, **properties):
    """A client of the given kind ("Korvane" or "AsyncKorvane") with the quiet
    settings, called the blocking way."""
    if kind == "Korvane":
        return connect(cluster, **properties)
    cfg = k.Config(cluster.master_address(), properties={**QUIET, **properties})

    async def go():
        return await k.AsyncKorvane.connect(cfg)
    return Blocking(loop.run_until_complete(go()), loop)


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


# Both file-system clients build the same requests.
@pytest.fixture(params=["Korvane", "AsyncKorvane"])
def client_kind(request):
    return request.param


@pytest.fixture
def fs(fake_cluster, client_kind, loop):
    fake_cluster.put_file("/f", DATA, block_size=BLOCK)
    fs = connect_client(fake_cluster, client_kind, loop)
    fake_cluster.clear_records()
    yield fs
    fs.close()


def sent(cluster, *methods):
    """[(method, [requests])] of the recorded calls of these methods, in order."""
    return [(r["name"], r["decoded"]) for r in cluster.records() if r["name"] in methods]


def canonical(message):
    return json.dumps(message, sort_keys=True)


def block_id(status, index):
    return (status["file_id"] & ~0xFFFFFF) | index


def check_operation_id(complete):
    """CompleteFile carries a fresh version-4 UUID as two big-endian halves."""
    op = complete["options"].pop("common_options")["operation_id"]
    msb = op["most_significant_bits"] & (2**64 - 1)
    lsb = op["least_significant_bits"] & (2**64 - 1)
    assert (msb >> 12) & 0xF == 4 and lsb >> 62 == 0b10, op


# --- master metadata calls ---------------------------------------------------

METADATA = [
    ("get_status", lambda fs: fs.get_status("/f"),
     [("GetStatus", {"path": "/f", "options": {}})]),
    ("exists", lambda fs: fs.exists("/none"),
     [("GetStatus", {"path": "/none", "options": {}})]),
    # A recursive listing walks the tree itself: one flat listing per directory.
    ("recursive listing", lambda fs: fs.list_status("/d", recursive=True),
     [("ListStatus", {"path": "/d", "options": {"recursive": False}}),
      ("ListStatus", {"path": "/d/e", "options": {"recursive": False}})]),
    ("mkdir", lambda fs: fs.mkdir("/m"),
     [("CreateDirectory", {"path": "/m", "options": {
         "recursive": False, "allow_exists": True, "mode": DIR_MODE}})]),
    ("mkdir, recursive", lambda fs: fs.mkdir("/m/n", recursive=True),
     [("CreateDirectory", {"path": "/m/n", "options": {
         "recursive": True, "allow_exists": True, "mode": DIR_MODE}})]),
    ("rename", lambda fs: fs.rename("/d/e", "/d/g"),
     [("Rename", {"src": "/d/e", "dst": "/d/g", "options": {}})]),
    ("delete, no flag", lambda fs: fs.delete("/f"),
     [("Remove", {"path": "/f", "options": {
         "recursive": False, "korvane_only": False, "unchecked": False}})]),
    ("delete, each flag to its own field",
     lambda fs: fs.delete_with_options("/d", k.DeleteOptions(recursive=True, korvane_only=True)),
     [("Remove", {"path": "/d", "options": {
         "recursive": True, "korvane_only": True, "unchecked": False}})]),
    ("batch delete", lambda fs: fs.batch_delete(["/f"], unchecked=True),
     [("Remove", {"path": "/f", "options": {
         "recursive": False, "korvane_only": False, "unchecked": True}})]),
    # Each flag of DeleteOptions alone, and every flag of a batch at once:
    # none may land in another flag's field.
    ("delete_with_options, default options",
     lambda fs: fs.delete_with_options("/f", k.DeleteOptions()),
     [("Remove", {"path": "/f", "options": {
         "recursive": False, "korvane_only": False, "unchecked": False}})]),
    ("delete_with_options, unchecked alone",
     lambda fs: fs.delete_with_options("/f", k.DeleteOptions(unchecked=True)),
     [("Remove", {"path": "/f", "options": {
         "recursive": False, "korvane_only": False, "unchecked": True}})]),
    ("delete_with_options, korvane_only alone",
     lambda fs: fs.delete_with_options("/f", k.DeleteOptions(korvane_only=True)),
     [("Remove", {"path": "/f", "options": {
         "recursive": False, "korvane_only": True, "unchecked": False}})]),
    ("batch delete, recursive and korvane_only",
     lambda fs: fs.batch_delete(["/d"], recursive=True, korvane_only=True),
     [("Remove", {"path": "/d", "options": {
         "recursive": True, "korvane_only": True, "unchecked": False}})]),
    ("batch delete, every flag",
     lambda fs: fs.batch_delete(["/d"], recursive=True, unchecked=True, korvane_only=True),
     [("Remove", {"path": "/d", "options": {
         "recursive": True, "korvane_only": True, "unchecked": True}})]),
    ("flat listing", lambda fs: fs.list_status("/d"),
     [("ListStatus", {"path": "/d", "options": {"recursive": False}})]),
    ("grouped recursive listing", lambda fs: fs.list_status_grouped("/d", recursive=True),
     [("ListStatus", {"path": "/d", "options": {"recursive": False}}),
      ("ListStatus", {"path": "/d/e", "options": {"recursive": False}})]),
    ("batch recursive listing", lambda fs: fs.batch_list_status(["/d"], recursive=True),
     [("ListStatus", {"path": "/d", "options": {"recursive": False}}),
      ("ListStatus", {"path": "/d/e", "options": {"recursive": False}})]),
    ("batch grouped listing", lambda fs: fs.batch_list_status_grouped(["/d/e"]),
     [("ListStatus", {"path": "/d/e", "options": {"recursive": False}})]),
    ("batch get_status", lambda fs: fs.batch_get_status(["/f"]),
     [("GetStatus", {"path": "/f", "options": {}})]),
    ("batch exists", lambda fs: fs.batch_exists(["/none"]),
     [("GetStatus", {"path": "/none", "options": {}})]),
    ("batch mkdir", lambda fs: fs.batch_create_dir(["/m"]),
     [("CreateDirectory", {"path": "/m", "options": {
         "recursive": False, "allow_exists": True, "mode": DIR_MODE}})]),
    ("batch mkdir, recursive", lambda fs: fs.batch_create_dir(["/m/n"], recursive=True),
     [("CreateDirectory", {"path": "/m/n", "options": {
         "recursive": True, "allow_exists": True, "mode": DIR_MODE}})]),
    ("batch rename", lambda fs: fs.batch_rename(["/d/e", "/d/g"]),
     [("Rename", {"src": "/d/e", "dst": "/d/g", "options": {}})]),
    # Paths travel exactly as given, whatever the master then answers.
    ("a trailing slash", lambda fs: answered(fs.get_status, "/d/e/"),
     [("GetStatus", {"path": "/d/e/", "options": {}})]),
    ("an empty path", lambda fs: answered(fs.mkdir, ""),
     [("CreateDirectory", {"path": "", "options": {
         "recursive": False, "allow_exists": True, "mode": DIR_MODE}})]),
    ("blanks and non-ASCII letters", lambda fs: answered(fs.rename, "/d/e", "/d/ é\u4e2d "),
     [("Rename", {"src": "/d/e", "dst": "/d/ é\u4e2d ", "options": {}})]),
]


def answered(method, *args):
    """Calls the method; a failure the master answered with is fine too."""
    try:
        method(*args)
    except k.exceptions.KorvaneError:
        pass


@pytest.mark.parametrize("operation, expected", [row[1:] for row in METADATA],
                         ids=[row[0] for row in METADATA])
def test_metadata_requests(fake_cluster, fs, operation, expected):
    fake_cluster.put_file("/d/e/x", b"x")
    fake_cluster.clear_records()
    operation(fs)
    methods = {m for m, _ in expected}
    assert sent(fake_cluster, *methods) == [(m, [request]) for m, request in expected]


# --- file creation, block streams and completion per write type --------------

def cache_open(status, index, async_through=False):
    return {"command": {"request_type": 0, "block_id": block_id(status, index), "offset": 0,
                        "space_to_reserve": status["block_size_bytes"],
                        "async_through": async_through}}


def ufs_open(status):
    return {"command": {"request_type": 1, "block_id": -1, "offset": 0,
                        "space_to_reserve": INT64_MAX, "async_through": False,
                        "ufs_create_options": {key: status[key] for key in (
                            "ufs_path", "owner", "group", "mode", "mount_id")}}}


# (keywords of write_file, write_type sent, cache blocks?, UFS stream?, AsyncThrough?)
WRITE_TYPES = [
    ({"block_size_bytes": BLOCK, "recursive": True}, None, True, False, False),
    ({"write_type": k.WriteType.MustCache, "block_size_bytes": BLOCK}, 1, True, False, False),
    ({"write_type": k.WriteType.TryCache, "block_size_bytes": BLOCK}, 2, True, False, False),
    ({"write_type": k.WriteType.CacheThrough, "block_size_bytes": BLOCK}, 3, True, True, False),
    ({"write_type": k.WriteType.Through, "block_size_bytes": BLOCK}, 4, False, True, False),
    ({"write_type": k.WriteType.AsyncThrough, "block_size_bytes": BLOCK}, 5, True, False, True),
]


@pytest.mark.parametrize("kwargs, write_type, cache, ufs, async_through", WRITE_TYPES,
                         ids=["none", "MustCache", "TryCache", "CacheThrough", "Through",
                              "AsyncThrough"])
def test_every_write_type_on_the_wire(fake_cluster, fs, kwargs, write_type, cache, ufs,
                                      async_through):
    payload = DATA[:1500]  # one full block and one of 476 bytes
    assert fs.write_file("/w", payload, **kwargs) == len(payload)
    status = fake_cluster.status("/w")

    create = {"block_size_bytes": BLOCK, "recursive": kwargs.get("recursive", False),
              "mode": MASTER_MODE}
    if write_type is not None:
        create["write_type"] = write_type
    assert sent(fake_cluster, "CreateFile") == [("CreateFile", [{"path": "/w", "options": create}])]

    opens = [r[0] for _, r in sent(fake_cluster, "WriteBlock")]
    expected_opens = [cache_open(status, i, async_through) for i in range(2) if cache]
    expected_opens += [ufs_open(status)] if ufs else []
    # Streams open on separate calls: the order the worker sees them in is not fixed.
    assert sorted(opens, key=canonical) == sorted(expected_opens, key=canonical)

    [(_, [complete])] = sent(fake_cluster, "CompleteFile")
    check_operation_id(complete)
    assert complete == {"path": "/w", "options": {"ufs_length": len(payload)}}
    persisted = sent(fake_cluster, "ScheduleAsyncPersistence")
    assert persisted == ([("ScheduleAsyncPersistence", [{"path": "/w", "options": {}}])]
                         if async_through else [])


@pytest.mark.parametrize("kwargs, write_type_sent", [
    ({}, 4),  # without options the configured default travels
    ({"block_size_bytes": 0, "recursive": True}, None),  # with options it is not named
])
def test_the_configured_write_type(fake_cluster, kwargs, write_type_sent):
    fs = connect(fake_cluster, **{"korvane.user.file.writetype.default": "through",
                                  "korvane.user.block.size.bytes.default": str(BLOCK)})
    try:
        fs.write_file("/w", b"abc", **kwargs)
    finally:
        fs.close()
    create = {"block_size_bytes": BLOCK, "recursive": True, "mode": MASTER_MODE}
    if write_type_sent is not None:
        create["write_type"] = write_type_sent
    assert sent(fake_cluster, "CreateFile") == [("CreateFile", [{"path": "/w", "options": create}])]
    # The writer follows the configured type either way: one UFS stream.
    assert [r[0] for _, r in sent(fake_cluster, "WriteBlock")] == [
        ufs_open(fake_cluster.status("/w"))]


# (configured write type, cache blocks?, UFS stream?, AsyncThrough?)
CONFIGURED_TYPES = [
    ("must_cache", True, False, False),
    ("cache_through", True, True, False),
    ("through", False, True, False),
    ("async_through", True, False, True),
]


@pytest.mark.parametrize("configured, cache, ufs, async_through", CONFIGURED_TYPES,
                         ids=[row[0] for row in CONFIGURED_TYPES])
def test_a_streaming_writer_follows_the_configured_write_type(fake_cluster, client_kind, loop,
                                                              configured, cache, ufs,
                                                              async_through):
    """Options without a write type name none in CreateFile; the blocks still
    go where the configured type sends them."""
    fs = connect_client(fake_cluster, client_kind, loop,
                        **{"korvane.user.file.writetype.default": configured})
    try:
        w = fs.create_file("/w", block_size_bytes=BLOCK, recursive=True)
        w.write(DATA[:1500])
        w.close()
    finally:
        fs.close()
    assert sent(fake_cluster, "CreateFile") == [("CreateFile", [{"path": "/w", "options": {
        "block_size_bytes": BLOCK, "recursive": True, "mode": MASTER_MODE}}])]
    status = fake_cluster.status("/w")
    opens = [r[0] for _, r in sent(fake_cluster, "WriteBlock")]
    expected = [cache_open(status, i, async_through) for i in range(2) if cache]
    expected += [ufs_open(status)] if ufs else []
    assert sorted(opens, key=canonical) == sorted(expected, key=canonical)
    assert sent(fake_cluster, "ScheduleAsyncPersistence") == (
        [("ScheduleAsyncPersistence", [{"path": "/w", "options": {}}])] if async_through else [])


CREATORS = {
    "write_file": lambda fs, kwargs: fs.write_file("/w", b"", **kwargs),
    "create_file": lambda fs, kwargs: fs.create_file("/w", **kwargs).close(),
    "batch_create_file": lambda fs, kwargs: fs.batch_create_file(["/w"], **kwargs),
}

# (keywords, CreateFile options sent) with a configured write type (Through)
# and block size (2048). Without options, or with only recursive=False, the
# configured values travel and parents are created; any other option is sent
# as given, the block size filled in only when it is 0.
CREATE_OPTIONS = [
    ({}, {"block_size_bytes": 2 * BLOCK, "recursive": True, "mode": MASTER_MODE,
          "write_type": 4}),
    ({"recursive": False}, {"block_size_bytes": 2 * BLOCK, "recursive": True,
                            "mode": MASTER_MODE, "write_type": 4}),
    ({"recursive": True}, {"block_size_bytes": 2 * BLOCK, "recursive": True,
                           "mode": MASTER_MODE}),
    ({"block_size_bytes": 0}, {"block_size_bytes": 2 * BLOCK, "recursive": False,
                               "mode": MASTER_MODE}),
    ({"block_size_bytes": -5}, {"block_size_bytes": -5, "recursive": False,
                                "mode": MASTER_MODE}),
    ({"write_type": k.WriteType.TryCache, "block_size_bytes": BLOCK},
     {"block_size_bytes": BLOCK, "recursive": False, "mode": MASTER_MODE, "write_type": 2}),
    ({"write_type": k.WriteType.MustCache, "recursive": True},
     {"block_size_bytes": 2 * BLOCK, "recursive": True, "mode": MASTER_MODE, "write_type": 1}),
]


@pytest.mark.parametrize("method", sorted(CREATORS))
@pytest.mark.parametrize("kwargs, options", CREATE_OPTIONS,
                         ids=["none", "recursive False", "recursive True", "block size 0",
                              "negative block size", "write type and block size",
                              "write type and recursive"])
def test_create_options_of_every_creating_method(fake_cluster, client_kind, loop, method,
                                                 kwargs, options):
    fs = connect_client(fake_cluster, client_kind, loop, **{
        "korvane.user.file.writetype.default": "through",
        "korvane.user.block.size.bytes.default": str(2 * BLOCK)})
    try:
        CREATORS[method](fs, kwargs)
    finally:
        fs.close()
    assert sent(fake_cluster, "CreateFile") == [("CreateFile", [{"path": "/w", "options": options}])]


def test_write_stream_requests(fake_cluster, fs):
    """A cache block gets whole chunks until its last one; the UFS stream cuts
    each write on its own, and nothing is held back between writes."""
    writes = [DATA[:100], DATA[:100], DATA[:500], DATA[:324], DATA[:1]]
    w = fs.create_file("/w", write_type=k.WriteType.CacheThrough, block_size_bytes=BLOCK)
    for data in writes:
        w.write(data)
    w.close()
    status = fake_cluster.status("/w")
    streams = {r[0]["command"]["block_id"]: r for _, r in sent(fake_cluster, "WriteBlock")}
    flush = {"command": {"flush": True}}

    def data(request):  # bytes fields arrive base64-encoded
        return base64.b64decode(request["chunk"]["data"])

    def shape(requests):
        return [len(data(r)) if "chunk" in r else r for r in requests[1:]]

    assert shape(streams[block_id(status, 0)]) == [300, 300, 300, 124, flush]
    assert shape(streams[block_id(status, 1)]) == [1, flush]
    assert shape(streams[-1]) == [100, 100, 300, 200, 300, 24, 1, flush]
    assert b"".join(data(r) for r in streams[-1][1:-1]) == b"".join(writes)
    [(_, [complete])] = sent(fake_cluster, "CompleteFile")
    check_operation_id(complete)
    assert complete == {"path": "/w", "options": {"ufs_length": 1025}}


@pytest.mark.parametrize("write_type, options", [
    (None, {}),  # nothing written and no UFS stream: no length at all
    (k.WriteType.Through, {"ufs_length": 0}),
])
def test_completing_an_empty_file(fake_cluster, fs, write_type, options):
    fs.write_file("/w", b"", write_type=write_type)
    assert sent(fake_cluster, "WriteBlock") == []
    [(_, [complete])] = sent(fake_cluster, "CompleteFile")
    check_operation_id(complete)
    assert complete == {"path": "/w", "options": options}


# (write type, UFS length of an empty file, persistence scheduled?)
EMPTY_FILES = [
    (None, None, False),
    (k.WriteType.MustCache, None, False),
    (k.WriteType.TryCache, None, False),
    (k.WriteType.CacheThrough, 0, False),
    (k.WriteType.Through, 0, False),
    (k.WriteType.AsyncThrough, None, True),
]


@pytest.mark.parametrize("method", sorted(CREATORS))
@pytest.mark.parametrize("write_type, ufs_length, persisted", EMPTY_FILES,
                         ids=["none", "MustCache", "TryCache", "CacheThrough", "Through",
                              "AsyncThrough"])
def test_an_empty_file_of_each_write_type(fake_cluster, fs, method, write_type, ufs_length,
                                          persisted):
    """Nothing written opens no stream; the length travels when the file has
    a UFS side, and an AsyncThrough file is still handed over for persisting."""
    CREATORS[method](fs, {"write_type": write_type})
    assert sent(fake_cluster, "WriteBlock") == []
    [(_, [complete])] = sent(fake_cluster, "CompleteFile")
    check_operation_id(complete)
    assert complete == {"path": "/w", "options": {} if ufs_length is None else {
        "ufs_length": ufs_length}}
    assert sent(fake_cluster, "ScheduleAsyncPersistence") == (
        [("ScheduleAsyncPersistence", [{"path": "/w", "options": {}}])] if persisted else [])


# --- clean-up after cancel, drop and failed completion -----------------------

def cancel(fs, path, write_type):
    w = fs.create_file(path, write_type=write_type, block_size_bytes=BLOCK)
    w.write(DATA[:1500])  # block 0 closed, block 1 still open
    w.cancel()


def cancel_after_two_blocks(fs, path, write_type):
    w = fs.create_file(path, write_type=write_type, block_size_bytes=BLOCK)
    w.write(DATA[:2500])  # blocks 0 and 1 closed, block 2 still open
    w.cancel()


def drop(fs, path, write_type):
    w = fs.create_file(path, write_type=write_type, block_size_bytes=BLOCK)
    w.write(DATA[:1500])
    del w
    gc.collect()


def fail_completion(fs, path, write_type):
    w = fs.create_file(path, write_type=write_type, block_size_bytes=BLOCK)
    w.write(DATA[:1500])
    with pytest.raises(k.exceptions.NotFound):
        w.close()


def remove(path, korvane_only):
    return ("Remove", [{"path": path, "options": {
        "recursive": False, "korvane_only": korvane_only, "unchecked": True}}])


CLEANUPS = [
    # (scenario, failing method, write type, action, the master calls that
    # follow CreateFile given the ids of the cache blocks opened; None stands
    # for a CompleteFile request, whose fields are pinned above)
    # The incomplete file goes too, so that its path can be written again.
    ("cancel", None, k.WriteType.MustCache, cancel,
     lambda ids: [("RemoveBlocks", [{"block_ids": ids[:1]}]), remove("/w", False)]),
    ("cancel, RemoveBlocks fails", "RemoveBlocks", k.WriteType.CacheThrough, cancel,
     lambda ids: [("RemoveBlocks", [{"block_ids": ids[:1]}]), remove("/w", False)]),
    # The closed blocks in the order they were written.
    ("cancel after two blocks", None, k.WriteType.AsyncThrough, cancel_after_two_blocks,
     lambda ids: [("RemoveBlocks", [{"block_ids": ids[:2]}]), remove("/w", False)]),
    ("drop", None, k.WriteType.MustCache, drop,
     lambda ids: [("RemoveBlocks", [{"block_ids": ids[:1]}]), remove("/w", False)]),
    ("drop, RemoveBlocks fails", "RemoveBlocks", k.WriteType.MustCache, drop,
     lambda ids: [("RemoveBlocks", [{"block_ids": ids[:1]}]), remove("/w", False)]),
    # The master holds the writer's file still incomplete after its refusal:
    # the file is deleted, its blocks with it at the master. No RemoveBlocks:
    # a completion the master applies late must never find its blocks gone.
    ("completion fails, no UFS stream", "CompleteFile", k.WriteType.MustCache, fail_completion,
     lambda ids: [("CompleteFile", None), remove("/w", False)]),
    ("completion fails after the UFS stream closed", "CompleteFile", k.WriteType.Through,
     fail_completion, lambda ids: [("CompleteFile", None), remove("/w", True)]),
]


@pytest.mark.parametrize("failing, write_type, action, expected",
                         [row[1:] for row in CLEANUPS], ids=[row[0] for row in CLEANUPS])
def test_cleanup_requests(fake_cluster, fs, failing, write_type, action, expected):
    if failing:
        fake_cluster.fail(failing, "NOT_FOUND")
    action(fs, "/w", write_type)
    opened = [r[0]["command"]["block_id"] for _, r in sent(fake_cluster, "WriteBlock")
              if r and r[0]["command"]["request_type"] == 0]
    want = expected(opened)
    # A dropped writer is cleaned up on the runtime after the call returned.
    assert fake_cluster.wait_done(want[-1][0])
    got = sent(fake_cluster, "RemoveBlocks", "Remove", "CompleteFile")
    # CompleteFile's own fields are pinned above; here only that it was sent.
    assert [(m, None if w is None else r) for (m, r), (_, w) in zip(got, want)] == want
    assert len(got) == len(want)


# --- block reads, by road ----------------------------------------------------

def ufs_read_options(status, index, stream=False):
    """The UFS read options of a block: the whole-file reader leaves field 4
    out, a file stream sends its read setting 8 there."""
    options = {"opt_string_1": status["ufs_path"], "opt_int64_2": index * BLOCK,
               "opt_int64_3": BLOCK, "opt_int64_5": status["mount_id"],
               "opt_bool_6": not status["cacheable"]}
    if stream:
        options["opt_int32_4"] = 8
    return options


def acks(offset, end, chunk=CHUNK):
    """One acknowledgement per chunk from offset, the last at end."""
    return [{"offset_received": min(o + chunk, end)} for o in range(offset, end, chunk)]


def read_stream(fs, path):
    r = fs.open_file(path)
    try:
        return r.read()
    finally:
        r.close()


def read_at(fs, path, offset, length):
    r = fs.open_file(path)
    try:
        return r.read_at(offset, length)
    finally:
        r.close()


def read_after_seek(fs, path, offset, first=0):
    """Reads `first` bytes, seeks to `offset` and reads to the end."""
    r = fs.open_file(path)
    try:
        head = r.read(first) if first else b""
        r.seek(offset)
        return head + r.read()
    finally:
        r.close()


def worker_read(fs, block, offset, length, chunk_size):
    worker = fs.acquire_worker_for_block(block)

    async def run():
        try:
            return await worker.read_block_positioned(block, offset, length, chunk_size)
        finally:
            await worker.close()
    return asyncio.run(run())


READS = [
    # (road, operation, bytes, expected calls: [(block index, first request
    # without block_id, later requests)])
    ("read_file: direct, every chunk acknowledged", lambda fs, ids: fs.read_file("/f"), DATA,
     lambda st: [(i, {"offset": 0, "length": n, "chunk_size": CHUNK,
                      "ufs_read_options": ufs_read_options(st, i)}, acks(0, n))
                 for i, n in enumerate((1024, 1024, 512))]),
    ("read_range across a boundary", lambda fs, ids: fs.read_range("/f", 1000, 100),
     DATA[1000:1100],
     lambda st: [(0, {"offset": 1000, "length": 24, "chunk_size": CHUNK,
                      "ufs_read_options": ufs_read_options(st, 0)}, acks(1000, 1024)),
                 (1, {"offset": 0, "length": 76, "chunk_size": CHUNK,
                      "ufs_read_options": ufs_read_options(st, 1)}, acks(0, 76))]),
    # A range is cut at the end of the file; one at the end reads nothing.
    ("read_range past the end", lambda fs, ids: fs.read_range("/f", 2500, 1000), DATA[2500:],
     lambda st: [(2, {"offset": 452, "length": 60, "chunk_size": CHUNK,
                      "ufs_read_options": ufs_read_options(st, 2)}, acks(452, 512))]),
    ("read_range at the end", lambda fs, ids: fs.read_range("/f", len(DATA), 10), b"",
     lambda st: []),
    ("file stream: buffered, with a prefetch window", lambda fs, ids: read_stream(fs, "/f"), DATA,
     lambda st: [(i, {"offset": 0, "length": n, "chunk_size": CHUNK, "prefetch_window": 8,
                      "ufs_read_options": ufs_read_options(st, i, stream=True)}, acks(0, n))
                 for i, n in enumerate((1024, 1024, 512))]),
    # Positioned reads acknowledge too, but the worker ends the stream after
    # the range: how many acknowledgements still reach it is a matter of timing.
    ("file stream read_at: positioned", lambda fs, ids: read_at(fs, "/f", 500, 1000),
     DATA[500:1500],
     lambda st: [(0, {"offset": 500, "length": 524, "chunk_size": CHUNK, "position_short": True,
                      "ufs_read_options": ufs_read_options(st, 0, stream=True)}, acks(500, 1024)),
                 (1, {"offset": 0, "length": 476, "chunk_size": CHUNK, "position_short": True,
                      "ufs_read_options": ufs_read_options(st, 1, stream=True)}, acks(0, 476))]),
    ("file stream read_at past the end", lambda fs, ids: read_at(fs, "/f", 2000, 10000),
     DATA[2000:],
     lambda st: [(1, {"offset": 976, "length": 48, "chunk_size": CHUNK, "position_short": True,
                      "ufs_read_options": ufs_read_options(st, 1, stream=True)}, acks(976, 1024)),
                 (2, {"offset": 0, "length": 512, "chunk_size": CHUNK, "position_short": True,
                      "ufs_read_options": ufs_read_options(st, 2, stream=True)}, acks(0, 512))]),
    ("positioned_read: no UFS options, its own chunk size",
     lambda fs, ids: fs.positioned_read("/f", block_index=2, offset=3), DATA[2051:],
     lambda st: [(2, {"offset": 3, "length": 509, "chunk_size": 1 << 20,
                      "position_short": True}, acks(3, 512, 1 << 20))]),
    ("file stream after a seek: the first block from there",
     lambda fs, ids: read_after_seek(fs, "/f", 1000), DATA[1000:],
     lambda st: [(0, {"offset": 1000, "length": 24, "chunk_size": CHUNK, "prefetch_window": 8,
                      "ufs_read_options": ufs_read_options(st, 0, stream=True)},
                  acks(1000, 1024)),
                 *[(i, {"offset": 0, "length": n, "chunk_size": CHUNK, "prefetch_window": 8,
                        "ufs_read_options": ufs_read_options(st, i, stream=True)}, acks(0, n))
                   for i, n in ((1, 1024), (2, 512))]]),
    ("positioned_read with every argument",
     lambda fs, ids: fs.positioned_read("/f", block_index=1, offset=5, length=10, chunk_size=4),
     DATA[1029:1039],
     lambda st: [(1, {"offset": 5, "length": 10, "chunk_size": 4, "position_short": True},
                  acks(5, 15, 4))]),
    ("positioned_read: a length past the block is cut to it",
     lambda fs, ids: fs.positioned_read("/f", offset=1000, length=100), DATA[1000:1024],
     lambda st: [(0, {"offset": 1000, "length": 24, "chunk_size": 1 << 20,
                      "position_short": True}, acks(1000, 1024, 1 << 20))]),
    ("positioned_read: a negative length reads to the block's end",
     lambda fs, ids: fs.positioned_read("/f", block_index=1, offset=24, length=-5),
     DATA[1048:2048],
     lambda st: [(1, {"offset": 24, "length": 1000, "chunk_size": 1 << 20,
                      "position_short": True}, acks(24, 1024, 1 << 20))]),
    ("worker client read_block_positioned",
     lambda fs, ids: worker_read(fs, ids[1], 5, 10, 7), DATA[1029:1039],
     lambda st: [(1, {"offset": 5, "length": 10, "chunk_size": 7, "position_short": True},
                  acks(5, 15, 7))]),
]


@pytest.mark.parametrize("operation, data, expected", [row[1:] for row in READS],
                         ids=[row[0] for row in READS])
def test_read_requests(fake_cluster, fs, operation, data, expected):
    status = fake_cluster.status("/f")
    ids = status["block_ids"]
    assert operation(fs, ids) == data
    want = {ids[i]: [{"block_id": ids[i], **first}, *later] for i, first, later in expected(status)}
    assert fake_cluster.wait_done("ReadBlock", count=len(want))
    got = {r[0]["block_id"]: r for _, r in sent(fake_cluster, "ReadBlock")}
    if any(w[0].get("position_short") for w in want.values()):
        # Only the acknowledgements that arrived are compared.
        want = {b: w[:max(1, len(got.get(b, [])))] for b, w in want.items()}
    assert got == want


def test_a_short_seek_forward_keeps_the_open_block_stream(fake_cluster, client_kind, loop):
    """A seek a few KiB ahead inside the block being read skips over the open
    stream's chunks instead of opening the block again."""
    mib = 1 << 20
    data = bytes(range(256)) * (3 * mib // 256)
    fake_cluster.put_file("/big", data, block_size=2 * mib)
    fs = connect_client(fake_cluster, client_kind, loop,
                        **{"korvane.user.network.data.transfer.chunk.size": str(64 << 10)})
    try:
        r = fs.open_file("/big")
        assert r.read(10) == data[:10]  # the read-ahead takes the first MiB
        assert r.seek(mib + 4096) == mib + 4096
        assert r.read() == data[mib + 4096:]
        r.close()
    finally:
        fs.close()
    ids = fake_cluster.status("/big")["block_ids"]
    opens = [(r[0]["block_id"], r[0]["offset"], r[0]["length"])
             for _, r in sent(fake_cluster, "ReadBlock")]
    assert sorted(opens) == [(ids[0], 0, 2 * mib), (ids[1], 0, mib)]


def read_through_worker_client(cluster, class_name, how, loop, read_args):
    """Connects a worker client of its own to the worker and reads once."""
    cls = getattr(k, class_name)
    args = [cluster.worker_address()]
    if how == "connect":
        args.append(k.Config(cluster.master_address(), properties=QUIET))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # connect_simple's
        if class_name == "WorkerClient":
            worker = getattr(cls, how)(*args)
            try:
                return worker.read_block_positioned(*read_args)
            finally:
                worker.close()

        async def go():
            worker = await getattr(cls, how)(*args)
            try:
                return await worker.read_block_positioned(*read_args)
            finally:
                await worker.close()
        return loop.run_until_complete(go())


@pytest.mark.parametrize("class_name", ["WorkerClient", "AsyncWorkerClient"])
@pytest.mark.parametrize("how", ["connect", "connect_simple"])
@pytest.mark.parametrize("chunk_args, chunk_size", [((), 1 << 20), ((4,), 4)],
                         ids=["default chunk size", "chunk size 4"])
def test_worker_client_requests(fake_cluster, loop, class_name, how, chunk_args, chunk_size):
    """A worker client of its own reads with one positioned request; connect
    authenticates its channel, connect_simple does not, and both name it."""
    fake_cluster.put_file("/f", DATA, block_size=BLOCK)
    block = fake_cluster.status("/f")["block_ids"][1]
    fake_cluster.clear_records()
    data = read_through_worker_client(fake_cluster, class_name, how, loop,
                                      (block, 5, 10, *chunk_args))
    assert data == DATA[1029:1039]
    assert fake_cluster.wait_done("ReadBlock")
    [read] = fake_cluster.records("ReadBlock")
    want = [{"block_id": block, "offset": 5, "length": 10, "chunk_size": chunk_size,
             "position_short": True}, *acks(5, 15, chunk_size)]
    assert read["decoded"] == want[:max(1, len(read["decoded"]))]
    exchanges = fake_cluster.records("authenticate")
    assert UUID4.match(read["channel_id"] or ""), read["channel_id"]
    if how == "connect":
        assert [(r["server"], r["decoded"][0]["client_id"]) for r in exchanges] == [
            (read["server"], read["channel_id"])]
    else:
        assert exchanges == []


# (road, operation, bytes, indexes of the blocks opened)
LOCAL_READS = [
    ("read_file", lambda fs: fs.read_file("/f"), DATA, (0, 1, 2)),
    ("read_range", lambda fs: fs.read_range("/f", 2000, 100), DATA[2000:2100], (1, 2)),
    ("file stream", lambda fs: read_stream(fs, "/f"), DATA, (0, 1, 2)),
    ("file stream read_at", lambda fs: read_at(fs, "/f", 500, 1000), DATA[500:1500], (0, 1)),
]


@pytest.mark.parametrize("operation, data, blocks", [row[1:] for row in LOCAL_READS],
                         ids=[row[0] for row in LOCAL_READS])
def test_open_local_block_requests(fake_cluster, operation, data, blocks):
    """A short-circuit read asks for each block with its real length and no
    capability."""
    fake_cluster.put_file("/f", DATA, block_size=BLOCK)
    fs = connect(fake_cluster, **{"korvane.user.short.circuit.enabled": "true"})
    try:
        assert operation(fs) == data
    finally:
        fs.close()
    ids = fake_cluster.status("/f")["block_ids"]
    sizes = (1024, 1024, 512)
    assert sent(fake_cluster, "ReadBlock") == []
    assert sorted((r for _, r in sent(fake_cluster, "OpenLocalBlock")), key=canonical) == sorted(
        ([{"block_id": ids[i], "block_size": sizes[i]}] for i in blocks), key=canonical)


# --- metrics heartbeat --------------------------------------------------------

def test_the_final_heartbeat(fake_cluster):
    """Closing reports once more: one entry for this client, counters (as
    increments) before gauges, every metric named without its "Client."."""
    fake_cluster.put_file("/f", DATA, block_size=BLOCK)
    fs = connect(fake_cluster, **{"korvane.user.metrics.collection.enabled": "true",
                                  "korvane.user.metrics.heartbeat.interval": "3600000",
                                  "korvane.user.app.id": "wire app"})
    fs.read_file("/f")
    fs.close()
    assert fake_cluster.wait_done("MetricsHeartbeat")
    [(_, [request])] = sent(fake_cluster, "MetricsHeartbeat")
    [entry] = request["options"]["client_metrics"]
    assert set(entry) == {"source", "metrics"} and entry["source"] == "wire app"
    metrics = entry["metrics"]
    assert all(set(m) == {"component", "source", "name", "value", "metric_type"}
               and m["component"] == "Client" and m["source"] == "wire app"
               and not m["name"].startswith("Client.") for m in metrics), metrics
    types = [m["metric_type"] for m in metrics]
    assert types == sorted(types, reverse=True) and 0 in types, "counters, then gauges"
    counters = {m["name"]: m["value"] for m in metrics if m["metric_type"] == 1}
    assert counters["BlocksReadTotal"] >= 3 and all(v != 0 for v in counters.values())


@pytest.mark.parametrize("property_value, variable, source", [
    (None, None, socket.gethostname()),  # unset: the host's name
    ("", None, socket.gethostname()),
    # An environment value is not trimmed, and the id travels as it is.
    (None, " padded id ", " padded id "),
], ids=["unset", "empty", "padded"])
def test_the_heartbeat_names_its_source(fake_cluster, monkeypatch, property_value, variable,
                                        source):
    properties = {"korvane.user.metrics.collection.enabled": "true",
                  "korvane.user.metrics.heartbeat.interval": "3600000"}
    if property_value is not None:
        properties["korvane.user.app.id"] = property_value
    if variable is not None:
        monkeypatch.setenv("KORVANE_USER_APP_ID", variable)
    fake_cluster.put_file("/f", b"x")
    fs = connect(fake_cluster, **properties)
    fs.read_file("/f")
    fs.close()
    assert fake_cluster.wait_done("MetricsHeartbeat")
    [(_, [request])] = sent(fake_cluster, "MetricsHeartbeat")
    [entry] = request["options"]["client_metrics"]
    assert entry["source"] == source
    assert {m["source"] for m in entry["metrics"]} == {source}


# --- channels: authentication and the channel identifier ---------------------

def busy_client(cluster, **properties):
    """Opens every kind of channel (master, worker manager, metrics master,
    worker) and makes calls on each, then closes."""
    cluster.put_file("/f", DATA, block_size=BLOCK)
    fs = connect(cluster, **{"korvane.user.metrics.collection.enabled": "true",
                             "korvane.user.metrics.heartbeat.interval": "3600000",
                             "korvane.security.login.username": USER, **properties})
    try:
        assert fs.read_file("/f") == DATA
        fs.write_file("/w", DATA[:10])
    finally:
        fs.close()
    assert cluster.wait_done("MetricsHeartbeat")


def plain(message, user=USER):
    """The PLAIN text of a SASL message: no authorization identity, the user,
    a password of 10 characters."""
    text = base64.b64decode(message["message"])
    user = user.encode()
    assert text.startswith(b"\0" + user + b"\0") and len(text) == len(user) + 12, text
    return text


def test_every_channel_authenticates_once_and_every_call_names_its_channel(fake_cluster):
    busy_client(fake_cluster)
    records = fake_cluster.records()
    exchanges = [r for r in records if r["name"] == "authenticate"]
    channels = set()
    for r in exchanges:
        # The exchange carries the identifier in its first message only.
        assert r["channel_id"] is None
        [first] = r["decoded"]
        channel = first["client_id"]
        plain(first)
        assert UUID4.match(channel), channel
        assert first == {"message_type": 0, "message": first["message"], "client_id": channel,
                         "authentication_scheme": 1, "channel_ref": first["channel_ref"]}
        ref = first["channel_ref"]
        assert len(ref) == 20 and ref[11] == "-" and ref.endswith(channel[:8]), ref
        channels.add((r["server"], channel))
    assert len(channels) == len(exchanges), "a fresh identifier per channel"
    calls = [r for r in records if r["name"] != "authenticate"]
    assert {r["name"] for r in calls} >= {"GetWorkerInfoList", "GetStatus", "CreateFile",
                                          "CompleteFile", "ReadBlock", "WriteBlock",
                                          "MetricsHeartbeat"}
    assert all((r["server"], r["channel_id"]) in channels for r in calls), [
        (r["name"], r["server"], r["channel_id"]) for r in calls]
    # The worker list is asked for with an empty message.
    lists = fake_cluster.records("GetWorkerInfoList", raw=True)
    assert lists and all(r["requests"] == [b""] for r in lists)


@pytest.mark.parametrize("round_type", [0, 2, -1], ids=["type 0", "unknown type", "no type"])
def test_each_answer_short_of_success_gets_the_credentials_again(fake_cluster, round_type):
    fake_cluster.fault("authenticate", server="master", action="sasl_rounds", rounds=2,
                       round_type=round_type)
    fs = connect(fake_cluster, **{"korvane.security.login.username": USER})
    fs.close()
    exchange = next(r for r in fake_cluster.records("authenticate") if len(r["decoded"]) > 1)
    first, *later = exchange["decoded"]
    assert len(later) == 2
    assert later == [{"message_type": 0, "message": first["message"]}] * 2
    plain(later[0])


@pytest.mark.parametrize("environment, user", [
    ({"USER": "env user", "USERNAME": "other"}, "env user"),
    ({"USER": "", "USERNAME": "other"}, ""),  # set, even empty, it wins
    ({"USERNAME": "other"}, "other"),
    ({}, "unknown"),
], ids=["USER", "empty USER", "USERNAME", "neither"])
def test_the_login_user_without_a_configured_one(fake_cluster, monkeypatch, environment, user):
    for name in ("USER", "USERNAME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    connect(fake_cluster).close()
    exchanges = fake_cluster.records("authenticate")
    assert exchanges
    for r in exchanges:
        plain(r["decoded"][0], user)


def test_without_sasl_every_call_still_names_its_channel(fake_cluster):
    busy_client(fake_cluster, **{"korvane.security.authentication.type": "NOSASL"})
    records = fake_cluster.records()
    assert records and not [r for r in records if r["name"] == "authenticate"]
    assert all(UUID4.match(r["channel_id"] or "") for r in records), [
        (r["name"], r["channel_id"]) for r in records]
    # Channels of different servers and kinds never share an identifier.
    by_id = {}
    for r in records:
        by_id.setdefault(r["channel_id"], set()).add(r["server"])
    assert all(len(servers) == 1 for servers in by_id.values())


def test_the_primary_probe(fake_cluster_factory):
    """Among several masters the primary is found by an unauthenticated
    version probe that names no channel."""
    cluster = fake_cluster_factory(masters=2)
    cluster.set_primary(1)
    fs = k.Korvane(k.Config(cluster.masters_joined(), properties=QUIET))
    fs.close()
    probes = cluster.records("getServiceVersion")
    assert probes
    assert all(r["channel_id"] is None and r["decoded"] == [{"service_type": 7, "flag": False}]
               for r in probes), probes
