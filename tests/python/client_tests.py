"""`ClientTests`: what every file-system client must do, written against a
small driver (`connect`, `call`, `close`; see `support.ClientSuite`).
`TestAsyncKorvane` (test_async_korvane.py) runs it for `AsyncKorvane` and
`TestKorvane` (test_korvane.py) for the blocking `Korvane`."""

import array
import sys

import numpy
import pytest

import korvane as k
from korvane import exceptions as exc
from support import ClientSuite, not_found_text


class BreaksAfterTwo:
    """A sequence of byte values whose iteration fails at its third item."""

    def __getitem__(self, i):
        if i >= 2:
            raise ValueError("broken")
        return 1


class ClientTests(ClientSuite):
    """Behaviour shared by the file-system clients."""

    # --- metadata ----------------------------------------------------------

    def test_status_listing_and_exists(self, fake_cluster, fs):
        fake_cluster.put_file("/a/x", b"hello")
        fake_cluster.mkdir("/a/d")
        fake_cluster.put_file("/a/d/y", b"")
        fake_cluster.mkdir("/empty")

        st = self.call(fs, "get_status", "/a/x")
        assert (st.path, st.length, st.folder, st.completed) == ("/a/x", 5, False, True)

        flat = self.call(fs, "list_status", "/a")
        assert sorted(s.path for s in flat) == ["/a/d", "/a/x"]
        deep = self.call(fs, "list_status", "/a", recursive=True)
        # Breadth-first: the entries of /a in the master's order, then /a/d's.
        assert [s.path for s in deep] == [s.path for s in flat] + ["/a/d/y"]
        grouped = self.call(fs, "list_status_grouped", "/a", recursive=True)
        assert isinstance(grouped, k.URIStatusList) and list(grouped) == deep
        assert self.call(fs, "list_status", "/empty") == []
        assert len(self.call(fs, "list_status_grouped", "/empty")) == 0

        cases = [("/a", True), ("/a/x", True), ("/a/d/y", True), ("/nope", False)]
        assert [self.call(fs, "exists", p) for p, _ in cases] == [e for _, e in cases]

        # A file still being written has a status but does not exist yet.
        w = self.call(fs, "create_file", "/a/open")
        self.call(w, "write", b"x")
        assert self.call(fs, "get_status", "/a/open").completed is False
        assert self.call(fs, "exists", "/a/open") is False
        assert self.call(fs, "batch_exists", ["/nope", "/a", "/a/open", "/a/x"]) == [
            False, True, False, True]
        self.call(w, "close")
        assert self.call(fs, "exists", "/a/open") is True

    def test_namespace_changes(self, fake_cluster, fs):
        assert self.call(fs, "mkdir", "/m/n", recursive=True) is None
        assert self.call(fs, "mkdir", "/m/n") is None  # an existing directory is no error
        assert fake_cluster.status("/m/n")["folder"]

        # The three ways of naming rename's arguments are one call.
        fake_cluster.mkdir("/r0")
        assert self.call(fs, "rename", "/r0", "/r1") is None
        assert self.call(fs, "rename", src="/r1", dst="/r2") is None
        assert self.call(fs, "rename", "/r2", dst="/r3") is None
        assert fake_cluster.status("/r0") is None and fake_cluster.status("/r3")["folder"]

        fake_cluster.put_file("/del/a/f", b"x")
        fake_cluster.put_file("/del/b/f", b"x")
        assert self.call(fs, "delete", "/del/a", recursive=True) is None
        assert self.call(fs, "delete_with_options", "/del/b", k.DeleteOptions(recursive=True)) is None
        assert fake_cluster.status("/del/a") is None and fake_cluster.status("/del/b") is None

    def test_a_rename_whose_answer_was_lost_leaves_no_stale_record(self, fake_cluster, fs):
        # The master moves the file but its answer is lost; the retry finds
        # the source gone, so the call fails although the rename took effect.
        fake_cluster.put_file("/lost/f", b"data")
        assert self.call(fs, "read_file", "/lost/f") == b"data"  # its record is cached now
        fake_cluster.fail("Rename", "UNAVAILABLE", path="/lost", applied=True)
        with pytest.raises(exc.NotFound):
            self.call(fs, "rename", "/lost", "/moved")
        assert fake_cluster.read_file("/moved/f") == b"data"
        with pytest.raises(exc.NotFound):
            self.call(fs, "read_file", "/lost/f")

    @pytest.mark.parametrize("flag", ["recursive", "unchecked", "korvane_only"])
    def test_each_delete_flag_reaches_its_own_field(self, fake_cluster, fs, flag):
        for d in ("/f1", "/f2", "/f3"):
            fake_cluster.mkdir(d)
        self.call(fs, "delete", "/f1", **{flag: True})
        self.call(fs, "delete_with_options", "/f2", k.DeleteOptions(**{flag: True}))
        self.call(fs, "batch_delete", ["/f3"], **{flag: True})
        expected = {f: f == flag for f in ("recursive", "unchecked", "korvane_only")}
        sent = [r["decoded"][0] for r in fake_cluster.records("Remove")]
        assert [r["path"] for r in sent] == ["/f1", "/f2", "/f3"]
        assert all(r["options"] == expected for r in sent)

    def test_sdk_errors_become_their_classes(self, fake_cluster, fs):
        with pytest.raises(exc.NotFound) as e:
            self.call(fs, "get_status", "/nope")
        assert str(e.value) == not_found_text("/nope") and e.value.args == (str(e.value),)
        with pytest.raises(exc.NotFound):
            self.call(fs, "list_status", "/nope", recursive=True)
        fake_cluster.fail("GetStatus", "PERMISSION_DENIED", message="no entry")
        with pytest.raises(exc.PermissionDenied, match="no entry"):
            self.call(fs, "exists", "/a")

    # --- argument errors, in the order every method checks them ------------

    @pytest.mark.parametrize("name, args, kwargs, error, text", [
        ("get_status", (), {}, TypeError,
         "{cls}.get_status() missing 1 required positional argument: 'path'"),
        ("get_status", ("/a", "/b"), {}, TypeError,
         "{cls}.get_status() takes 1 positional argument but 2 were given"),
        ("list_status", ("/a",), {"recurse": True}, TypeError,
         "{cls}.list_status() got an unexpected keyword argument 'recurse'"),
        ("rename", ("/a",), {"src": "/b"}, TypeError,
         "{cls}.rename() got multiple values for argument 'src'"),
        ("get_status", (123,), {}, TypeError,
         "argument 'path': 'int' object cannot be cast as 'str'"),
        ("mkdir", ("/a",), {"recursive": 1}, TypeError,
         "argument 'recursive': 'int' object cannot be cast as 'bool'"),
        ("list_status", ("/a",), {"recursive": None}, TypeError,
         "argument 'recursive': 'NoneType' object cannot be cast as 'bool'"),
        # Conversions run in signature order: path before the flags.
        ("delete", (1,), {"korvane_only": 1}, TypeError,
         "argument 'path': 'int' object cannot be cast as 'str'"),
        ("delete", ("/a",), {"unchecked": False, "korvane_only": "yes"}, TypeError,
         "argument 'korvane_only': 'str' object cannot be cast as 'bool'"),
        ("delete_with_options", ("/a", {}), {}, TypeError,
         "argument 'options': 'dict' object cannot be cast as 'DeleteOptions'"),
        ("rename", ("/a", b"/b"), {}, TypeError,
         "argument 'dst': 'bytes' object cannot be cast as 'str'"),
        ("batch_get_status", ({"/a"},), {}, TypeError,
         "argument 'paths': 'set' object cannot be cast as 'Sequence'"),
        ("batch_exists", ((p for p in ["/a"]),), {}, TypeError,
         "argument 'paths': 'generator' object cannot be cast as 'Sequence'"),
        ("batch_get_status", (["/a", 1],), {}, TypeError,
         "argument 'paths': 'int' object cannot be cast as 'str'"),
        ("batch_create_dir", ([b"/a"],), {}, TypeError,
         "argument 'paths': 'bytes' object cannot be cast as 'str'"),
        ("batch_rename", ([("/a", "/b")],), {}, TypeError,
         "argument 'pairs': 'tuple' object cannot be cast as 'str'"),
        ("batch_list_status", (["/a"],), {"recursive": 0}, TypeError,
         "argument 'recursive': 'int' object cannot be cast as 'bool'"),
        ("batch_list_status_grouped", ("/a",), {"recursive": 0}, TypeError, None),
        ("batch_delete", (["/a"],), {"recursive": True, "korvane_only": 1}, TypeError,
         "argument 'korvane_only': 'int' object cannot be cast as 'bool'"),
        ("batch_rename", (["/a", "/b", "/c"],), {}, ValueError,
         "pairs must have even length (flat src, dst, src, dst, ...)"),
    ])
    def test_argument_errors(self, fake_cluster, fs, name, args, kwargs, error, text):
        with pytest.raises(error) as e:
            self.call(fs, name, *args, **kwargs)
        if text is None:  # a str as the list: the prefix and the reason
            assert str(e.value).startswith("argument 'dirs': ") and "'str'" in str(e.value)
        else:
            assert str(e.value) == text.format(cls=self.CLASS_NAME)

    def test_list_arguments_take_any_sequence(self, fake_cluster, fs):
        class Seq:  # a sequence by __getitem__ alone, iterated by protocol
            def __init__(self, fail=None):
                self.fail = fail

            def __getitem__(self, i):
                if self.fail:
                    raise self.fail
                if i >= 2:
                    raise IndexError(i)
                return "/"

        class MyTypeError(TypeError):
            pass

        assert self.call(fs, "batch_exists", Seq()) == [True, True]
        assert self.call(fs, "batch_exists", range(0)) == []
        cause = ValueError("why")
        wrapped = TypeError("boom")
        wrapped.__cause__ = cause
        with pytest.raises(TypeError) as e:
            self.call(fs, "batch_exists", Seq(wrapped))
        assert str(e.value) == "argument 'paths': boom" and e.value.__cause__ is cause
        for text in ("bad \ud800 item", "bad\x00tail"):  # kept whole, and a TypeError
            with pytest.raises(TypeError) as e:
                self.call(fs, "batch_exists", Seq(TypeError(text)))
            assert type(e.value) is TypeError and str(e.value) == "argument 'paths': " + text
        with pytest.raises(MyTypeError, match="^mine$"):  # a subclass passes unchanged
            self.call(fs, "batch_exists", Seq(MyTypeError("mine")))
        with pytest.raises(KeyError):
            self.call(fs, "batch_exists", Seq(KeyError("k")))

    @pytest.mark.parametrize("reported", [0, 1 << 40, sys.maxsize, ValueError("no length")],
                             ids=["under", "huge", "maxsize", "raises"])
    def test_a_reported_length_is_only_a_hint(self, fake_cluster, fs, reported):
        class Told(list):  # iterates its real items, reports another length
            def __len__(self):
                if isinstance(reported, Exception):
                    raise reported
                return reported

        assert self.call(fs, "batch_exists", Told(["/", "/nope"])) == [True, False]
        assert self.call(fs, "write_file", "/told", Told([1, 2, 3])) == 3
        assert fake_cluster.read_file("/told") == b"\x01\x02\x03"

    def test_surrogates_and_numpy_booleans(self, fake_cluster, fs):
        with pytest.raises(UnicodeEncodeError):
            self.call(fs, "get_status", "/\ud800")
        with pytest.raises(UnicodeEncodeError):
            self.call(fs, "batch_exists", ["/a", "/\ud800"])
        assert self.call(fs, "mkdir", "/np/a", recursive=numpy.bool_(True)) is None
        assert fake_cluster.status("/np/a")["folder"]

    def test_closed_client(self, fake_cluster, fs):
        self.close(fs)
        closed = "%s is closed" % self.CLASS_NAME
        with pytest.raises(RuntimeError, match="^%s$" % closed):
            self.call(fs, "get_status", "/a")
        with pytest.raises(RuntimeError, match="^%s$" % closed):
            self.call(fs, "batch_delete", [])
        # Argument errors come first, and the rename pair check too.
        with pytest.raises(TypeError, match="argument 'path'"):
            self.call(fs, "get_status", 123)
        with pytest.raises(ValueError, match="even length"):
            self.call(fs, "batch_rename", ["/a"])
        self.close(fs)  # again: nothing happens

    # --- batches -------------------------------------------------------------

    def test_batch_queries_keep_input_order(self, fake_cluster, fs):
        for i in range(3):
            fake_cluster.put_file("/q/f%d" % i, b"x" * i)
        paths = ["/q/f%d" % (i % 3) for i in range(150)]
        statuses = self.call(fs, "batch_get_status", tuple(paths))
        assert [s.path for s in statuses] == paths
        assert [s.length for s in statuses] == [i % 3 for i in range(150)]
        # (The window's bound is checked where it holds still: with hung calls.)
        assert fake_cluster.counters("GetStatus")["calls"] == 150

        assert self.call(fs, "batch_exists", ["/q/f1", "/q", "/nope", "/q/f1"]) == [
            True, True, False, True]
        lists = self.call(fs, "batch_list_status", ["/q", "/q"], recursive=True)
        grouped = self.call(fs, "batch_list_status_grouped", ["/q", "/q"], recursive=True)
        assert [list(g) for g in grouped] == lists and len(lists[0]) == 3
        assert grouped[1][-1] == lists[1][-1]
        for name in ("batch_get_status", "batch_exists", "batch_list_status"):
            assert self.call(fs, name, []) == []

    def test_batch_fails_with_the_first_failure_in_input_order(self, fake_cluster, fs):
        fake_cluster.put_file("/b/f", b"x")
        paths = ["/b/f"] * 150
        paths[40] = "/missing40"
        paths[90] = "/missing90"
        # The earlier failure ends last: the input order decides, not time.
        fake_cluster.fault("GetStatus", path="/missing40", delay_ms=300)
        with pytest.raises(exc.NotFound) as e:
            self.call(fs, "batch_get_status", paths)
        assert str(e.value) == not_found_text("/missing40")
        # Every entry ran, the ones after the failures included.
        assert fake_cluster.counters("GetStatus")["calls"] == 150

        fake_cluster.fail("GetStatus", "PERMISSION_DENIED", message="denied", path="/b/f")
        with pytest.raises(exc.PermissionDenied):
            self.call(fs, "batch_exists", ["/nope", "/b/f"])

    def test_mutation_batches(self, fake_cluster, fs):
        dirs = ["/mb/d%03d" % i for i in range(150)]
        assert self.call(fs, "batch_create_dir", ["/mb"]) is None
        assert self.call(fs, "batch_create_dir", dirs) is None
        assert self.call(fs, "batch_create_dir", dirs[:3]) is None  # existing: no error
        assert all(fake_cluster.status(d)["folder"] for d in dirs)

        flat = []
        for d in dirs[:4]:
            flat += [d, d + "-renamed"]
        assert self.call(fs, "batch_rename", flat) is None
        assert fake_cluster.status("/mb/d003-renamed")["folder"]
        assert fake_cluster.status("/mb/d003") is None

        # A failure in the middle: every other delete still ran and stays applied.
        targets = dirs[4:]
        targets[70] = "/mb/missing"
        with pytest.raises(exc.NotFound):
            self.call(fs, "batch_delete", targets)
        assert all(fake_cluster.status(d) is None for d in dirs[4:] if d != dirs[74])
        assert fake_cluster.status(dirs[74])["folder"]

        fake_cluster.put_file("/mb/t/f", b"x")
        assert self.call(fs, "batch_delete", ["/mb/t"], recursive=True) is None
        assert fake_cluster.status("/mb/t") is None
        assert self.call(fs, "batch_rename", []) is None
        assert self.call(fs, "batch_delete", []) is None

    # --- whole-file reads and writes ------------------------------------------

    def test_whole_file_round_trips(self, fake_cluster, fs):
        data = bytes(range(256)) * 10  # 2560 bytes: six blocks of 512, the last short
        assert self.call(fs, "write_file", "/w/f", data, block_size_bytes=512,
                         recursive=True) == len(data)
        assert fake_cluster.status("/w/f")["block_size_bytes"] == 512
        assert fake_cluster.read_file("/w/f") == data
        got = self.call(fs, "read_file", "/w/f")
        assert type(got) is bytes and got == data

        end = len(data)
        cases = [(0, end), (500, 30), (510, 1030), (1, 2 ** 64 - 1), (end - 3, 100),
                 (2 ** 64 - 1, 2 ** 64 - 1), (end, 5), (end + 7, 5), (100, 0)]
        for offset, length in cases:
            assert self.call(fs, "read_range", "/w/f", offset, length) == (
                data[offset:offset + length]), (offset, length)

        assert self.call(fs, "write_file", "/w/empty", b"") == 0
        assert self.call(fs, "read_file", "/w/empty") == b""
        assert self.call(fs, "read_range", "/w/empty", 0, 10) == b""

    def test_reads_refuse_what_is_not_a_complete_file(self, fake_cluster, fs):
        fake_cluster.mkdir("/dir")
        w = self.call(fs, "create_file", "/writing")
        self.call(w, "write", b"abc")
        incomplete = "file is incomplete: /writing is incomplete"
        cases = [("/writing", exc.FileIncomplete, incomplete),
                 ("/dir", exc.IsADirectory, "path is a directory: /dir"),
                 ("/", exc.IsADirectory, "path is a directory: /")]
        for path, error, text in cases:
            for name, args in [("read_file", ()), ("read_range", (0, 10))]:
                # Every time, never an empty success: the refusal is not cached away.
                for _ in range(2):
                    with pytest.raises(error) as e:
                        self.call(fs, name, path, *args)
                    assert str(e.value) == text, (path, name)
        assert fake_cluster.records("ReadBlock") == []
        # A completion the master refused leaves no incomplete file behind:
        # the path is free to be written again.
        self.call(w, "cancel")
        fake_cluster.fail("CompleteFile", "INVALID_ARGUMENT")
        with pytest.raises(exc.InvalidArgument):
            self.call(fs, "write_file", "/left", b"abc")
        assert not self.call(fs, "exists", "/left")
        with pytest.raises(exc.NotFound):
            self.call(fs, "read_file", "/left")
        self.call(fs, "write_file", "/left", b"abc")
        assert self.call(fs, "read_file", "/left") == b"abc"

    @pytest.mark.parametrize("variable, text", [
        ("KORVANE_CHUNK_SIZE", "chunk_size must be > 0"),
        ("KORVANE_BLOCK_SIZE", "block_size must be > 0"),
    ])
    def test_sizes_are_checked_before_any_request(self, fake_cluster, monkeypatch, variable,
                                                  text):
        monkeypatch.setenv(variable, "0")
        fs = self.connect(fake_cluster)
        try:
            fake_cluster.put_file("/f", b"abc")
            fake_cluster.clear_records()
            for name, args in [("write_file", ("/new", b"x")), ("read_file", ("/f",)),
                               ("read_range", ("/f", 0, 1))]:
                with pytest.raises(exc.ConfigError) as e:
                    self.call(fs, name, *args)
                assert str(e.value) == "config error: " + text, name
            # (Background calls such as heartbeats may come; no file-system request does.)
            assert [r["name"] for r in fake_cluster.records()
                    if r["name"] in ("GetStatus", "CreateFile", "Remove")] == []
            assert fake_cluster.status("/new") is None
        finally:
            self.close(fs)

    @pytest.mark.parametrize("properties, block_size", [
        ({"korvane.user.block.size.bytes.default": "1KB"}, 1024),
        ({"korvane.user.block.size.bytes.default": "1MB",
          "korvane.user.network.data.transfer.chunk.size": "2MB"}, 1 << 20),
    ])
    def test_a_chunk_larger_than_the_default_block_refuses_only_streams(self, fake_cluster,
                                                                       properties, block_size):
        """The default block size only shapes new files, and a file's own block
        size decides its reads: whole-file reads and writes work whatever the
        two sizes are; opening a stream checks the configuration whole."""
        data = bytes(range(256)) * 10
        fs = self.connect(fake_cluster, properties)
        try:
            assert self.call(fs, "write_file", "/big-chunk", data) == len(data)
            w = self.call(fs, "create_file", "/big-chunk-2")
            self.call(w, "write", data)
            self.call(w, "close")
            for path in ("/big-chunk", "/big-chunk-2"):
                assert fake_cluster.status(path)["block_size_bytes"] == block_size
                assert fake_cluster.read_file(path) == data
                assert self.call(fs, "read_file", path) == data
                assert self.call(fs, "read_range", path, 1000, 1100) == data[1000:2100]
            with pytest.raises(exc.ConfigError,
                               match="^config error: chunk_size must be <= block_size$"):
                self.call(fs, "open_file", "/big-chunk")
        finally:
            self.close(fs)

    def test_reads_of_a_missing_path(self, fake_cluster, fs):
        for name, args in [("read_file", ()), ("read_range", (0, 1))]:
            with pytest.raises(exc.NotFound) as e:
                self.call(fs, name, "/nope", *args)
            assert str(e.value) == not_found_text("/nope")

    def test_write_data_forms(self, fake_cluster, fs):
        class Bytes(bytes):
            def __iter__(self):  # bytes are copied whole, never iterated
                raise AssertionError

        cases = [
            (b"ab", b"ab"),
            (Bytes(b"ef"), b"ef"),
            (bytearray(b"cd"), b"cd"),
            (memoryview(b"xyz")[1:], b"yz"),
            (memoryview(b"abcd")[::2], b"ac"),  # strided: its items, in order
            # Sequences of wider items are their values, one byte each, not
            # their raw bytes.
            (array.array("i", [1, 2, 255]), b"\x01\x02\xff"),
            (memoryview(array.array("H", [104, 105])), b"hi"),
            (numpy.arange(3, dtype=numpy.uint16), b"\x00\x01\x02"),
            (numpy.arange(250, 256, dtype=numpy.uint8), bytes(range(250, 256))),
            ([104, 105], b"hi"),
            ((0, 255), b"\x00\xff"),
            (range(3), b"\x00\x01\x02"),
            ([], b""),
        ]
        for i, (data, expected) in enumerate(cases):
            path = "/forms/%d" % i
            assert self.call(fs, "write_file", path, data) == len(expected), data
            assert fake_cluster.read_file(path) == expected, data

    @pytest.mark.parametrize("data, text", [
        ("text", "`data` must be a bytes-like object (bytes, bytearray, memoryview); got str. "
                 "Encode it explicitly with `s.encode(\"utf-8\")` first."),
        (None, "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        ([256], "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        ([-1], "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        ([1.0], "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        # Buffers that are no sequence of byte values: a value out of range,
        # a scalar, rows of a matrix.
        (array.array("i", [1, -2, 3]),
         "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        (array.array("H", [256]),
         "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        # An iteration that fails part-way writes nothing, not the first items.
        (BreaksAfterTwo(), "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        # Signed bytes are values too: -1 is no byte, whatever its raw form.
        (array.array("b", [1, -1]),
         "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        (numpy.float64(1.5), "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
        (numpy.zeros((2, 2), dtype=numpy.uint8),
         "`data` must be a bytes-like object (bytes, bytearray, memoryview)"),
    ])
    def test_write_data_refused(self, fake_cluster, fs, data, text):
        with pytest.raises(TypeError) as e:
            self.call(fs, "write_file", "/refused", data)
        assert str(e.value) == text and e.value.__cause__ is None
        assert fake_cluster.records("CreateFile") == []

    def test_write_create_options(self, fake_cluster, fs):
        def sent_options():
            return [r["decoded"][0].get("options") for r in fake_cluster.records("CreateFile")]

        self.call(fs, "write_file", "/o/deep/a", b"x")  # no options: parents are created
        self.call(fs, "write_file", "/o/b", b"x", recursive=False)
        self.call(fs, "write_file", "/o/c", b"x", block_size_bytes=0)
        self.call(fs, "write_file", "/o/d", b"x", write_type=k.WriteType.MustCache,
                  recursive=numpy.bool_(True))
        opts = sent_options()
        assert opts[1] == opts[0] and opts[0]["recursive"] is True
        # A block size of 0 becomes the configured default; recursive goes as given.
        assert opts[2]["recursive"] is False
        assert opts[2]["block_size_bytes"] == opts[0]["block_size_bytes"] > 0
        assert opts[3]["recursive"] is True
        assert opts[3]["block_size_bytes"] == opts[0]["block_size_bytes"]
        assert opts[3]["write_type"] == 1

        # A negative block size is the master's to judge: it goes out as given
        # (this master falls back to its own default).
        assert self.call(fs, "write_file", "/o/neg", b"x", block_size_bytes=-1) == 1
        sent = sent_options()[4]
        assert (sent["block_size_bytes"], sent["recursive"]) == (-1, False)
        assert fake_cluster.read_file("/o/neg") == b"x"

    @pytest.mark.parametrize("name, args, kwargs, error, text", [
        ("read_range", ("/a", -1, 10), {}, OverflowError, None),
        ("read_range", ("/a", 0, 2 ** 64), {}, OverflowError, None),
        ("read_range", ("/a", 1.5, 10), {}, TypeError, "argument 'offset': "),
        ("read_range", ("/a", 0, "1"), {}, TypeError, "argument 'length': "),
        ("write_file", ("/a", b"x"), {"write_type": 1}, TypeError,
         "argument 'write_type': 'int' object cannot be cast as 'WriteType'"),
        ("write_file", ("/a", b"x"), {"recursive": 1}, TypeError,
         "argument 'recursive': 'int' object cannot be cast as 'bool'"),
        ("write_file", ("/a", b"x"), {"block_size_bytes": 2 ** 63}, OverflowError, None),
        ("write_file", ("/a", b"x"), {"block_size_bytes": "1"}, TypeError,
         "argument 'block_size_bytes': "),
        # Keywords are converted before data; a negative block size passes.
        ("write_file", ("/a", "text"), {"recursive": 1}, TypeError, "argument 'recursive': "),
        ("write_file", ("/a", "text"), {"block_size_bytes": -1}, TypeError, "`data` must be"),
    ])
    def test_read_write_argument_errors(self, fake_cluster, fs, name, args, kwargs, error, text):
        with pytest.raises(error) as e:
            self.call(fs, name, *args, **kwargs)
        assert type(e.value) is error
        if text is not None:
            assert str(e.value).startswith(text)

    def test_write_on_a_closed_client(self, fake_cluster, fs):
        self.close(fs)
        with pytest.raises(RuntimeError, match="is closed$"):  # the handle before data
            self.call(fs, "write_file", "/a", "text")
        with pytest.raises(TypeError, match="argument 'path'"):
            self.call(fs, "write_file", 123, b"x")
