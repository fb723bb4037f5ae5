# SPDX-License-Identifier: MIT
"""Client and server connections over the library's connection calls."""

from __future__ import annotations

import ctypes
import threading
import weakref
from ctypes import byref, c_char_p, c_uint, c_void_p
from typing import NamedTuple

from . import _lib, errors
from ._lib import lib


class Step(NamedTuple):
    """One turn of an exchange: the message to send to the peer (bytes, or
    None when there is nothing to send) and whether the exchange is
    complete on this side."""

    data: bytes | None
    done: bool


class Prompt(NamedTuple):
    """A question a client mechanism asks when no callback answers it."""

    id: int
    challenge: str | None
    prompt: str | None
    default: str | None


def _text(value, what):
    """A text the library takes as a C string (None stays None); a NUL
    inside raises ValueError."""
    return None if value is None else _lib.c_string(value, what)


def _allowed(answer, what):
    """An allow/deny callback allows only with exactly True; False denies;
    any other answer is a fault of the callback (raised as CallbackError)."""
    if answer is True:
        return True
    if answer is False:
        return False
    raise TypeError(f"{what} callable must return True or False, not {type(answer).__name__}")


def _answer(value, what):
    """Call value when it is callable; the answer as bytes (None stays None)."""
    if callable(value):
        value = value()
    return _text(value, what)


def _dispose(holder, store, _keep):
    # Runs once: from dispose(), from garbage collection or at exit.  The
    # callback procedures in _keep stay alive until the library is done.
    if holder.value:
        lib.sasl_dispose(byref(holder))
    store.wipe()


