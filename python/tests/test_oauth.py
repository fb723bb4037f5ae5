# SPDX-License-Identifier: MIT
"""OAUTHBEARER and XOAUTH2 through the binding: a token signed here (HS256
with a JWKS "oct" key) is the client's password, and the server plug-in
checks it against the key file, issuer and audience it is given."""

import base64
import hashlib
import hmac
import json
import time

import pytest

import velkor
from conftest import OAUTH_PLUGINS, REALM

pytestmark = pytest.mark.skipif(not OAUTH_PLUGINS, reason="the oauth plug-in was not built")

KEY = bytes(range(32))
ISSUER = "https://issuer.example"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(sub="alice", expires_in=300, key=KEY, audience="imap") -> str:
    now = int(time.time())
    header = b64url(json.dumps({"alg": "HS256", "typ": "JWT", "kid": "k1"}).encode())
    claims = b64url(json.dumps({"sub": sub, "iss": ISSUER, "aud": audience, "iat": now,
                                "exp": now + expires_in}).encode())
    signature = hmac.new(key, f"{header}.{claims}".encode(), hashlib.sha256).digest()
    return f"{header}.{claims}.{b64url(signature)}"


@pytest.fixture
def server(world, tmp_path):
    keys = tmp_path / "jwks.json"
    keys.write_text(json.dumps({"keys": [{"kty": "oct", "kid": "k1", "alg": "HS256",
                                          "k": b64url(KEY)}]}))
    options = dict(world.options, mech_list="OAUTHBEARER XOAUTH2", oauth_key_file=str(keys),
                   oauth_issuer=ISSUER, oauth_audience="imap")
    return lambda: world.server(options=options)


@pytest.mark.parametrize("mech", ["OAUTHBEARER", "XOAUTH2"])
def test_valid_token_authenticates(world, server, mech):
    with server() as s, world.client(authname="alice", password=token()) as c:
        assert velkor.exchange(c, s, [mech]) == mech
        assert s.complete
        assert s.username == f"alice@{REALM}"


@pytest.mark.parametrize("mech", ["OAUTHBEARER", "XOAUTH2"])
@pytest.mark.parametrize("bad, why", [
    pytest.param(dict(expires_in=-3600), "token has expired", id="expired"),
    pytest.param(dict(key=b"x" * 32), "token signature does not verify", id="wrong-key"),
    pytest.param(dict(audience="smtp"), "token is not meant for this audience", id="wrong-audience"),
])
def test_refused_token_raises_with_the_detail(world, server, mech, bad, why):
    with server() as s, world.client(authname="alice", password=token(**bad)) as c:
        with pytest.raises(velkor.AuthenticationError) as failure:
            velkor.exchange(c, s, [mech])
        assert failure.value.name == "SASL_BADAUTH"
        assert failure.value.detail.endswith(f"{mech} {why}")
        assert not s.complete
        assert s.username is None
