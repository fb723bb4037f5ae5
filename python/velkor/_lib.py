# SPDX-License-Identifier: MIT
"""Declarations of the C interface of libvelkor.so.2 and the process-wide
state of the binding: the loaded library, the one-time initialisation of
each side and the global callbacks it was given.

The binding uses ctypes: it needs no compiler and no third-party package,
so the pure-Python wheel installs offline anywhere the library is.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import NamedTuple
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int, c_uint, c_ulong,
                    c_void_p)

from . import errors

LIBRARY_ENV = "VELKOR_LIBRARY"
LIBRARY_NAME = "libvelkor.so.2"

# ---- constants from <velkor/sasl.h> ----
SASL_CONTINUE = 1
SASL_INTERACT = 2
SASL_OK = 0
SASL_FAIL = -1
SASL_BADPARAM = -7
SASL_BADAUTH = -13
SASL_NOAUTHZ = -14

CB_LIST_END = 0
CB_GETOPT = 1
CB_LOG = 2
CB_GETPATH = 3
CB_VERIFYFILE = 4
CB_USER = 0x4001
CB_AUTHNAME = 0x4002
CB_LANGUAGE = 0x4003
CB_PASS = 0x4004
CB_NOECHOPROMPT = 0x4005
CB_ECHOPROMPT = 0x4006
CB_GETREALM = 0x4008
CB_PROXY_POLICY = 0x8001
CB_SERVER_USERDB_CHECKPASS = 0x8005

SASL_NOLOG = 0x01

SEC_NOPLAINTEXT = 0x0001
SEC_NOACTIVE = 0x0002
SEC_NODICTIONARY = 0x0004
SEC_FORWARD_SECRECY = 0x0008
SEC_NOANONYMOUS = 0x0010
SEC_PASS_CREDENTIALS = 0x0020
SEC_MUTUAL_AUTH = 0x0040

SERVER_SEND_LAST = 0x0004
NEED_AUTHZID = 0x0008

PROP_USERNAME = 0
PROP_SSF = 1
PROP_MAXOUTBUF = 2
PROP_DEFUSERREALM = 3
PROP_IPLOCALPORT = 8
PROP_IPREMOTEPORT = 9
PROP_PLUGERR = 10
PROP_SERVICE = 12
PROP_SERVERFQDN = 13
PROP_AUTHSOURCE = 14
PROP_MECHNAME = 15
PROP_AUTHUSER = 16
PROP_SSF_EXTERNAL = 100
PROP_SEC_PROPS = 101
PROP_AUTH_EXTERNAL = 102


# ---- records ----
class sasl_callback_t(Structure):
    _fields_ = [("id", c_ulong), ("proc", c_void_p), ("context", c_void_p)]


class sasl_interact_t(Structure):
    _fields_ = [("id", c_ulong), ("challenge", c_char_p), ("prompt", c_char_p),
                ("defresult", c_char_p), ("result", c_void_p), ("len", c_uint)]


class sasl_security_properties_t(Structure):
    _fields_ = [("min_ssf", c_uint), ("max_ssf", c_uint), ("maxbufsize", c_uint),
                ("security_flags", c_uint), ("property_names", c_void_p),
                ("property_values", c_void_p)]


class iovec(Structure):
    _fields_ = [("iov_base", c_void_p), ("iov_len", ctypes.c_size_t)]


# ---- callback procedure types ----
OUT_PTR = POINTER(c_void_p)
OUT_LEN = POINTER(c_uint)
GETOPT_T = CFUNCTYPE(c_int, c_void_p, c_char_p, c_char_p, OUT_PTR, OUT_LEN)
LOG_T = CFUNCTYPE(c_int, c_void_p, c_int, c_char_p)
GETPATH_T = CFUNCTYPE(c_int, c_void_p, OUT_PTR)
VERIFYFILE_T = CFUNCTYPE(c_int, c_void_p, c_char_p, c_int)
GETSIMPLE_T = CFUNCTYPE(c_int, c_void_p, c_int, OUT_PTR, OUT_LEN)
GETSECRET_T = CFUNCTYPE(c_int, c_void_p, c_void_p, c_int, OUT_PTR)
CHALPROMPT_T = CFUNCTYPE(c_int, c_void_p, c_int, c_char_p, c_char_p, c_char_p, OUT_PTR, OUT_LEN)
GETREALM_T = CFUNCTYPE(c_int, c_void_p, c_int, POINTER(c_char_p), OUT_PTR)
AUTHORIZE_T = CFUNCTYPE(c_int, c_void_p, c_void_p, c_void_p, c_uint, c_void_p, c_uint, c_void_p,
                        c_uint, c_void_p)
CHECKPASS_T = CFUNCTYPE(c_int, c_void_p, c_void_p, c_char_p, c_void_p, c_uint, c_void_p)
MUTEX_ALLOC_T = CFUNCTYPE(c_void_p)
MUTEX_LOCK_T = CFUNCTYPE(c_int, c_void_p)
MUTEX_FREE_T = CFUNCTYPE(None, c_void_p)

CONN_P = c_void_p
PCONN = POINTER(c_void_p)
STR_OUT = POINTER(c_void_p)

# name: (result type, argument types)
_PROTOTYPES = {
    "sasl_errstring": (c_char_p, [c_int, c_char_p, c_void_p]),
    "sasl_errdetail": (c_char_p, [CONN_P]),
    "sasl_seterror": (None, [CONN_P, c_uint, c_char_p, c_char_p]),
    "sasl_set_mutex": (None, [MUTEX_ALLOC_T, MUTEX_LOCK_T, MUTEX_LOCK_T, MUTEX_FREE_T]),
    "sasl_version": (None, [POINTER(c_char_p), POINTER(c_int)]),
    "sasl_done": (None, []),
    "sasl_dispose": (None, [PCONN]),
    "sasl_global_listmech": (POINTER(c_char_p), []),
    "sasl_getprop": (c_int, [CONN_P, c_int, STR_OUT]),
    "sasl_setprop": (c_int, [CONN_P, c_int, c_void_p]),
    "sasl_listmech": (c_int, [CONN_P, c_char_p, c_char_p, c_char_p, c_char_p, STR_OUT,
                              POINTER(c_uint), POINTER(c_int)]),
    "sasl_encode": (c_int, [CONN_P, c_char_p, c_uint, STR_OUT, POINTER(c_uint)]),
    "sasl_encodev": (c_int, [CONN_P, POINTER(iovec), c_uint, STR_OUT, POINTER(c_uint)]),
    "sasl_decode": (c_int, [CONN_P, c_char_p, c_uint, STR_OUT, POINTER(c_uint)]),
    "sasl_server_init": (c_int, [POINTER(sasl_callback_t), c_char_p]),
    "sasl_server_new": (c_int, [c_char_p, c_char_p, c_char_p, c_char_p, c_char_p,
                                POINTER(sasl_callback_t), c_uint, PCONN]),
    "sasl_server_start": (c_int, [CONN_P, c_char_p, c_char_p, c_uint, STR_OUT,
                                  POINTER(c_uint)]),
    "sasl_server_step": (c_int, [CONN_P, c_char_p, c_uint, STR_OUT, POINTER(c_uint)]),
    "sasl_checkpass": (c_int, [CONN_P, c_char_p, c_uint, c_char_p, c_uint]),
    "sasl_user_exists": (c_int, [CONN_P, c_char_p, c_char_p, c_char_p]),
    "sasl_setpass": (c_int, [CONN_P, c_char_p, c_char_p, c_uint, c_char_p, c_uint, c_uint]),
    "sasl_client_init": (c_int, [POINTER(sasl_callback_t)]),
    "sasl_client_new": (c_int, [c_char_p, c_char_p, c_char_p, c_char_p,
                                POINTER(sasl_callback_t), c_uint, PCONN]),
    "sasl_client_start": (c_int, [CONN_P, c_char_p, POINTER(POINTER(sasl_interact_t)),
                                  STR_OUT, POINTER(c_uint), POINTER(c_char_p)]),
    "sasl_client_step": (c_int, [CONN_P, c_char_p, c_uint, POINTER(POINTER(sasl_interact_t)),
                                 STR_OUT, POINTER(c_uint)]),
}


def _load():
    path = os.environ.get(LIBRARY_ENV) or LIBRARY_NAME
    try:
        lib = ctypes.CDLL(path)
    except OSError as exc:
        raise ImportError(
            f"velkor: cannot load the C library {path!r} ({exc}); install libvelkor.so.2 "
            f"where the dynamic loader finds it, or name it in ${LIBRARY_ENV}") from exc
    for name, (restype, argtypes) in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


lib = _load()


def errstring(code: int) -> str:
    """The library's English text for a result code."""
    return lib.sasl_errstring(code, None, None).decode("utf-8", "replace")


