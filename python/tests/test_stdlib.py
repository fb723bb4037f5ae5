# SPDX-License-Identifier: MIT
"""smtplib and imaplib clients against small SMTP and IMAP servers whose
authentication runs on velkor's server side: real sockets on loopback, the
servers in threads (socketserver for SMTP, asyncio for IMAP)."""

import asyncio
import base64
import imaplib
import json
import smtplib
import socketserver
import threading

import pytest

import velkor
from velkor.stdlib import (IMAPAuth, SMTPAuth, imap_login, serve_exchange,
                           serve_exchange_async, smtp_login)
from conftest import OAUTH_PLUGINS, PASSWORD_MECHS, REALM, USERS

EXTERNAL_ID = "alice"  # what a TLS client certificate would have told the servers


def b64(data: bytes) -> bytes:
    return base64.b64encode(data)


def addresses(sock):
    local, remote = sock.getsockname(), sock.getpeername()
    return f"{local[0]};{local[1]}", f"{remote[0]};{remote[1]}"


class SMTPHandler(socketserver.StreamRequestHandler):
    def send(self, text: str):
        self.wfile.write(text.encode() + b"\r\n")

    def receive(self):
        line = self.rfile.readline().rstrip(b"\r\n")
        return None if line == b"*" else base64.b64decode(line, validate=True)

    def new_sasl(self):
        local, remote = addresses(self.connection)
        extra = {"options": self.server.options} if self.server.options else {}
        return self.server.world.server(local_address=local, remote_address=remote,
                                        external_id=EXTERNAL_ID, **extra)

    def handle(self):
        self.send("220 mail.example.org ESMTP")
        while line := self.rfile.readline():
            words = line.decode().rstrip("\r\n").split(" ")
            verb = words[0].upper()
            if verb == "EHLO":
                with self.new_sasl() as s:
                    self.send("250-mail.example.org\r\n250 AUTH " + " ".join(s.mechanisms()))
            elif verb == "AUTH":
                initial = None
                if len(words) > 2:
                    initial = b"" if words[2] == "=" else base64.b64decode(words[2])
                with self.new_sasl() as s:
                    try:
                        serve_exchange(s, words[1], initial,
                                       lambda ch: self.send("334 " + b64(ch).decode()),
                                       self.receive)
                    except velkor.AbortedError:
                        self.send("501 5.0.0 cancelled")
                    except velkor.SASLError as e:
                        self.send("535 5.7.8 " + e.detail)
                    else:
                        self.server.logins.append((s.mechanism, s.username))
                        self.send("235 2.7.0 Authentication successful")
            elif verb == "QUIT":
                self.send("221 2.0.0 bye")
                return
            else:
                self.send("502 5.5.2 unknown command")


@pytest.fixture
def smtp_server(world):
    srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), SMTPHandler)
    srv.daemon_threads = True
    srv.world, srv.logins, srv.options = world, [], None
    t = threading.Thread(target=srv.serve_forever, args=(0.05,), daemon=True)
    t.start()
    yield srv
    srv.shutdown()
    srv.server_close()
    t.join()


def smtp_connect(srv):
    return smtplib.SMTP("127.0.0.1", srv.server_address[1], timeout=30)


@pytest.mark.parametrize("mech", PASSWORD_MECHS)
@pytest.mark.parametrize("user", ["alice", "bob"])
def test_smtplib_password_mechanisms(world, smtp_server, mech, user):
    with smtp_connect(smtp_server) as smtp, \
            world.client(authname=user, password=USERS[user]) as c:
        code, _ = smtp_login(smtp, c, mech)
        assert code == 235 and c.complete
    assert smtp_server.logins == [(mech, f"{user}@{REALM}")]