class _Connection:
    """What client and server connections share: disposal, properties, the
    security layer.  Use as a context manager, or call dispose()."""

    _side = ""

    def __init__(self, *, options, log, min_ssf, max_ssf, maxbufsize, security_flags,
                 external_ssf, external_id):
        self._ptr = c_void_p()
        self._lock = threading.RLock()
        self._store = _lib.AnswerStore()
        self._keep = []
        self._callback_error = None
        self.complete = False  # True once start()/step() reported the exchange done
        self._options = options
        self._log = log
        self._sec = (min_ssf, max_ssf, maxbufsize, security_flags)
        self._external = (external_ssf, external_id)
        self._finalizer = weakref.finalize(self, _dispose, self._ptr, self._store, self._keep)

    # ---- shared construction ----
    def _common_callbacks(self):
        entries = []
        if self._options is not None:
            opts = self._options
            lookup = opts if callable(opts) else (lambda _plugin, name: opts.get(name))
            entries.append((_lib.CB_GETOPT, _lib.getopt_proc(lookup, self._store)))
        if self._log is not None:
            entries.append((_lib.CB_LOG, _lib.log_proc(self._log)))
        return entries

    def _callback_array(self, entries):
        arr = _lib.make_callbacks(entries)
        self._keep.append((arr, [p for _, p in entries]))
        return arr

    def _configure(self):
        min_ssf, max_ssf, maxbufsize, flags = self._sec
        self.set_security(min_ssf=min_ssf, max_ssf=max_ssf, maxbufsize=maxbufsize,
                          security_flags=flags)
        ssf, ident = self._external
        if ssf:
            self.external_ssf = ssf
        if ident is not None:
            self.external_id = ident

    def _create(self, new, *args):
        with _lib.CallScope(self):
            r = new(*args, byref(self._ptr))
        if r != _lib.SASL_OK:
            self._ptr.value = None
            _lib.raise_for(r, what=f"cannot create the {self._side} connection")
        if self._callback_error is not None:
            exc, self._callback_error = self._callback_error, None
            self.dispose()
            _lib.raise_callback_error(exc, _lib.SASL_FAIL, f"SASL(-1): {_lib.errstring(-1)}")
        self._configure()

    # ---- calls into the library ----
    def _call(self, fn, *args):
        """Call fn for this connection; raise on failure or when a Python
        callback raised during the call.  Returns the result code."""
        if not self._ptr.value:
            raise errors.SASLError(_lib.SASL_BADPARAM, "connection is disposed")
        with self._lock:  # held until the detail text is read
            with _lib.CallScope(self):
                self._callback_error = None
                r = fn(self._ptr, *args)
                exc, self._callback_error = self._callback_error, None
            if exc is not None:
                code = r if r < 0 else _lib.SASL_FAIL
                raw = lib.sasl_errdetail(self._ptr) if r < 0 else None
                detail = raw.decode("utf-8", "replace").rstrip(": ") if raw else ""
                _lib.raise_callback_error(exc, code, detail or
                                          f"SASL({code}): {_lib.errstring(code)}")
            if r < 0:
                _lib.raise_for(r, self._ptr)
        return r

    def _getprop(self, num):
        out = c_void_p()
        r = self._call(lib.sasl_getprop, num, byref(out))
        return out.value if r == _lib.SASL_OK else None

    def _string_prop(self, num):
        try:
            addr = self._getprop(num)
        except errors.NotDoneError:
            return None
        return ctypes.string_at(addr).decode("utf-8", "surrogateescape") if addr else None

    def _unsigned_prop(self, num):
        addr = self._getprop(num)
        return c_uint.from_address(addr).value if addr else 0

    # ---- lifetime ----
    def dispose(self):
        """Free the connection (safe to call more than once)."""
        with self._lock:
            self._finalizer()

    close = dispose

    @property
    def disposed(self) -> bool:
        return not self._ptr.value

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.dispose()
        return False

    # ---- properties ----
    # The library may hold a canonical name from a failed exchange; the
    # identities are only reported once this side completed.
    @property
    def username(self) -> str | None:
        """Canonical authorisation id once the exchange is complete, else None."""
        return self._string_prop(_lib.PROP_USERNAME) if self.complete else None

    @property
    def authid(self) -> str | None:
        """Canonical authentication id once the exchange is complete, else None."""
        return self._string_prop(_lib.PROP_AUTHUSER) if self.complete else None

    @property
    def mechanism(self) -> str | None:
        """Name of the mechanism in use, None before one is chosen."""
        return self._string_prop(_lib.PROP_MECHNAME)

    @property
    def service(self) -> str | None:
        return self._string_prop(_lib.PROP_SERVICE)

    @property
    def server_fqdn(self) -> str | None:
        return self._string_prop(_lib.PROP_SERVERFQDN)

    @property
    def ssf(self) -> int:
        """Negotiated security strength: 0 none, 1 integrity, more: encryption bits."""
        return self._unsigned_prop(_lib.PROP_SSF)

    @property
    def maxoutbuf(self) -> int:
        """Largest input one encode() call of the security layer accepts."""
        return self._unsigned_prop(_lib.PROP_MAXOUTBUF)

    @property
    def external_ssf(self) -> int:
        return self._unsigned_prop(_lib.PROP_SSF_EXTERNAL)

    @external_ssf.setter
    def external_ssf(self, value: int):
        v = c_uint(value)
        self._call(lib.sasl_setprop, _lib.PROP_SSF_EXTERNAL, ctypes.cast(byref(v), c_void_p))

    @property
    def external_id(self) -> str | None:
        """Identity established by an outer layer (EXTERNAL uses it)."""
        return self._string_prop(_lib.PROP_AUTH_EXTERNAL)

    @external_id.setter
    def external_id(self, value):
        raw = _text(value, "external_id")
        self._call(lib.sasl_setprop, _lib.PROP_AUTH_EXTERNAL,
                   ctypes.cast(c_char_p(raw), c_void_p) if raw is not None else None)

    def _address(self, num, value):
        raw = _text(value, "address")
        self._call(lib.sasl_setprop, num,
                   ctypes.cast(c_char_p(raw), c_void_p) if raw is not None else None)

    @property
    def local_address(self) -> str | None:
        """"address;port" of this end, or None."""
        return self._string_prop(_lib.PROP_IPLOCALPORT)

    @local_address.setter
    def local_address(self, value):
        self._address(_lib.PROP_IPLOCALPORT, value)

    @property
    def remote_address(self) -> str | None:
        """"address;port" of the peer, or None."""
        return self._string_prop(_lib.PROP_IPREMOTEPORT)

    @remote_address.setter
    def remote_address(self, value):
        self._address(_lib.PROP_IPREMOTEPORT, value)

    def set_security(self, *, min_ssf=0, max_ssf=0, maxbufsize=65536, security_flags=0):
        """Security properties: strength range, largest buffer this side
        accepts from the peer's security layer (0: none), SEC_* flags."""
        p = _lib.sasl_security_properties_t(min_ssf, max_ssf, maxbufsize, security_flags,
                                            None, None)
        self._call(lib.sasl_setprop, _lib.PROP_SEC_PROPS, ctypes.cast(byref(p), c_void_p))
        self._sec = (min_ssf, max_ssf, maxbufsize, security_flags)

    @property
    def maxbufsize(self) -> int:
        return self._sec[2]

    def mechanisms(self) -> list[str]:
        """Names of the mechanisms usable on this connection."""
        out = c_void_p()
        with self._lock:  # the text lives until the next listing
            self._call(lib.sasl_listmech, None, b"", b" ", b"", byref(out), None, None)
            text = ctypes.string_at(out.value).decode("ascii", "replace") if out.value else ""
        return text.split()

    # ---- security layer ----
    def encode(self, data) -> bytes:
        """Protect outgoing data with the negotiated layer (data unchanged
        when there is none).  Input longer than maxoutbuf is encoded in
        pieces whose outputs are concatenated."""
        data = bytes(data)
        if not data:
            return b""
        limit = self.maxoutbuf or len(data)
        parts = []
        out = c_void_p()
        outlen = c_uint()
        with self._lock:  # frames in order; each output lives until the next call
            for i in range(0, len(data), limit):
                piece = data[i:i + limit]
                self._call(lib.sasl_encode, piece, len(piece), byref(out), byref(outlen))
                parts.append(ctypes.string_at(out.value, outlen.value) if out.value else b"")
        return b"".join(parts)

    def decode(self, data) -> bytes:
        """Unprotect incoming data.  Partial frames are kept by the layer
        until the rest arrives, so the result may be empty."""
        data = bytes(data)
        limit = self.maxbufsize or len(data) or 1
        parts = []
        out = c_void_p()
        outlen = c_uint()
        with self._lock:
            for i in range(0, max(len(data), 1), limit):
                piece = data[i:i + limit]
                self._call(lib.sasl_decode, piece, len(piece), byref(out), byref(outlen))
                parts.append(ctypes.string_at(out.value, outlen.value) if out.value else b"")
        return b"".join(parts)

    def _result(self, r, out, outlen) -> Step:
        done = r == _lib.SASL_OK
        if done:
            self.complete = True
        return Step(ctypes.string_at(out.value, outlen.value) if out.value else None, done)


