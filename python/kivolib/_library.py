"""Finding, loading and starting libkivolib, and preparing each thread.

The library is loaded once per process (under a lock) and started with
KIVOLIB_Initialize on first use; atexit stops it. Each thread that calls it
is prepared once (KIVOLIB_InitializeCOMinThread) and released when it ends:
the preparation lives in a threading.local whose finalizer runs on the
ending thread. The thread record also remembers the per-thread transport
settings last applied (CA file, timeouts, deadline), so a session applies
only what differs from what the thread already has.
"""
from __future__ import annotations

import atexit
import ctypes.util
import os
import threading
from typing import Any, Optional

from ._ffi import ffi
from .constants import TEXT_BUFFER_SIZE

_INTERFACE_MAJOR = 2
_INTERFACE_MINOR = 0

_lock = threading.Lock()
_lib: Any = None
_path: Optional[str] = None
_version: tuple[int, int, int] = (0, 0, 0)
_stopped = False
_threads = threading.local()
# Counts the threads released (the tests check that a thread's end releases it).
_released = 0
_released_lock = threading.Lock()


def _candidates(path: Optional[str]) -> list[str]:
    if path:
        return [path]
    env = os.environ.get("KIVOLIB_LIBRARY")
    if env:
        return [env]
    found = []
    try:
        from . import _install  # written by cmake --install

        recorded = getattr(_install, "LIBRARY", None)
        if recorded:
            found.append(recorded)
    except ImportError:
        pass
    found += ["libkivolib.so.2", "libkivolib.so"]
    located = ctypes.util.find_library("kivolib")
    if located and located not in found:
        found.append(located)
    return found


def load(path: Optional[str] = None) -> None:
    """Loads and starts the library (once per process; later calls change nothing).

    The library is taken from path, else $KIVOLIB_LIBRARY, else the path that
    cmake --install recorded, else libkivolib.so.2 by the system's search.
    """
    global _lib, _path, _version
    with _lock:
        if _lib is not None:
            return
        if _stopped:
            raise RuntimeError("the library was stopped at interpreter exit")
        failures = []
        lib = None
        chosen = None
        for candidate in _candidates(path):
            try:
                lib = ffi.dlopen(candidate)
                chosen = candidate
                break
            except OSError as e:
                failures.append(f"{candidate}: {e}")
        if lib is None:
            raise OSError("cannot load libkivolib: " + "; ".join(failures))
        major = ffi.new("uint32_t*", _INTERFACE_MAJOR)
        minor = ffi.new("uint32_t*", _INTERFACE_MINOR)
        revision = ffi.new("uint32_t*", 0)
        r = lib.KIVOLIB_Initialize(major, minor, revision)
        if r != 0:
            from ._failure import error_for

            raise error_for(r, f"start the library {chosen}", lib=lib)
        _version = (major[0], minor[0], revision[0])
        _path = chosen
        _lib = lib
        atexit.register(_stop)


def lib() -> Any:
    """The loaded library, loading it on first use."""
    if _lib is None:
        load()
    return _lib


def loaded_path() -> Optional[str]:
    return _path


def version() -> tuple[int, int, int]:
    lib()
    return _version


def _stop() -> None:
    global _stopped
    with _lock:
        if _lib is None or _stopped:
            return
        _stopped = True
        release_thread()
        _lib.KIVOLIB_Uninitialize()


class ThreadState:
    """One prepared thread: what the library holds for it, and what was set on it.

    ca_file, timeouts and deadline hold the settings last applied on this
    thread; a fresh preparation has the library's defaults.
    """

    __slots__ = ("ident", "ca_file", "timeouts", "deadline", "text", "text2", "count", "total", "value",
                 "__weakref__")

    def __init__(self) -> None:
        self.ident = threading.get_ident()
        self.ca_file: Optional[bytes] = None
        self.timeouts = (0, 0)
        self.deadline: Optional[float] = None
        # Scratch outputs reused by every call of this thread.
        self.text = ffi.new("char[]", TEXT_BUFFER_SIZE)
        self.text2 = ffi.new("char[]", TEXT_BUFFER_SIZE)
        self.count = ffi.new("uint32_t*")
        self.total = ffi.new("uint32_t*")
        self.value = ffi.new("uint32_t*")

    def __del__(self) -> None:
        # Runs when the thread ends (its thread-locals go with it). Only the
        # thread itself may release its preparation.
        if threading.get_ident() == self.ident:
            _release_current()


def _release_current() -> None:
    if _lib is not None and not _stopped:
        global _released
        _lib.KIVOLIB_UninitializeCOMinThread()
        with _released_lock:
            _released += 1


def released_threads() -> int:
    """How many thread preparations were released so far."""
    return _released


def thread_state() -> ThreadState:
    """The calling thread's record, preparing the thread on its first call."""
    state = getattr(_threads, "state", None)
    if state is not None:
        return state
    library = lib()
    r = library.KIVOLIB_InitializeCOMinThread()
    if r != 0:
        from ._failure import error_for

        raise error_for(r, "prepare the thread")
    state = ThreadState()
    _threads.state = state
    return state


def _forget_after_fork() -> None:
    # The library knows a prepared thread by its kernel thread id, which a
    # forked child's thread does not share with the parent's: the record
    # copied from the parent would pass for a preparation the library has
    # not made. The child's thread is prepared again on its next call.
    state = getattr(_threads, "state", None)
    if state is not None:
        state.ident = -1  # nothing of the library's to release for it here
        del _threads.state


os.register_at_fork(after_in_child=_forget_after_fork)


def release_thread() -> None:
    """Releases the calling thread's preparation now (it is also released when the thread ends)."""
    state = getattr(_threads, "state", None)
    if state is None:
        return
    state.ident = -1  # the finalizer must not release a second time
    del _threads.state
    _release_current()
