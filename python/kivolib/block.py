"""Block: one storage block of the device, as a session sees it.

A Block keeps the attributes it was last described with (refresh() asks
again). Data moves without copying more than once: a write hands the
library a pointer into the caller's buffer, a read fills one new array and
copies it out once.
"""
from __future__ import annotations

import contextlib
from typing import TYPE_CHECKING, Any, Iterator, Optional, Union

from ._call import u32
from ._ffi import ffi
from ._text import decode, encode
from .errors import KivoError
from .constants import (BLOCK_NAME_MAX_UTF8, FLAG_LOCKED, FLAG_LOCKED_BY_CALLER, FLAG_OWNED_BY_CALLER,
                        TEXT_BUFFER_SIZE, VISIBILITY_MASK, Visibility)

if TYPE_CHECKING:
    from .session import Session

# Read buffers are overwritten by the library; clearing them first is waste.
_uncleared = ffi.new_allocator(should_clear_after_alloc=False)


class Block:
    """A block: handle, name, size, visibility and the lock and owner flags."""

    __slots__ = ("session", "handle", "name", "size", "attributes")

    def __init__(self, session: "Session", handle: int, name: str, size: int, attributes: int) -> None:
        self.session = session
        self.handle = handle
        self.name = name
        self.size = size
        self.attributes = attributes  # the device's Attribute2 word

    @classmethod
    def _describe(cls, session: "Session", handle: int) -> "Block":
        b = cls(session, handle, "", 0, 0)
        b.refresh()
        return b

    def __repr__(self) -> str:
        return f"<kivolib.Block {self.handle} {self.name!r} size={self.size} {self.visibility_name}>"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Block) and other.session is self.session and other.handle == self.handle

    def __hash__(self) -> int:
        return hash((id(self.session), self.handle))

    @property
    def visibility(self) -> Union[Visibility, int]:
        v = self.attributes & VISIBILITY_MASK
        try:
            return Visibility(v)
        except ValueError:
            return v

    @property
    def visibility_name(self) -> str:
        v = self.visibility
        return v.name.lower() if isinstance(v, Visibility) else str(v)

    @property
    def is_locked(self) -> bool:
        """Whether some application held the block's lock when it was last described."""
        return bool(self.attributes & FLAG_LOCKED)

    @property
    def locked_by_me(self) -> bool:
        return bool(self.attributes & FLAG_LOCKED_BY_CALLER)

    @property
    def mine(self) -> bool:
        return bool(self.attributes & FLAG_OWNED_BY_CALLER)

    def _call(self, operation: str) -> tuple[Any, Any, Any]:
        s = self.session
        handle, state = s._begin(operation)
        return s._lib, handle, state

    def _check(self, r: int, operation: str, bytes_done: Optional[int] = None) -> None:
        if r != 0:
            raise self.session._error(r, operation, bytes_done)

    def refresh(self) -> "Block":
        """Describes the block again (size, visibility, lock, name)."""
        operation = f"describe block {self.handle}"
        lib, handle, state = self._call(operation)
        r = lib.KIVOLIB_GetBlockAttributesUtf8(handle, self.handle, state.value, state.count, state.text,
                                               TEXT_BUFFER_SIZE)
        self._check(r, operation)
        self.size = state.value[0]
        self.attributes = state.count[0]
        self.name = decode(state.text)
        return self

    def rename(self, name: str) -> None:
        operation = f"rename block {self.handle} to {name!r}"
        data = encode(name, "block name", BLOCK_NAME_MAX_UTF8)
        lib, handle, _ = self._call(operation)
        self._check(lib.KIVOLIB_SetBlockNameUtf8(handle, self.handle, data), operation)
        self.name = name

    def set_visibility(self, visibility: Visibility) -> None:
        operation = f"change the visibility of block {self.handle}"
        v = u32(visibility, "visibility")
        lib, handle, _ = self._call(operation)
        self._check(lib.KIVOLIB_SetBlockVisibility(handle, self.handle, v), operation)
        self.attributes = (self.attributes & ~VISIBILITY_MASK) | (v & VISIBILITY_MASK)

    @property
    def write_erase_limit(self) -> int:
        operation = f"ask for the write/erase limit of block {self.handle}"
        lib, handle, state = self._call(operation)
        self._check(lib.KIVOLIB_GetBlockWriteEraseLimit(handle, self.handle, state.value), operation)
        return state.value[0]

    def write(self, data: Union[bytes, bytearray, memoryview], offset: int = 0) -> int:
        """Writes data at offset; the bytes written. A failure midway raises with .bytes_done."""
        view = memoryview(data)
        if not view.c_contiguous:
            raise ValueError("data must be a contiguous buffer")
        size = u32(view.nbytes, "the data's length")
        offset = u32(offset, "offset")
        operation = f"write {size} bytes to block {self.handle} at offset {offset}"
        lib, handle, state = self._call(operation)
        if size == 0:
            return 0  # the library takes no empty transfer; nothing to write is done at once
        r = lib.KIVOLIB_WriteBlock(handle, self.handle, offset, size, state.value, ffi.from_buffer(view))
        written = state.value[0]
        self._check(r, operation, bytes_done=written)
        return written

    def read(self, size: Optional[int] = None, offset: int = 0) -> bytes:
        """Up to size bytes from offset (None: to the end of the block); fewer at the end."""
        offset = u32(offset, "offset")
        if size is None:
            self.refresh()
            size = max(0, self.size - offset)
        size = u32(size, "size")
        # A block never changes its size, so nothing lies past self.size: a
        # larger size asks no memory for bytes that cannot come.
        size = min(size, max(0, self.size - offset))
        operation = f"read {size} bytes of block {self.handle} at offset {offset}"
        lib, handle, state = self._call(operation)
        if size == 0:
            return b""
        buffer = _uncleared("uint8_t[]", size)
        r = lib.KIVOLIB_ReadBlock(handle, self.handle, offset, size, state.value, buffer)
        got = min(state.value[0], size)
        self._check(r, operation, bytes_done=got)
        return ffi.buffer(buffer, got)[:]

    def lock(self) -> None:
        operation = f"lock block {self.handle}"
        lib, handle, _ = self._call(operation)
        self._check(lib.KIVOLIB_LockBlock(handle, self.handle), operation)
        self.attributes |= FLAG_LOCKED | FLAG_LOCKED_BY_CALLER

    def unlock(self) -> None:
        operation = f"unlock block {self.handle}"
        lib, handle, _ = self._call(operation)
        self._check(lib.KIVOLIB_UnlockBlock(handle, self.handle), operation)
        self.attributes &= ~(FLAG_LOCKED | FLAG_LOCKED_BY_CALLER)

    def _unlock_quietly(self) -> None:
        """Unlocks while another exception is on its way: a failed unlock must not replace it."""
        try:
            self.unlock()
        except Exception:
            pass

    @contextlib.contextmanager
    def locked(self) -> Iterator["Block"]:
        """with block.locked(): holds the lock for the body, and unlocks also after an exception."""
        try:
            self.lock()
        except KivoError:
            raise
        except BaseException:
            # Interrupted (Ctrl-C) while the library waited for the device:
            # Python raises only once the call is back, so the device may
            # have granted the lock. It is given back; an unlock of a lock
            # never granted is refused, which changes nothing.
            self._unlock_quietly()
            raise
        try:
            yield self
        except BaseException:
            self._unlock_quietly()
            raise
        self.unlock()

    def free(self) -> None:
        operation = f"free block {self.handle}"
        lib, handle, _ = self._call(operation)
        self._check(lib.KIVOLIB_DeallocateBlock(handle, self.handle), operation)
