# SPDX-License-Identifier: MIT
"""10,000 exchanges, good and failing ones, leave neither Python objects
nor C memory behind."""

import gc
import os
import tracemalloc

import velkor


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def raising_password():
    raise KeyError("no password")


def test_steady_memory_over_10000_exchanges(world):
    def one(i):
        password = "wrong" if i % 10 == 0 else raising_password if i % 10 == 5 else "secret"
        with world.server() as s, world.client(authname="alice", password=password,
                                               user="alice") as c:
            try:
                velkor.exchange(c, s, "PLAIN")
            except velkor.AuthenticationError:
                assert i % 10 == 0
            except velkor.CallbackError:
                assert i % 10 == 5
            else:
                assert s.username.startswith("alice@")

    for i in range(500):  # warm-up: caches, allocator arenas
        one(i)
    gc.collect()
    tracemalloc.start()
    try:
        before, rss_before = tracemalloc.take_snapshot(), rss()
        for i in range(10_000):
            one(i)
        gc.collect()
        after, rss_after = tracemalloc.take_snapshot(), rss()
    finally:
        tracemalloc.stop()
    python_growth = sum(d.size_diff for d in after.compare_to(before, "filename"))
    # One object kept per exchange would be hundreds of KiB here; one C
    # connection record kept per exchange would be tens of MiB.
    assert python_growth < 64 * 1024, after.compare_to(before, "lineno")[:5]
    assert rss_after - rss_before < 2 * 1024 * 1024
    assert not [o for o in gc.get_objects() if isinstance(o, (velkor.Client, velkor.Server))]
