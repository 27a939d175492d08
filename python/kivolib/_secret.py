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
        if value is None:
            return
        if isinstance(value, str):
            try:
                raw: Any = value.encode("utf-8")
            except UnicodeEncodeError:
                raise ValueError("the password is not valid Unicode text") from None
        elif isinstance(value, (bytes, bytearray, memoryview)):
            raw = memoryview(value).cast("B")
        else:
            raise TypeError(f"the password must be str or bytes, not {type(value).__name__}")
        # Sized once with room for the NUL: growing it later would leave a
        # copy behind in freed memory.
        data = bytearray(len(raw) + 1)
        data[: len(raw)] = raw
        if data.find(0, 0, len(raw)) != -1:
            _wipe(data)
            raw = value = None  # nothing of it in the traceback's locals
            raise ValueError("the password must not contain a NUL character")
        self._data = data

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
