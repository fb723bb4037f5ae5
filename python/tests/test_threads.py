# SPDX-License-Identifier: MIT
"""Threads: the library is initialised once however many threads make
their first connections at the same moment; connections of different
threads run exchanges at the same time."""

import os
import subprocess
import sys
import textwrap
import threading

import velkor
from conftest import REALM, ROOT, USERS


def test_first_use_from_many_threads_initialises_once(world):
    script = textwrap.dedent(f"""
        import threading
        import velkor, velkor._lib as L

        calls = {{"server": 0, "client": 0}}
        def counting(name, real):
            def call(*args):
                calls[name] += 1
                return real(*args)
            return call
        L.lib.sasl_server_init = counting("server", L.lib.sasl_server_init)
        L.lib.sasl_client_init = counting("client", L.lib.sasl_client_init)

        gate = threading.Barrier(8)
        users = []
        def worker():
            gate.wait()
            with velkor.Server("imap", "h", {REALM!r}, options={{"sasldb_path": {str(world.db)!r}}}) as s, \\
                    velkor.Client("imap", "h", authname="alice", password="secret") as c:
                velkor.exchange(c, s, "SCRAM-SHA-256")
                users.append(s.username)
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(calls["server"], calls["client"], len(users), sorted(set(users)))
    """)
    # Defaults only: no init() call, the plug-ins come from SASL_PATH.
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), SASL_PATH=str(world.plugins))
    r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == f"1 1 8 ['alice@{REALM}']"


def test_concurrent_exchanges(world):
    failures, done = [], []

    def worker(user):
        try:
            for _ in range(25):
                with world.server() as s, world.client(authname=user, password=USERS[user]) as c:
                    velkor.exchange(c, s, "SCRAM-SHA-256")
                    assert s.username == f"{user}@{REALM}"
                    done.append(user)
        except Exception as exc:  # reported below
            failures.append(exc)

    threads = [threading.Thread(target=worker, args=(u,)) for u in ["alice", "bob"] * 4]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [] and len(done) == 200
