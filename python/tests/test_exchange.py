# SPDX-License-Identifier: MIT
"""Whole exchanges between velkor.Client and velkor.Server in this process,
for every shipped mechanism, and what the connections report afterwards."""

import pytest

import velkor
from conftest import PASSWORD_MECHS, REALM


def run(client, server, mech):
    """The exchange written out, recording each side's messages."""
    sent = []
    first = client.start([mech])
    assert client.mechanism == mech
    sent.append(first.data)
    reply = server.start(mech, first.data)
    while not reply.done:
        sent.append(reply.data)
        answer = client.step(reply.data)
        sent.append(answer.data)
        reply = server.step(answer.data)
    return sent


@pytest.mark.parametrize("mech", PASSWORD_MECHS)
@pytest.mark.parametrize("user", ["alice", "bob"])
def test_password_mechanisms(world, mech, user):
    from conftest import USERS
    with world.server() as s, world.client(authname=user, password=USERS[user]) as c:
        sent = run(c, s, mech)
        assert all(m is None or isinstance(m, bytes) for m in sent)
        assert s.complete and c.complete
        assert s.username == s.authid == f"{user}@{REALM}"
        assert s.mechanism == mech
        assert c.username == user
        assert (s.ssf, c.ssf) == (0, 0)
        assert s.maxoutbuf == 65536


def test_message_shapes(world):
    # CRAM-MD5 lets the server speak first: the client has no initial response.
    with world.server() as s, world.client(authname="alice", password="secret") as c:
        first = c.start("CRAM-MD5")
        assert first == velkor.Step(None, False)
        challenge = s.start("CRAM-MD5", None)
        assert not challenge.done and challenge.data.startswith(b"<")
        answer = c.step(challenge.data)
        assert answer.data.startswith(b"alice ") and len(answer.data) == len("alice ") + 32
        assert s.step(answer.data).done
    # PLAIN sends everything at once: authzid NUL authid NUL password.
    with world.server() as s, world.client(authname="alice", password="secret") as c:
        first = c.start("PLAIN")
        assert first.data.endswith(b"\0alice\0secret")
        assert s.start("PLAIN", first.data) == velkor.Step(None, True)


def test_anonymous_and_external(world):
    with world.server() as s, world.client(authname="trace@example.net") as c:
        assert velkor.exchange(c, s, "ANONYMOUS") == "ANONYMOUS"
        assert s.username == f"anonymous@{REALM}"
    # EXTERNAL is offered only when an outer layer named the peer.
    with world.server() as s:
        assert "EXTERNAL" not in s.mechanisms()
    with world.server(external_id="carol", external_ssf=56) as s, \
            world.client(external_id="carol", external_ssf=56) as c:
        assert "EXTERNAL" in s.mechanisms()
        assert velkor.exchange(c, s, "EXTERNAL") == "EXTERNAL"
        assert (s.username, s.external_id, s.external_ssf) == ("carol@" + REALM, "carol", 56)


def test_mechanism_choice_and_listing(world):
    with world.server() as s:
        assert set(s.mechanisms()) == {"ANONYMOUS", "PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1",
                                       "SCRAM-SHA-256"}
    with world.server(options=dict(world.options, mech_list="plain scram-sha-256")) as s, \
            world.client(authname="alice", password="secret") as c:
        assert sorted(s.mechanisms()) == ["PLAIN", "SCRAM-SHA-256"]
        # the client takes the strongest of the server's list
        assert velkor.exchange(c, s) == "SCRAM-SHA-256"
    # security flags narrow the choice on both sides
    with world.server(security_flags=velkor.SEC_NOPLAINTEXT) as s, \
            world.client(authname="alice", password="secret",
                         security_flags=velkor.SEC_NOPLAINTEXT) as c:
        assert "PLAIN" not in s.mechanisms() and "LOGIN" not in s.mechanisms()
        assert velkor.exchange(c, s, "PLAIN LOGIN CRAM-MD5") == "CRAM-MD5"


