"""The exceptions of the binding: one class per kind of failure.

Every result code maps to exactly one class (class_for_code). A network
failure (4103) is told apart further by what the transport saw of the
exchange: a 401 after the credentials were sent is an AuthenticationError,
an exchange a limit ended is a KivoTimeoutError, anything else a
NetworkError. No exception text ever holds a password: the binding builds
each message from the operation, the library's words and the exchange's
numbers only.
"""
from __future__ import annotations

import dataclasses
from typing import Optional

from .constants import Result, Timeout

_TIMEOUT_WORDS = {Timeout.CONNECT: "connect", Timeout.TOTAL: "total", Timeout.IDLE: "idle"}


@dataclasses.dataclass(frozen=True)
class ExchangeDetail:
    """What the HTTP transport saw of the failed exchange (KIVOLIB_ExchangeDetail)."""

    http_status: int
    curl_code: int
    tls_verification_failed: bool
    timeout: Optional[str]  # "connect", "total", "idle" or None
    attempts: int
    reason: str
    credentials_sent: bool = False

    @staticmethod
    def timeout_word(value: int) -> Optional[str]:
        return _TIMEOUT_WORDS.get(value)  # type: ignore[call-overload]


class KivoError(Exception):
    """A failed library call (or a binding-level failure such as a missing name)."""

    def __init__(self, code: int, name: str, text: str, operation: str, *,
                 network_error: Optional[int] = None, detail: Optional[ExchangeDetail] = None,
                 bytes_done: Optional[int] = None) -> None:
        super().__init__(code, name, text, operation)
        self.code = code
        self.name = name
        self.text = text
        self.operation = operation
        self.network_error = network_error
        self.detail = detail
        self.bytes_done = bytes_done

    def __str__(self) -> str:
        parts = []
        if self.code:
            parts.append(f"{self.name} ({self.code})")
        if self.network_error:
            parts.append(f"network error {self.network_error}")
        d = self.detail
        if d is not None:
            if d.http_status:
                parts.append(f"HTTP {d.http_status}")
            if d.timeout:
                parts.append(f"{d.timeout} timeout")
            if d.tls_verification_failed:
                parts.append("server certificate not accepted")
            if d.curl_code:
                parts.append(f"curl {d.curl_code}")
            if d.reason:
                parts.append(d.reason)
        if self.bytes_done is not None:
            parts.append(f"{self.bytes_done} bytes done")
        line = f"cannot {self.operation}: {self.text}"
        if parts:
            line += " [" + "; ".join(parts) + "]"
        # One line, whatever a device or a name put in the text.
        return line.replace("\r", "\\r").replace("\n", "\\n")

    def __repr__(self) -> str:
        return f"{type(self).__name__}(code={self.code}, name={self.name!r}, operation={self.operation!r})"

    def __reduce__(self):  # keeps pickling (multiprocessing) working with the keyword fields
        return (_rebuild, (type(self), self.__dict__.copy()))


def _rebuild(cls, state):
    e = cls.__new__(cls)
    Exception.__init__(e, state.get("code"), state.get("name"), state.get("text"), state.get("operation"))
    e.__dict__.update(state)
    return e


class InvalidArgumentError(KivoError, ValueError):
    """The library refused an argument (4099), for example a name it does not take."""


class NotFoundError(KivoError, LookupError):
    """No block or group carries the name asked for."""


class AmbiguousNameError(KivoError, LookupError):
    """Several blocks or groups carry the name asked for: name one by its handle."""


class AuthenticationError(KivoError):
    """The device refused the user name and password (or the registration's keys)."""


class NetworkError(KivoError):
    """The device could not be reached, or its answer was unusable."""


class KivoTimeoutError(KivoError, TimeoutError):
    """An exchange ran past its limit or the session's deadline, or the session timed out."""


class DeviceRefusedError(KivoError):
    """The device answered with a status of its own (device_status)."""

    @property
    def device_status(self) -> int:
        return self.code


class LocalChannelError(KivoError):
    """This machine's device could not be reached over the local channel."""


class NoTargetError(KivoError):
    """No device to talk to: no URL, and this machine's device takes none over the local channel."""


class UnsupportedVersionError(KivoError):
    """The device or the library speaks a version the other does not."""


class NotInitializedError(KivoError):
    """The library or the calling thread was not prepared (the binding prepares both)."""


class InternalError(KivoError):
    """The library failed in itself (general or internal failure)."""


_BY_CODE = {
    Result.AUTHENTICATION_FAILED: AuthenticationError,
    Result.UNSUPPORTED_API_VERSION: UnsupportedVersionError,
    Result.GENERAL_FAILURE: InternalError,
    Result.NOT_INITIALIZED: NotInitializedError,
    Result.VERSION_MISMATCH: UnsupportedVersionError,
    Result.INVALID_PARAMETER: InvalidArgumentError,
    Result.INTERNAL_ERROR: InternalError,
    Result.LOCAL_TRANSPORT_FAILED: LocalChannelError,
    Result.SESSION_TIMED_OUT: KivoTimeoutError,
    Result.NETWORK_FAILURE: NetworkError,
    Result.BUFFER_TOO_SMALL: InternalError,
    Result.THREAD_NOT_INITIALIZED: NotInitializedError,
    Result.NO_TARGET: NoTargetError,
}


def class_for_code(code: int, detail: Optional[ExchangeDetail] = None) -> type:
    """The one exception class of a non-zero result code (with the exchange's detail for 4103)."""
    if code == 0:
        raise ValueError("0 is success, not a failure")
    if code == Result.NETWORK_FAILURE and detail is not None:
        if detail.http_status == 401 and detail.credentials_sent:
            return AuthenticationError
        if detail.timeout:
            return KivoTimeoutError
    return _BY_CODE.get(code, DeviceRefusedError)  # type: ignore[call-overload]


__all__ = [
    "ExchangeDetail", "KivoError", "InvalidArgumentError", "NotFoundError", "AmbiguousNameError",
    "AuthenticationError", "NetworkError", "KivoTimeoutError", "DeviceRefusedError", "LocalChannelError",
    "NoTargetError", "UnsupportedVersionError", "NotInitializedError", "InternalError", "class_for_code",
]
