# SPDX-License-Identifier: MIT
"""Adapters for the standard library: velkor mechanisms (multi-step ones
such as SCRAM included) behind smtplib.SMTP.auth() and
imaplib.IMAP4.authenticate(), and a driver for the server half of an
exchange in a socketserver or asyncio protocol."""

from __future__ import annotations

import asyncio

from .connection import Client, Server
from .errors import AbortedError, NoMechanismError, ProtocolError, SASLError


class _Wire(str):
    """What smtplib sends: it calls .encode("ascii") on the authobject's
    answer.  This str hands back the exact bytes instead, so answers that
    are not ASCII (a UTF-8 password in PLAIN) travel unchanged."""

    def __new__(cls, data: bytes):
        obj = super().__new__(cls, data.decode("latin-1"))
        obj._data = data
        return obj

    def encode(self, encoding="utf-8", errors="strict"):  # noqa: ARG002
        return self._data


class SMTPAuth:
    """Authentication object for smtplib.SMTP.auth().  The constructor
    chooses the mechanism (from one name or the server's list) and makes
    the first message, because smtplib sends the name first:

        auth = SMTPAuth(client, smtp.esmtp_features["auth"])
        smtp.auth(auth.mechanism, auth)

    smtp_login() does this and also checks that the client finished the
    exchange (so a server that reports success without proving itself, as
    SCRAM requires, is caught)."""

    def __init__(self, client: Client, mechanisms):
        self.client = client
        self._first = client.start(mechanisms)
        self.mechanism = client.mechanism
        self._pending_empty = False

    @property
    def complete(self) -> bool:
        return self.client.complete

    def __call__(self, challenge=None):
        if self._first is not None:
            step, self._first = self._first, None
            if challenge is None:  # smtplib asks for an initial response
                if step.data == b"":
                    # smtplib cannot send an empty initial response: it goes
                    # as the answer to the server's first, empty challenge.
                    self._pending_empty = True
                    return None
                return None if step.data is None else _Wire(step.data)
            if step.data is not None:
                return _Wire(step.data)
        elif self._pending_empty:
            self._pending_empty = False
            return _Wire(b"")
        return _Wire(self.client.step(challenge).data or b"")


def _check_complete(client: Client):
    """The protocol's success reply ends the exchange.  A mechanism whose
    last message the server accepts without data (OAUTHBEARER, XOAUTH2) is
    finished the documented way, with one step on the empty answer; one
    that needs data from the server (SCRAM's signature) fails there."""
    if not client.complete:
        client.step(b"")
    if not client.complete:
        raise ProtocolError(-5, "SASL(-5): bad protocol / cancel: the server reported success "
                            "before the exchange was complete")


def smtp_login(smtp, client: Client, mechanisms=None):
    """Authenticate an smtplib.SMTP session with the best mechanism that
    the server offers (or one of those named).  Returns the server's
    (code, message); raises smtplib's errors for a refusal, SASLError for a
    failure on this side."""
    smtp.ehlo_or_helo_if_needed()
    if mechanisms is None:
        if not smtp.has_extn("auth"):
            raise NoMechanismError(-4, "SASL(-4): no mechanism available: the SMTP server "
                                   "offers no AUTH")
        mechanisms = smtp.esmtp_features["auth"]
    auth = SMTPAuth(client, mechanisms)
    result = smtp.auth(auth.mechanism, auth)
    _check_complete(client)
    return result


class IMAPAuth:
    """Callable for imaplib.IMAP4.authenticate().  The constructor chooses
    the mechanism (from one name or the server's list):

        auth = IMAPAuth(client, "SCRAM-SHA-256")
        imap.authenticate(auth.mechanism, auth)

    A failure inside velkor answers "*" (cancel); imaplib then raises
    IMAP4.error and the SASL exception is kept in .error.  imap_login()
    raises the SASL exception itself and checks completion."""

    def __init__(self, client: Client, mechanisms):
        self.client = client
        self.error: SASLError | None = None
        self._first = client.start(mechanisms)
        self.mechanism = client.mechanism

    @property
    def complete(self) -> bool:
        return self.client.complete

    def __call__(self, challenge: bytes):
        try:
            if self._first is not None:
                step, self._first = self._first, None
                if step.data is not None:
                    return step.data
            return self.client.step(challenge).data or b""
        except SASLError as exc:
            self.error = exc
            return None


def imap_login(imap, client: Client, mechanisms=None):
    """Authenticate an imaplib.IMAP4 session with the best mechanism that
    the server offers (or one of those named).  Returns imaplib's
    (typ, data)."""
    if mechanisms is None:
        mechanisms = [c[5:] for c in imap.capabilities if c.upper().startswith("AUTH=")]
    auth = IMAPAuth(client, mechanisms)
    try:
        result = imap.authenticate(auth.mechanism, auth)
    except imap.error:
        if auth.error is not None:
            raise auth.error  # noqa: B904 - the SASL failure is the one to report
        raise
    _check_complete(client)
    return result


# ---- server side ----
def serve_exchange(server: Server, mechanism: str, initial, send, receive):
    """Drive the server half of one exchange.

    send(challenge: bytes) puts a challenge on the wire in the protocol's
    framing; receive() returns the client's next response as bytes, or
    None when the client cancelled.  Returns the final data to send with
    the success indication (None when there is none); raises SASLError
    (AbortedError for a cancel) when the exchange fails."""
    step = server.start(mechanism, initial)
    while not step.done:
        send(step.data or b"")
        response = receive()
        if response is None:
            raise AbortedError(-1, "SASL(-1): generic failure: the client cancelled the "
                               "exchange")
        step = server.step(response)
    return step.data


async def serve_exchange_async(server: Server, mechanism: str, initial, send, receive, *,
                               executor=None):
    """serve_exchange() for asyncio: send and receive are coroutines (or
    plain callables for send).  The library calls run in an executor, so
    a slow mechanism step (key derivation) does not stall the loop."""
    loop = asyncio.get_running_loop()
    step = await loop.run_in_executor(executor, server.start, mechanism, initial)
    while not step.done:
        sent = send(step.data or b"")
        if asyncio.iscoroutine(sent):
            await sent
        response = await receive()
        if response is None:
            raise AbortedError(-1, "SASL(-1): generic failure: the client cancelled the "
                               "exchange")
        step = await loop.run_in_executor(executor, server.step, response)
    return step.data


__all__ = ["SMTPAuth", "IMAPAuth", "smtp_login", "imap_login", "serve_exchange",
           "serve_exchange_async"]