def test_authorization_identity(world):
    def policy_for(allowed):
        asked = []

        def policy(requested, authenticated, realm):
            asked.append((requested, authenticated, realm))
            return allowed
        return policy, asked

    policy, asked = policy_for(True)
    with world.server(authorize=policy) as s, \
            world.client(authname="alice", password="secret", user="bob") as c:
        velkor.exchange(c, s, "SCRAM-SHA-256")
        assert (s.username, s.authid) == ("bob@" + REALM, "alice@" + REALM)
        assert asked == [("bob@" + REALM, "alice@" + REALM, REALM)]
    policy, asked = policy_for(False)
    with world.server(authorize=policy) as s, \
            world.client(authname="alice", password="secret", user="bob") as c:
        with pytest.raises(velkor.AuthorizationError) as e:
            velkor.exchange(c, s, "PLAIN")
        assert e.value.code == -14 and "proxy policy refused" in e.value.detail
    # the built-in policy: the authorisation id must be the authenticated one
    with world.server() as s, world.client(authname="alice", password="secret", user="bob") as c:
        with pytest.raises(velkor.SASLError,
                           match="Requested identity not authenticated identity"):
            velkor.exchange(c, s, "PLAIN")


def test_interaction_prompts(world):
    asked = []

    def prompts(p):
        asked.append(p.id)
        return {velkor.CB_AUTHNAME: "alice", velkor.CB_PASS: b"secret"}.get(p.id)

    with world.server() as s, world.client(prompts=prompts) as c:
        velkor.exchange(c, s, "SCRAM-SHA-1")
        assert s.username == "alice@" + REALM
    assert velkor.CB_AUTHNAME in asked and velkor.CB_PASS in asked
    # Callables are asked when the mechanism needs the answer.
    calls = []
    with world.server() as s, world.client(authname=lambda: calls.append("n") or "alice",
                                           password=lambda: calls.append("p") or "secret") as c:
        velkor.exchange(c, s, "LOGIN")
    assert sorted(calls) == ["n", "p"]
    # Further simple-answer ids by number; other shapes are refused.
    with world.server() as s, world.client(callbacks={velkor.CB_AUTHNAME: b"alice"},
                                           password="secret") as c:
        velkor.exchange(c, s, "PLAIN")
        assert s.username == "alice@" + REALM
    with pytest.raises(ValueError, match="not of the simple-answer shape"):
        world.client(callbacks={velkor.CB_PASS: "secret"})


def test_server_checkpass_callback(world):
    seen = []

    def check(user, password):
        seen.append((user, password))
        return password == b"from-app"

    with world.server(checkpass=check) as s, \
            world.client(authname="dave", password="from-app") as c:
        velkor.exchange(c, s, "PLAIN")
        assert s.username == "dave@" + REALM
    assert seen == [("dave@" + REALM, b"from-app")]
    with world.server() as s:
        s.checkpass("alice", "secret")
        with pytest.raises(velkor.AuthenticationError):
            s.checkpass("alice", "Secret")
        assert s.user_exists("alice") and not s.user_exists("nobody")


def test_security_layer_without_mechanism_layer(world):
    with world.server(maxbufsize=4096) as s, \
            world.client(authname="alice", password="secret", maxbufsize=4096) as c:
        velkor.exchange(c, s, "SCRAM-SHA-256")
        assert (c.ssf, c.maxoutbuf) == (0, 4096)
        # longer than one buffer: encoded and decoded in pieces
        data = bytes(range(256)) * 64
        wire = c.encode(data)
        assert wire == data
        assert s.decode(wire) == data
        assert c.encode(b"") == b"" and s.decode(b"") == b""
    # An application without security layers may not call them.
    with world.server(maxbufsize=0) as s, \
            world.client(authname="alice", password="secret", maxbufsize=0) as c:
        velkor.exchange(c, s, "PLAIN")
        with pytest.raises(velkor.TooWeakError, match="does not support security layers"):
            c.encode(b"x")
        with pytest.raises(velkor.TooWeakError, match="does not support security layers"):
            s.decode(b"x")


def test_connection_properties_and_lifetime(world):
    s = world.server(local_address="127.0.0.1;143", remote_address="127.0.0.1;40000")
    with s:
        assert (s.service, s.server_fqdn, s.default_realm) == ("imap", "mail.example.org", REALM)
        assert (s.local_address, s.remote_address) == ("127.0.0.1;143", "127.0.0.1;40000")
        assert s.username is None and s.mechanism is None
        with pytest.raises(velkor.ParameterError, match="Bad IPREMOTEPORT value"):
            s.remote_address = "mailhost;25"
        assert s.remote_address == "127.0.0.1;40000"
    assert s.disposed
    s.dispose()  # twice is harmless
    with pytest.raises(velkor.SASLError, match="disposed"):
        s.start("PLAIN", b"\0alice\0secret")
