"""Text on its way to the library: checked, UTF-8, NUL-terminated.

The library takes text only through its ...Utf8 functions; a Python str is
encoded strictly (a lone surrogate is refused here, as the library would
refuse its bytes). A NUL inside a name cannot cross a C string at all, and
a name beyond its limit would only be refused by the library, so both are
ValueErrors raised before any call.
"""
from __future__ import annotations

from typing import Any

from ._ffi import ffi


def encode(value: Any, what: str, limit: int | None = None) -> bytes:
    """value as UTF-8 bytes for a char* argument (cffi adds the NUL)."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    try:
        data = value.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"{what} is not valid Unicode text (it holds a lone surrogate)") from None
    if b"\0" in data:
        raise ValueError(f"{what} must not contain a NUL character")
    if limit is not None and len(data) > limit:
        raise ValueError(f"{what} {value!r} has {len(data)} UTF-8 bytes; at most {limit} are allowed")
    return data


def has_user_info(url: str) -> bool:
    """Whether url carries NAME:PASSWORD@ (or NAME@) before its host."""
    scheme = url.find("://")
    start = 0 if scheme < 0 else scheme + 3
    ends = [i for i in (url.find(c, start) for c in "/?#") if i >= 0]
    at = url.find("@", start)
    return at >= 0 and not (ends and at > min(ends))


def encode_url(value: Any, what: str = "url") -> bytes:
    """A device URL for the library. One with user information is refused
    without being repeated: the library never sends it, and the URL is shown
    in a session's repr and in every error's operation."""
    if isinstance(value, str) and has_user_info(value):
        value = None  # nothing of it in a traceback's locals
        raise ValueError(f"{what} carries user information (NAME:PASSWORD@ before the host); credentials are "
                         "never taken from a URL: give the URL without it and the user and password apart")
    return encode(value, what)


def optional(value: Any, what: str) -> Any:
    """encode(value), or NULL for None."""
    return ffi.NULL if value is None else encode(value, what)


def decode(buffer: Any) -> str:
    """The NUL-terminated UTF-8 text the library wrote into buffer."""
    return ffi.string(buffer).decode("utf-8", "replace")
