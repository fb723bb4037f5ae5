# SPDX-License-Identifier: MIT
"""A client with the interface of the widely used pure-Python SASL client
(SASLClient with process(), wrap(), unwrap(), dispose(), complete, qop),
running velkor's mechanisms: code written for that interface switches by
changing its import to `from velkor.compat import SASLClient, QOP`."""

from __future__ import annotations

from . import _lib
from .connection import Client
from .errors import SASLError


class QOP:
    """Quality-of-protection names."""

    AUTH = b"auth"
    AUTH_INT = b"auth-int"
    AUTH_CONF = b"auth-conf"
    all = (AUTH, AUTH_INT, AUTH_CONF)

    names = {AUTH: 0, AUTH_INT: 1, AUTH_CONF: 2}


def _qop_for_ssf(ssf: int) -> bytes:
    return QOP.AUTH if ssf == 0 else QOP.AUTH_INT if ssf == 1 else QOP.AUTH_CONF


class SASLClient:
    """SASLClient(host, service, mechanism=None, authorization_id=None,
    callback=None, qops=QOP.all, mutual_auth=False, max_buffer=65536,
    **props).  props: username, password, realm (or any keyword of
    velkor.Client).  mechanism: a name, a space-separated list, or None to
    call choose_mechanism() before process()."""

    def __init__(self, host, service=None, mechanism=None, authorization_id=None, callback=None,
                 qops=QOP.all, mutual_auth=False, max_buffer=65536, **props):
        if not service:
            raise ValueError("a service name is required")
        self.host = host
        self.service = service
        self.mechanism = mechanism
        self.authorization_id = authorization_id
        self.callback = callback
        self.qops = tuple(q if isinstance(q, bytes) else q.encode("ascii") for q in qops)
        self.mutual_auth = mutual_auth
        self.max_buffer = max_buffer
        self.complete = False
        self.qop = None
        levels = [QOP.names[q] for q in self.qops if q in QOP.names]
        if not levels:
            raise ValueError("qops names no known quality of protection")
        self._min_ssf = {0: 0, 1: 1, 2: 2}[min(levels)]
        self._max_ssf = {0: 0, 1: 1, 2: 256}[max(levels)]
        self._props = props
        self._client = None

    # The pure-Python client's mechanism names are upper case strings.
    def choose_mechanism(self, mechanism_choices):
        """Take the server's offer; velkor picks the strongest usable one at
        the first process()."""
        self.mechanism = " ".join(m.decode("ascii") if isinstance(m, bytes) else m
                                  for m in mechanism_choices)

    def _connection(self) -> Client:
        if self._client is None:
            props = dict(self._props)
            username = props.pop("username", None)
            if username is not None:
                props.setdefault("authname", username)
            if self.authorization_id is not None:
                props.setdefault("user", self.authorization_id)
            if self.callback is not None:
                props.setdefault("prompts", self.callback)
            flags = props.pop("security_flags", 0)
            if self.mutual_auth:
                flags |= _lib.SEC_MUTUAL_AUTH
            self._client = Client(self.service, self.host, min_ssf=self._min_ssf,
                                  max_ssf=self._max_ssf, maxbufsize=self.max_buffer,
                                  security_flags=flags, **props)
        return self._client

    def process(self, challenge=None) -> bytes:
        """The response to challenge (None or b"" on the first call when the
        server has sent nothing).  Returns bytes, or None when there is
        nothing to send (a mechanism whose server speaks first)."""
        if self.mechanism is None:
            raise SASLError(_lib.SASL_BADPARAM, "no mechanism chosen: pass mechanism= or call "
                            "choose_mechanism()")
        client = self._connection()
        if not client.started:
            step = client.start(self.mechanism)
            self.mechanism = client.mechanism
            if step.data is None and challenge:
                step = client.step(challenge)
        else:
            step = client.step(challenge)
        if step.done:
            self.complete = True
            self.qop = _qop_for_ssf(client.ssf)
        return step.data

    def wrap(self, outgoing: bytes) -> bytes:
        """Protect outgoing data with the negotiated layer."""
        return self._connection().encode(outgoing)

    def unwrap(self, incoming: bytes) -> bytes:
        """Unprotect incoming data."""
        return self._connection().decode(incoming)

    def get_username(self):
        return self._client.username if self._client else None

    def dispose(self):
        if self._client is not None:
            self._client.dispose()
            self._client = None
