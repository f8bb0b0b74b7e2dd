"""The module frame: attributes, __all__, the exceptions submodule, the package."""

import gc
import os
import pickle
import sys

import pytest

import korvane
import korvane._korvane as k
import korvane.exceptions as kexc

from support import run_python

MODULE_ALL = [
    "__version__", "exceptions", "Config", "WriteType", "ReadType", "URIStatus", "URIStatusList",
    "_URIStatusListIter", "OpenFileOptions", "CreateFileOptions", "DeleteOptions", "AsyncKorvane",
    "Korvane", "AsyncFileReader", "AsyncFileWriter", "FileReader", "FileWriter", "AsyncWorkerClient",
    "WorkerClient", "enable_tracing",
]
EXCEPTIONS_ALL = [
    "KorvaneError", "NotFound", "AlreadyExists", "PermissionDenied", "InvalidArgument",
    "FileIncomplete", "DirectoryNotEmpty", "IsADirectory", "AuthenticationFailed",
    "NoWorkerAvailable", "MasterUnavailable", "RpcError", "IoError", "ConfigError",
]


def test_module_contents_in_order():
    assert k.__name__ == "korvane._korvane"
    assert k.__all__ == MODULE_ALL
    assert k.__version__ == "0.1.8"
    for name in MODULE_ALL:
        assert hasattr(k, name), name
    assert k.exceptions.__all__ == EXCEPTIONS_ALL
    # The classes live in the submodule only.
    assert not hasattr(k, "NotFound")


def test_the_modules_are_built_for_the_stable_abi():
    # One file serves every CPython from the oldest the build targets: a file
    # named for one interpreter version would mean the version-specific API.
    import korvane._korvane_testing as t
    assert [os.path.basename(m.__file__) for m in (k, t)] == [
        "_korvane.abi3.so", "_korvane_testing.abi3.so"]



@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
def test_a_debug_interpreters_build_counts_the_modules_references():
    # Built against the release configuration by mistake, the module changes
    # reference counts without telling the debug interpreter, whose total
    # then grows by one per instance made and dropped: every leak hunt under
    # that interpreter would see leaks everywhere.
    def churn():
        for _ in range(500):
            k.Config("m1:9200")
            k.DeleteOptions(recursive=True)
            try:
                k.DeleteOptions(recursive=5)
            except TypeError:
                pass

    churn()
    gc.collect()
    before = sys.gettotalrefcount()
    churn()
    gc.collect()
    assert sys.gettotalrefcount() - before < 100

def test_exceptions_submodule_is_not_registered():
    assert k.exceptions.__name__ == "exceptions"
    assert "exceptions" not in sys.modules
    assert "korvane._korvane.exceptions" not in sys.modules
    assert k.exceptions.KorvaneError.__module__ == "korvane.exceptions"


def test_enable_tracing_function():
    f = k.enable_tracing
    assert f.__module__ == "korvane._korvane"
    assert f.__text_signature__ == '(level="info", *, target="stderr")'


def test_package_reexports_and_exceptions_module():
    assert korvane.__all__ == MODULE_ALL
    assert korvane.Config is k.Config
    assert korvane.__version__ == "0.1.8"
    assert kexc.__all__ == EXCEPTIONS_ALL
    for name in EXCEPTIONS_ALL:
        assert getattr(kexc, name) is getattr(k.exceptions, name)
    # Qualified names resolve, so exceptions survive pickling.
    err = pickle.loads(pickle.dumps(kexc.NotFound("not found: /x")))
    assert type(err) is kexc.NotFound and err.args == ("not found: /x",)


def test_package_exceptions_attribute_is_the_package_module():
    # A bare `import korvane` must already give the importable module, not the
    # extension's unregistered submodule.
    r = run_python(
        """
import sys, korvane
assert korvane.exceptions is sys.modules["korvane.exceptions"], korvane.exceptions
assert korvane.exceptions.NotFound is korvane._korvane.exceptions.NotFound
"""
    )
    assert r.returncode == 0, r.stderr


def test_reimport_returns_the_same_module():
    r = run_python(
        """
        import sys, importlib
        import korvane._korvane as first
        del sys.modules["korvane._korvane"]
        second = importlib.import_module("korvane._korvane")
        assert second is first, "a new module object"
        assert len(second.__all__) == 20, second.__all__
        print("ok")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# CPython 3.11 hangs creating a sub-interpreter while tracemalloc traces (as
# PYTHONTRACEMALLOC in the tests' environment would make it): the children
# of the sub-interpreter tests trace nothing.
NO_TRACEMALLOC = {"PYTHONTRACEMALLOC": "0"}


# Whichever interpreter imports first, a sub-interpreter is refused and the
# main one may import: the module's exit handling and its completions from the
# runtime's threads belong to the main interpreter. (A sub-interpreter left
# alive is ended during the main one's finalisation, where an exit handler
# registered there used to abort the process.)
@pytest.mark.parametrize("main_first", [True, False], ids=["main-first", "sub-first"])
def test_sub_interpreters_are_refused(main_first):
    r = run_python(
        f"""
        import _xxsubinterpreters as interpreters
        if {main_first}:
            import korvane._korvane
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import korvane._korvane")
        except Exception as e:
            print(e)
        import korvane._korvane
        print(korvane._korvane.Config("m1:9200").master_addr)
        """,
        env=NO_TRACEMALLOC,
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2, r.stdout
    assert "ImportError" in lines[0] and "does not support sub-interpreters" in lines[0]
    assert lines[1] == "m1:9200"


# A sub-interpreter of 3.11 still reaches the classes the main interpreter
# made, through `object.__subclasses__()`. Using them there is refused: the
# module keeps process-wide references (the asyncio and contextvars functions
# among them) that would then belong to the sub-interpreter, and after its
# end the main interpreter's asynchronous calls failed.
SUB_USES = {
    "config": "C('127.0.0.1:1')",
    "blocking-connect": "K(C(ADDR))",
    "async-connect": "asyncio.run(A.connect(C(ADDR)))",
}


@pytest.mark.parametrize("use", SUB_USES.values(), ids=SUB_USES.keys())
def test_classes_reached_from_a_sub_interpreter_refuse(fake_cluster, use):
    addr = fake_cluster.master_address()
    sub_code = f"""
import asyncio
def classes(c, found):
    for s in type.__subclasses__(c):
        if s.__module__.startswith("korvane"):
            found[s.__name__] = s
        classes(s, found)
    return found
found = classes(object, {{}})
C, K, A = found["Config"], found["Korvane"], found["AsyncKorvane"]
ADDR = {addr!r}
{use}
"""
    r = run_python(
        f"""
        import asyncio, gc
        import _xxsubinterpreters as interpreters
        import korvane
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, {sub_code!r})
        except Exception as e:
            print(e)
        interpreters.destroy(sub)
        gc.collect()
        async def main():
            async with await korvane.AsyncKorvane.connect(korvane.Config({addr!r})) as fs:
                await fs.write_file("/f", b"main")
                return await fs.read_file("/f")
        print(asyncio.run(main()))
        """,
        env=NO_TRACEMALLOC,
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2, r.stdout
    assert "RuntimeError" in lines[0] and "does not support sub-interpreters" in lines[0]
    assert lines[1] == "b'main'"
