# SPDX-License-Identifier: MIT
"""Exceptions: one per family of result codes, each carrying the code and
the connection's detail text (sasl_errdetail)."""

from __future__ import annotations

# Result code names, as in <velkor/sasl.h>.
CODE_NAMES = {
    2: "SASL_INTERACT", 1: "SASL_CONTINUE", 0: "SASL_OK", -1: "SASL_FAIL", -2: "SASL_NOMEM",
    -3: "SASL_BUFOVER", -4: "SASL_NOMECH", -5: "SASL_BADPROT", -6: "SASL_NOTDONE",
    -7: "SASL_BADPARAM", -8: "SASL_TRYAGAIN", -9: "SASL_BADMAC", -10: "SASL_BADSERV",
    -11: "SASL_WRONGMECH", -12: "SASL_NOTINIT", -13: "SASL_BADAUTH", -14: "SASL_NOAUTHZ",
    -15: "SASL_TOOWEAK", -16: "SASL_ENCRYPT", -17: "SASL_TRANS", -18: "SASL_EXPIRED",
    -19: "SASL_DISABLED", -20: "SASL_NOUSER", -21: "SASL_PWLOCK", -22: "SASL_NOCHANGE",
    -23: "SASL_BADVERS", -24: "SASL_UNAVAIL", -26: "SASL_NOVERIFY", -27: "SASL_WEAKPASS",
    -28: "SASL_NOUSERPASS",
}


class SASLError(Exception):
    """A failing result code.  code: the integer result code; name: its
    constant name; detail: the sasl_errdetail text ("SASL(code): text:
    detail"), or the code's text when no connection was involved."""

    def __init__(self, code: int, detail: str):
        super().__init__(detail)
        self.code = code
        self.name = CODE_NAMES.get(code, str(code))
        self.detail = detail


class AuthenticationError(SASLError):
    """The peer's credentials were refused (wrong password, unknown user,
    expired or disabled account)."""


class AuthorizationError(SASLError):
    """The authenticated identity may not act as the requested one."""


class NoMechanismError(SASLError):
    """No usable mechanism: unknown name, none acceptable, or none loaded."""


class ProtocolError(SASLError):
    """The peer's message broke the mechanism's protocol."""


class TooWeakError(SASLError):
    """The security properties cannot be met."""


class ParameterError(SASLError, ValueError):
    """A value the library refused."""


class NotDoneError(SASLError):
    """The information asked for is not available yet."""


class NotInitialisedError(SASLError):
    """The library side was not initialised."""


class CallbackError(SASLError):
    """A Python callback raised; the exchange failed.  The callback's
    exception is the __cause__."""


class AbortedError(SASLError):
    """The peer cancelled the exchange."""


_FAMILIES = {
    -13: AuthenticationError, -18: AuthenticationError, -19: AuthenticationError,
    -20: AuthenticationError, -21: AuthenticationError, -26: AuthenticationError,
    -28: AuthenticationError,
    -14: AuthorizationError,
    -4: NoMechanismError,
    -5: ProtocolError, -9: ProtocolError, -10: ProtocolError,
    -15: TooWeakError, -16: TooWeakError,
    -7: ParameterError,
    -6: NotDoneError,
    -12: NotInitialisedError,
}


def for_code(code: int, detail: str) -> SASLError:
    """The exception object for a failing result code."""
    return _FAMILIES.get(code, SASLError)(code, detail)