def version() -> tuple[str, int]:
    """(implementation name, 0xMMmmssss version number) of the loaded library."""
    impl = c_char_p()
    num = c_int()
    lib.sasl_version(ctypes.byref(impl), ctypes.byref(num))
    return (impl.value or b"").decode("utf-8", "replace"), num.value


def raise_for(code: int, conn_ptr=None, what: str = "") -> None:
    """Raise the exception for a failing result code, with the connection's
    sasl_errdetail text when there is a connection."""
    if code >= 0:
        return
    if conn_ptr:
        raw = lib.sasl_errdetail(conn_ptr)
        detail = raw.decode("utf-8", "replace") if raw else errstring(code)
    else:
        detail = f"SASL({code}): {errstring(code)}" + (f": {what}" if what else "")
    raise errors.for_code(code, detail)


# ---- callbacks whose exceptions must reach the Python caller ----
# A C call made on behalf of a connection registers the connection here (per
# thread); a Python callback that raises during the call stores its exception
# on it, and the call raises it once the library has returned.
_active = threading.local()


class CallScope:
    """Marks the connection a C call runs for, so that callback failures
    are charged to it."""

    __slots__ = ("owner", "prev")

    def __init__(self, owner):
        self.owner = owner

    def __enter__(self):
        self.prev = getattr(_active, "owner", None)
        _active.owner = self.owner
        return self

    def __exit__(self, *exc):
        _active.owner = self.prev
        return False