# Callback ids whose procedures take other arguments than a simple answer.
_OTHER_SHAPES = {_lib.CB_GETOPT, _lib.CB_LOG, _lib.CB_GETPATH, _lib.CB_VERIFYFILE, _lib.CB_PASS,
                 _lib.CB_ECHOPROMPT, _lib.CB_NOECHOPROMPT, _lib.CB_GETREALM,
                 _lib.CB_PROXY_POLICY, _lib.CB_SERVER_USERDB_CHECKPASS}


class Client(_Connection):
    """A client connection.

    Client(service, host, authname=..., password=..., user=..., realm=...)
    Identities and the password are str or bytes, or callables returning
    one (called when the mechanism asks).  prompts: a callable(Prompt) ->
    str/bytes for any question no callback answers (interaction records).
    callbacks: {callback id: callable() -> str/bytes} for further
    simple-answer ids.  options / log as for Server.  flags: SERVER_SEND_LAST,
    NEED_AUTHZID.  Security: min_ssf, max_ssf, maxbufsize, security_flags;
    external_ssf / external_id describe an outer layer (TLS).
    """

    _side = "client"

    def __init__(self, service: str, host: str, *, authname=None, password=None, user=None,
                 realm=None, prompts=None, callbacks=None, options=None, log=None,
                 local_address=None, remote_address=None, flags=0, min_ssf=0, max_ssf=0,
                 maxbufsize=65536, security_flags=0, external_ssf=0, external_id=None):
        super().__init__(options=options, log=log, min_ssf=min_ssf, max_ssf=max_ssf,
                         maxbufsize=maxbufsize, security_flags=security_flags,
                         external_ssf=external_ssf, external_id=external_id)
        _lib.ensure("client")
        self._prompts = prompts
        self._started = False
        self._chosen = None
        entries = self._common_callbacks()
        simple = dict(callbacks or {})
        shaped = set(simple) & _OTHER_SHAPES
        if shaped:
            raise ValueError(f"callback ids {sorted(shaped)} are not of the simple-answer "
                             "shape: use password=, realm=, prompts=, options= or log=")
        if user is not None:
            simple[_lib.CB_USER] = user
        if authname is not None:
            simple[_lib.CB_AUTHNAME] = authname
        # Answers given as text are checked now; those of callables when asked.
        for what, value in [("answer", v) for v in simple.values()] + [("realm", realm)]:
            if isinstance(value, (str, bytes, bytearray, memoryview)):
                _text(value, what)
        for cb_id, value in simple.items():
            entries.append((cb_id, self._simple_proc(value)))
        if password is not None:
            entries.append((_lib.CB_PASS, self._secret_proc(password)))
        if realm is not None:
            entries.append((_lib.CB_GETREALM, self._realm_proc(realm)))
        if prompts is not None:
            # Listed without a procedure: the mechanism asks through
            # interaction records, answered by prompts().
            have = {i for i, _ in entries}
            for cb_id in (_lib.CB_USER, _lib.CB_AUTHNAME, _lib.CB_PASS, _lib.CB_GETREALM,
                          _lib.CB_ECHOPROMPT, _lib.CB_NOECHOPROMPT):
                if cb_id not in have:
                    entries.append((cb_id, None))
        arr = self._callback_array(entries)
        self._create(lib.sasl_client_new, _lib.c_string(service, "service"),
                     _lib.c_string(host, "host"), _text(local_address, "local_address"),
                     _text(remote_address, "remote_address"), arr, flags)

    def _simple_proc(self, value):
        store = self._store

        def proc(_ctx, _id, result, length):
            if not result:
                return _lib.SASL_BADPARAM
            raw = _answer(value, "answer")
            if raw is None:
                return _lib.SASL_FAIL
            addr, n = store.text(raw)
            result[0] = addr
            if length:
                length[0] = n
            return _lib.SASL_OK

        return _lib.GETSIMPLE_T(_lib.guarded(_lib.SASL_FAIL, proc))

    def _secret_proc(self, value):
        store = self._store

        def proc(_conn, _ctx, _id, psecret):
            if not psecret:
                return _lib.SASL_BADPARAM
            raw = _answer(value, "password")
            if raw is None:
                return _lib.SASL_FAIL
            psecret[0] = store.secret(raw)
            return _lib.SASL_OK

        return _lib.GETSECRET_T(_lib.guarded(_lib.SASL_FAIL, proc))

    def _realm_proc(self, value):
        store = self._store

        def proc(_ctx, _id, available, result):
            if not result:
                return _lib.SASL_BADPARAM
            realms = _lib.string_list(available)
            raw = _text(value(realms) if callable(value) else value, "realm")
            if raw is None:
                return _lib.SASL_FAIL
            result[0], _ = store.text(raw)
            return _lib.SASL_OK

        return _lib.GETREALM_T(_lib.guarded(_lib.SASL_FAIL, proc))

    def _answer_prompts(self, prompt_need):
        """Fill the mechanism's interaction records from prompts()."""
        if self._prompts is None:
            raise errors.SASLError(_lib.SASL_INTERACT, "the mechanism asked a question and no "
                                   "prompts callable was given")
        p = prompt_need
        i = 0
        while p[i].id != _lib.CB_LIST_END:
            rec = p[i]
            q = Prompt(rec.id, *(None if s is None else s.decode("utf-8", "replace")
                                 for s in (rec.challenge, rec.prompt, rec.defresult)))
            try:
                raw = _text(self._prompts(q), "prompt answer")
            except Exception as exc:
                raise errors.CallbackError(_lib.SASL_FAIL, f"prompts callable raised {exc!r}"
                                           ) from exc
            if raw is None:
                raw = rec.defresult or b""
            rec.result, rec.len = self._store.text(raw)
            i += 1

    def start(self, mechanisms) -> Step:
        """Choose the best mechanism from the server's list (a str of names
        or an iterable of names) and produce the initial response.  The
        chosen name is then in .mechanism.  Step.data is None when the
        mechanism sends nothing first."""
        if self._started:
            raise errors.SASLError(_lib.SASL_BADPARAM, "start() was already called")
        mechlist = mechanisms if isinstance(mechanisms, (str, bytes)) else " ".join(mechanisms)
        mechlist = _lib.c_string(mechlist, "mechanisms")
        prompt_need = ctypes.POINTER(_lib.sasl_interact_t)()
        out = c_void_p()
        outlen = c_uint()
        chosen = c_char_p()
        self._started = True  # once per connection, even when it fails
        with self._lock:  # the output lives until the next call
            while True:
                r = self._call(lib.sasl_client_start, mechlist, byref(prompt_need), byref(out),
                               byref(outlen), byref(chosen))
                if r != _lib.SASL_INTERACT:
                    break
                self._answer_prompts(prompt_need)
            self._chosen = chosen.value.decode("ascii") if chosen.value else None
            return self._result(r, out, outlen)

    def step(self, challenge) -> Step:
        """Answer one server challenge (bytes; None for no data)."""
        data = None if challenge is None else bytes(challenge)
        prompt_need = ctypes.POINTER(_lib.sasl_interact_t)()
        out = c_void_p()
        outlen = c_uint()
        with self._lock:
            while True:
                r = self._call(lib.sasl_client_step, data, len(data or b""), byref(prompt_need),
                               byref(out), byref(outlen))
                if r != _lib.SASL_INTERACT:
                    break
                self._answer_prompts(prompt_need)
            return self._result(r, out, outlen)

    @property
    def started(self) -> bool:
        """start() was called."""
        return self._started

    @property
    def mechanism(self) -> str | None:
        return self._chosen or super().mechanism


