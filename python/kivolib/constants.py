"""Numbers of the C interface and of the device, as Python enums.

Result mirrors the KIVOLIB_STATUS_ codes of include/kivolib.h. Visibility,
Scope and the list selectors are the device's words as kivo shows them
(cli/device_words.h): the library carries them without interpreting them.
"""
from __future__ import annotations

import enum


class Result(enum.IntEnum):
    """The library's own result codes (any other non-zero code is a device status)."""

    SUCCESS = 0
    AUTHENTICATION_FAILED = 6
    UNSUPPORTED_API_VERSION = 7
    GENERAL_FAILURE = 4096
    NOT_INITIALIZED = 4097
    VERSION_MISMATCH = 4098
    INVALID_PARAMETER = 4099
    INTERNAL_ERROR = 4100
    LOCAL_TRANSPORT_FAILED = 4101
    SESSION_TIMED_OUT = 4102
    NETWORK_FAILURE = 4103
    BUFFER_TOO_SMALL = 4104
    THREAD_NOT_INITIALIZED = 4105
    NO_TARGET = 4106


class Visibility(enum.IntEnum):
    """Who may see a block: only its owner, every application (read), or every application (write)."""

    PRIVATE = 0
    READABLE = 1
    WRITABLE = 2


class Scope(enum.IntEnum):
    """Where a permission group lives: the application's own, or device-wide."""

    APPLICATION = 0
    DEVICE = 1


class Permission(enum.IntFlag):
    """A group's permissions word. The device stores it as given and names no bits."""

    NONE = 0


class Timeout(enum.IntEnum):
    """Which limit ended an exchange (KIVOLIB_TIMEOUT_)."""

    NONE = 0
    CONNECT = 1
    TOTAL = 2
    IDLE = 3


# Text limits in UTF-8 bytes without the terminating NUL.
IDENTITY_MAX_UTF8 = 64
BLOCK_NAME_MAX_UTF8 = 32
GROUP_NAME_MAX_UTF8 = 16
DEVICE_TEXT_MAX_UTF8 = 4160

# Every text output buffer holds the longest text a device can send and its
# NUL, so the library never answers "buffer too small" to the binding.
TEXT_BUFFER_SIZE = DEVICE_TEXT_MAX_UTF8 + 1

EXCHANGE_DETAIL_MIN_SIZE = 288
EXCHANGE_CREDENTIALS_SENT = 0x01

# Block attributes: Attribute2 holds the visibility in bits 0..7 and these flags.
VISIBILITY_MASK = 0xFF
FLAG_LOCKED = 0x100
FLAG_LOCKED_BY_CALLER = 0x200
FLAG_OWNED_BY_CALLER = 0x400

LIST_OWN_BLOCKS = 0
LIST_VISIBLE_BLOCKS = 1

# Largest number of entries one list page can carry (a 4160-byte message).
LIST_PAGE_CAPACITY = 1028

UINT32_MAX = 0xFFFFFFFF
