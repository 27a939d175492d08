"""A password on its way to the library, held where it can be wiped.

The binding keeps its copy of a password only in a bytearray (with the NUL
the C string needs) and hands the library a pointer into it, so no other
copy is made on the way; wipe() overwrites it once the call is done. Its
repr names nothing, so neither a traceback's locals nor a debugger show it.
A str the caller passed cannot be wiped by anyone; callers who care pass a
bytearray, and wipe their own.
"""
from __future__ import annotations

from typing import Any, Optional

from ._ffi import ffi


class Secret:
    __slots__ = ("_data",)

    def __init__(self, value: Any) -> None:
        self._data: Optional[bytearray] = None
        try:
            self._data = _copy(value)
        finally:
            value = None  # nothing of it in a traceback's locals

    @property
    def present(self) -> bool:
        return self._data is not None

    def pointer(self) -> Any:
        """A char* into the bytearray, or NULL without a password. Valid until wipe()."""
        if self._data is None:
            return ffi.NULL
        return ffi.from_buffer("char[]", self._data)

    def wipe(self) -> None:
        if self._data is not None:
            _wipe(self._data)
            self._data = None

    def __repr__(self) -> str:
        return "<secret>"

    __str__ = __repr__

    def __reduce__(self):
        raise TypeError("a password cannot be pickled")

    def __del__(self) -> None:
        self.wipe()


def _wipe(data: bytearray) -> None:
    data[:] = bytes(len(data))


def _copy(value: Any) -> Optional[bytearray]:
    """value as a NUL-terminated bytearray. Any failure is raised with the
    locals cleared first, so that a traceback shows nothing of it."""
    if value is None:
        return None
    problem: Optional[Exception] = None
    raw: Any = None
    data: Optional[bytearray] = None
    try:
        if isinstance(value, str):
            raw = value.encode("utf-8")
        elif isinstance(value, (bytes, bytearray, memoryview)):
            raw = memoryview(value).cast("B")
        else:
            problem = TypeError(f"the password must be str or bytes, not {type(value).__name__}")
    except (UnicodeEncodeError, TypeError, ValueError):
        problem = ValueError("the password is neither valid Unicode text nor a plain byte buffer")
    if raw is not None:
        # Sized once with room for the NUL: growing it later would leave a
        # copy behind in freed memory.
        data = bytearray(len(raw) + 1)
        data[: len(raw)] = raw
        if data.find(0, 0, len(raw)) != -1:
            _wipe(data)
            data = None
            problem = ValueError("the password must not contain a NUL character")
    raw = value = None
    if problem is not None:
        raise problem
    return data
