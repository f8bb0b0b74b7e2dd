"""enable_tracing. Calls that install the subscriber run in subprocesses: it
is installed once per process."""

import re

import pytest

import korvane._korvane as k

from support import run_python

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) (\S+): (.*)$")

EMIT = """
import korvane._korvane as k, korvane._korvane_testing as t
def emit():
    for level in ("trace", "debug", "info", "warn", "error"):
        for target in ("korvane_sdk::client::master", "korvane_python::bridge", "h2::proto"):
            t.emit_log(level, target, "hello")
"""


def events(stderr):
    """(level, target) of every log line, checking each line's form."""
    out = []
    for line in stderr.splitlines():
        m = LINE.match(line)
        assert m, f"not a log line: {line!r}"
        assert "\x1b[" not in line
        assert m.group(3) == 'hello detail="a \\"quoted\\" value" n=7'
        out.append((m.group(1).strip(), m.group(2)))
    return out


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"level": 1}, TypeError, "argument 'level': 'int' object cannot be cast as 'str'"),
        ({"target": None}, TypeError, "argument 'target': 'NoneType' object cannot be cast as 'str'"),
        ({"target": "STDOUT"}, ValueError,
         'target="STDOUT" is reserved for a future release; only "stderr" is supported today'),
        ({"target": "Logging"}, ValueError,
         'target="Logging" is reserved for a future release; only "stderr" is supported today'),
        ({"target": "File"}, ValueError, 'target must be "stderr"; got "file"'),
        ({"target": 'A"b\\'}, ValueError, 'target must be "stderr"; got "a\\"b\\\\"'),
        ({"level": "loud", "target": "file"}, ValueError, 'target must be "stderr"; got "file"'),
        ({"level": "Verbose"}, ValueError,
         'level must be one of trace|debug|info|warn|error (case-insensitive); got "Verbose"'),
        ({"level": "warning"}, ValueError,
         'level must be one of trace|debug|info|warn|error (case-insensitive); got "warning"'),
    ],
)
def test_argument_checks(kwargs, exc, message):
    # Checked before anything is installed, so safe in this process.
    with pytest.raises(exc) as e:
        k.enable_tracing(**kwargs)
    assert str(e.value) == message
    with pytest.raises(TypeError):
        k.enable_tracing("info", "stderr")  # target is keyword-only


def test_default_level_and_later_calls():
    r = run_python(EMIT + """
assert k.enable_tracing() is None
emit()
assert k.enable_tracing("error") is None  # no effect: already installed
emit()
try:
    k.enable_tracing("nope")
except ValueError:
    print("still checked")
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "still checked"
    once = [
        ("INFO", "korvane_sdk::client::master"), ("INFO", "korvane_python::bridge"),
        ("WARN", "korvane_sdk::client::master"), ("WARN", "korvane_python::bridge"), ("WARN", "h2::proto"),
        ("ERROR", "korvane_sdk::client::master"), ("ERROR", "korvane_python::bridge"), ("ERROR", "h2::proto"),
    ]
    assert events(r.stderr) == once + once


def test_upper_case_level():
    r = run_python(EMIT + "k.enable_tracing('DEBUG', target='STDERR'); emit()")
    assert r.returncode == 0, r.stderr
    got = events(r.stderr)
    assert ("DEBUG", "korvane_sdk::client::master") in got
    assert ("TRACE", "korvane_sdk::client::master") not in got
    assert ("INFO", "h2::proto") not in got


def test_environment_filter_wins_over_level():
    r = run_python(EMIT + "k.enable_tracing('error'); emit()", env={"KORVANE_LOG": "h2=trace"})
    assert r.returncode == 0, r.stderr
    got = events(r.stderr)
    assert ("TRACE", "h2::proto") in got
    assert not any(t.startswith("korvane_sdk") for _, t in got)


def test_environment_filter_errors_and_level_check():
    # A failed install changes nothing, so a later call installs; once
    # installed, the variable is no longer read at all.
    r = run_python(
        EMIT
        + """
import os
try:
    k.enable_tracing("bogus")
except ValueError as e:
    print("level:", e)
try:
    k.enable_tracing()
except ValueError as e:
    print("env:", e)
del os.environ["KORVANE_LOG"]
assert k.enable_tracing("warn") is None
os.environ["KORVANE_LOG"] = "a=notalevel"
assert k.enable_tracing() is None
emit()
""",
        env={"KORVANE_LOG": "a=notalevel"},
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("level: level must be one of")
    assert lines[1].startswith("env: invalid KORVANE_LOG value: ")
    assert len(lines) == 2
    assert [level for level, _ in events(r.stderr)] == ["WARN"] * 3 + ["ERROR"] * 3


def test_another_subscriber_already_installed():
    r = run_python(
        """
import korvane._korvane as k, korvane._korvane_testing as t
assert t.install_other_subscriber()
for _ in range(2):
    try:
        k.enable_tracing()
    except RuntimeError as e:
        print(e)
"""
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2
    assert all("(another subscriber is already active?): " in line for line in lines)
