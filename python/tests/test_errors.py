# SPDX-License-Identifier: MIT
"""Failures raise the exception of their result code with the connection's
detail text; Python callbacks that raise fail the exchange, nothing more."""

import os
import subprocess
import sys
import textwrap

import pytest

import velkor
from conftest import PASSWORD_MECHS, ROOT, make_plugin_dir


@pytest.mark.parametrize("mech", PASSWORD_MECHS)
@pytest.mark.parametrize("user,password", [("alice", "wrong"), ("nobody", "secret")])
def test_refused_credentials(world, mech, user, password):
    with world.server() as s, world.client(authname=user, password=password) as c:
        with pytest.raises(velkor.AuthenticationError) as e:
            velkor.exchange(c, s, mech)
        err = e.value
        assert err.code in (-13, -20)
        # sasl_errdetail never tells the client whether the user exists
        assert err.detail.startswith("SASL(-13): ")
        assert str(err) == err.detail
        assert s.username is None


def test_unknown_mechanism(world):
    log = []
    with world.server(log=lambda level, msg: log.append(msg)) as s:
        with pytest.raises(velkor.NoMechanismError) as e:
            s.start("X-NOPE", b"")
        assert e.value.code == -4 and "Couldn't find mech X-NOPE" in e.value.detail
    assert any("Couldn't find mech X-NOPE" in m for m in log)
    with world.client(authname="alice", password="secret") as c:
        with pytest.raises(velkor.NoMechanismError, match="No worthy mechs found"):
            c.start("X-NOPE OTHER")


def test_no_plugins(tmp_path):
    # A process whose plug-in directory is empty: only EXTERNAL exists.
    empty = make_plugin_dir(tmp_path / "none", [])
    script = textwrap.dedent(f"""
        import velkor
        velkor.init("pytest", plugin_path={str(empty)!r})
        with velkor.Server("imap", "h") as s, velkor.Client("imap", "h", authname="a",
                                                             password="p") as c:
            assert s.mechanisms() == [], s.mechanisms()
            try:
                c.start("PLAIN SCRAM-SHA-256")
            except velkor.NoMechanismError as e:
                print("client", e.code, e.detail)
            try:
                s.start("PLAIN", b"\\0a\\0p")
            except velkor.NoMechanismError as e:
                print("server", e.code, e.detail)
    """)
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("client -4 SASL(-4): ") and "No worthy mechs found" in lines[0]
    assert lines[1].startswith("server -4 SASL(-4): ") and "Couldn't find mech PLAIN" in lines[1]


class Boom(Exception):
    pass


def boom(*_args):
    raise Boom("from the callback")


# (which side gets the raising callback, keyword, mechanism)
RAISING = [
    ("client", "password", "SCRAM-SHA-256"),
    ("client", "authname", "PLAIN"),
    ("client", "user", "PLAIN"),  # optional for the mechanism, still fails the exchange
    ("client", "prompts", "CRAM-MD5"),
    ("server", "options", "SCRAM-SHA-256"),
    ("server", "authorize", "PLAIN"),
    ("server", "checkpass", "LOGIN"),
]


@pytest.mark.parametrize("side,keyword,mech", RAISING)
def test_raising_callback_fails_exchange(world, side, keyword, mech):
    ckw = {"authname": "alice", "password": "secret"}
    skw = {}
    if side == "client":
        if keyword == "prompts":
            ckw = {"prompts": boom}
        else:
            ckw[keyword] = boom
    else:
        skw[keyword] = boom
    with pytest.raises(velkor.CallbackError) as e:
        # (an option lookup already runs while the server connection is made)
        with world.server(**skw) as s, world.client(**ckw) as c:
            try:
                velkor.exchange(c, s, mech)
            finally:
                assert s.username is None and not s.complete
    assert isinstance(e.value.__cause__, Boom)
    assert e.value.code < 0 and "Boom" in e.value.detail
    # The process and the library carry on.
    with world.server() as s, world.client(authname="alice", password="secret") as c:
        velkor.exchange(c, s, mech)


def test_raising_logger(world):
    with world.server(log=boom) as s:
        with pytest.raises(velkor.CallbackError) as e:
            s.start("X-NOPE", b"")
        assert isinstance(e.value.__cause__, Boom)
        assert e.value.code == -4 and "Couldn't find mech X-NOPE" in e.value.detail


