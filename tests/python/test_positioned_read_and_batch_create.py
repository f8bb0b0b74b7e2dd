"""Positioned block reads and batch file creation against the fake cluster.

`BlockReadAndCreateTests` is written against the client driver of
test_async_korvane.py (`ClientSuite`: `connect`, `call`, `close`);
`TestAsyncBlockReadAndCreate` runs it for `AsyncKorvane` and adds the
cancellation of an awaited read, `TestBlockReadAndCreate` runs it for the
blocking `Korvane`.
"""

import asyncio

import pytest

import korvane as k
from korvane import exceptions as exc
from support import AsyncDriver, ClientSuite, KorvaneDriver, not_found_text, wait_for_async

BLOCK = 512
# Three blocks: 512, 512 and a short last one of 276 bytes.
DATA = bytes(range(256)) * 5 + b"0123456789" * 2


def block(i):
    return DATA[i * BLOCK:(i + 1) * BLOCK]


# A GetStatus reply the fake master cannot make by itself, written field by
# field in the protocol's wire format.
def _pb_varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while n > 0x7F:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def _pb_int(number, value):
    return _pb_varint(number << 3) + _pb_varint(value)


def _pb_bytes(number, data):
    return _pb_varint(number << 3 | 2) + _pb_varint(len(data)) + data


