"""What the client's metrics say about the work done through the Python
clients, read back from outside: absolute values from a loopback pushgateway
(the push that a probe client's close makes), increments from the heartbeats
the fake master receives.

Every road counts its work once, in its own counters: a page served from the
page cache is not a remote read as well, a short-circuit read is not a gRPC
read, and retried attempts are errors of one call. Heartbeat increments add
up to the registry's values, also while calls count concurrently with the
reports."""

import re
import threading

import pytest

import korvane as k
from support import IN_PROGRESS, registry, wait_for

BLOCK = 65536
DATA = bytes((i * 13 + i // 256) % 256 for i in range(3 * BLOCK - 1000))
# Durations: asserted positive where their call counted, left out of the
# exact comparison.
TIMES = re.compile(r"LatencyUs$|TimeNanos$")
def counter_deltas(before, after):
    return {name: v - before.get((kind, name), 0) for (kind, name), v in after.items()
            if kind == "counter" and v != before.get((kind, name), 0)}


def properties(**extra):
    props = {"korvane.user.metrics.collection.enabled": "false",
             "korvane.user.short.circuit.enabled": "false"}
    props.update(extra)
    return props


def counted(cluster, action, **extra):
    """The counters `action(fs)` moved, durations left out after checking
    that each counted call also counted its time; in-progress gauges must be
    back at 0 once the client is closed."""
    before = registry(cluster)
    fs = k.Korvane(k.Config(cluster.master_address(), properties=properties(**extra)))
    try:
        action(fs)
    finally:
        fs.close()
    after = registry(cluster)
    for name in IN_PROGRESS:
        assert after.get(("gauge", name), 0) == 0, name
    deltas = counter_deltas(before, after)
    for name in ("GetStatus", "ListStatus"):
        if deltas.get("Client.%sOps" % name):
            assert deltas.get("Client.%sLatencyUs" % name, 0) > 0, deltas
    return {name: v for name, v in deltas.items() if not TIMES.search(name)}


@pytest.fixture
def cluster(fake_cluster):
    fake_cluster.put_file("/f", DATA, block_size=BLOCK)
    return fake_cluster


def stream_read(fs):
    with fs.open_file("/f") as r:
        assert r.read() == DATA


def stream_read_at(fs):
    with fs.open_file("/f") as r:
        assert r.read_at(BLOCK + 10, 1000) == DATA[BLOCK + 10:BLOCK + 1010]


GRPC_READS = {"Client.GetStatusOps": 1}
SMALL_BLOCKS = {"korvane.user.block.size.bytes.default": str(BLOCK),
                "korvane.user.network.data.transfer.chunk.size": str(BLOCK)}
ROADS = [
    ("read_file", lambda fs: fs.read_file("/f"), {}, {
        **GRPC_READS, "Client.BlocksReadTotal": 3, "Client.BytesReadLocal": len(DATA),
        "Client.ShortCircuitDecisionSkipped": 3}),
    ("read_range", lambda fs: fs.read_range("/f", BLOCK - 5, 10), {}, {
        **GRPC_READS, "Client.BlocksReadTotal": 2, "Client.BytesReadLocal": 10,
        "Client.ShortCircuitDecisionSkipped": 2}),
    # The buffered block readers of a sequential stream never reach the end
    # of a read_all, the one place that counts a block read.
    ("stream read", stream_read, {}, {**GRPC_READS, "Client.BytesReadLocal": len(DATA)}),
    ("stream read_at", stream_read_at, {}, {
        **GRPC_READS, "Client.BlocksReadTotal": 1, "Client.BytesReadLocal": 1000,
        "Client.ShortCircuitDecisionSkipped": 1}),
    ("positioned_read", lambda fs: fs.positioned_read("/f", block_index=2, offset=7, length=99),
     {}, {**GRPC_READS, "Client.BlocksReadTotal": 1, "Client.BytesReadLocal": 99}),
    ("short-circuit read_file", lambda fs: fs.read_file("/f"),
     {"korvane.user.short.circuit.enabled": "true"}, {
         **GRPC_READS, "Client.ShortCircuitDecisionHit": 3, "Client.ShortCircuitOpenSuccess": 3,
         "Client.ShortCircuitReadCalls": 3, "Client.ShortCircuitReadBytes": len(DATA)}),
    ("short-circuit stream read", stream_read, {"korvane.user.short.circuit.enabled": "true"}, {
        **GRPC_READS, "Client.ShortCircuitOpenSuccess": 3, "Client.ShortCircuitReadCalls": 3,
        "Client.ShortCircuitReadBytes": len(DATA)}),
    ("write_file MustCache", lambda fs: fs.write_file("/w", DATA, write_type=k.WriteType.MustCache),
     SMALL_BLOCKS, {
         "Client.CreateFileOps": 1, "Client.BytesWrittenLocal": len(DATA),
         "Client.BlocksWrittenTotal": 3}),
    ("write_file CacheThrough",
     lambda fs: fs.write_file("/w", DATA, write_type=k.WriteType.CacheThrough),
     SMALL_BLOCKS, {
         "Client.CreateFileOps": 1, "Client.BytesWrittenLocal": len(DATA),
         "Client.BytesWrittenUfs": len(DATA), "Client.BlocksWrittenTotal": 4}),
    ("write_file Through", lambda fs: fs.write_file("/w", DATA, write_type=k.WriteType.Through),
     {}, {"Client.CreateFileOps": 1, "Client.BytesWrittenUfs": len(DATA),
          "Client.BlocksWrittenTotal": 1}),
    ("metadata calls", lambda fs: (fs.mkdir("/d"), fs.list_status("/"), fs.rename("/f", "/g"),
                                   fs.delete("/g"), fs.exists("/g")), {}, {
        "Client.CreateDirOps": 1, "Client.ListStatusOps": 1, "Client.RenameOps": 1,
        "Client.DeleteOps": 1, "Client.GetStatusOps": 1, "Client.RpcErrorsTotal": 1}),
]


@pytest.mark.parametrize("action,extra,expected", [r[1:] for r in ROADS],
                         ids=[r[0] for r in ROADS])
def test_each_road_counts_its_work_once(cluster, action, extra, expected):
    assert counted(cluster, action, **extra) == expected


def test_failed_attempts_are_errors_of_one_call(cluster):
    cluster.fail("GetStatus", "UNAVAILABLE", count=3)

    def lookup(fs):
        with pytest.raises(k.exceptions.RpcError):
            fs.get_status("/f")

    assert counted(cluster, lookup) == {
        "Client.GetStatusOps": 1, "Client.RpcErrorsTotal": 3, "Client.RpcUnavailableErrors": 3}


def test_a_page_served_from_the_cache_is_not_a_remote_read(cluster, tmp_path):
    cache = {"korvane.user.client.cache.enabled": "true",
             "korvane.user.client.cache.dirs": str(tmp_path),
             "korvane.user.client.cache.page.size": str(BLOCK),
             "korvane.user.client.cache.async.write.enabled": "false",
             "korvane.user.client.cache.uring.enabled": "false"}
    fs = k.Korvane(k.Config(cluster.master_address(), properties=properties(**cache)))
    try:
        before = registry(cluster)
        assert fs.read_file("/f") == DATA
        missed = registry(cluster)
        assert fs.read_file("/f") == DATA
        hit = registry(cluster)
    finally:
        fs.close()
    assert {n: v for n, v in counter_deltas(before, missed).items() if not TIMES.search(n)} == {
        "Client.GetStatusOps": 1, "Client.BlocksReadTotal": 3, "Client.BytesReadLocal": len(DATA),
        "Client.ShortCircuitDecisionSkipped": 3, "Client.CacheBytesReadExternal": len(DATA),
        "Client.CacheBytesRequestedExternal": len(DATA), "Client.CacheBytesWrittenCache": len(DATA)}
    # The second read finds the status in the file-information cache.
    deltas = counter_deltas(missed, hit)
    assert {n: v for n, v in deltas.items() if not TIMES.search(n)} == {
        "Client.CacheBytesReadCache": len(DATA)}
    assert deltas["Client.CachePageReadCacheTimeNanos"] > 0
    assert hit[("gauge", "Client.CachePages")] == 3
    total_hits = hit[("counter", "Client.CacheBytesReadCache")]
    total_misses = hit[("counter", "Client.CacheBytesReadExternal")]
    assert hit[("gauge", "Client.CacheHitRate")] == total_hits * 100 // (total_hits + total_misses)


def test_heartbeat_increments_add_up_to_the_registry(cluster):
    """Counters split between heartbeats without gap or overlap while eight
    threads count: the first heartbeat of a context carries whole values, so
    the increments of all of its heartbeats sum to the values at its close."""
    fs = k.Korvane(k.Config(cluster.master_address(), properties=properties(**{
        "korvane.user.metrics.collection.enabled": "true",
        "korvane.user.metrics.heartbeat.interval": "1000"})))
    stop = threading.Event()

    def work(i):
        while not stop.is_set():
            fs.get_status("/f")
            fs.exists("/missing%d" % i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    try:
        wait_for(lambda: len(cluster.records("MetricsHeartbeat")) >= 2, timeout=30)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    fs.close()
    values = {name: v for (kind, name), v in registry(cluster).items() if kind == "counter" and v}

    def sums():
        out = {}
        for beat in cluster.records("MetricsHeartbeat"):
            if not beat["done"]:
                continue
            [request] = beat["decoded"]
            [entry] = request["options"]["client_metrics"]
            for m in entry["metrics"]:
                if m["metric_type"] == 1:
                    out["Client." + m["name"]] = out.get("Client." + m["name"], 0) + m["value"]
        return out

    # The final report may still be on its way when close has stopped waiting.
    wait_for(lambda: sums() == values, lambda: "heartbeats %r, registry %r" % (sums(), values))
    assert values["Client.RpcErrorsTotal"] >= 8


def test_a_short_heartbeat_interval_leaves_reads_and_writes_alone(cluster):
    """An interval the configuration accepts (at least 1 s) yet not above the
    heartbeat's fixed 5 s call time-out is refused where a stream opens; it
    concerns the heartbeat, not whole-file reads and writes."""
    fs = k.Korvane(k.Config(cluster.master_address(), properties=properties(**{
        "korvane.user.metrics.heartbeat.interval": "2000"})))
    try:
        assert fs.read_file("/f") == DATA
        assert fs.read_range("/f", 5, 10) == DATA[5:15]
        fs.write_file("/w", DATA)
        with fs.create_file("/w2") as w:
            w.write(DATA)
        assert cluster.read_file("/w") == DATA and cluster.read_file("/w2") == DATA
        with pytest.raises(k.exceptions.ConfigError, match=r"must be < metrics_heartbeat_interval"):
            fs.open_file("/f")
    finally:
        fs.close()