def test_smtplib_choice_external_and_late_initial_response(world, smtp_server):
    flags = velkor.SEC_NOPLAINTEXT | velkor.SEC_NOANONYMOUS
    with smtp_connect(smtp_server) as smtp, \
            world.client(authname="alice", password="secret", security_flags=flags) as c:
        smtp_login(smtp, c)  # chosen from the EHLO offer
        assert c.mechanism in ("EXTERNAL", "CRAM-MD5", "SCRAM-SHA-1", "SCRAM-SHA-256")
    # EXTERNAL without an authorisation id has an empty initial response.
    with smtp_connect(smtp_server) as smtp, world.client(external_id=EXTERNAL_ID) as c:
        smtp.ehlo()
        auth = SMTPAuth(c, "EXTERNAL")
        assert smtp.auth(auth.mechanism, auth)[0] == 235 and auth.complete
    # A client-first mechanism when smtplib is told not to send it at once.
    with smtp_connect(smtp_server) as smtp, world.client(authname="alice", password="secret") as c:
        smtp.ehlo()
        auth = SMTPAuth(c, "SCRAM-SHA-256")
        assert smtp.auth(auth.mechanism, auth, initial_response_ok=False)[0] == 235
    assert [m for m, _ in smtp_server.logins][1:] == ["EXTERNAL", "SCRAM-SHA-256"]
    assert all(u == "alice@" + REALM for _, u in smtp_server.logins)


def test_smtplib_refused(world, smtp_server):
    with smtp_connect(smtp_server) as smtp, world.client(authname="alice", password="nope") as c:
        with pytest.raises(smtplib.SMTPAuthenticationError) as e:
            smtp_login(smtp, c, "SCRAM-SHA-256")
        assert e.value.smtp_code == 535 and b"SASL(-13)" in e.value.smtp_error
    assert smtp_server.logins == []


# ---- IMAP on asyncio ----
class IMAPServer:
    def __init__(self, world):
        self.world = world
        self.logins = []
        self.options = None  # the server connections' own options, when set
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.server = asyncio.run_coroutine_threadsafe(
            asyncio.start_server(self.session, "127.0.0.1", 0), self.loop).result(30)
        self.port = self.server.sockets[0].getsockname()[1]

    def close(self):
        async def stop():
            self.server.close()
            sessions = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in sessions:
                t.cancel()
            await asyncio.gather(*sessions, return_exceptions=True)
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()

    async def session(self, reader, writer):
        def send(text):
            writer.write(text.encode() + b"\r\n")

        async def challenge(data):
            writer.write(b"+ " + b64(data) + b"\r\n")
            await writer.drain()

        async def response():
            line = (await reader.readline()).rstrip(b"\r\n")
            return None if line == b"*" else base64.b64decode(line, validate=True)

        send("* OK IMAP4rev1 ready")
        while line := await reader.readline():
            tag, verb, *args = line.decode().rstrip("\r\n").split(" ")
            verb = verb.upper()
            extra = {"options": self.options} if self.options else {}
            if verb == "CAPABILITY":
                with self.world.server(**extra) as s:
                    auths = " ".join("AUTH=" + m for m in s.mechanisms())
                send(f"* CAPABILITY IMAP4rev1 {auths}")
                send(f"{tag} OK CAPABILITY done")
            elif verb == "AUTHENTICATE":
                local, remote = addresses(writer.get_extra_info("socket"))
                with self.world.server(local_address=local, remote_address=remote, **extra) as s:
                    try:
                        await serve_exchange_async(s, args[0], None, challenge, response)
                    except velkor.AbortedError:
                        send(f"{tag} BAD AUTHENTICATE cancelled")
                    except velkor.SASLError as e:
                        send(f"{tag} NO {e.detail}")
                    else:
                        self.logins.append((s.mechanism, s.username))
                        send(f"{tag} OK AUTHENTICATE done")
            elif verb == "LOGOUT":
                send("* BYE")
                send(f"{tag} OK LOGOUT done")
                break
            else:
                send(f"{tag} BAD unknown command")
            await writer.drain()
        await writer.drain()
        writer.close()


@pytest.fixture
def imap_server(world):
    srv = IMAPServer(world)
    yield srv
    srv.close()


@pytest.mark.parametrize("mech,user", [(m, "alice") for m in PASSWORD_MECHS] +
                         [("PLAIN", "bob"), ("SCRAM-SHA-256", "bob")])
def test_imaplib_mechanisms(world, imap_server, mech, user):
    imap = imaplib.IMAP4("127.0.0.1", imap_server.port, timeout=30)
    with world.client(authname=user, password=USERS[user]) as c:
        typ, _ = imap_login(imap, c, mech)
        assert typ == "OK" and imap.state == "AUTH"
    imap.logout()
    assert imap_server.logins == [(mech, f"{user}@{REALM}")]