class BlockReadAndCreateTests(ClientSuite):
    @pytest.fixture
    def three(self, fake_cluster):
        fake_cluster.put_file("/three", DATA, block_size=BLOCK)
        return "/three"

    def sent_reads(self, cluster):
        return [r["decoded"][0] for r in cluster.records("ReadBlock")]

    # --- positioned reads ------------------------------------------------------

    def test_every_block_reads_whole_with_the_default_length(self, fake_cluster, fs, three):
        got = [self.call(fs, "positioned_read", three, block_index=i) for i in range(3)]
        assert got == [block(0), block(1), block(2)] and type(got[2]) is bytes
        ids = fake_cluster.status(three)["block_ids"]
        # One stream per call: the block's real range, position_short set.
        assert [(r["block_id"], r.get("offset", 0), r["length"], r["chunk_size"],
                 r["position_short"]) for r in self.sent_reads(fake_cluster)] == [
            (ids[0], 0, 512, 1 << 20, True), (ids[1], 0, 512, 1 << 20, True),
            (ids[2], 0, 276, 1 << 20, True)]

    @pytest.mark.parametrize("index, kwargs, expected", [
        (0, {"offset": 10, "length": 20}, DATA[10:30]),
        (1, {"offset": 500}, DATA[1012:1024]),
        (1, {"offset": 500, "length": 100}, DATA[1012:1024]),  # cut to the block's end
        (2, {"offset": 100, "length": -5}, DATA[1124:]),  # any negative length reads to the end
        (1, {"chunk_size": 7}, block(1)),  # many chunks, gathered in order
        (0, {"length": 0}, b""),
        (2, {"offset": 276}, b""),  # at the end of the last block's data
        (2, {"offset": 300, "length": -1}, b""),  # past it, still inside the block size
    ])
    def test_ranges_within_a_block(self, fake_cluster, fs, three, index, kwargs, expected):
        assert self.call(fs, "positioned_read", three, block_index=index, **kwargs) == expected
        # Nothing to read contacts no worker.
        assert (self.sent_reads(fake_cluster) == []) == (expected == b"")

    @pytest.mark.parametrize("path, kwargs, error, text", [
        ("/nope", {}, exc.NotFound, not_found_text("/nope")),
        # The status comes before everything else, a zero length included.
        ("/nope", {"length": 0, "block_index": 9}, exc.NotFound, not_found_text("/nope")),
        ("/dir", {}, ValueError, "path /dir has no blocks (empty file or directory)"),
        ("/empty", {}, ValueError, "path /empty has no blocks (empty file or directory)"),
        ("/three", {"block_index": 3}, ValueError,
         "block_index=3 out of range (file /three has 3 block(s))"),
        ("/three", {"block_index": 2 ** 64 - 1, "offset": 10 ** 6}, ValueError,
         "block_index=18446744073709551615 out of range (file /three has 3 block(s))"),
        ("/three", {"offset": 512}, ValueError, "offset=512 >= block_size_bytes=512"),
        ("/three", {"offset": 512, "length": 0}, ValueError, "offset=512 >= block_size_bytes=512"),
        ("/three", {"block_index": 2, "offset": 2 ** 63 - 1, "length": 2 ** 63 - 1}, ValueError,
         "offset=9223372036854775807 >= block_size_bytes=512"),
    ])
    def test_errors_of_the_operation(self, fake_cluster, fs, three, path, kwargs, error, text):
        fake_cluster.mkdir("/dir")
        fake_cluster.put_file("/empty", b"")
        with pytest.raises(error) as e:
            self.call(fs, "positioned_read", path, **kwargs)
        assert type(e.value) is error and str(e.value) == text
        assert self.sent_reads(fake_cluster) == []

    def test_an_explicit_length_past_the_data_is_refused_not_shortened(self, fake_cluster, fs,
                                                                        three):
        with pytest.raises(exc.KorvaneError, match=r"short positioned read on block \d+: "
                                                   r"received 276 of 400 bytes"):
            self.call(fs, "positioned_read", three, block_index=2, length=400)

    def test_a_file_still_being_written_reads_its_blocks_whole(self, fake_cluster, fs, three):
        # The master lists the blocks written so far of a file that is not
        # complete yet, while its length still says 0: that length does not
        # bound the blocks' data, so the default length asks for the rest of
        # the block, as for any other file.
        ids = fake_cluster.status(three)["block_ids"]
        info = (_pb_bytes(3, b"/growing") + _pb_int(5, 0) + _pb_int(6, BLOCK) + _pb_int(8, 0)
                + _pb_int(12, ids[0]) + _pb_int(12, ids[1]))
        for index, offset in [(0, 0), (1, 12)]:
            fake_cluster.fault("GetStatus", action="raw_response", raw=_pb_bytes(1, info))
            got = self.call(fs, "positioned_read", "/growing", block_index=index, offset=offset)
            assert got == block(index)[offset:]
        assert [(r["block_id"], r["length"]) for r in self.sent_reads(fake_cluster)] == [
            (ids[0], BLOCK), (ids[1], BLOCK - 12)]

    def test_the_default_length_ends_at_the_data_of_the_block_at_its_own_offset(
            self, fake_cluster, fs, three):
        # Only the short last block has a usable info: it is block 0 of the
        # list, but its data ends where its offset in the file says, not where
        # its index would put it (a whole block further).
        ids = fake_cluster.status(three)["block_ids"]
        entry = _pb_bytes(1, _pb_int(1, ids[2])) + _pb_int(2, 2 * BLOCK)
        info = (_pb_bytes(3, b"/tail") + _pb_int(5, len(DATA)) + _pb_int(6, BLOCK) + _pb_int(8, 1)
                + _pb_bytes(19, entry))
        fake_cluster.fault("GetStatus", action="raw_response", raw=_pb_bytes(1, info))
        assert self.call(fs, "positioned_read", "/tail", offset=6) == block(2)[6:]
        assert [(r["block_id"], r["length"]) for r in self.sent_reads(fake_cluster)] == [
            (ids[2], len(block(2)) - 6)]

    # Block infos in wire order as (which of /four's blocks, offset); None
    # leaves the block id or the offset out. /four's ids rise block by block
    # and block_ids is sent reversed, so neither the ids, nor the order they
    # come in, nor a map's whim gives the first row's order by chance.
    @pytest.mark.parametrize("infos, order", [
        ([(0, 2 * BLOCK), (2, 3 * BLOCK), (1, 0), (3, BLOCK)], [1, 3, 0, 2]),
        ([(0, BLOCK), (1, None)], [1, 0]),  # an absent offset counts as 0
        ([(0, 0), (1, -1)], [1, 0]),  # signed comparison
        ([(None, 0), (0, BLOCK)], [0]),  # only entries with an id count
        ([(None, 0), (None, BLOCK)], [3, 2, 1, 0]),  # none has an id: block_ids as sent
        ([("zero", 0), ("negative", BLOCK)], [3, 2, 1, 0]),  # ids of 0 or below are no ids
    ])
    def test_the_block_list_follows_the_offsets_of_the_block_infos(self, fake_cluster, fs,
                                                                   infos, order):
        fake_cluster.put_file("/four", b"".join(c * BLOCK for c in (b"A", b"B", b"C", b"D")),
                              block_size=BLOCK)
        ids = fake_cluster.status("/four")["block_ids"]
        assert ids == sorted(ids)
        chosen = {None: None, "zero": 0, "negative": -3, **dict(enumerate(ids))}
        info = _pb_bytes(3, b"/raw") + _pb_int(5, 4 * BLOCK) + _pb_int(6, BLOCK) + _pb_int(8, 1)
        for block_id in reversed(ids):
            info += _pb_int(12, block_id)
        for which, offset in infos:
            block_info = b"" if chosen[which] is None else _pb_int(1, chosen[which])
            entry = _pb_bytes(1, block_info) + (b"" if offset is None else _pb_int(2, offset))
            info += _pb_bytes(19, entry)
        got = []
        for index in range(len(order)):
            fake_cluster.fault("GetStatus", action="raw_response", raw=_pb_bytes(1, info))
            got.append(self.call(fs, "positioned_read", "/raw", block_index=index, length=2))
        assert got == [b"ABCD"[i:i + 1] * 2 for i in order]
        assert [r["block_id"] for r in self.sent_reads(fake_cluster)] == [ids[i] for i in order]
        fake_cluster.fault("GetStatus", action="raw_response", raw=_pb_bytes(1, info))
        with pytest.raises(ValueError, match=r"^block_index=%d out of range \(file /raw has %d "
                                             r"block\(s\)\)$" % (len(order), len(order))):
            self.call(fs, "positioned_read", "/raw", block_index=len(order))

    @pytest.mark.parametrize("args, kwargs, error, text", [
        (("/three", 0), {}, TypeError,
         "{cls}.positioned_read() takes 1 positional argument but 2 were given"),
        ((1,), {"offset": -1}, TypeError, "argument 'path': 'int' object cannot be cast as 'str'"),
        (("/three",), {"offset": -1}, ValueError, "offset must be non-negative"),
        (("/three",), {"offset": -1, "chunk_size": 0}, ValueError, "offset must be non-negative"),
        (("/three",), {"chunk_size": 0}, ValueError, "chunk_size must be positive"),
        (("/three",), {"chunk_size": -3}, ValueError, "chunk_size must be positive"),
        (("/three",), {"block_index": -1}, OverflowError, None),
        (("/three",), {"block_index": 2 ** 64}, OverflowError, None),
        (("/three",), {"length": 2 ** 63}, OverflowError, None),
        # Conversions, in signature order, come before the value checks.
        (("/three",), {"block_index": "0", "offset": -1}, TypeError, "argument 'block_index': "),
        (("/three",), {"offset": 1.0}, TypeError, "argument 'offset': "),
        (("/three",), {"length": None}, TypeError, "argument 'length': "),
    ])
    def test_errors_of_the_call(self, fake_cluster, fs, args, kwargs, error, text):
        # Raised on a closed client too, and nothing is sent.
        self.close(fs)
        with pytest.raises(error) as e:
            self.call(fs, "positioned_read", *args, **kwargs)
        assert type(e.value) is error
        if text is not None:
            assert str(e.value).startswith(text.format(cls=self.CLASS_NAME))
        with pytest.raises(RuntimeError, match="^%s is closed$" % self.CLASS_NAME):
            self.call(fs, "positioned_read", "/three", chunk_size=1)
        assert fake_cluster.records("GetStatus") == []

    @pytest.mark.parametrize("failures, error", [(1, None), (2, exc.AuthenticationFailed)])
    def test_an_authentication_failure_reconnects_once(self, fake_cluster, fs, three, failures,
                                                       error):
        fake_cluster.fail("ReadBlock", "UNAUTHENTICATED", count=failures)
        if error is None:
            assert self.call(fs, "positioned_read", three, block_index=1) == block(1)
        else:
            with pytest.raises(error):
                self.call(fs, "positioned_read", three, block_index=1)
        assert fake_cluster.wait_done("ReadBlock", count=2)  # the worker may end it after the data
        reads = fake_cluster.records("ReadBlock")
        assert [r["code"] for r in reads] == [16, 0 if error is None else 16]
        # The second read went over a new connection.
        assert reads[0]["peer"] != reads[1]["peer"]

    def test_another_read_failure_is_final(self, fake_cluster, fs, three):
        fake_cluster.fail("ReadBlock", "UNAVAILABLE", message="worker went away")
        with pytest.raises(exc.KorvaneError, match="worker went away"):
            self.call(fs, "positioned_read", three)
        assert len(fake_cluster.records("ReadBlock")) == 1

    @pytest.mark.parametrize("name, args, expected, fails_over", [
        # The direct road to the routed worker: its failure is the call's.
        ("positioned_read", ("/three",), block(0), False),
        ("read_file", ("/three",), DATA, True),
    ])
    def test_a_stopped_worker_and_its_return(self, fake_cluster_factory, name, args, expected,
                                             fails_over):
        cluster = fake_cluster_factory(workers=2)
        cluster.put_file("/three", DATA, block_size=BLOCK)
        fs = self.connect(cluster)
        try:
            # The first read leaves the routed worker's client in the pool.
            assert self.call(fs, name, *args) == expected
            routed = cluster.records("ReadBlock")[0]["server"]
            other = "worker1" if routed == "worker0" else "worker0"
            cluster.stop(routed)
            cluster.clear_records()
            if fails_over:
                assert self.call(fs, name, *args) == expected
                assert {r["server"] for r in cluster.records("ReadBlock")} == {other}
            else:
                with pytest.raises(exc.RpcError) as e:
                    self.call(fs, name, *args)
                assert "other worker" not in str(e.value)
                assert cluster.records("ReadBlock") == []
            # Back, it serves again over a fresh connection.
            cluster.start(routed)
            cluster.clear_records()
            assert self.call(fs, name, *args) == expected
            assert routed in {r["server"] for r in cluster.records("ReadBlock")}
        finally:
            self.close(fs)

    @pytest.mark.parametrize("workers, result", [
        # A host that is present but empty reaches the local worker.
        ([{"id": 1, "address": {"host": "", "rpc_port": "PORT"}}], block(0)),
        ([{"id": 1, "address": {"rpc_port": "PORT"}}], block(0)),
        ([{"id": 1}], (RuntimeError, "selected worker has no address")),
        ([], (exc.NoWorkerAvailable, "no workers registered")),
    ])
    def test_worker_records(self, fake_cluster, three, workers, result):
        port = int(fake_cluster.worker_address().rsplit(":", 1)[1])
        for w in workers:
            if "address" in w:
                w["address"]["rpc_port"] = port
        fake_cluster.set_worker_list(workers)
        fs = self.connect(fake_cluster)
        try:
            if isinstance(result, bytes):
                assert self.call(fs, "positioned_read", three) == result
            else:
                with pytest.raises(result[0]) as e:
                    self.call(fs, "positioned_read", three)
                assert type(e.value) is result[0] and str(e.value).endswith(result[1])
                # Nothing to read needs no worker at all.
                assert self.call(fs, "positioned_read", three, length=0) == b""
        finally:
            self.close(fs)

    # --- batch_create_file -----------------------------------------------------

    def test_batch_create_file(self, fake_cluster, fs):
        assert self.call(fs, "batch_create_file", ["/bc/a", "/bc/b", "/bc/c"]) == [0, 0, 0]
        for p in ("/bc/a", "/bc/b", "/bc/c"):
            st = fake_cluster.status(p)
            assert st["completed"] and st.get("length", 0) == 0
        assert self.call(fs, "batch_create_file", ()) == []
        assert len(fake_cluster.records("CreateFile")) == 3

    def test_batch_create_file_fails_with_the_first_failure_in_input_order(self, fake_cluster, fs):
        paths = ["/many/f%03d" % i for i in range(150)]
        fake_cluster.put_file(paths[40], b"x")
        fake_cluster.put_file(paths[90], b"x")
        # The earlier failure ends last: input order decides, not time.
        fake_cluster.fault("CreateFile", path=paths[40], delay_ms=300)
        with pytest.raises(exc.AlreadyExists) as e:
            self.call(fs, "batch_create_file", paths)
        assert str(e.value) == "already exists: File /many/f040 already exists"
        # Every entry ran, and the files that were created stay, complete.
        assert len(fake_cluster.records("CreateFile")) == 150
        created = [p for i, p in enumerate(paths) if i not in (40, 90)]
        assert all(fake_cluster.status(p)["completed"] for p in created)

    def test_batch_create_file_options(self, fake_cluster, fs):
        def sent_options():
            return [r["decoded"][0].get("options") for r in fake_cluster.records("CreateFile")]

        self.call(fs, "batch_create_file", ["/o/deep/a"])  # no options: parents are created
        self.call(fs, "batch_create_file", ["/o/deep/b"], recursive=False)
        self.call(fs, "batch_create_file", ["/o/c"], block_size_bytes=0)
        with pytest.raises(exc.NotFound):  # options without recursive: no parents made
            self.call(fs, "batch_create_file", ["/o/missing/d"], write_type=k.WriteType.MustCache)
        opts = sent_options()
        assert opts[1] == opts[0] and opts[0]["recursive"] is True
        assert opts[2]["recursive"] is False
        assert opts[2]["block_size_bytes"] == opts[0]["block_size_bytes"] > 0
        assert opts[3]["recursive"] is False and opts[3]["write_type"] == 1
        # A negative block size is the master's to judge: it goes out as given.
        assert self.call(fs, "batch_create_file", ["/o/neg"], block_size_bytes=-1) == [0]
        sent = sent_options()[4]
        assert (sent["block_size_bytes"], sent["recursive"]) == (-1, False)

        cases = [({"write_type": 1}, TypeError,
                  "argument 'write_type': 'int' object cannot be cast as 'WriteType'"),
                 ({"recursive": 0}, TypeError,
                  "argument 'recursive': 'int' object cannot be cast as 'bool'")]
        for kwargs, error, text in cases:
            with pytest.raises(error) as e:
                self.call(fs, "batch_create_file", ["/o/e"], **kwargs)
            assert str(e.value) == text
        with pytest.raises(TypeError, match="^argument 'paths': "):
            self.call(fs, "batch_create_file", "/o/e")
        assert len(sent_options()) == 5  # nothing more was sent
        self.close(fs)
        with pytest.raises(RuntimeError, match="is closed$"):
            self.call(fs, "batch_create_file", [])


