"""Turns a failed call into the right exception, with what the library knows of it.

The network error value and the exchange detail describe the calling
thread's last failed remote exchange; they are attached only when they are
this failure's own (the same network error value, as kivo checks it), so a
device's refusal never carries the detail of an older network failure.
"""
from __future__ import annotations

from typing import Any, Optional

from ._ffi import ffi
from .constants import EXCHANGE_CREDENTIALS_SENT, Result
from .errors import ExchangeDetail, KivoError, class_for_code

_NETWORK_CODES = (Result.NETWORK_FAILURE, Result.AUTHENTICATION_FAILED)


def result_text(code: int, lib: Any = None) -> tuple[str, str]:
    if lib is None:
        from . import _library

        lib = _library.lib()
    name = ffi.new("char**")
    text = ffi.new("char**")
    if lib.KIVOLIB_GetResultText(code & 0xFFFFFFFF, name, text) != 0:
        return ("UNKNOWN", "")
    decode = lambda p: ffi.string(p).decode("utf-8", "replace") if p != ffi.NULL else ""  # noqa: E731
    return decode(name[0]), decode(text[0])


def _exchange_detail(lib: Any, handle: Any) -> tuple[Optional[int], Optional[ExchangeDetail]]:
    value = ffi.new("uint32_t*")
    lib.KIVOLIB_GetLastNetworkError(handle if handle is not None else ffi.NULL, value)
    record = ffi.new("KIVOLIB_ExchangeDetail*")
    record.size = ffi.sizeof("KIVOLIB_ExchangeDetail")
    if lib.KIVOLIB_GetLastExchangeDetail(record) != 0:
        return (value[0] or None), None
    network_error = value[0]
    if handle is None and record.networkError:
        # Without a session the library-wide value may be another thread's.
        network_error = record.networkError
    if not network_error or record.networkError != network_error:
        return (network_error or None), None
    return network_error, ExchangeDetail(
        http_status=record.httpStatus,
        curl_code=record.curlCode,
        tls_verification_failed=bool(record.tlsVerificationFailed),
        timeout=ExchangeDetail.timeout_word(record.timeout),
        attempts=record.attempts,
        reason=ffi.string(record.reason, 256).decode("utf-8", "replace"),
        credentials_sent=bool(record.flags & EXCHANGE_CREDENTIALS_SENT),
    )


def error_for(code: int, operation: str, *, handle: Any = None, lib: Any = None,
              bytes_done: Optional[int] = None) -> KivoError:
    """The exception for the non-zero result code of the call that did operation."""
    if lib is None:
        from . import _library

        lib = _library.lib()
    name, text = result_text(code, lib)
    network_error: Optional[int] = None
    detail: Optional[ExchangeDetail] = None
    if code in _NETWORK_CODES:
        network_error, detail = _exchange_detail(lib, handle)
    cls = class_for_code(code, detail)
    return cls(code, name, text, operation, network_error=network_error, detail=detail, bytes_done=bytes_done)