class Server(_Connection):
    """A server connection.

    Server(service, host=None, realm=None, options=..., log=...,
    authorize=..., checkpass=...).  options: a dict or a callable
    (plugin_name, option) -> value, asked before the configuration file
    (e.g. {"sasldb_path": "/var/lib/app/sasl.db", "mech_list": "SCRAM-SHA-256"}).
    log: callable(level, message).  authorize: callable(requested_user,
    authenticated_id, default_realm) -> bool, the proxy policy (default:
    the two must be equal).  checkpass: callable(user, password: bytes) ->
    bool, asked first when a mechanism checks a plaintext password.  Both
    allow only when they return True itself; False denies, and any other
    answer denies and is raised as CallbackError.  Texts handed to the
    library as C strings (names, realms, mechanisms, options, the user and
    password of checkpass()) raise ValueError when they hold a NUL.
    flags: SERVER_SEND_LAST when the protocol carries data with success,
    NEED_AUTHZID.  Security and external layer arguments as for Client.
    """

    _side = "server"

    def __init__(self, service: str, host: str | None = None, realm: str | None = None, *,
                 options=None, log=None, authorize=None, checkpass=None, local_address=None,
                 remote_address=None, flags=0, min_ssf=0, max_ssf=0, maxbufsize=65536,
                 security_flags=0, external_ssf=0, external_id=None):
        super().__init__(options=options, log=log, min_ssf=min_ssf, max_ssf=max_ssf,
                         maxbufsize=maxbufsize, security_flags=security_flags,
                         external_ssf=external_ssf, external_id=external_id)
        _lib.ensure("server")
        entries = self._common_callbacks()
        if authorize is not None:
            entries.append((_lib.CB_PROXY_POLICY, self._authorize_proc(authorize)))
        if checkpass is not None:
            entries.append((_lib.CB_SERVER_USERDB_CHECKPASS, self._checkpass_proc(checkpass)))
        arr = self._callback_array(entries)
        self._create(lib.sasl_server_new, _lib.c_string(service, "service"), _text(host, "host"),
                     _text(realm, "realm"), _text(local_address, "local_address"),
                     _text(remote_address, "remote_address"), arr, flags)

    @staticmethod
    def _authorize_proc(policy):
        def decode(addr, n):
            return ctypes.string_at(addr, n).decode("utf-8", "surrogateescape") if addr else ""

        def proc(conn, _ctx, req, rlen, auth, alen, realm, urlen, _props):
            if _allowed(policy(decode(req, rlen), decode(auth, alen), decode(realm, urlen) or None),
                        "authorize"):
                return _lib.SASL_OK
            lib.sasl_seterror(conn, 0, b"%s", b"proxy policy refused the requested identity")
            return _lib.SASL_NOAUTHZ

        return _lib.AUTHORIZE_T(_lib.guarded(_lib.SASL_NOAUTHZ, proc))

    @staticmethod
    def _checkpass_proc(check):
        def proc(_conn, _ctx, user, password, passlen, _props):
            raw = ctypes.string_at(password, passlen) if password else b""
            ok = _allowed(check((user or b"").decode("utf-8", "surrogateescape"), raw),
                          "checkpass")
            return _lib.SASL_OK if ok else _lib.SASL_BADAUTH  # then the verifiers

        return _lib.CHECKPASS_T(_lib.guarded(_lib.SASL_FAIL, proc))

    def start(self, mechanism: str, initial=None) -> Step:
        """Start the mechanism the client chose, with its initial response
        (bytes, or None when it sent none)."""
        data = None if initial is None else bytes(initial)
        out = c_void_p()
        outlen = c_uint()
        with self._lock:  # the output lives until the next call
            r = self._call(lib.sasl_server_start, _lib.c_string(mechanism, "mechanism"), data,
                           len(data or b""), byref(out), byref(outlen))
            return self._result(r, out, outlen)

    def step(self, response) -> Step:
        """Feed one client response (bytes)."""
        data = None if response is None else bytes(response)
        out = c_void_p()
        outlen = c_uint()
        with self._lock:
            r = self._call(lib.sasl_server_step, data, len(data or b""), byref(out),
                           byref(outlen))
            return self._result(r, out, outlen)

    @property
    def default_realm(self) -> str | None:
        return self._string_prop(_lib.PROP_DEFUSERREALM)

    def checkpass(self, user: str, password) -> None:
        """Check a plaintext password; raises AuthenticationError when wrong."""
        pw = _lib.c_string(password, "password")
        u = _lib.c_string(user, "user")
        self._call(lib.sasl_checkpass, u, len(u), pw, len(pw))

    def user_exists(self, user: str) -> bool:
        """True when a password verifier knows the user."""
        try:
            self._call(lib.sasl_user_exists, None, None, _lib.c_string(user, "user"))
        except errors.AuthenticationError:
            return False
        return True


def exchange(client: Client, server: Server, mechanisms=None) -> str:
    """Run a whole exchange between two connections of this process (for
    tests and tools); raises on failure.  Returns the mechanism used."""
    first = client.start(mechanisms if mechanisms is not None else server.mechanisms())
    reply = server.start(client.mechanism, first.data)
    while not reply.done:
        answer = client.step(reply.data)
        reply = server.step(answer.data if answer.data is not None else b"")
    if reply.data is not None and not client.complete:
        client.step(reply.data)
    return client.mechanism
