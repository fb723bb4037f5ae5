# SPDX-License-Identifier: MIT
"""The client and server example of docs/python.md, run as two processes
over loopback exactly as the page shows them."""

import os
import re
import subprocess
import sys

from conftest import PLUGINS, REALM, ROOT, make_plugin_dir


def example(name: str) -> str:
    page = (ROOT / "docs" / "python.md").read_text()
    m = re.search(rf"<!-- example: {re.escape(name)} -->\n```python\n(.*?)```", page, re.S)
    assert m, name
    return m.group(1)


def test_documented_client_and_server(world, tmp_path):
    for name in ("auth_server.py", "auth_client.py"):
        (tmp_path / name).write_text(example(name))
    plugins = make_plugin_dir(tmp_path / "plugins", PLUGINS)
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), SASL_PATH=str(plugins))
    server = subprocess.Popen([sys.executable, str(tmp_path / "auth_server.py"), str(world.db)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().split()[-1]
        client = subprocess.run([sys.executable, str(tmp_path / "auth_client.py"), "127.0.0.1",
                                 port, "alice"], env=dict(env, APP_PASSWORD="secret"),
                                capture_output=True, text=True, timeout=60)
        assert client.returncode == 0, client.stderr
        first, second = client.stdout.splitlines()
        assert re.fullmatch(rf"authenticated as alice@{REALM} with [A-Z0-9-]+", first)
        assert "ANONYMOUS" not in first
        assert second == "echo: hello"
        assert server.wait(timeout=60) == 0, server.stderr.read()
    finally:
        server.kill()
        server.wait()
        server.stdout.close()
        server.stderr.close()
