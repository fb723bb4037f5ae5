# SPDX-License-Identifier: MIT
"""Fixtures: the build's library and plug-ins, a plug-in directory holding
only the shipped plug-ins under test, and a user database written by the
build's credset.

Environment (set by the CMake test; defaults fit a build in ../build):
VELKOR_LIBRARY (libvelkor.so.2), VELKOR_PLUGIN_DIR (the build's plugins/),
VELKOR_TEST_PLUGIN_DIR (the build's test plug-ins), VELKOR_BIN_DIR (the
build's bin/, for credset)."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"
os.environ.setdefault("VELKOR_LIBRARY", str(BUILD / "lib" / "libvelkor.so.2"))
PLUGIN_DIR = pathlib.Path(os.environ.get("VELKOR_PLUGIN_DIR", BUILD / "plugins"))
TEST_PLUGIN_DIR = pathlib.Path(os.environ.get("VELKOR_TEST_PLUGIN_DIR", BUILD / "tests" / "plugins"))
BIN_DIR = pathlib.Path(os.environ.get("VELKOR_BIN_DIR", BUILD / "bin"))
sys.path.insert(0, str(ROOT / "python"))

import velkor  # noqa: E402

PLUGINS = ["sasldb", "plain", "login", "anonymous", "crammd5", "scram"]
# GSSAPI, when it was built, is loaded too; it needs a KDC and a ticket
# (test_gssapi.py), so the mechanism list below leaves it out.
KERBEROS_PLUGINS = ["gssapi"] if (PLUGIN_DIR / "libgssapi.so").exists() else []
# The bearer-token mechanisms, when built; offered only where a server is
# given keys (test_oauth.py).
OAUTH_PLUGINS = ["oauth"] if (PLUGIN_DIR / "liboauth.so").exists() else []
# The test mechanism with a security layer (X-LAYER); offered only when a
# server's mech_list names it.
TEST_PLUGINS = ["layer_mech"]
SHIPPED_MECHS = ["EXTERNAL", "ANONYMOUS", "PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1",
                 "SCRAM-SHA-256"]
REALM = "example.org"
# user -> password, stored with credset (mechanism secrets included)
USERS = {"alice": "secret", "bob": "pässwörd ✓"}
PASSWORD_MECHS = ["PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"]


def make_plugin_dir(path: pathlib.Path, names, test_names=()) -> pathlib.Path:
    path.mkdir()
    for folder, group in ((PLUGIN_DIR, names), (TEST_PLUGIN_DIR, test_names)):
        for name in group:
            (path / f"lib{name}.so").symlink_to(folder / f"lib{name}.so")
    return path


class World:
    def __init__(self, root: pathlib.Path):
        self.root = root
        self.plugins = make_plugin_dir(root / "plugins", PLUGINS + KERBEROS_PLUGINS + OAUTH_PLUGINS,
                                       TEST_PLUGINS)
        self.db = root / "sasl.db"
        env = dict(os.environ, SASL_PATH=str(self.plugins))
        for user, password in USERS.items():
            subprocess.run([str(BIN_DIR / "credset"), "-p", "-c", "-f", str(self.db), "-u",
                            REALM, user], input=(password + "\n").encode(), env=env,
                           check=True, capture_output=True)
        self.options = {"sasldb_path": str(self.db), "mech_list": " ".join(SHIPPED_MECHS)}
        # Answered for every connection (the password check asks it each time).
        self.global_options = {"pwcheck_method": "auxprop"}

    def server(self, **kw):
        kw.setdefault("options", self.options)
        return velkor.Server("imap", "mail.example.org", REALM, **kw)

    @staticmethod
    def client(**kw):
        return velkor.Client("imap", "mail.example.org", **kw)


@pytest.fixture(scope="session")
def world(tmp_path_factory):
    w = World(tmp_path_factory.mktemp("velkor"))
    velkor.init("pytest", plugin_path=str(w.plugins), options=w.global_options)
    return w