class _Unraisable(NamedTuple):
    exc_type: type
    exc_value: BaseException
    exc_traceback: object
    err_msg: str
    object: object


def callback_failed(exc: BaseException) -> None:
    """Record an exception raised inside a callback: on the connection whose
    call is running, else report it as unraisable (as Python does for
    exceptions it cannot propagate)."""
    owner = getattr(_active, "owner", None)
    if owner is not None:
        if owner._callback_error is None:
            owner._callback_error = exc
        return
    sys.unraisablehook(_Unraisable(type(exc), exc, exc.__traceback__,
                                   "Exception ignored in a velkor callback", None))


def guarded(fail_code: int, fn):
    """Wrap a Python procedure so that no exception crosses into C: an
    exception is recorded and the library gets fail_code instead."""

    def call(*args):
        try:
            return fn(*args)
        except BaseException as exc:  # noqa: BLE001 - nothing may unwind into C
            callback_failed(exc)
            return fail_code

    return call


# ---- answers handed to the library: kept alive and wiped on release ----
class AnswerStore:
    """Buffers whose addresses were handed to the library.  They stay valid
    until the owner is released; then their bytes are overwritten."""

    __slots__ = ("_buffers", "_texts")

    def __init__(self):
        self._buffers = []
        self._texts = {}

    def text(self, data: bytes):
        """A NUL-terminated copy of data; returns (address, length).  The
        same text is handed out once, so repeated lookups (options asked on
        every connection) do not grow the store."""
        addr = self._texts.get(data)
        if addr is None:
            buf = ctypes.create_string_buffer(data, len(data) + 1)
            self._buffers.append(buf)
            addr = self._texts[data] = ctypes.addressof(buf)
        return addr, len(data)

    def secret(self, data: bytes) -> int:
        """A sasl_secret_t block (unsigned length, bytes, NUL); its address."""
        head = ctypes.sizeof(c_uint)
        buf = ctypes.create_string_buffer(head + len(data) + 1)
        c_uint.from_buffer(buf).value = len(data)
        ctypes.memmove(ctypes.addressof(buf) + head, data, len(data))
        self._buffers.append(buf)
        return ctypes.addressof(buf)

    def wipe(self):
        for buf in self._buffers:
            ctypes.memset(buf, 0, ctypes.sizeof(buf))
        self._buffers.clear()
        self._texts.clear()


