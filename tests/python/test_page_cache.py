"""The page cache as two processes meet it over one cache directory.

The first client to open a cache directory keeps it; a second one, in
another process, runs without that directory (one WARN naming it) and still
reads every file correctly from the workers, while the first one's pages
stay as they were. Also: a read result that a page read still holds.
"""

import hashlib
import os
import random

import pytest

import korvane as k
from support import require_package_as, run_python, run_python_as, unprivileged_user

DATA = random.Random(11).randbytes(300_000)
PAGE = 65536
IN_USE = "cache dir in use by another cache; running without it"


def cache_properties(cache_dir):
    return {
        "korvane.user.client.cache.enabled": "true",
        "korvane.user.client.cache.dirs": str(cache_dir),
        "korvane.user.client.cache.page.size": str(PAGE),
        # Pages are stored before read_file returns: the files are on disk
        # when the second process starts.
        "korvane.user.client.cache.async.write.enabled": "false",
        "korvane.user.client.cache.uring.enabled": "false",
    }


def page_files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, files in os.walk(root) for f in files)


def test_a_second_process_reads_without_a_cache_dir_the_first_holds(fake_cluster, tmp_path):
    fake_cluster.put_file("/f", DATA, block_size=100_000)
    props = cache_properties(tmp_path)
    root = tmp_path / str(PAGE)
    first = k.Korvane(k.Config(fake_cluster.master_address(), properties=props))
    try:
        assert first.read_file("/f") == DATA
        stored = page_files(root)
        assert len([p for p in stored if not p.endswith(".identity")]) == -(-len(DATA) // PAGE)

        r = run_python(f"""
            import hashlib
            import korvane as k
            k.enable_tracing("warn")
            fs = k.Korvane(k.Config({fake_cluster.master_address()!r}, properties={props!r}))
            data = fs.read_file("/f")
            print(len(data), hashlib.sha256(data).hexdigest())
            fs.close()
        """)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split() == [str(len(DATA)), hashlib.sha256(DATA).hexdigest()]
        warns = [line for line in r.stderr.splitlines() if IN_USE in line]
        assert len(warns) == 1, r.stderr
        assert str(root) in warns[0]
        assert page_files(root) == stored  # nothing restored away, nothing added
        assert first.read_file("/f") == DATA
    finally:
        first.close()



@pytest.mark.parametrize("uring", ["false", "true"])
def test_a_forked_child_does_not_keep_the_cache_dirs_of_its_parent(fake_cluster, tmp_path, uring):
    """A child forked while a cache holds its directories (a pool worker, a
    daemon) cannot use korvane; it must not keep the directories locked
    after the parent let go of them, or the parent's next client and every
    later process would run without them for as long as the child lives."""
    fake_cluster.put_file("/f", DATA, block_size=100_000)
    props = dict(cache_properties(tmp_path), **{"korvane.user.client.cache.uring.enabled": uring})
    r = run_python(f"""
        import hashlib, os
        import korvane as k
        k.enable_tracing("warn")
        cfg = k.Config({fake_cluster.master_address()!r}, properties={props!r})
        fs = k.Korvane(cfg)
        fs.read_file("/f")
        started, said = os.pipe()
        go, hold = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(hold)
            os.write(said, b"s")  # past its fork handlers
            os.read(go, 1)  # alive until the parent is done
            os._exit(0)
        os.close(go)
        os.close(said)
        assert os.read(started, 1) == b"s"
        fs.close()
        fs = k.Korvane(cfg)
        print(hashlib.sha256(fs.read_file("/f")).hexdigest(), flush=True)
        fs.close()
        os.close(hold)
        print(os.waitpid(child, 0)[1])
    """, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [hashlib.sha256(DATA).hexdigest(), "0"]
    assert IN_USE not in r.stderr, r.stderr


def test_pages_left_by_killed_processes_restore_whole(fake_cluster, tmp_path):
    """Processes killed while they fill and evict pages leave a directory the
    next one restores without harm: unfinished writes gone, every page file
    of a known version, within the capacity, and every read correct."""
    import select
    import signal
    import subprocess
    import sys

    from support import PYTHON_DIR

    files = {f"/k{i}": random.Random(i).randbytes(5 * PAGE - 1000 * i) for i in range(6)}
    for path, data in files.items():
        fake_cluster.put_file(path, data, block_size=2 * PAGE)
    props = cache_properties(tmp_path)
    props["korvane.user.client.cache.async.write.enabled"] = "true"
    capacity = 8 * PAGE  # far below the 30 pages read: every pass evicts and writes
    props["korvane.user.client.cache.size"] = str(capacity * 100 // 95 + 1)
    root = tmp_path / str(PAGE)
    # Pages are stored in the background: a child says it is filling only
    # once one is on disk, so that a kill usually leaves pages to restore.
    child_code = f"""
import os, time
import korvane as k
fs = k.Korvane(k.Config({fake_cluster.master_address()!r}, properties={props!r}))
paths = {sorted(files)!r}
def a_page_stored():
    return any(not n.endswith(".identity") and ".tmp-" not in n
               for _, _, names in os.walk({str(root)!r}) for n in names)
deadline = time.monotonic() + 60
first = True
while True:
    for p in paths:
        fs.read_file(p)
    if first and (a_page_stored() or time.monotonic() > deadline):
        print("filling", flush=True)
        first = False
"""
    env = {key: v for key, v in os.environ.items() if not key.startswith("KORVANE_")}
    env["PYTHONPATH"] = PYTHON_DIR
    for _ in range(3):
        child = subprocess.Popen([sys.executable, "-c", child_code], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            ready, _, _ = select.select([child.stdout], [], [], 60)
            assert ready and child.stdout.readline() == b"filling\n", child.stderr.read()
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=30)
            child.stdout.close()
            child.stderr.close()

    fs = k.Korvane(k.Config(fake_cluster.master_address(), properties=props))
    try:
        left = page_files(root)
        assert not [p for p in left if ".tmp-" in p]
        # A kill between an eviction and the store of the page that replaces
        # it (a slow disk) can leave no page at all; what is left must be sound.
        pages = [p for p in left if not p.endswith(".identity")]
        for p in pages:
            assert os.path.dirname(p) + "/.identity" in left, p
            assert 0 < os.path.getsize(root / p) <= PAGE, p
        assert sum(os.path.getsize(root / p) for p in pages) <= capacity
        for _ in range(2):  # the restored pages, then the pages this process stored
            for path, data in files.items():
                assert fs.read_file(path) == data, path
    finally:
        fs.close()


@pytest.mark.parametrize("retried", [False, True], ids=["same attempt", "earlier attempt"])
def test_a_read_result_is_not_shared_with_a_page_read_that_outlived_its_wait(testing, retried):
    # A whole-file read gathers into the bytes object it returns; a page read
    # of the cache store that timed out may still land in the memory it read
    # into later, also after the read ran again on a fresh file record. What
    # Python got must not change then, nor the memory be freed under that
    # write (an address sanitizer build reports that).
    data = DATA[:PAGE + 17]
    assert testing.read_result_with_a_late_write(data, retried) == data


def test_a_cache_dir_that_cannot_be_locked_is_not_reported_in_use(fake_cluster):
    """A store root this user may not read cannot be locked: the client runs
    without it and says why, rather than blaming another cache that does not
    exist; every read still goes to the workers and returns the file. Run as
    an unprivileged user when the suite runs as root (root reads anything)."""
    import shutil
    import tempfile

    user = None
    if os.geteuid() == 0:
        user = unprivileged_user()
        if user is None:
            pytest.skip("needs a 'nobody' user to run the client as when the suite runs as root")
        require_package_as(user)
    fake_cluster.put_file("/f", DATA, block_size=100_000)
    base = tempfile.mkdtemp()  # reachable by the unprivileged user, unlike tmp_path
    root = os.path.join(base, "c", str(PAGE))
    try:
        os.chmod(base, 0o755)
        os.makedirs(root)
        if user is not None:
            for d in (os.path.join(base, "c"), root):
                os.chown(d, *user)
        os.chmod(root, 0o300)  # private, searchable, not readable
        props = cache_properties(os.path.join(base, "c"))
        code = f"""
            import hashlib
            import korvane as k
            k.enable_tracing("warn")
            fs = k.Korvane(k.Config({fake_cluster.master_address()!r}, properties={props!r}))
            for _ in range(2):
                data = fs.read_file("/f")
                print(len(data), hashlib.sha256(data).hexdigest())
            fs.close()
        """
        r = run_python(code) if user is None else run_python_as(user, code)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split() == [str(len(DATA)), hashlib.sha256(DATA).hexdigest()] * 2
        assert IN_USE not in r.stderr
        warns = [line for line in r.stderr.splitlines() if "WARN" in line]
        assert len(warns) == 1, r.stderr
        assert "cache dir cannot be locked; running without it" in warns[0]
        assert root in warns[0] and "Permission denied" in warns[0]
        os.chmod(root, 0o700)  # its owner may be this process's user
        assert os.listdir(root) == []
    finally:
        if os.path.isdir(root):
            os.chmod(root, 0o700)
        shutil.rmtree(base)
