"""Fail-over of the master calls between several masters, seen from Python."""

import asyncio

import korvane as k
from support import wait_for, wait_for_async


def test_a_call_failing_over_outlives_close_and_leaves_no_session_open(fake_cluster_factory):
    cluster = fake_cluster_factory(masters=2, require_auth=True)

    async def body():
        fs = await k.AsyncKorvane.connect(k.Config(cluster.masters_joined()))
        await fs.mkdir("/d")
        cluster.set_primary(1)
        # Discovery stays on master0 until it is stopped below.
        cluster.fault("getServiceVersion", action="hang", server="master0")
        call = asyncio.ensure_future(fs.get_status("/d"))
        await wait_for_async(lambda: cluster.records("getServiceVersion", server="master0"),
                             "the reconnecting call never asked master0")
        await fs.close()
        assert not call.done()
        cluster.stop("master0")
        status = await asyncio.wait_for(call, 30)
        assert status.path == "/d"
        assert [r["server"] for r in cluster.records("GetStatus") if r["code"] == 0] == [
            "master1"]

    asyncio.run(body())
    # Once the client and its calls are gone, every connection it made is
    # closed; the SASL streams end asynchronously, so wait for the server.
    assert cluster.sessions()
    wait_for(lambda: all(s["state"] == "closed" for s in cluster.sessions()),
             lambda: "left open: %r" % [s for s in cluster.sessions() if s["state"] != "closed"])