def test_callback_with_wrong_answer_type(world):
    with world.server() as s, world.client(authname="alice", password=12345) as c:
        with pytest.raises(velkor.CallbackError) as e:
            velkor.exchange(c, s, "PLAIN")
        assert isinstance(e.value.__cause__, TypeError)


def test_init_settings_fixed_once(world):
    with pytest.raises(RuntimeError, match="already initialised"):
        velkor.init("another-app")
    velkor.init("pytest", plugin_path=str(world.plugins), options=world.global_options)


# Every text the library reads as a C string: one with a NUL inside would be
# cut there (and act on "alice"), so it is refused before any call.
NUL_CALLS = [
    ("checkpass user", lambda w, s: s.checkpass("alice\0junk", "secret")),
    ("checkpass user bytes", lambda w, s: s.checkpass(b"alice\0junk", "secret")),
    ("checkpass password", lambda w, s: s.checkpass("alice", "secret\0junk")),
    ("user_exists", lambda w, s: s.user_exists("alice\0junk")),
    ("server start", lambda w, s: s.start("PLAIN\0X", b"\0alice\0secret")),
    ("client authname", lambda w, s: w.client(authname="alice\0root", password="secret")),
    ("client user", lambda w, s: w.client(authname="alice", user=b"root\0x", password="p")),
    ("client realm", lambda w, s: w.client(authname="alice", realm="a\0b", password="p")),
    ("client mechanisms", lambda w, s: w.client(authname="a", password="p").start("PLAIN\0X")),
    ("client service", lambda w, s: velkor.Client("imap\0x", "mail.example.org")),
    ("server host", lambda w, s: velkor.Server("imap", "mail\0evil.example")),
    ("server realm", lambda w, s: velkor.Server("imap", "mail.example.org", "a\0b")),
    ("external id", lambda w, s: setattr(s, "external_id", "alice\0root")),
]


@pytest.mark.parametrize("name,call", NUL_CALLS, ids=[n for n, _ in NUL_CALLS])
def test_text_with_nul_is_refused(world, name, call):
    with world.server() as s:
        with pytest.raises(ValueError, match="NUL"):
            call(world, s)
        # Nothing was acted on: alice is still checked as herself.
        s.checkpass("alice", "secret")


def test_answer_with_nul_from_a_callable_fails_the_exchange(world):
    # A callable's answer is known only when the mechanism asks for it.
    with world.server() as s, world.client(authname=lambda: "alice\0root",
                                           password="secret") as c:
        with pytest.raises(velkor.CallbackError) as e:
            velkor.exchange(c, s, "PLAIN")
        assert isinstance(e.value.__cause__, ValueError)
        assert s.username is None


# Allow/deny callbacks allow only with True itself: False denies; anything
# else (a non-empty string, an object, 1) denies and is reported.
@pytest.mark.parametrize("answer", ["yes", 1, object(), [True], None])
@pytest.mark.parametrize("keyword,mech", [("authorize", "PLAIN"), ("checkpass", "LOGIN")])
def test_allow_callbacks_allow_only_on_true(world, keyword, mech, answer):
    ckw = {"authname": "alice", "password": "secret"}
    if keyword == "authorize":
        ckw["user"] = "bob"  # asks to act as bob: only the policy may allow it
    else:
        ckw["password"] = "not alice's"  # only the callback could accept it
    with world.server(**{keyword: lambda *_: answer}) as s, world.client(**ckw) as c:
        with pytest.raises(velkor.CallbackError) as e:
            velkor.exchange(c, s, mech)
        assert isinstance(e.value.__cause__, TypeError)
        assert "must return True or False" in str(e.value.__cause__)
        assert s.username is None and not s.complete


@pytest.mark.parametrize("keyword,mech", [("authorize", "PLAIN"), ("checkpass", "LOGIN")])
def test_allow_callbacks_with_true_and_false(world, keyword, mech):
    ckw = {"authname": "alice", "password": "secret"}
    if keyword == "authorize":
        ckw["user"] = "bob"
    else:
        ckw["password"] = "not alice's"
    with world.server(**{keyword: lambda *_: True}) as s, world.client(**ckw) as c:
        velkor.exchange(c, s, mech)
        assert s.username == ("bob" if keyword == "authorize" else "alice") + "@example.org"
    with world.server(**{keyword: lambda *_: False}) as s, world.client(**ckw) as c:
        with pytest.raises((velkor.AuthorizationError, velkor.AuthenticationError)):
            velkor.exchange(c, s, mech)
        assert s.username is None
