# SPDX-License-Identifier: MIT
"""The security layer through the binding, with the test mechanism X-LAYER
(length-prefixed masked frames, strength 56): strength and buffer sizes,
encode in pieces of maxoutbuf, frames split across decode calls, errors."""

import os

import pytest

import velkor
from velkor.compat import QOP, SASLClient

SERVER_BUF, CLIENT_BUF, HEADER = 5000, 3000, 4


@pytest.fixture
def pair(world):
    opts = dict(world.options, mech_list="X-LAYER")
    with world.server(options=opts, max_ssf=256, maxbufsize=SERVER_BUF) as s, \
            world.client(authname="alice", max_ssf=256, maxbufsize=CLIENT_BUF) as c:
        assert velkor.exchange(c, s) == "X-LAYER"
        yield c, s


def test_strength_and_buffers(pair):
    c, s = pair
    assert (c.ssf, s.ssf) == (56, 56)
    assert (c.maxoutbuf, s.maxoutbuf) == (SERVER_BUF - HEADER, CLIENT_BUF - HEADER)


def test_encode_decode_in_pieces(pair):
    c, s = pair
    data = os.urandom(20_000)
    wire = c.encode(data)
    frames = -(-len(data) // c.maxoutbuf)
    assert len(wire) == len(data) + HEADER * frames and data not in wire
    # any split of the stream decodes to the same bytes
    for size in (1, 3, 777, len(wire)):
        got = b"".join(s.decode(wire[i:i + size]) for i in range(0, len(wire), size))
        assert got == data
    assert s.decode(wire[:HEADER + 10]) == b""  # half a frame: nothing yet
    assert s.decode(wire[HEADER + 10:]) == data
    assert c.decode(s.encode(b"* OK done\r\n")) == b"* OK done\r\n"


def test_oversized_frame_is_refused(pair):
    c, s = pair
    with pytest.raises(velkor.ProtocolError, match="X-LAYER frame of 9999 bytes is too large"):
        s.decode((9999).to_bytes(4, "big") + b"x")


def test_realm_callback(world):
    offered = []

    def pick(realms):
        offered.append(realms)
        return realms[-1]

    opts = dict(world.options, mech_list="X-LAYER")
    with world.server(options=opts) as s, world.client(authname="alice", realm=pick) as c:
        velkor.exchange(c, s, "X-LAYER")
        assert s.username == "alice@example.net"
    assert offered == [["example.org", "example.net"]]


def test_compat_client_over_the_layer(world):
    client = SASLClient("mail.example.org", "imap", mechanism="X-LAYER", username="alice",
                        max_buffer=CLIENT_BUF)
    opts = dict(world.options, mech_list="X-LAYER")
    with world.server(options=opts, max_ssf=256, maxbufsize=SERVER_BUF) as s:
        reply = s.start("X-LAYER", client.process())
        while not reply.done:
            reply = s.step(client.process(reply.data))
        assert client.complete and client.qop == QOP.AUTH_CONF
        assert s.decode(client.wrap(b"a2 LIST\r\n")) == b"a2 LIST\r\n"
        assert client.unwrap(s.encode(b"* LIST\r\n")) == b"* LIST\r\n"
    client.dispose()
