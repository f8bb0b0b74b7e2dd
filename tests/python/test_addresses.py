"""Master and worker addresses as the cluster and the user write them: IPv6
literals, names that do not resolve."""

import asyncio
import socket

import pytest

import korvane as k
from korvane import exceptions as exc
from support import TcpRelay


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


needs_ipv6 = pytest.mark.skipif(not ipv6_loopback_available(), reason="no IPv6 loopback")

# Names that cannot resolve, answered without asking a name server (the first
# label is over 63 bytes), so at once on any machine.
NO_MASTER = "m" * 64 + ".invalid"
NO_WORKER = "w" * 64 + ".invalid"


def ipv6_relay(target):
    """A relay listening on [::1] that forwards each connection to an IPv4
    "host:port" (the fake cluster listens on 127.0.0.1 only)."""
    host, port = target.rsplit(":", 1)
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.bind(("::1", 0))
    listener.listen(16)
    return TcpRelay(listener, (host, int(port)))


@pytest.fixture
def relays():
    made = []

    def make(target):
        relay = ipv6_relay(target)
        made.append(relay)
        return relay

    yield make
    for relay in made:
        relay.close()


@needs_ipv6
def test_ipv6_master_and_worker_are_reached_through_their_literals(fake_cluster, relays):
    master = relays(fake_cluster.master_address())
    worker = relays(fake_cluster.worker_address())
    data = bytes(range(256)) * 40
    fake_cluster.put_file("/f", data, block_size=4096)
    # The master hands out the bare literal; the client must bracket it.
    fake_cluster.set_worker_list(
        [{"id": fake_cluster.worker_ids[0], "address": {"host": "::1", "rpc_port": worker.port}}])

    async def body():
        fs = await k.AsyncKorvane.connect(k.Config("[::1]:%d" % master.port))
        try:
            assert await asyncio.wait_for(fs.read_file("/f"), 60) == data
            acquired = await asyncio.wait_for(fs.acquire_worker_for_block(7), 60)
            assert acquired.addr == "[::1]:%d" % worker.port
        finally:
            await fs.close()

    asyncio.run(body())
    assert master.accepted and worker.accepted


@pytest.mark.parametrize("masters", [
    # A name that does not resolve is a connection failure, at once.
    [NO_MASTER + ":{port0}"],
    # Discovery passes over it to the primary.
    [NO_MASTER + ":{port0}", "{m1}"],
])
def test_master_names_that_do_not_resolve(fake_cluster_factory, masters):
    cluster = fake_cluster_factory(masters=2)
    cluster.set_primary(1)
    fields = dict(port0=cluster.master_address(0).rsplit(":", 1)[1], m1=cluster.master_address(1))
    config = k.Config(",".join(m.format(**fields) for m in masters))

    async def body():
        fs = await asyncio.wait_for(k.AsyncKorvane.connect(config), 60)
        try:
            await fs.mkdir("/d")
        finally:
            await fs.close()

    if len(masters) == 1:
        with pytest.raises(exc.RpcError, match="^gRPC transport error: cannot connect to "
                                               + NO_MASTER + ":"):
            asyncio.run(body())
    else:
        asyncio.run(body())
        assert cluster.status("/d") is not None


def test_a_worker_whose_name_does_not_resolve_is_failed_over(fake_cluster_factory):
    cluster = fake_cluster_factory(workers=2)
    data = bytes(range(256)) * 64
    cluster.put_file("/f", data, block_size=1024)
    good = cluster.worker_address(1).rsplit(":", 1)
    cluster.set_worker_list([
        {"id": cluster.worker_ids[0], "address": {"host": NO_WORKER, "rpc_port": 1}},
        {"id": cluster.worker_ids[1], "address": {"host": good[0], "rpc_port": int(good[1])}},
    ])

    async def body():
        fs = await k.AsyncKorvane.connect(k.Config(cluster.master_address()))
        try:
            assert await asyncio.wait_for(fs.read_file("/f"), 60) == data
        finally:
            await fs.close()

    asyncio.run(body())