def as_bytes(value, what: str) -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, str):
        return value.encode("utf-8")
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def c_string(value, what: str) -> bytes:
    """as_bytes for a value the library reads up to its first NUL: one with
    a NUL inside would be cut there silently, so it is refused."""
    raw = as_bytes(value, what)
    if b"\0" in raw:
        raise ValueError(f"{what} must not contain a NUL byte")
    return raw


def string_list(arr) -> list[str]:
    """The strings of a NULL-terminated char * array (NULL: none)."""
    names = []
    if arr:
        i = 0
        while arr[i]:
            names.append(arr[i].decode("utf-8", "replace"))
            i += 1
    return names


def make_callbacks(entries):
    """A sasl_callback_t array from (id, procedure or None) pairs, ended by
    SASL_CB_LIST_END.  The caller keeps the procedures alive."""
    arr = (sasl_callback_t * (len(entries) + 1))()
    for i, (cb_id, proc) in enumerate(entries):
        arr[i].id = cb_id
        arr[i].proc = ctypes.cast(proc, c_void_p).value if proc is not None else None
        arr[i].context = None
    arr[len(entries)].id = CB_LIST_END
    return arr


def getopt_proc(lookup, store: AnswerStore):
    """SASL_CB_GETOPT over lookup(plugin_name, option) -> value or None."""

    def proc(_ctx, plugin, option, result, length):
        if not option or not result:
            return SASL_BADPARAM
        value = lookup(plugin.decode("utf-8", "replace") if plugin else None,
                       option.decode("utf-8", "replace"))
        if value is None:
            return SASL_FAIL
        if isinstance(value, bool):
            value = "yes" if value else "no"
        elif isinstance(value, int):
            value = str(value)
        addr, n = store.text(c_string(value, "option value"))
        result[0] = addr
        if length:
            length[0] = n
        return SASL_OK

    return GETOPT_T(guarded(SASL_FAIL, proc))


def log_proc(logger):
    """SASL_CB_LOG over logger(level, message)."""

    def proc(_ctx, level, message):
        logger(level, (message or b"").decode("utf-8", "replace"))
        return SASL_OK

    return LOG_T(guarded(SASL_OK, proc))


# ---- process-wide initialisation ----
class _Global:
    """What one side's initialisation handed to the library; kept alive for
    the life of the process."""

    def __init__(self):
        self.lock = threading.RLock()
        self.server = False
        self.client = False
        self.keep = []  # callback arrays and procedures
        self.store = AnswerStore()
        self.mutexes = None
        self.settings = None  # (app_name, plugin_path, options, log)


state = _Global()


def _install_mutexes():
    # The library takes the disposal mutex through these hooks; backed by
    # Python locks so that connections may be disposed from any thread.
    table = {}
    counter = [0]
    guard = threading.Lock()

    def alloc():
        with guard:
            counter[0] += 1
            handle = counter[0]
            table[handle] = threading.Lock()
        return handle

    def operation(name):
        def call(handle):
            m = table.get(handle)
            if m is None:
                return SASL_FAIL
            getattr(m, name)()
            return SASL_OK
        return call

    lock, unlock = operation("acquire"), operation("release")

    def free(handle):
        with guard:
            table.pop(handle, None)

    hooks = (MUTEX_ALLOC_T(alloc), MUTEX_LOCK_T(lock), MUTEX_LOCK_T(unlock), MUTEX_FREE_T(free))
    lib.sasl_set_mutex(*hooks)
    state.mutexes = hooks


