"""The per-thread settings a session needs, applied cheaply before each call.

The library keeps the CA file, the timeouts and the deadline per thread,
so one thread may serve several sessions with different settings. Before a
session's call, apply() sets on the calling thread only what differs from
what that thread last had (ThreadState remembers it), so a thread that runs
one session's calls pays no extra library call after the first.
"""
from __future__ import annotations

import math
import time
from typing import Any, Optional

from . import _library
from ._ffi import ffi
from ._failure import error_for
from .constants import Result, UINT32_MAX
from .errors import ExchangeDetail, KivoTimeoutError

_MAX_MS = 2147483647


def milliseconds(seconds: Optional[float], what: str) -> int:
    """seconds as whole milliseconds for the library (0: the library's default)."""
    if seconds is None:
        return 0
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{what} must be a number of seconds")
    if not seconds > 0 or math.isinf(seconds):
        raise ValueError(f"{what} must be a positive number of seconds")
    ms = math.ceil(seconds * 1000)
    if ms > _MAX_MS:
        raise ValueError(f"{what} must be at most {_MAX_MS // 1000} seconds")
    return ms


class Settings:
    """What one session wants of the thread that runs its calls."""

    __slots__ = ("ca_file", "timeouts", "deadline")

    def __init__(self, ca_file: Optional[bytes], connect_ms: int, total_ms: int) -> None:
        self.ca_file = ca_file
        self.timeouts = (connect_ms, total_ms)
        self.deadline: Optional[float] = None  # time.monotonic() at which every exchange ends

    def apply(self, operation: str) -> Any:
        """Prepares the calling thread for a call of this session; its ThreadState."""
        state = _library.thread_state()
        if state.ca_file != self.ca_file:
            _check(_library.lib().KIVOLIB_SetTransportCaFile(self.ca_file or ffi.NULL), operation)
            state.ca_file = self.ca_file
        if state.timeouts != self.timeouts:
            _check(_library.lib().KIVOLIB_SetTransportTimeoutsMs(*self.timeouts), operation)
            state.timeouts = self.timeouts
        if state.deadline != self.deadline:
            lib = _library.lib()
            if self.deadline is None:
                _check(lib.KIVOLIB_SetTransportDeadlineMs(0), operation)
            else:
                left = math.ceil((self.deadline - time.monotonic()) * 1000)
                if left <= 0:
                    raise deadline_passed(operation)
                _check(lib.KIVOLIB_SetTransportDeadlineMs(min(left, _MAX_MS)), operation)
            state.deadline = self.deadline
        elif self.deadline is not None and time.monotonic() >= self.deadline:
            raise deadline_passed(operation)
        return state


def deadline_passed(operation: str) -> KivoTimeoutError:
    """What the library answers for an exchange past its deadline, without asking it."""
    name, text = _library_text(Result.NETWORK_FAILURE)
    detail = ExchangeDetail(http_status=0, curl_code=28, tls_verification_failed=False, timeout="total",
                            attempts=0, reason="the session's deadline has passed")
    return KivoTimeoutError(Result.NETWORK_FAILURE, name, text, operation, network_error=22, detail=detail)


def _library_text(code: int) -> tuple[str, str]:
    from ._failure import result_text

    return result_text(code)


def _check(r: int, operation: str) -> None:
    if r != 0:
        raise error_for(r, operation)


def u32(value: Any, what: str) -> int:
    """value as a uint32_t argument: an int in 0 .. 2**32-1."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= UINT32_MAX:
        raise ValueError(f"{what} must be between 0 and {UINT32_MAX}")
    return int(value)
