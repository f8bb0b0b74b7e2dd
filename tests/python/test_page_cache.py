"""The page cache as two processes meet it over one cache directory.

The first client to open a cache directory keeps it; a second one, in
another process, runs without that directory (one WARN naming it) and still
reads every file correctly from the workers, while the first one's pages
stay as they were.
"""

import hashlib
import os
import random

import korvane as k
from support import run_python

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