def _global_callbacks(plugin_path, options, log):
    entries = []
    if options is not None:
        lookup = options if callable(options) else (lambda _plugin, name: options.get(name))
        proc = getopt_proc(lookup, state.store)
        entries.append((CB_GETOPT, proc))
    if log is not None:
        entries.append((CB_LOG, log_proc(log)))
    if plugin_path is not None:
        if isinstance(plugin_path, (str, bytes, os.PathLike)):
            path = os.fsencode(plugin_path)
        else:
            path = b":".join(os.fsencode(p) for p in plugin_path)
        addr, _ = state.store.text(c_string(path, "plugin_path"))

        def getpath(_ctx, out):
            if not out:
                return SASL_BADPARAM
            out[0] = addr
            return SASL_OK

        entries.append((CB_GETPATH, GETPATH_T(guarded(SASL_FAIL, getpath))))
    procs = [p for _, p in entries]
    arr = make_callbacks(entries)
    state.keep.append((arr, procs))
    return arr


_DEFAULTS = ("velkor-python", None, None, None)


class _InitCall:
    """Collects a callback's exception during initialisation."""

    _callback_error = None


def _start_side(side: str) -> None:
    app_name, plugin_path, options, log = state.settings or _DEFAULTS
    if state.mutexes is None:
        _install_mutexes()
    cbs = _global_callbacks(plugin_path, options, log)
    scope = _InitCall()
    with CallScope(scope):
        if side == "server":
            r = lib.sasl_server_init(cbs, c_string(app_name, "app_name"))
        else:
            r = lib.sasl_client_init(cbs)
    raise_for(r, what=f"{side} initialisation failed")
    setattr(state, side, True)
    if scope._callback_error is not None:
        raise_callback_error(scope._callback_error, SASL_FAIL,
                             f"SASL(-1): {errstring(-1)}: during {side} initialisation")


def raise_callback_error(exc: BaseException, code: int, detail: str):
    """Raise what a callback raised: interrupts and exits as they are,
    anything else as the CallbackError of the call it broke."""
    if not isinstance(exc, Exception):
        raise exc
    raise errors.CallbackError(code, f"{detail}; callback raised {exc!r}") from exc


def init(app_name: str = "velkor-python", *, plugin_path=None, options=None, log=None,
         server: bool = True, client: bool = True) -> None:
    """Initialise the library's server and/or client side, once per process.

    plugin_path: directories searched for plug-ins (str with ":" between
    directories, or a list); default: the library's own (SASL_PATH, else
    the installed directories).  options: a dict or a callable
    (plugin_name, option) -> value answering option lookups made without a
    connection.  log: a callable (level, message).  A side already
    initialised is left as it is; asking for other settings once a side is
    initialised raises RuntimeError.
    """
    wanted = (app_name, plugin_path, options, log)
    with state.lock:
        if state.settings is not None and state.settings != wanted:
            raise RuntimeError("velkor is already initialised in this process with other settings")
        state.settings = wanted
        for side, asked in (("server", server), ("client", client)):
            if asked and not getattr(state, side):
                _init_side(side)


def _init_side(side: str) -> None:
    try:
        _start_side(side)
    except BaseException:
        if not (state.server or state.client):
            state.settings = None  # nothing was made: other settings may follow
        raise


def ensure(side: str) -> None:
    """Initialise one side ("server" or "client") unless already done, with
    the settings of an earlier init() or the defaults."""
    if getattr(state, side):
        return
    with state.lock:
        if not getattr(state, side):
            if state.settings is None:
                state.settings = _DEFAULTS
            _init_side(side)


def global_mechanisms() -> list[str]:
    """Every mechanism name registered on either side."""
    return string_list(lib.sasl_global_listmech())

