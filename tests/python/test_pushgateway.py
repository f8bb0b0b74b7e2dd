"""The push of the client's metrics to a pushgateway, seen from a loopback
HTTP server: the final push that `close()` triggers, its URL with the job and
instance percent-encoded, its content type and its text."""

import re

import pytest

import korvane as k
from support import Gateway, run_python


@pytest.fixture
def gateway():
    g = Gateway()
    yield g
    g.stop()


def test_close_pushes_the_metrics_once(fake_cluster, gateway):
    props = {
        "korvane.metrics.pushgateway.enabled": "true",
        "korvane.metrics.pushgateway.endpoint": gateway.endpoint + "//",
        "korvane.metrics.pushgateway.job": "my job/\u00e9",
        "korvane.metrics.pushgateway.instance": "in~st:1",
    }
    fs = k.Korvane(k.Config(fake_cluster.master_address(), properties=props))
    assert not fs.exists("/nothing-here")
    assert gateway.requests == [], "the first regular push is one interval away"
    fs.close()

    # close waits for the final push, which this gateway answers at once
    assert len(gateway.requests) == 1
    path, content_type, body = gateway.requests[0]
    assert path == "/metrics/job/my%20job%2F%C3%A9/instance/in~st%3A1"
    assert content_type == "text/plain; version=0.0.4"
    text = body.decode()
    assert text.endswith("\n")
    lines = text[:-1].split("\n")
    assert len(lines) % 3 == 0
    for help_line, type_line, value_line in zip(lines[0::3], lines[1::3], lines[2::3]):
        m = re.fullmatch(r"# HELP (korvane_\S+) Korvane client (counter|gauge): (Client\.\S+)",
                         help_line)
        assert m, help_line
        assert type_line == "# TYPE %s %s" % (m.group(1), m.group(2))
        assert re.fullmatch(re.escape(m.group(1)) + r" -?(0|[1-9][0-9]*)", value_line)
    ops = re.search(r"^korvane_client_get_status_ops ([0-9]+)$", text, re.M)
    assert ops and int(ops.group(1)) >= 1


# One log event is one line: every line a traced child writes starts with
# the time and level of its own event.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) ")


def traced_push(fake_cluster, endpoint):
    """Runs a client with tracing at trace level that pushes once (at its
    close) to `endpoint`; returns the child's standard error."""
    r = run_python("""
import korvane as k
k.enable_tracing("trace")
props = {"korvane.metrics.pushgateway.enabled": "true",
         "korvane.metrics.pushgateway.endpoint": %r}
k.Korvane(k.Config(%r, properties=props)).close()
""" % (endpoint, fake_cluster.master_address()))
    assert r.returncode == 0, r.stderr
    for line in r.stderr.splitlines():
        assert LOG_LINE.match(line), line
    return r.stderr


def test_a_gateway_answer_cannot_forge_a_log_line(fake_cluster):
    forged = "\n2024-01-01T00:00:00.000000Z ERROR korvane_sdk::forged: \x1b[2Jgone\r"
    g = Gateway(status=500, answer=("refused" + forged).encode())
    try:
        stderr = traced_push(fake_cluster, g.endpoint)
    finally:
        g.stop()
    assert len(g.requests) == 1
    [warning] = [l for l in stderr.splitlines() if "push failed with non-2xx status" in l]
    assert "status=500 Internal Server Error" in warning
    assert "\x1b" not in stderr
    assert "refused\\n2024-01-01T00:00:00.000000Z ERROR korvane_sdk::forged: \\u{1b}[2Jgone\\r" in warning


def test_a_password_in_the_endpoint_is_used_but_never_logged(fake_cluster):
    g = Gateway()
    try:
        endpoint = g.endpoint.replace("//", "//ops:s3cr%40t@") + "/"
        stderr = traced_push(fake_cluster, endpoint)
    finally:
        g.stop()
    # libcurl sends the credentials as Basic authentication: they do reach the gateway
    assert g.authorizations == ["Basic b3BzOnMzY3JAdA=="]
    assert "s3cr" not in stderr
    shown = g.endpoint.replace("//", "//ops:***@")
    assert 'push_url="%s/metrics/job/' % shown in stderr
    assert 'endpoint="%s/"' % shown in stderr


def test_dot_segments_of_job_and_instance_stay_in_the_path(fake_cluster, gateway):
    # "." and ".." are unreserved, so they reach the URL as they are; resolved
    # as dot segments they would push to another group of the gateway.
    cases = [("..", "i"), (".", "i"), ("j", ".."), ("..", "..")]
    script = """
import korvane as k
for job, instance in %r:
    props = {"korvane.metrics.pushgateway.enabled": "true",
             "korvane.metrics.pushgateway.endpoint": %r,
             "korvane.metrics.pushgateway.job": job,
             "korvane.metrics.pushgateway.instance": instance}
    k.Korvane(k.Config(%r, properties=props)).close()
""" % (cases, gateway.endpoint + "/base", fake_cluster.master_address())
    r = run_python(script)
    assert r.returncode == 0, r.stderr
    assert [p for p, _, _ in gateway.requests] == [
        "/base/metrics/job/%s/instance/%s" % c for c in cases]
