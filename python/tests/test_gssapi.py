# SPDX-License-Identifier: MIT
"""GSSAPI through the binding against a real KDC: the exchange in process
with the user's ticket and the service's keytab, then the security layer
(integrity, confidentiality) carrying data both ways through encode() and
decode(), and tampered packets refused.

The realm is the one the test run prepared (VELKOR_KDC_DIR, from the
gssapi_realm_start fixture), else one started here with the build's
kdc_ctl (VELKOR_KDC_CTL); without the KDC programs the module is skipped."""

import os
import pathlib
import subprocess

import pytest

import velkor
from velkor.compat import QOP, SASLClient
from conftest import BIN_DIR, KERBEROS_PLUGINS

KDC_PROGRAMS = ["/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local",
                "/usr/bin/kinit"]
SERVICE, HOST = "imap", "host.example"  # the realm's service principal imap/host.example
SERVER_BUF, CLIENT_BUF = 4096, 2048
GSS_HEADER = 4  # the packet length in front of each gss_wrap token


@pytest.fixture(scope="module")
def realm(tmp_path_factory):
    shared = os.environ.get("VELKOR_KDC_DIR")
    if shared and (pathlib.Path(shared) / "ready").exists():
        yield pathlib.Path(shared)
        return
    missing = [p for p in KDC_PROGRAMS if not os.access(p, os.X_OK)]
    if missing:
        pytest.skip("KDC programs not installed: " + " ".join(missing))
    assert KERBEROS_PLUGINS, "the GSSAPI plug-in was not built"
    ctl = os.environ.get("VELKOR_KDC_CTL", str(BIN_DIR / "kdc_ctl"))
    assert os.access(ctl, os.X_OK), f"{ctl} (VELKOR_KDC_CTL) is not a program"
    where = tmp_path_factory.mktemp("realm")
    r = subprocess.run([ctl, "start", str(where)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    try:
        yield where
    finally:
        subprocess.run([ctl, "stop", str(where)], capture_output=True, timeout=60)


@pytest.fixture
def kerberos(world, realm, tmp_path, monkeypatch):
    """The realm's files for this process's Kerberos library; the replay
    cache in a directory of this test's own.  The service key comes from
    the server's gssapi_keytab option, not from the environment."""
    monkeypatch.setenv("KRB5_CONFIG", str(realm / "krb5.conf"))
    monkeypatch.setenv("KRB5CCNAME", "FILE:" + str(realm / "alice.cc"))
    monkeypatch.setenv("KRB5RCACHEDIR", str(tmp_path))
    for name in ("KRB5_KTNAME", "KRB5_CLIENT_KTNAME", "KRB5_KDC_PROFILE"):
        monkeypatch.delenv(name, raising=False)
    return {"gssapi_keytab": str(realm / "service.keytab"), "mech_list": "GSSAPI"}


def server(options, max_ssf, **kw):
    return velkor.Server(SERVICE, HOST, options=options, max_ssf=max_ssf,
                         maxbufsize=SERVER_BUF, **kw)


def client(max_ssf, **kw):
    return velkor.Client(SERVICE, HOST, max_ssf=max_ssf, maxbufsize=CLIENT_BUF, **kw)


# (name, max_ssf both sides ask for, negotiated ssf, whether the data is encrypted)
LAYERS = [("integrity", 1, 1, False), ("confidentiality", 256, 56, True)]


@pytest.mark.parametrize("name,max_ssf,ssf,encrypted", LAYERS, ids=[x[0] for x in LAYERS])
def test_layer_carries_data_both_ways(kerberos, name, max_ssf, ssf, encrypted):
    with server(kerberos, max_ssf) as s, client(max_ssf) as c:
        assert velkor.exchange(c, s) == "GSSAPI"
        assert s.complete and c.complete
        assert s.username == s.authid == "alice"  # the service's own realm is removed
        assert (c.ssf, s.ssf) == (ssf, ssf)
        # each side may send what fits in the packet the peer announced
        assert 0 < c.maxoutbuf <= SERVER_BUF - GSS_HEADER
        assert 0 < s.maxoutbuf <= CLIENT_BUF - GSS_HEADER

        marker = b"a1 LOGIN-DONE " + name.encode()
        upstream = marker + os.urandom(3 * c.maxoutbuf)  # several packets
        # any split of the stream gives the same bytes (each packet is new:
        # the layer refuses a replay)
        for size in (1, 5, 1000, None):
            wire = c.encode(upstream)
            assert (marker in wire) is not encrypted
            size = size or len(wire)
            got = b"".join(s.decode(wire[i:i + size]) for i in range(0, len(wire), size))
            assert got == upstream

        downstream = b"* OK " + os.urandom(s.maxoutbuf + 17)
        wire = s.encode(downstream)
        assert c.decode(wire[:GSS_HEADER + 3]) == b""  # part of a packet: nothing yet
        assert c.decode(wire[GSS_HEADER + 3:]) == downstream


@pytest.mark.parametrize("name,max_ssf,ssf,encrypted", LAYERS, ids=[x[0] for x in LAYERS])
def test_changed_or_replayed_packet_is_refused(kerberos, name, max_ssf, ssf, encrypted):
    for damage in ("flip", "replay"):
        with server(kerberos, max_ssf) as s, client(max_ssf) as c:
            velkor.exchange(c, s)
            packet = c.encode(b"a2 SELECT INBOX\r\n")
            if damage == "flip":
                bad = bytearray(packet)
                bad[-1] ^= 0x01
                bad = bytes(bad)
            else:
                assert s.decode(packet) == b"a2 SELECT INBOX\r\n"
                bad = packet
            with pytest.raises(velkor.ProtocolError) as err:
                s.decode(bad)
            assert err.value.name == "SASL_BADMAC", (damage, err.value.detail)
            # the stream is out of step: the layer stays closed
            with pytest.raises(velkor.SASLError):
                s.decode(c.encode(b"a3 NOOP\r\n"))


def test_without_a_layer_data_passes_unchanged(kerberos):
    with server(kerberos, 0) as s, client(256) as c:
        velkor.exchange(c, s)
        assert (c.ssf, s.ssf) == (0, 0)
        assert s.decode(c.encode(b"a1 NOOP\r\n")) == b"a1 NOOP\r\n"


def test_compat_client_with_confidentiality(kerberos):
    sc = SASLClient(HOST, SERVICE, mechanism="GSSAPI", qops=[QOP.AUTH_CONF],
                    max_buffer=CLIENT_BUF)
    try:
        with server(kerberos, 256) as s:
            reply = s.start("GSSAPI", sc.process())
            while not reply.done:
                reply = s.step(sc.process(reply.data) or b"")
            assert sc.complete and sc.qop == QOP.AUTH_CONF
            assert s.username == "alice"
            assert s.decode(sc.wrap(b"a1 LIST\r\n")) == b"a1 LIST\r\n"
            assert sc.unwrap(s.encode(b"* LIST ()\r\n")) == b"* LIST ()\r\n"
    finally:
        sc.dispose()


def test_no_ticket_fails_with_the_kerberos_text(kerberos, tmp_path, monkeypatch):
    monkeypatch.setenv("KRB5CCNAME", "FILE:" + str(tmp_path / "none.cc"))
    with server(kerberos, 256) as s, client(256) as c:
        with pytest.raises(velkor.SASLError, match="No Kerberos credentials available"):
            velkor.exchange(c, s)


def test_best_mechanism_passes_over_kerberos_without_a_ticket(kerberos, tmp_path, monkeypatch):
    # No ticket cache: the client's choice (the binding's "best mechanism")
    # goes to the next mechanism that fits, or fails with the Kerberos reason.
    monkeypatch.setenv("KRB5CCNAME", "FILE:" + str(tmp_path / "none.cc"))
    with client(0, authname="alice", password="secret") as c:
        c.start(["GSSAPI", "GS2-KRB5", "PLAIN"])
        assert c.mechanism == "PLAIN"
    with client(0) as c:
        with pytest.raises(velkor.NoMechanismError, match="no Kerberos credentials can be found"):
            c.start(["GSSAPI", "GS2-KRB5"])
