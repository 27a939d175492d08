"""Many threads at once: on one Session, on Sessions of their own, and the per-thread settings."""
from __future__ import annotations

import os
import threading

import pytest

import kivolib
from kivolib import _library

THREADS = 16


def run_threads(work, count=THREADS):
    """Runs work(i) on count threads started together; their results, or the first failure."""
    results = [None] * count
    failures = []
    start = threading.Barrier(count)

    def body(i):
        try:
            start.wait()
            results[i] = work(i)
        except BaseException as e:  # noqa: BLE001 - reported to the test below
            failures.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]
    return results


def round_trips(session, i):
    """Each thread's own block, its own data, read back several times."""
    data = os.urandom(3000 + i)
    b = session.allocate(f"thread {i}", len(data))
    for _ in range(5):
        b.write(data)
        assert b.read() == data
        assert session.free_space >= 0
    return b.handle


def test_sixteen_threads_on_one_session(session):
    handles = run_threads(lambda i: round_trips(session, i))
    assert sorted(session.block_handles()) == sorted(handles)
    assert sorted(b.name for b in session.blocks()) == sorted(f"thread {i}" for i in range(THREADS))


def test_sixteen_threads_each_with_its_own_session(kivo_device):
    def work(i):
        with kivolib.Session(kivo_device.url, kivo_device.user, kivo_device.password, ("t", f"app {i}", "1")) as s:
            handle = round_trips(s, i)
            return s.application_id, [b.handle for b in s.blocks()] == [handle]

    results = run_threads(work)
    assert len({app for app, _ in results}) == THREADS
    assert all(own for _, own in results), "each session sees its own block alone"


def test_a_thread_is_released_when_it_ends(session):
    before = _library.released_threads()
    run_threads(lambda i: session.free_space)
    assert _library.released_threads() - before == THREADS
    # And an explicit release leaves the thread usable: it is prepared again.
    kivolib.release_thread()
    assert session.free_space > 0


def test_each_call_gets_its_sessions_settings_on_a_shared_thread(kivo_device):
    url, user, pw = kivo_device.https_url, kivo_device.user, kivo_device.password
    trusted = kivolib.Session(url, user, pw, ("t", "trusting", "1"), ca_file=kivo_device.ca_file).register()
    plain = kivolib.Session(kivo_device.url, user, pw, ("t", "plain", "1")).register()
    try:
        for _ in range(3):
            assert trusted.free_space > 0
            assert plain.free_space > 0
            with pytest.raises(kivolib.NetworkError) as e:
                kivolib.api_version(url, user, pw)  # no CA file: the system store does not know the test CA
            assert e.value.detail.tls_verification_failed
    finally:
        trusted.close()
        plain.close()


class CountingLibrary:
    """Stands in for the library object and counts the per-thread setting calls."""

    def __init__(self, lib):
        self._lib = lib
        self.settings = 0

    def __getattr__(self, name):
        if name.startswith("KIVOLIB_SetTransport"):
            self.settings += 1
        return getattr(self._lib, name)


def test_settings_cost_nothing_while_they_do_not_change(kivo_device, monkeypatch):
    url, user, pw = kivo_device.url, kivo_device.user, kivo_device.password
    a = kivolib.Session(url, user, pw, ("t", "a", "1"), timeout=30, connect_timeout=5, deadline=600).register()
    b = kivolib.Session(url, user, pw, ("t", "b", "1")).register()
    try:
        counting = CountingLibrary(_library.lib())
        monkeypatch.setattr(_library, "_lib", counting)
        a.free_space
        first = counting.settings
        for _ in range(20):
            a.free_space
        assert counting.settings == first, "the thread already has a's settings"
        b.free_space
        assert counting.settings == first + 2, "b puts back the timeouts and removes the deadline"
        a.free_space
        assert counting.settings == first + 4
    finally:
        monkeypatch.undo()
        a.close()
        b.close()


def test_other_threads_run_while_one_waits_in_the_library(session, silent_peer):
    # A call that waits for its peer must not hold the interpreter: the
    # calls below finish long before the waiting one's 5 seconds are up.
    entered = threading.Event()
    outcome = []

    def wait_for_the_silent_peer():
        entered.set()
        try:
            kivolib.Session(silent_peer, "u", "p", timeout=5).register()
        except kivolib.KivoTimeoutError as e:
            outcome.append(e)

    waiting = threading.Thread(target=wait_for_the_silent_peer)
    waiting.start()
    entered.wait()
    for _ in range(20):
        assert session.free_space > 0
    assert waiting.is_alive(), "the other calls did not wait for the waiting one"
    waiting.join()
    assert len(outcome) == 1


def test_a_forked_child_talks_to_the_device_on_its_own(session, kivo_device):
    # The parent's thread was prepared before the fork; the library knows a
    # thread by its kernel id, which the child's thread does not share.
    assert session.free_space > 0
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        try:
            with kivolib.Session(kivo_device.url, kivo_device.user, kivo_device.password, ("fork", "child", "1")) as s:
                answer = f"ok {s.free_space}"
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            answer = f"{type(e).__name__}: {e}"
        os.write(writer, answer.encode())
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader) as f:
        answer = f.read()
    os.waitpid(pid, 0)
    assert answer.startswith("ok "), answer
    assert session.free_space > 0, "the parent's session is untouched"
