"""The fake cluster driver: typed results, refused commands, and a process
that never outlives its driver."""

import os
import select
import signal
import socket
import stat
import threading
import time

import grpc
import pytest

import korvane as k
from fake_cluster import FakeCluster, FakeClusterError
from support import wait_for


BLOCK_WORKER = "/com.drelna.vey.korvane.grpc.block.BlockWorker/"


def _varint(n):
    n &= (1 << 64) - 1  # a negative int64 takes ten bytes
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def _message(*fields):
    """Protobuf wire bytes of (field number, value) pairs: an int as a varint,
    bytes length-delimited."""
    out = b""
    for number, value in fields:
        if isinstance(value, int):
            out += _varint(number << 3) + _varint(value)
        else:
            out += _varint(number << 3 | 2) + _varint(len(value)) + value
    return out


def _fields(raw):
    """(field number, value) of protobuf wire bytes: a varint as an int, a
    length-delimited field as bytes (other wire types do not occur here)."""
    def varint(i):
        n = shift = 0
        while True:
            n |= (raw[i] & 0x7F) << shift
            shift += 7
            i += 1
            if raw[i - 1] < 0x80:
                return n, i
    i = 0
    while i < len(raw):
        key, i = varint(i)
        if key & 7 == 2:
            size, i = varint(i)
            yield key >> 3, raw[i:i + size]
            i += size
        else:
            value, i = varint(i)
            yield key >> 3, value


def _read_request(block, length):
    """A positioned ReadRequest (block_id, offset, length, position_short)."""
    return _message((1, block), (2, 0), (3, length), (7, 1))


# The questions a client asks a worker it remembers as silent: no bytes of
# block -1, and a WriteRequest whose chunk (empty) comes before any command.
READ_QUESTION = _read_request(-1, 0)
WRITE_QUESTION = _message((2, _message((1, b""))))


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def test_results_carry_64_bit_integers_as_int(fake_cluster):
    info = fake_cluster.put_file("/d/f", b"hello", block_size=2)
    assert isinstance(info["file_id"], int) and info["length"] == 5
    assert len(info["block_ids"]) == 3 and all(isinstance(b, int) for b in info["block_ids"])
    assert fake_cluster.status("/d/f") == info
    assert [b["id"] for b in fake_cluster.blocks()] == info["block_ids"]
    assert fake_cluster.read_file("/d/f") == b"hello"
    assert fake_cluster.worker_ids == [1]
    assert fake_cluster.registered_workers()[0]["id"] == 1
    fake_cluster.fail("GetStatus", "NOT_FOUND", count=2, skip=1)
    assert [(f["code"], f["count"], f["skip"]) for f in fake_cluster.faults()] == [(5, 2, 1)]
    assert fake_cluster.counters("GetStatus") == {"calls": 0, "in_flight": 0, "max_in_flight": 0}


@pytest.mark.parametrize("fields", [
    {"cmd": "stop", "server": "master0", "path": "/"},  # another command's field
    {"cmd": "fault", "method": "GetStatus", "cuont": 1},
    {"cmd": "wait_idle", "timeout_ms": "soon"},
])
def test_malformed_commands_are_refused(fake_cluster, fields):
    fields = dict(fields)
    with pytest.raises(FakeClusterError):
        fake_cluster.call(fields.pop("cmd"), **fields)
    assert fake_cluster.call("ping") == "pong"
    assert fake_cluster.info()["running"] == {"master0": True, "worker0": True}


def test_close_and_an_unanswered_command_end_the_process(fake_cluster_factory):
    closed = fake_cluster_factory()
    closed.close()
    assert not closed.running()
    with pytest.raises(FakeClusterError, match="not running"):
        closed.call("ping")

    # A command with no answer in time leaves the channel out of step: the
    # process is killed rather than kept.
    hung = fake_cluster_factory()
    start = time.monotonic()
    with pytest.raises(FakeClusterError, match="did not answer"):
        hung.call("wait_done", timeout=0.2, method="GetStatus", timeout_ms=60000)
    assert time.monotonic() - start < 10
    assert not hung.running()


def test_an_executable_that_never_starts_is_killed(tmp_path):
    pid_file = tmp_path / "pid"
    script = tmp_path / "silent"
    script.write_text("#!/bin/sh\necho $$ > %s\nexec sleep 60\n" % pid_file)
    script.chmod(script.stat().st_mode | stat.S_IEXEC)
    with pytest.raises(FakeClusterError, match="did not answer"):
        FakeCluster(executable=str(script), start_timeout=0.5)
    # The process was killed and reaped; on a slow machine it may not have
    # written its pid yet, which leaves nothing to look for.
    pid = pid_file.read_text().strip() if pid_file.exists() else ""
    if pid:
        assert _gone(int(pid))


# Fixtures and scripts wait for the process to exit, so every way to end it
# exits at once, with status 0, after removing the cluster's own data; a
# client still connected to its servers does not hold it up.
@pytest.mark.parametrize("how", ["end of input", "shutdown", "SIGTERM", "SIGINT",
                                 "SIGTERM without control"])
def test_every_way_to_end_exits_at_once_and_removes_the_data(how):
    cluster = FakeCluster(control=not how.endswith("without control"))
    try:
        assert os.path.isdir(cluster.data_dir)
        client = k.Korvane(k.Config(cluster.master_address()))
        assert client.exists("/")
        if how == "end of input":
            cluster._proc.stdin.close()
        elif how == "shutdown":
            assert cluster.call("shutdown") is None
        else:
            os.kill(cluster.pid, signal.SIGINT if how == "SIGINT" else signal.SIGTERM)
        assert cluster._proc.wait(timeout=5) == 0
        assert not os.path.exists(cluster.data_dir)
        client.close()
    finally:
        cluster._kill()