class TestAsyncBlockReadAndCreate(AsyncDriver, BlockReadAndCreateTests):
    def test_cancelling_an_awaited_read_cancels_the_worker_stream(self, fake_cluster, fs, three):
        # The second block's stream gets its head, then nothing: the read
        # waits mid-file until it is cancelled. (The worker may count the
        # first call as ended only after the client opened the second, so
        # the in-flight maximum may be 1 or 2.)
        fake_cluster.fault("ReadBlock", action="stall_reads", skip=1)

        def second_stalls():
            counters = fake_cluster.counters("ReadBlock")
            return counters["calls"] == 2 and counters["in_flight"] == 1

        async def body():
            read = fs.read_file(three)
            await wait_for_async(second_stalls, lambda: fake_cluster.counters("ReadBlock"))
            read.cancel()
            with pytest.raises(asyncio.CancelledError):
                await read
        self.run(body())
        assert fake_cluster.wait_done("ReadBlock", count=2)
        assert [r["cancelled"] for r in fake_cluster.records("ReadBlock")] == [False, True]

    def test_a_read_completes_while_its_loop_is_blocked(self, fake_cluster, fs, three):
        # The loop does not drain until every block was read, so the read's
        # steps (its allocation included) run on the runtime, where the bytes
        # object cannot be made: the result is copied at delivery instead.
        async def body():
            whole = fs.read_file(three)
            part = fs.read_range(three, 500, 600)
            assert fake_cluster.wait_done("ReadBlock", count=5)  # blocks this loop
            return await whole, await part
        assert self.run(body()) == (DATA, DATA[500:1100])


class TestBlockReadAndCreate(KorvaneDriver, BlockReadAndCreateTests):
    pass
