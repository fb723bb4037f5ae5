# SPDX-License-Identifier: MIT
"""The compatibility client: the pure-Python SASL client interface over
velkor's mechanisms, against velkor.Server."""

import pytest

import velkor
from velkor.compat import QOP, SASLClient
from conftest import REALM


def run(client, server, mech):
    """An IMAP-like protocol without initial responses on the wire when the
    client has none: process() until the server is done."""
    out = client.process()
    reply = server.start(mech, out)
    while not reply.done:
        out = client.process(reply.data)
        reply = server.step(out if out is not None else b"")


@pytest.mark.parametrize("mech", ["PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256"])
def test_facade_exchange_and_layer(world, mech):
    client = SASLClient("mail.example.org", "imap", mechanism=mech, username="alice",
                        password="secret")
    with world.server() as s:
        run(client, s, mech)
        assert s.username == "alice@" + REALM
    assert client.complete and client.qop == QOP.AUTH
    assert client.get_username() == "alice"
    assert client.wrap(b"a1 NOOP\r\n") == b"a1 NOOP\r\n"
    assert client.unwrap(b"* OK\r\n") == b"* OK\r\n"
    client.dispose()
    client.dispose()


def test_facade_authorization_id_and_choice(world):
    client = SASLClient("mail.example.org", "imap", username="alice", password="secret",
                        authorization_id="alice")
    with pytest.raises(velkor.SASLError, match="no mechanism chosen"):
        client.process()
    client.choose_mechanism([b"SCRAM-SHA-1", "CRAM-MD5"])
    with world.server() as s:
        out = client.process()
        assert client.mechanism in ("SCRAM-SHA-1", "CRAM-MD5")
        reply = s.start(client.mechanism, out)
        while not reply.done:
            reply = s.step(client.process(reply.data) or b"")
        assert s.username == "alice@" + REALM
    client.dispose()


def test_facade_qops_and_arguments():
    with pytest.raises(ValueError, match="service"):
        SASLClient("mail.example.org", mechanism="PLAIN")
    with pytest.raises(ValueError, match="quality of protection"):
        SASLClient("mail.example.org", "imap", qops=[b"bogus"])
    # Asking for confidentiality rules out every shipped mechanism.
    client = SASLClient("mail.example.org", "imap", mechanism="PLAIN SCRAM-SHA-256",
                        qops=[QOP.AUTH_CONF], username="alice", password="secret")
    with pytest.raises(velkor.NoMechanismError, match="No worthy mechs found"):
        client.process()
    client.dispose()
