# SPDX-License-Identifier: MIT
"""velkor: SASL authentication for Python over the velkor C library
(libvelkor.so.2): client and server connections, their security layer,
and adapters for smtplib, imaplib and socket or asyncio servers."""

from ._lib import (NEED_AUTHZID, SEC_FORWARD_SECRECY, SEC_MUTUAL_AUTH, SEC_NOACTIVE,
                   SEC_NOANONYMOUS, SEC_NODICTIONARY, SEC_NOPLAINTEXT, SEC_PASS_CREDENTIALS,
                   SERVER_SEND_LAST, errstring, global_mechanisms, init, version)
from ._lib import (CB_AUTHNAME, CB_ECHOPROMPT, CB_GETREALM, CB_NOECHOPROMPT, CB_PASS,
                   CB_USER)
from .connection import Client, Prompt, Server, Step, exchange
from .errors import (AbortedError, AuthenticationError, AuthorizationError, CallbackError,
                     NoMechanismError, NotDoneError, NotInitialisedError, ParameterError,
                     ProtocolError, SASLError, TooWeakError)

__version__ = "2.1.15"

__all__ = [
    "Client", "Server", "Step", "Prompt", "exchange", "init", "version", "errstring",
    "global_mechanisms",
    "SASLError", "AuthenticationError", "AuthorizationError", "NoMechanismError",
    "ProtocolError", "TooWeakError", "ParameterError", "NotDoneError", "NotInitialisedError",
    "CallbackError", "AbortedError",
    "SERVER_SEND_LAST", "NEED_AUTHZID", "SEC_NOPLAINTEXT", "SEC_NOACTIVE", "SEC_NODICTIONARY",
    "SEC_FORWARD_SECRECY", "SEC_NOANONYMOUS", "SEC_PASS_CREDENTIALS", "SEC_MUTUAL_AUTH",
    "CB_USER", "CB_AUTHNAME", "CB_PASS", "CB_GETREALM", "CB_ECHOPROMPT", "CB_NOECHOPROMPT",
]