def test_imaplib_offer_refusal_and_cancel(world, imap_server):
    imap = imaplib.IMAP4("127.0.0.1", imap_server.port, timeout=30)
    with world.client(authname="alice", password="bad") as c:
        with pytest.raises(imaplib.IMAP4.error, match=r"SASL\(-13\)"):
            imap_login(imap, c, "SCRAM-SHA-1")
    # The client side fails (its password callback raises): it cancels with
    # "*", the server ends the command, and the SASL error reaches the caller.
    def no_password():
        raise LookupError("no password stored")

    with world.client(authname="alice", password=no_password) as c:
        with pytest.raises(velkor.CallbackError) as e:
            imap_login(imap, c, "CRAM-MD5")
        assert isinstance(e.value.__cause__, LookupError)
    # On the server's offer (its AUTH= capabilities).
    flags = velkor.SEC_NOANONYMOUS
    with world.client(authname="alice", password="secret", security_flags=flags) as c:
        assert imap_login(imap, c)[0] == "OK"
        chosen = c.mechanism
    imap.logout()
    assert chosen != "ANONYMOUS" and imap_server.logins == [(chosen, "alice@" + REALM)]


def test_imaplib_callable_without_helper(world, imap_server):
    imap = imaplib.IMAP4("127.0.0.1", imap_server.port, timeout=30)
    with world.client(authname="alice", password="wrong") as c:
        auth = IMAPAuth(c, "CRAM-MD5")
        with pytest.raises(imaplib.IMAP4.error, match=r"SASL\(-13\)"):
            imap.authenticate(auth.mechanism, auth)
        assert auth.error is None  # refused by the server, not failed here
    with world.client(authname="alice", password="secret") as c:
        auth = IMAPAuth(c, ["SCRAM-SHA-1"])
        assert imap.authenticate(auth.mechanism, auth)[0] == "OK" and auth.complete
    imap.logout()


def test_server_driver_final_data_and_cancel(world):
    # With SERVER_SEND_LAST the server's last data comes with success.
    flags = velkor.SERVER_SEND_LAST
    with world.server(flags=flags) as s, \
            world.client(authname="alice", password="secret", flags=flags) as c:
        first = c.start("SCRAM-SHA-256")
        answers = []
        final = serve_exchange(s, "SCRAM-SHA-256", first.data,
                               lambda ch: answers.append(c.step(ch).data), answers.pop)
        assert final.startswith(b"v=") and s.complete and not c.complete
        assert c.step(final) == velkor.Step(None, True)
    with world.server() as s:
        with pytest.raises(velkor.AbortedError, match="cancelled"):
            serve_exchange(s, "CRAM-MD5", None, lambda ch: None, lambda: None)
        assert not s.complete


@pytest.mark.skipif(not OAUTH_PLUGINS, reason="the oauth plug-in was not built")
@pytest.mark.parametrize("mech", ["OAUTHBEARER", "XOAUTH2"])
def test_bearer_tokens_through_both_adapters(world, smtp_server, imap_server, tmp_path, mech):
    # The server accepts the token without data: the adapters finish the
    # client's exchange on the protocol's success reply.
    from test_oauth import ISSUER, KEY, b64url, token
    keys = tmp_path / "jwks.json"
    keys.write_text(json.dumps({"keys": [{"kty": "oct", "kid": "k1", "alg": "HS256",
                                          "k": b64url(KEY)}]}))
    options = dict(world.options, mech_list=mech, oauth_key_file=str(keys), oauth_issuer=ISSUER,
                   oauth_audience="imap")
    smtp_server.options = imap_server.options = options
    with smtp_connect(smtp_server) as smtp, world.client(authname="alice", password=token()) as c:
        code, _ = smtp_login(smtp, c, mech)
        assert code == 235 and c.complete
    imap = imaplib.IMAP4("127.0.0.1", imap_server.port, timeout=30)
    with world.client(authname="alice", password=token()) as c:
        typ, _ = imap_login(imap, c, mech)
        assert typ == "OK" and c.complete
    imap.logout()
    assert smtp_server.logins == imap_server.logins == [(mech, f"alice@{REALM}")]
    # A refused token still fails, with the server's refusal.
    with smtp_connect(smtp_server) as smtp, \
            world.client(authname="alice", password=token(expires_in=-3600)) as c:
        with pytest.raises(smtplib.SMTPAuthenticationError):
            smtp_login(smtp, c, mech)