def test_a_frozen_worker_takes_connects_and_answers_once_thawed(fake_cluster_factory):
    with pytest.raises(FakeClusterError, match="relay"):
        fake_cluster_factory().freeze("worker0")

    cluster = fake_cluster_factory(freezable_workers=True)
    cluster.freeze("worker0")
    assert cluster.frozen("worker0")
    host, port = cluster.worker_address().rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as conn:
        wait_for(lambda: cluster.queued_connections("worker0") == 1)
        # The client's HTTP/2 preface and SETTINGS: a server answers with its SETTINGS.
        conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0]))
        assert select.select([conn], [], [], 0.2)[0] == [], "a frozen worker sends nothing"
        cluster.thaw("worker0")
        assert not cluster.frozen("worker0")
        assert conn.recv(9)[3] == 4  # within the socket's time-out


def test_advertise_lists_a_worker_at_another_host(fake_cluster_factory):
    cluster = fake_cluster_factory(workers=2)
    info = cluster.put_file("/f", b"x" * 10, block_size=4, worker=1)
    ports = [int(a.rsplit(":", 1)[1]) for a in cluster.workers]
    cluster.advertise("worker1", "192.0.2.7")  # documentation range: nobody's

    # What the master answers GetWorkerInfoList: (id, host, rpc port, data port).
    with grpc.insecure_channel(cluster.master_address()) as channel:
        raw = channel.unary_unary(
            "/com.drelna.vey.korvane.grpc.block.WorkerManagerMasterClientService/"
            "GetWorkerInfoList")(b"", timeout=10)
    listed = []
    for number, worker in _fields(raw):
        if number != 1:  # worker_infos
            continue
        record = dict(_fields(worker))
        address = dict(_fields(record[2]))
        listed.append((record[1], address[1].decode(), address[2], address[3]))
    assert listed == [(1, "127.0.0.1", ports[0], ports[0]), (2, "192.0.2.7", ports[1], ports[1])]
    assert [w["address"]["host"] for w in cluster.registered_workers()] == [
        "127.0.0.1", "192.0.2.7"]

    # Its blocks' locations, those stored before and after the command alike.
    later = cluster.put_file("/g", b"y", worker=1)
    for status in (cluster.status("/f"), cluster.status("/g")):
        locations = [b["block_info"]["locations"] for b in status["file_block_infos"]]
        assert locations and all(loc == [{"worker_id": 2, "worker_address": {
            "host": "192.0.2.7", "rpc_port": ports[1], "data_port": ports[1]}}]
                                 for loc in locations), locations
    assert len(info["block_ids"]) == 3 and later["length"] == 1
    # It still listens where it did: the cluster names it there.
    assert cluster.info()["workers"][1] == "127.0.0.1:%d" % ports[1]

    for server, host in [("master0", "h"), ("worker", "h"), ("worker2", "h"),
                         ("worker0", None)]:
        with pytest.raises(FakeClusterError, match="worker|host"):
            cluster.call("advertise", server=server, host=host)
    assert cluster.registered_workers()[0]["address"]["host"] == "127.0.0.1"


def test_question_faults_meet_only_the_clients_questions(fake_cluster_factory):
    cluster = fake_cluster_factory(workers=2)
    data = b"block bytes"
    block = cluster.put_file("/f", data)["block_ids"][0]
    for method in ("ReadBlock", "WriteBlock"):
        cluster.fault(method, code="INTERNAL", message="no answer", question=True, count=-1,
                      server="worker0")
    assert [(f["method"], f["question"]) for f in cluster.faults()] == [
        ("ReadBlock", True), ("WriteBlock", True)]
    with pytest.raises(FakeClusterError, match="question"):
        cluster.fault("GetStatus", code="INTERNAL", question=True)

    # Each call sends one request and keeps its request side open, as the
    # client's questions do: a worker that waited for the half-close would
    # leave the call to its deadline.
    cases = [  # worker, method, request, code
        (0, "ReadBlock", READ_QUESTION, grpc.StatusCode.INTERNAL),
        (0, "WriteBlock", WRITE_QUESTION, grpc.StatusCode.INTERNAL),
        (0, "ReadBlock", _read_request(block, len(data)), grpc.StatusCode.OK),
        (1, "ReadBlock", READ_QUESTION, grpc.StatusCode.NOT_FOUND),
        (1, "WriteBlock", WRITE_QUESTION, grpc.StatusCode.INVALID_ARGUMENT),
    ]
    left_open = threading.Event()
    channels = [grpc.insecure_channel(a) for a in cluster.workers]
    try:
        def first_only(request):
            yield request
            left_open.wait(60)  # past every call's deadline; set at the end
        for worker, method, request, code in cases:
            call = channels[worker].stream_stream(BLOCK_WORKER + method)(
                first_only(request), timeout=10)
            try:
                responses = list(call)
            except grpc.RpcError:
                responses = []
            assert call.code() == code, (worker, method, call.details())
            if code == grpc.StatusCode.OK:
                assert b"".join(responses).endswith(data)
            elif code == grpc.StatusCode.INTERNAL:
                assert call.details() == "no answer"
    finally:
        left_open.set()
        for channel in channels:
            channel.close()

    # A scripted question is recorded as an unscripted one.
    def seen(worker):
        return [(r["name"], r["request_count"], r["decoded"])
                for r in cluster.records(server=worker)]
    assert seen("worker0")[:2] == seen("worker1")
