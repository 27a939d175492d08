"""Group: one permission group of the device, in its scope, and its members.

Members are u32 values the device keeps without interpreting them. They
travel as many to a request as the largest message holds; a device with
smaller messages refuses such a batch as too large (4099), and the batch
is then halved (as kivo does).
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterable, Union

from ._call import u32
from ._ffi import ffi
from ._lists import read_whole_list
from ._text import decode, encode
from .constants import GROUP_NAME_MAX_UTF8, LIST_PAGE_CAPACITY, TEXT_BUFFER_SIZE, Result, Scope

if TYPE_CHECKING:
    from .session import Session


class Group:
    """A permission group: scope, handle, name and permissions word."""

    __slots__ = ("session", "scope", "handle", "name", "permissions")

    def __init__(self, session: "Session", scope: int, handle: int, name: str, permissions: int) -> None:
        self.session = session
        try:
            self.scope: Union[Scope, int] = Scope(scope)
        except ValueError:
            self.scope = scope
        self.handle = handle
        self.name = name
        self.permissions = permissions

    @classmethod
    def _describe(cls, session: "Session", scope: int, handle: int) -> "Group":
        g = cls(session, scope, handle, "", 0)
        g.refresh()
        return g

    def __repr__(self) -> str:
        return f"<kivolib.Group {self.handle} {self.name!r} scope={int(self.scope)} permissions={self.permissions:#x}>"

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, Group) and other.session is self.session and other.handle == self.handle
                and other.scope == self.scope)

    def __hash__(self) -> int:
        return hash((id(self.session), int(self.scope), self.handle))

    def _call(self, operation: str) -> tuple[Any, Any, Any]:
        s = self.session
        handle, state = s._begin(operation)
        return s._lib, handle, state

    def _check(self, r: int, operation: str) -> None:
        if r != 0:
            raise self.session._error(r, operation)

    def refresh(self) -> "Group":
        operation = f"describe group {self.handle}"
        lib, handle, state = self._call(operation)
        r = lib.KIVOLIB_GetPermissionsGroupAttributesUtf8(handle, self.scope, self.handle, state.text,
                                                          TEXT_BUFFER_SIZE, state.value)
        self._check(r, operation)
        self.name = decode(state.text)
        self.permissions = state.value[0]
        return self

    def rename(self, name: str) -> None:
        operation = f"rename group {self.handle} to {name!r}"
        data = encode(name, "group name", GROUP_NAME_MAX_UTF8)
        lib, handle, _ = self._call(operation)
        self._check(lib.KIVOLIB_SetPermissionsGroupNameUtf8(handle, self.scope, self.handle, data), operation)
        self.name = name

    def set_permissions(self, permissions: int) -> None:
        operation = f"change the permissions of group {self.handle}"
        p = u32(permissions, "permissions")
        lib, handle, _ = self._call(operation)
        self._check(lib.KIVOLIB_SetPermissionsGroupPermissions(handle, self.scope, self.handle, p), operation)
        self.permissions = p

    def members(self) -> list[int]:
        operation = f"list the members of group {self.handle}"
        lib, handle, state = self._call(operation)
        scope = self.scope
        group = self.handle
        return read_whole_list(
            state,
            lambda start, total, count, ids: lib.KIVOLIB_GetPermissionsGroupMembers(handle, scope, group, start, total,
                                                                                   count, ids),
            lambda r: self.session._error(r, operation))

    def _send_members(self, ids: Iterable[int], add: bool) -> None:
        values = [u32(i, "a member") for i in ids]
        operation = f"{'add members to' if add else 'remove members from'} group {self.handle}"
        lib, handle, _ = self._call(operation)
        call = lib.KIVOLIB_AddPermissionsGroupMembers if add else lib.KIVOLIB_RemovePermissionsGroupMembers
        array = ffi.new("uint32_t[]", values) if values else ffi.NULL
        done = 0
        batch = LIST_PAGE_CAPACITY
        while done < len(values):
            n = min(batch, len(values) - done)
            r = call(handle, self.scope, self.handle, n, array + done)
            if r == Result.INVALID_PARAMETER and n > 1:
                batch = n // 2
                continue
            self._check(r, operation)
            done += n

    def add_members(self, ids: Iterable[int]) -> None:
        """Adds the members (one entry each, however often given)."""
        self._send_members(ids, True)

    def remove_members(self, ids: Iterable[int]) -> None:
        """Removes the members (one that is not present is no error)."""
        self._send_members(ids, False)

    def remove(self) -> None:
        operation = f"remove group {self.handle}"
        lib, handle, _ = self._call(operation)
        self._check(lib.KIVOLIB_RemovePermissionsGroup(handle, self.scope, self.handle), operation)
