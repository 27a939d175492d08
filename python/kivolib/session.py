"""Session: one application registered with one device, and what it can ask.

A Session holds the library's ApplicationHandle from register() to close()
(or remove()). Its calls may come from any number of threads at once: the
library serialises the calls on one handle, and each call first applies
this session's per-thread settings (CA file, timeouts, deadline) on the
calling thread. Registering the same identity with the same URL and user
again gives the library's same handle: Session objects of one identity
share one library session, which the binding unregisters when the last of
them closes (remove() ends it for all of them at once).
"""
from __future__ import annotations

import threading
import time
import uuid
import weakref
from typing import Any, NamedTuple, Optional, Union

from . import _library
from ._call import Settings, milliseconds, u32
from ._failure import error_for
from ._ffi import ffi
from ._lists import read_whole_list
from ._secret import Secret
from ._text import decode, encode, encode_url
from .block import Block
from .constants import (BLOCK_NAME_MAX_UTF8, FLAG_OWNED_BY_CALLER, GROUP_NAME_MAX_UTF8, IDENTITY_MAX_UTF8,
                        LIST_OWN_BLOCKS, LIST_VISIBLE_BLOCKS, TEXT_BUFFER_SIZE, Scope, Visibility)
from .errors import AmbiguousNameError, KivoError, KivoTimeoutError, NotFoundError
from .group import Group

DEFAULT_IDENTITY = ("kivolib", "python", "1.0")

# A URL naming this machine: the library asks this machine's device over the
# local channel whether it serves such URLs, and then uses the local channel.
_LOCAL_URL = b"http://127.0.0.1:16992/StorageService"


# The Session objects that hold each library handle (registrations of one
# identity share it); guarded by _holders_lock.
_holders: dict[int, "weakref.WeakSet[Session]"] = {}
_holders_lock = threading.Lock()


def _key(handle: Any) -> int:
    return int(ffi.cast("uintptr_t", handle))


def _hold(handle: Any, session: "Session") -> None:
    with _holders_lock:
        _holders.setdefault(_key(handle), weakref.WeakSet()).add(session)


def _release(handle: Any, session: "Session") -> bool:
    """Drops session from the holders of handle; whether it was the last."""
    with _holders_lock:
        holders = _holders.get(_key(handle))
        if holders is None:
            return True
        holders.discard(session)
        if len(holders) > 0:
            return False
        del _holders[_key(handle)]
        return True


def _forget(handle: Any) -> None:
    """The library session is gone: every Session that held it is closed (its address may be reused)."""
    with _holders_lock:
        for other in list(_holders.pop(_key(handle), ())):
            other._handle = None


class Timeouts(NamedTuple):
    """The device's idle timeout of a session and its second timeout value, in seconds."""

    idle: int
    second: int


def transport_options(cert: Optional[str], cert_name: Optional[str], kerberos: bool, keep: list) -> Any:
    """A TransportOptions record (or NULL for the defaults); keep holds what it points to."""
    if cert is None and cert_name is None and not kerberos:
        return ffi.NULL
    options = ffi.new("TransportOptions*")
    if cert is not None:
        keep.append(ffi.new("char[]", encode(cert, "cert")))
        options.clientCertificate = keep[-1]
    if cert_name is not None:
        keep.append(ffi.new("char[]", encode(cert_name, "cert_name")))
        options.clientCertificateName = keep[-1]
    options.useKerberos = 1 if kerberos else 0
    keep.append(options)
    return options


def host_uuid_bytes(value: Any) -> Any:
    if value is None:
        return ffi.NULL
    if isinstance(value, uuid.UUID):
        return ffi.new("uint8_t[16]", value.bytes_le)
    if isinstance(value, (bytes, bytearray)) and len(value) == 16:
        return ffi.new("uint8_t[16]", bytes(value))
    raise TypeError("host_uuid must be a uuid.UUID or 16 bytes")


def _one_named(found: list, what: str, name: str) -> Any:
    """The one entry of found, None for none; names may repeat, so several are an error."""
    if len(found) > 1:
        handles = ", ".join(str(x.handle) for x in found)
        raise AmbiguousNameError(0, "AMBIGUOUS_NAME", f"{what}s {handles} carry this name; use {what}_at(handle)",
                                 f"find {what} {name!r}")
    return found[0] if found else None


