"""Rejected credentials and refused channels, as a Python caller sees them.

Two different failures reach the caller. A server that refuses the SASL
exchange while a channel connects fails that connect with the exchange's own
gRPC error (`RpcError`, the status kept in the text). A server that refuses a
call on a channel it authenticated earlier (an expired session) answers
UNAUTHENTICATED, which is `AuthenticationFailed`; the client reconnects with
fresh credentials and tries again before it gives up. A worker that says
nothing in the exchange is a silent worker, its connect a DEADLINE_EXCEEDED
`RpcError` naming it.
"""

import pytest

import korvane as k
from korvane import exceptions as exc

UNAUTHENTICATED = "code: 'The request does not have valid authentication credentials'"
DEADLINE_EXCEEDED = "code: 'Deadline expired before operation could complete'"
HEAD_TIMED_OUT = "SASL authentication timed out"


@pytest.fixture
def cluster(fake_cluster_factory):
    cluster = fake_cluster_factory(require_auth=True)
    cluster.put_file("/f", b"abc")
    return cluster


# The master refuses while the client is built, which then does not exist;
# the worker refuses the pool's new connection for a read, and the pool keeps
# nothing of it. Before the response head or after it, the exchange names
# where the status came.
@pytest.mark.parametrize("server, head, text", [
    ("master", False, "SASL authentication RPC failed: "),
    ("master", True, "SASL authentication response error: "),
    ("worker", False, "SASL authentication RPC failed: "),
    ("worker", True, "SASL authentication response error: "),
])
def test_a_refused_exchange_fails_the_connect_with_its_status(cluster, server, head, text):
    cfg = k.Config(cluster.master_address())
    fs = k.Korvane(cfg) if server == "worker" else None
    cluster.fault("authenticate", server=server, code="UNAUTHENTICATED", message="bad user",
                  head=head, count=-1)
    with pytest.raises(exc.RpcError) as e:
        if fs is None:
            k.Korvane(cfg)
        else:
            fs.read_file("/f")
    assert str(e.value).startswith('gRPC error: %s%s, message: "bad user" — ' %
                                   (text, UNAUTHENTICATED)), str(e.value)
    assert not isinstance(e.value, exc.AuthenticationFailed)

    cluster.clear_faults()
    with fs or k.Korvane(cfg) as client:
        assert client.read_file("/f") == b"abc"


# A worker that takes the connection but stays silent in the exchange, before
# its response head or after it, fails the connect at its stall bound as any
# other wait on a silent worker does. The bound grows once when a busy machine
# missed the premise (no channel, or no head, within the first one).
@pytest.mark.parametrize("action, text", [
    ("no_head", HEAD_TIMED_OUT),
    ("hang", "timed out waiting for SASL authentication response"),
])
def test_a_worker_silent_in_the_exchange_fails_the_connect_as_a_deadline(cluster, action, text):
    addr = cluster.worker_address()
    cluster.fault("authenticate", server="worker", action=action, count=-1)
    for bound_ms, last in ((1000, False), (20000, True)):
        cfg = k.Config(cluster.master_address(), properties={
            "korvane.user.block.read.stall.timeout.ms": str(bound_ms)})
        with pytest.raises(exc.RpcError) as e:
            k.WorkerClient.connect(addr, cfg)
        head_late = "worker %s: %s (%dms)" % (addr, HEAD_TIMED_OUT, bound_ms)
        if not last and (str(e.value).startswith("gRPC transport error: ")
                         or (text != HEAD_TIMED_OUT and head_late in str(e.value))):
            continue
        message = "worker %s: %s (%dms)" % (addr, text, bound_ms)
        assert str(e.value) == 'gRPC error: %s — %s, message: "%s"' % (
            message, DEADLINE_EXCEEDED, message)
        break


@pytest.mark.parametrize("method, call, expected", [
    ("GetStatus", lambda fs: fs.get_status("/f").length, 3),
    ("ReadBlock", lambda fs: fs.read_file("/f"), b"abc"),
])
def test_a_refused_call_reconnects_and_then_raises_authentication_failed(cluster, method, call,
                                                                       expected):
    with k.Korvane(k.Config(cluster.master_address())) as fs:
        # Every attempt refused: a master call makes three, a block read two,
        # each retry over a newly authenticated connection.
        cluster.fail(method, "UNAUTHENTICATED", message="session expired", count=-1)
        with pytest.raises(exc.AuthenticationFailed,
                           match="^authentication failed: session expired$"):
            call(fs)
        calls = cluster.records(method)
        assert [r["code"] for r in calls] == [16] * (3 if method == "GetStatus" else 2)
        assert len({r["channel_id"] for r in calls}) == len(calls)

        # Refused once: the retry over the new connection succeeds.
        cluster.clear_faults()
        cluster.fail(method, "UNAUTHENTICATED", message="session expired")
        assert call(fs) == expected
