"""kivolib: the storage service of the machine's management controller, from Python.

A binding over libkivolib.so (cffi, ABI mode). The library is loaded and
started on first use; each thread is prepared for it on its first call.

    import kivolib
    with kivolib.Session("http://bmc:16992/StorageService", "admin", password) as s:
        block = s.allocate("settings", 4096)
        block.write(b"hello")
"""
from __future__ import annotations

from ._library import load, release_thread
from .block import Block
from .constants import Permission, Result, Scope, Timeout, Visibility
from .device import api_version, host_uuid, library_version, result_text
from .errors import (AmbiguousNameError, AuthenticationError, DeviceRefusedError, ExchangeDetail, InternalError,
                     InvalidArgumentError, KivoError, KivoTimeoutError, LocalChannelError, NetworkError, NoTargetError,
                     NotFoundError, NotInitializedError, UnsupportedVersionError)
from .group import Group
from .session import DEFAULT_IDENTITY, Session, Timeouts

__all__ = [
    "load", "release_thread", "library_version", "api_version", "host_uuid", "result_text",
    "Session", "Timeouts", "Block", "Group", "DEFAULT_IDENTITY",
    "Visibility", "Scope", "Permission", "Result", "Timeout",
    "KivoError", "InvalidArgumentError", "NotFoundError", "AmbiguousNameError", "AuthenticationError",
    "NetworkError", "KivoTimeoutError", "DeviceRefusedError", "LocalChannelError", "NoTargetError",
    "UnsupportedVersionError", "NotInitializedError", "InternalError", "ExchangeDetail",
]
