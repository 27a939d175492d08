"""Sessions and the questions that need none, against a real kivo-device."""
from __future__ import annotations

import os
import signal
import threading
import time
import uuid

import pytest

import kivolib


def test_the_library_and_the_device_answer():
    assert kivolib.library_version()[:2] == (2, 0)
    assert kivolib.result_text(4106)[0] == "KIVOLIB_STATUS_NO_TARGET"
    assert kivolib.result_text(2009)[0] == "DEVICE_STATUS"
    assert isinstance(kivolib.host_uuid(), uuid.UUID)


def test_a_session_asks_the_device(start_device):
    device = start_device("--timeouts", "1200,45", "--capacity", "5000")
    assert kivolib.api_version(device.url, device.user, device.password) == (1, 3)
    with kivolib.Session(device.url, device.user, device.password, ("Vendor", "App", "1.0")) as s:
        assert s.application_id >= 1
        assert s.timeouts == kivolib.Timeouts(idle=1200, second=45)
        assert s.free_space == 5000
        s.allocate("b", 1000)
        assert s.free_space == 4000
        assert s.applications() == [s.application_id]
        assert s.application_attributes(s.application_id) == ("Vendor", "App")
        with pytest.raises(kivolib.DeviceRefusedError) as e:
            s.application_attributes(999)
        assert e.value.device_status == 2008  # UNKNOWN_APPLICATION
        assert repr(s).startswith("<kivolib.Session") and str(s.application_id) in repr(s)
    assert s.closed


def test_identities_are_applications_and_the_same_identity_is_one_session(kivo_device):
    url, user, pw = kivo_device.url, kivo_device.user, kivo_device.password
    host = uuid.UUID("12345678-1234-5678-1234-567812345678")
    with kivolib.Session(url, user, pw, ("ü", "名", "1")) as a, \
            kivolib.Session(url, user, pw, ("ü", "名", "1"), host_uuid=host) as b, \
            kivolib.Session(url, user, pw, ("ü", "名", "1"), host_uuid=host.bytes_le) as c:
        assert a.application_id != b.application_id, "another host is another application"
        assert b.application_id == c.application_id, "a UUID and its 16 bytes are the same host"
        assert sorted(a.applications()) == sorted({a.application_id, b.application_id})
        assert a.application_attributes(b.application_id) == ("ü", "名")


def test_a_closed_session_refuses_calls(session):
    block = session.allocate("x", 1)
    session.close()
    session.close()  # closing twice is fine
    for call in (lambda: session.free_space, lambda: session.blocks(), lambda: block.read(),
                 lambda: session.add_group("g"), lambda: session.application_id):
        with pytest.raises(RuntimeError, match="session is closed"):
            call()


def test_remove_takes_the_application_and_its_blocks(kivo_device):
    url, user, pw = kivo_device.url, kivo_device.user, kivo_device.password
    with kivolib.Session(url, user, pw, ("t", "stays", "1")) as other:
        s = kivolib.Session(url, user, pw, ("t", "goes", "1")).register()
        s.allocate("gone", 10, kivolib.Visibility.READABLE)
        gone = s.application_id
        s.remove()
        assert s.closed
        assert gone not in other.applications()
        assert other.blocks(all=True) == []


def test_leaving_a_with_by_an_exception_keeps_that_exception(kivo_device):
    s = kivolib.Session(kivo_device.url, kivo_device.user, kivo_device.password)
    with pytest.raises(KeyError):
        with s:
            kivo_device.stop()  # the unregistration on the way out fails as well
            raise KeyError("the body's own")
    assert s.closed


def test_a_failed_close_keeps_the_session(start_device):
    device = start_device()
    s = kivolib.Session(device.url, device.user, device.password, timeout=5).register()
    device.stop()
    with pytest.raises(kivolib.NetworkError):
        s.close()
    assert not s.closed, "the library keeps a session whose unregistration failed"


@pytest.mark.parametrize("arguments, error", [
    ({"identity": ("a", "b")}, TypeError),
    ({"identity": ("a" * 65, "b", "c")}, ValueError),
    ({"identity": ("a", "b", 3)}, TypeError),
    ({"host_uuid": b"short"}, TypeError),
    ({"timeout": 0}, ValueError),
    ({"timeout": -1}, ValueError),
    ({"connect_timeout": float("nan")}, ValueError),
    ({"deadline": 3e6}, ValueError),
    ({"timeout": "5"}, TypeError),
    ({"password": 12345}, TypeError),
    ({"password": "nul\0"}, ValueError),
    ({"url": "http://h:1/\0"}, ValueError),
])
def test_bad_session_arguments_are_refused_at_once(arguments, error):
    options = {"url": "http://127.9.9.9:1/StorageService", "user": "u", "password": "p"}
    options.update(arguments)
    with pytest.raises(error):
        kivolib.Session(**options)


def test_sessions_of_one_identity_share_the_library_session(kivo_device):
    url, user, pw = kivo_device.url, kivo_device.user, kivo_device.password
    a = kivolib.Session(url, user, pw, ("t", "shared", "1")).register()
    b = kivolib.Session(url, user, pw, ("t", "shared", "1")).register()
    first = a.application_id
    assert b.application_id == first
    a.close()
    assert b.free_space > 0, "the other holder's session goes on"
    c = kivolib.Session(url, user, pw, ("t", "shared", "1")).register()
    b.close()
    c.allocate("still", 1)
    e = kivolib.Session(url, user, pw, ("t", "shared", "1")).register()
    c.remove()
    assert e.closed, "a removal ends the session for every holder"
    with kivolib.Session(url, user, pw, ("t", "shared", "1")) as d:
        assert d.application_id != first, "a removed application registers as a new one"


def test_ctrl_c_while_the_device_unregisters_leaves_the_session_closed(start_device):
    # Every request takes two seconds; SIGINT comes while the library waits
    # for the device's answer (0.8 s leaves a loaded machine time to get
    # there), so Python raises KeyboardInterrupt once the call returned and
    # the library has freed the handle. The session must not keep it: a
    # second close would offer the library a freed handle.
    device = start_device("--fault", "1:delay=2000", https=False)
    s = kivolib.Session(device.url, device.user, device.password).register()
    timer = threading.Timer(0.8, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.close()
            time.sleep(30)  # the interrupt ends the wait, if it comes that late
    finally:
        timer.join()
    assert s.closed
    s.close()
