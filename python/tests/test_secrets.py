"""The password never shows, and the binding's copy of it is wiped after the call."""
from __future__ import annotations

import gc
import pickle
import traceback

import pytest

import kivolib
from kivolib._secret import Secret

WRONG = "Wr0ng-Pa55word-4711"


def every_text(error: BaseException) -> str:
    """Whatever a person or a log could see of an exception: str, repr, tracebacks with their locals."""
    parts = [str(error), repr(error), "".join(traceback.format_exception(error))]
    parts.append("".join(traceback.TracebackException.from_exception(error, capture_locals=True).format()))
    for frame, _ in traceback.walk_tb(error.__traceback__):
        parts.extend(repr(v) for v in frame.f_locals.values())
    return "\n".join(parts)


@pytest.mark.parametrize("call", [
    lambda d: kivolib.Session(d.url, d.user, WRONG).register(),
    lambda d: kivolib.Session(d.https_url, d.user, WRONG).register(),  # untrusted certificate
    lambda d: kivolib.Session(d.url.replace("http:", "https:"), d.user, WRONG, timeout=2).register(),
    lambda d: kivolib.api_version(d.url, d.user, WRONG),
    lambda d: kivolib.Session(d.url, d.user, WRONG.encode() + b"\0").register(),
    lambda d: kivolib.Session(d.url, d.user, WRONG, identity=("x", "y", 1)),
    lambda d: kivolib.Session(d.url + "\0", d.user, WRONG),
])
def test_a_failure_never_shows_the_password(kivo_device, call):
    with pytest.raises(Exception) as e:
        call(kivo_device)
    text = every_text(e.value)
    assert WRONG not in text, text[max(0, text.find(WRONG) - 300):text.find(WRONG) + 30]


@pytest.mark.parametrize("call", [
    lambda d: kivolib.Session(d.url.replace("//", "//admin:" + WRONG + "@"), d.user, d.password),
    lambda d: kivolib.api_version(d.url.replace("//", "//admin:" + WRONG + "@"), d.user, d.password),
])
def test_a_url_with_a_password_in_it_is_refused_without_repeating_it(kivo_device, call):
    # The library never sends user information, but the URL would otherwise
    # be shown in the session's repr and in every error's operation.
    with pytest.raises(ValueError, match="user information") as e:
        call(kivo_device)
    text = every_text(e.value)
    assert WRONG not in text, text[max(0, text.find(WRONG) - 300):text.find(WRONG) + 30]


def test_nothing_of_a_working_session_shows_the_password(kivo_device):
    with kivolib.Session(kivo_device.url, kivo_device.user, kivo_device.password) as s:
        b = s.allocate("b", 1)
        g = s.add_group("g")
        texts = [repr(s), str(s), repr(b), repr(g), repr(vars(s)), repr(kivo_device)]
        with pytest.raises(kivolib.DeviceRefusedError) as e:
            b.write(b"xx")
        texts.append(every_text(e.value))
    assert all(kivo_device.password not in t for t in texts)


@pytest.mark.parametrize("password", ["text ünïcode", b"bytes", bytearray(b"a bytearray"), memoryview(b"a view")])
def test_the_bindings_copy_is_wiped_after_the_call(kivo_device, password):
    for url in (kivo_device.url, "http://" + kivo_device.address + ":1/StorageService"):
        s = kivolib.Session(url, kivo_device.user, password)
        held = s._secret._data
        assert bytes(held[:-1]) == (password.encode() if isinstance(password, str) else bytes(password))
        try:
            s.register()  # refused (a wrong password, then a dead port), so nothing stays registered
        except kivolib.KivoError:
            pass
        assert held == bytearray(len(held)), "every byte of the copy is overwritten"
    if isinstance(password, bytearray):
        assert password == bytearray(b"a bytearray"), "the caller's own buffer is the caller's"


def test_a_session_that_wiped_its_password_says_so_when_registered_again(kivo_device):
    s = kivolib.Session(kivo_device.url, kivo_device.user, kivo_device.password).register()
    s.close()
    with pytest.raises(RuntimeError, match="password"):
        s.register()


def test_a_secret_does_not_travel():
    secret = Secret("travel")
    assert repr(secret) == str(secret) == "<secret>"
    with pytest.raises(TypeError):
        pickle.dumps(secret)
    held = secret._data
    del secret
    gc.collect()
    assert held == bytearray(len(held)), "a dropped secret is wiped too"