class Session:
    """An application registered with a device (url), or with this machine's device (url None)."""

    def __init__(self, url: Optional[str] = None, user: Optional[str] = None,
                 password: Union[str, bytes, bytearray, None] = None,
                 identity: tuple[str, str, str] = DEFAULT_IDENTITY, *,
                 host_uuid: Union[uuid.UUID, bytes, None] = None, ca_file: Optional[str] = None,
                 cert: Optional[str] = None, cert_name: Optional[str] = None, kerberos: bool = False,
                 connect_timeout: Optional[float] = None, timeout: Optional[float] = None,
                 deadline: Optional[float] = None) -> None:
        # What repr() shows is set first: a traceback's locals may show a
        # Session that failed to finish __init__.
        self._handle: Any = None
        self._application_id = 0
        self.url = None
        self.user = user
        # From here on the password lives only in the Secret.
        try:
            self._secret = Secret(password)
        finally:
            del password
        try:
            self._url = encode_url(url) if url is not None else None
        except ValueError:
            del url  # it holds a password: out of the traceback's locals
            raise
        self.url = url
        if not (isinstance(identity, tuple) and len(identity) == 3):
            raise TypeError("identity must be a tuple of three str")
        self.identity = identity
        self._identity = tuple(encode(s, "an identity string", IDENTITY_MAX_UTF8) for s in identity)
        self._user = encode(user, "user") if user is not None else None
        self._host_uuid = host_uuid_bytes(host_uuid)
        self._keep: list = []
        self._options = transport_options(cert, cert_name, kerberos, self._keep)
        self._settings = Settings(encode(ca_file, "ca_file") if ca_file is not None else None,
                                  milliseconds(connect_timeout, "connect_timeout"),
                                  milliseconds(timeout, "timeout"))
        self._deadline = milliseconds(deadline, "deadline") / 1000 if deadline is not None else None
        self._lib: Any = None
        self._state_lock = threading.Lock()

    # ---- life -------------------------------------------------------------------------------

    def register(self) -> "Session":
        """Registers the application (once; a registered session returns at once)."""
        with self._state_lock:
            if self._handle is not None:
                return self
            if not self._secret.present and self.user is not None and self.url is not None:
                raise RuntimeError("the session has no password (it is wiped after registration)")
            lib = _library.lib()
            if self._deadline is not None:
                self._settings.deadline = time.monotonic() + self._deadline
            where = self.url if self.url is not None else "this machine's device"
            operation = f"register with {where}"
            state = self._settings.apply(operation)
            url = self._url
            user = self._user
            if url is None:
                # Only a device that takes requests over the local channel is
                # this machine's device; otherwise the library says which it is
                # (no target, or no local channel).
                version = ffi.new("ApiVersion*")
                r = lib.KIVOLIB_GetAPIVersionUtf8(ffi.NULL, ffi.NULL, ffi.NULL, version)
                if r != 0:
                    raise error_for(r, operation)
                url = _LOCAL_URL
                if user is None:
                    user = b""
            handle = ffi.new("ApplicationHandle*")
            password = self._secret.pointer() if self._secret.present else (b"" if self.url is None else ffi.NULL)
            try:
                r = lib.KIVOLIB_RegisterApplicationUtf8(handle, user if user is not None else ffi.NULL, password,
                                                        url, self._host_uuid, *self._identity, self._options)
            finally:
                del password
                self._secret.wipe()
            if r != 0:
                raise error_for(r, operation)
            _hold(handle[0], self)
            lib.KIVOLIB_GetCurrentApplicationHandle(handle[0], state.value)
            self._application_id = state.value[0]
            self._lib = lib
            self._handle = handle[0]
            return self

    def close(self) -> None:
        """Unregisters (when no other Session of the same identity still holds the library's session).

        On failure the session stays registered and the error is raised."""
        with self._state_lock:
            handle = self._handle
            if handle is None:
                return
            if not _release(handle, self):
                self._handle = None
                return
            try:
                self._settings.apply("unregister")
            except KivoTimeoutError:
                # Past the session's deadline nothing can be sent any more, so
                # the session is of no further use: it ends here, and the
                # library drops its record when it stops.
                self._handle = None
                raise
            # The handle goes before the call: a Ctrl-C is raised only once
            # the call has returned, and the library has then already freed
            # a handle this session must not offer it again.
            self._handle = None
            r = self._lib.KIVOLIB_UnregisterApplication(handle)
            if r != 0:
                self._handle = handle
                _hold(handle, self)
                raise error_for(r, "unregister", handle=handle)

    def remove(self) -> None:
        """Removes the application from the device, with its blocks and groups, and ends the session."""
        with self._state_lock:
            handle = self._live()
            self._settings.apply("remove the application")
            r = self._lib.KIVOLIB_RemoveApplication(handle)
            if r != 0:
                raise error_for(r, "remove the application", handle=handle)
            _forget(handle)
            self._handle = None

    def __enter__(self) -> "Session":
        return self.register()

    def __exit__(self, kind: Any, value: Any, trace: Any) -> None:
        if kind is None:
            self.close()
            return
        # An exception is on its way: a failed unregistration must not hide
        # it. The library still ends the session when it stops.
        try:
            self.close()
        except KivoError:
            with self._state_lock:
                if self._handle is not None:
                    _release(self._handle, self)
                self._handle = None

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __repr__(self) -> str:
        state = f"application {self._application_id}" if self._handle is not None else "closed"
        where = self.url if self.url is not None else "local device"
        return f"<kivolib.Session {where!r} user={self.user!r} {state}>"

    # ---- calls ------------------------------------------------------------------------------

    def _live(self) -> Any:
        handle = self._handle
        if handle is None:
            raise RuntimeError("session is closed")
        return handle

    def _begin(self, operation: str) -> tuple[Any, Any]:
        """The handle and the prepared thread's record for one call."""
        handle = self._live()
        return handle, self._settings.apply(operation)

    def _error(self, r: int, operation: str, bytes_done: Optional[int] = None) -> KivoError:
        return error_for(r, operation, handle=self._handle, bytes_done=bytes_done)

    @property
    def application_id(self) -> int:
        self._live()
        return self._application_id

    @property
    def free_space(self) -> int:
        """Bytes the device has available for new blocks."""
        handle, state = self._begin("ask for the free space")
        r = self._lib.KIVOLIB_GetBytesAvailable(handle, state.value)
        if r != 0:
            raise self._error(r, "ask for the free space")
        return state.value[0]

    @property
    def timeouts(self) -> Timeouts:
        handle, state = self._begin("ask for the timeouts")
        r = self._lib.KIVOLIB_GetTimeoutValues(handle, state.value, state.count)
        if r != 0:
            raise self._error(r, "ask for the timeouts")
        return Timeouts(state.value[0], state.count[0])

    def applications(self) -> list[int]:
        """The identifiers of every application registered with the device."""
        operation = "list the applications"
        handle, state = self._begin(operation)
        lib = self._lib
        return read_whole_list(
            state, lambda start, total, count, ids: lib.KIVOLIB_GetRegisteredApplications(handle, start, total, count, ids),
            lambda r: self._error(r, operation))

    def application_attributes(self, app_id: int) -> tuple[str, str]:
        """Identity strings 1 and 2 of the application app_id."""
        operation = f"describe application {app_id}"
        app_id = u32(app_id, "app_id")
        handle, state = self._begin(operation)
        r = self._lib.KIVOLIB_GetApplicationAttributesUtf8(handle, app_id, state.text, TEXT_BUFFER_SIZE,
                                                           state.text2, TEXT_BUFFER_SIZE)
        if r != 0:
            raise self._error(r, operation)
        return decode(state.text), decode(state.text2)

    # ---- blocks -----------------------------------------------------------------------------

    def block_handles(self, all: bool = False) -> list[int]:
        """Handles of the session's own blocks, or (all) of every block it may see."""
        operation = "list the blocks"
        handle, state = self._begin(operation)
        which = LIST_VISIBLE_BLOCKS if all else LIST_OWN_BLOCKS
        lib = self._lib
        return read_whole_list(
            state, lambda start, total, count, ids: lib.KIVOLIB_GetAllocatedBlocks(handle, which, start, total, count, ids),
            lambda r: self._error(r, operation))

    def blocks(self, all: bool = False) -> list[Block]:
        """The session's own blocks, or (all) every block it may see, described."""
        return [Block._describe(self, h) for h in self.block_handles(all)]

    def block_at(self, handle: int) -> Block:
        """The block of this handle, described."""
        return Block._describe(self, u32(handle, "handle"))

    def find_block(self, name: str) -> Optional[Block]:
        """The one block named name (the session's own first), or None."""
        encode(name, "block name", BLOCK_NAME_MAX_UTF8)
        mine, others = [], []
        for b in self.blocks(all=True):
            if b.name == name:
                (mine if b.mine else others).append(b)
        return _one_named(mine or others, "block", name)

    def block(self, name: str) -> Block:
        """The one block named name; NotFoundError when none is."""
        b = self.find_block(name)
        if b is None:
            raise NotFoundError(0, "NOT_FOUND", "no block the session may see carries this name", f"find block {name!r}")
        return b

    def allocate(self, name: str, size: int, visibility: Visibility = Visibility.PRIVATE) -> Block:
        """A new block of size bytes (zero-filled), named name."""
        operation = f"allocate block {name!r}"
        data = encode(name, "block name", BLOCK_NAME_MAX_UTF8)
        size = u32(size, "size")
        vis = u32(visibility, "visibility")
        handle, state = self._begin(operation)
        r = self._lib.KIVOLIB_AllocateBlockUtf8(handle, size, vis, data, state.value)
        if r != 0:
            raise self._error(r, operation)
        return Block(self, state.value[0], name, size, vis | FLAG_OWNED_BY_CALLER)

    # ---- groups -----------------------------------------------------------------------------

    def group_handles(self, scope: Scope = Scope.APPLICATION) -> list[int]:
        operation = "list the groups"
        scope = u32(scope, "scope")
        handle, state = self._begin(operation)
        lib = self._lib
        address = ffi.new("uint32_t*[1]")

        def page(start: int, total: Any, count: Any, ids: Any) -> int:
            address[0] = ids
            return lib.KIVOLIB_GetPermissionsGroups(handle, scope, start, total, count, address)

        return read_whole_list(state, page, lambda r: self._error(r, operation))

    def groups(self, scope: Scope = Scope.APPLICATION) -> list[Group]:
        """The permission groups of scope, described."""
        return [Group._describe(self, scope, h) for h in self.group_handles(scope)]

    def group_at(self, handle: int, scope: Scope = Scope.APPLICATION) -> Group:
        return Group._describe(self, u32(scope, "scope"), u32(handle, "handle"))

    def find_group(self, name: str, scope: Scope = Scope.APPLICATION) -> Optional[Group]:
        """The one group of scope named name, or None."""
        encode(name, "group name", GROUP_NAME_MAX_UTF8)
        return _one_named([g for g in self.groups(scope) if g.name == name], "group", name)

    def group(self, name: str, scope: Scope = Scope.APPLICATION) -> Group:
        g = self.find_group(name, scope)
        if g is None:
            raise NotFoundError(0, "NOT_FOUND", "no group of this scope carries this name", f"find group {name!r}")
        return g

    def add_group(self, name: str, permissions: int = 0, scope: Scope = Scope.APPLICATION) -> Group:
        """A new permission group of scope."""
        operation = f"add group {name!r}"
        data = encode(name, "group name", GROUP_NAME_MAX_UTF8)
        permissions = u32(permissions, "permissions")
        scope = u32(scope, "scope")
        handle, state = self._begin(operation)
        r = self._lib.KIVOLIB_AddPermissionsGroupUtf8(handle, scope, permissions, data, state.value)
        if r != 0:
            raise self._error(r, operation)
        return Group(self, scope, state.value[0], name, permissions)
