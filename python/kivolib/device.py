"""Questions that need no session: versions, this machine's host identifier, result texts."""
from __future__ import annotations

import uuid
from typing import Optional

from . import _library
from ._call import Settings
from ._failure import error_for, result_text as _result_text
from ._ffi import ffi
from ._secret import Secret
from ._text import encode, encode_url
from .session import transport_options


def library_version() -> tuple[int, int, int]:
    """The loaded library's version (major, minor, revision)."""
    return _library.version()


def api_version(url: Optional[str] = None, user: Optional[str] = None, password: Optional[str] = None, *,
                ca_file: Optional[str] = None, cert: Optional[str] = None, cert_name: Optional[str] = None,
                kerberos: bool = False) -> tuple[int, int]:
    """The storage protocol version (major, minor) of the device at url (None: this machine's device)."""
    try:
        secret = Secret(password)
    finally:
        del password
    try:
        url_c = encode_url(url) if url is not None else None
    except ValueError:
        del url  # it holds a password: out of the traceback's locals
        raise
    where = url if url is not None else "this machine's device"
    operation = f"ask {where} for its API version"
    keep: list = []
    options = transport_options(cert, cert_name, kerberos, keep)
    settings = Settings(encode(ca_file, "ca_file") if ca_file is not None else None, 0, 0)
    lib = _library.lib()
    version = ffi.new("ApiVersion*")
    try:
        settings.apply(operation)
        if url is None:
            r = lib.KIVOLIB_GetAPIVersionUtf8(ffi.NULL, ffi.NULL, ffi.NULL, version)
        else:
            user_c = encode(user, "user") if user is not None else ffi.NULL
            r = lib.KIVOLIB_GetAPIVersionExUtf8(version, user_c, secret.pointer(), url_c, options)
    finally:
        secret.wipe()
    if r != 0:
        raise error_for(r, operation)
    return version.Major, version.Minor


def host_uuid() -> uuid.UUID:
    """This machine's host identifier, as the library sends it."""
    out = ffi.new("uint8_t[16]")
    _library.thread_state()
    r = _library.lib().KIVOLIB_GetHostUUID(out)
    if r != 0:
        raise error_for(r, "read the host identifier")
    return uuid.UUID(bytes_le=bytes(ffi.buffer(out, 16)))


def result_text(code: int) -> tuple[str, str]:
    """The library's name and sentence for a result code."""
    return _result_text(code)
