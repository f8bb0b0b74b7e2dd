"""Rejected credentials and refused channels, as a Python caller sees them.

Two different failures reach the caller. A server that refuses the SASL
exchange while a channel connects fails that connect with the exchange's own
gRPC error (`RpcError`, the status kept in the text). A server that refuses a
call on a channel it authenticated earlier (an expired session) answers
UNAUTHENTICATED, which is `AuthenticationFailed`; the client reconnects with
fresh credentials and tries again before it gives up.
"""

import pytest

import korvane as k
from korvane import exceptions as exc

UNAUTHENTICATED = "code: 'The request does not have valid authentication credentials'"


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
