"""Each kind of failure, provoked for real, arrives as its own exception class.

The peers are real: kivo-device with its fault injection, a port nobody
listens on, a TCP listener that takes connections and never answers.
Timeouts are short (a fraction of a second) and nothing is timed: only the
kind of failure and what it carries are checked.
"""
from __future__ import annotations

import pickle
import socket
import time

import pytest

import kivolib
from kivolib import Result
from kivolib.errors import ExchangeDetail, class_for_code

# Every library code, its one class; anything else is a device status.
CLASSES = {
    Result.AUTHENTICATION_FAILED: kivolib.AuthenticationError,
    Result.UNSUPPORTED_API_VERSION: kivolib.UnsupportedVersionError,
    Result.GENERAL_FAILURE: kivolib.InternalError,
    Result.NOT_INITIALIZED: kivolib.NotInitializedError,
    Result.VERSION_MISMATCH: kivolib.UnsupportedVersionError,
    Result.INVALID_PARAMETER: kivolib.InvalidArgumentError,
    Result.INTERNAL_ERROR: kivolib.InternalError,
    Result.LOCAL_TRANSPORT_FAILED: kivolib.LocalChannelError,
    Result.SESSION_TIMED_OUT: kivolib.KivoTimeoutError,
    Result.NETWORK_FAILURE: kivolib.NetworkError,
    Result.BUFFER_TOO_SMALL: kivolib.InternalError,
    Result.THREAD_NOT_INITIALIZED: kivolib.NotInitializedError,
    Result.NO_TARGET: kivolib.NoTargetError,
}
FAILURE_CLASSES = {kivolib.AuthenticationError, kivolib.UnsupportedVersionError, kivolib.InternalError,
                   kivolib.NotInitializedError, kivolib.InvalidArgumentError, kivolib.LocalChannelError,
                   kivolib.KivoTimeoutError, kivolib.NetworkError, kivolib.NoTargetError, kivolib.DeviceRefusedError}


def test_every_result_code_maps_to_exactly_one_class():
    assert set(CLASSES) == {r for r in Result if r != Result.SUCCESS}, "a new code needs its class"
    for code in Result:
        if code == Result.SUCCESS:
            with pytest.raises(ValueError):
                class_for_code(code)
            continue
        cls = class_for_code(code)
        assert cls is CLASSES[code]
        # Exactly one: no other failure class is a base of it.
        assert [c for c in FAILURE_CLASSES if issubclass(cls, c)] == [cls], code
    for status in (1, 134, 2009, 2024, 4095, 4107, 0xFFFFFFFF):
        assert class_for_code(status) is kivolib.DeviceRefusedError


def detail(**fields):
    base = dict(http_status=0, curl_code=0, tls_verification_failed=False, timeout=None, attempts=1, reason="",
                credentials_sent=False)
    base.update(fields)
    return ExchangeDetail(**base)


@pytest.mark.parametrize("exchange, cls", [
    (detail(http_status=401, credentials_sent=True), kivolib.AuthenticationError),
    (detail(http_status=401), kivolib.NetworkError),  # a challenge nobody could answer
    (detail(timeout="total", curl_code=28), kivolib.KivoTimeoutError),
    (detail(timeout="connect", curl_code=28), kivolib.KivoTimeoutError),
    (detail(http_status=503), kivolib.NetworkError),
    (None, kivolib.NetworkError),
])
def test_a_network_failure_is_told_apart_by_its_exchange(exchange, cls):
    assert class_for_code(Result.NETWORK_FAILURE, exchange) is cls


def free_port(host: str) -> int:
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def register(url, user, password, **options):
    with kivolib.Session(url, user, password, **options) as s:
        return s.free_space


def test_a_wrong_password_is_an_authentication_error(kivo_device):
    with pytest.raises(kivolib.AuthenticationError) as e:
        register(kivo_device.url, kivo_device.user, "wrong-" + kivo_device.password)
    assert e.value.code == Result.NETWORK_FAILURE
    assert (e.value.detail.http_status, e.value.detail.credentials_sent) == (401, True)
    assert e.value.network_error


def test_a_dead_port_is_a_network_error(kivo_device):
    host = kivo_device.address
    url = f"http://{host}:{free_port(host)}/StorageService"
    with pytest.raises(kivolib.NetworkError) as e:
        register(url, "admin", "x")
    assert type(e.value) is kivolib.NetworkError
    assert e.value.detail.curl_code == 7 and e.value.detail.timeout is None  # could not connect
    assert url in str(e.value)


@pytest.mark.parametrize("options", [{"timeout": 0.3}, {"deadline": 0.3}, {"timeout": 60, "deadline": 0.3}])
def test_a_silent_peer_is_a_timeout(silent_peer, options):
    with pytest.raises(kivolib.KivoTimeoutError) as e:
        register(silent_peer, "admin", "x", **options)
    assert e.value.detail.timeout == "total"


def test_a_slow_device_times_out_and_a_patient_session_does_not(start_device):
    device = start_device("--fault", "1:delay=800")
    with pytest.raises(kivolib.KivoTimeoutError) as e:
        register(device.url, device.user, device.password, timeout=0.2)
    assert e.value.detail.timeout == "total"
    assert register(device.url, device.user, device.password, timeout=30) > 0


def test_a_deadline_ends_a_registered_session(session, kivo_device):
    s = kivolib.Session(kivo_device.url, kivo_device.user, kivo_device.password, ("t", "hurried", "1"),
                        deadline=0.5).register()
    s.free_space
    time.sleep(0.6)  # past the deadline; what is checked is only that the next call is refused
    with pytest.raises(kivolib.KivoTimeoutError) as e:
        s.free_space
    assert e.value.detail.timeout == "total"
    # Not even the unregistration goes out any more: the session ends here.
    with pytest.raises(kivolib.KivoTimeoutError):
        s.close()
    assert s.closed
    assert session.free_space > 0, "the deadline was that session's, not the thread's"


@pytest.mark.parametrize("fault, status", [("status=134", 134), ("status=2024", 2024)])
def test_a_device_status_is_a_refusal_carrying_it(start_device, fault, status):
    device = start_device("--fault", f"1:{fault}")
    with pytest.raises(kivolib.DeviceRefusedError) as e:
        register(device.url, device.user, device.password)
    assert (e.value.device_status, e.value.code, e.value.name) == (status, status, "DEVICE_STATUS")
    assert e.value.detail is None, "a refusal carries no stale network detail"


def test_an_http_status_is_a_network_error(start_device):
    device = start_device("--fault", "1:http-status=503")
    with pytest.raises(kivolib.NetworkError) as e:
        register(device.url, device.user, device.password)
    assert e.value.detail.http_status == 503


def test_an_unsupported_device_version(start_device):
    device = start_device("--api-version", "2.0")
    with pytest.raises(kivolib.UnsupportedVersionError):
        register(device.url, device.user, device.password)
    assert kivolib.api_version(device.url, device.user, device.password) == (2, 0)


def test_what_the_library_refuses_is_an_invalid_argument(kivo_device):
    # The binding passes it on; the library refuses a URL without a port.
    with pytest.raises(kivolib.InvalidArgumentError) as e:
        register(kivo_device.url.replace(":" + kivo_device.url.split(":")[2].split("/")[0], ""), "admin", "x")
    assert e.value.code == Result.INVALID_PARAMETER
    assert isinstance(e.value, ValueError)


def test_no_local_device_is_a_local_channel_error():
    # Nothing serves the local channel where this test process points the library.
    with pytest.raises(kivolib.LocalChannelError):
        kivolib.api_version()
    with pytest.raises(kivolib.LocalChannelError):
        kivolib.Session().register()


def test_a_local_device_not_in_legacy_mode_is_no_target(start_device):
    start_device("--no-http", https=False, local=True)
    with pytest.raises(kivolib.NoTargetError):
        kivolib.api_version()
    with pytest.raises(kivolib.NoTargetError):
        kivolib.Session().register()


def test_an_untrusted_certificate_and_a_trusted_one(kivo_device):
    with pytest.raises(kivolib.NetworkError) as e:
        register(kivo_device.https_url, kivo_device.user, kivo_device.password)
    assert e.value.detail.tls_verification_failed
    assert register(kivo_device.https_url, kivo_device.user, kivo_device.password, ca_file=kivo_device.ca_file) > 0
    assert kivolib.api_version(kivo_device.https_url, kivo_device.user, kivo_device.password,
                               ca_file=kivo_device.ca_file) == (1, 3)


def test_the_error_text_is_one_line_with_the_library_words(kivo_device):
    with pytest.raises(kivolib.DeviceRefusedError) as e:
        with kivolib.Session(kivo_device.url, kivo_device.user, kivo_device.password) as s:
            s.allocate("two\nlines", 0)
    text = str(e.value)
    assert "\n" not in text
    assert "allocate block 'two\\nlines'" in text
    assert e.value.text and e.value.text in text
    assert e.value.operation == "allocate block 'two\\nlines'"


def test_errors_survive_pickling(kivo_device):
    with pytest.raises(kivolib.AuthenticationError) as e:
        register(kivo_device.url, kivo_device.user, "nope")
    copy = pickle.loads(pickle.dumps(e.value))
    assert (type(copy), copy.code, copy.detail, str(copy)) == (type(e.value), e.value.code, e.value.detail,
                                                                str(e.value))


@pytest.mark.parametrize("fault, cls, code", [
    ("broken-digest", kivolib.AuthenticationError, Result.AUTHENTICATION_FAILED),  # an answer it cannot trust
    ("wrong-sequence", kivolib.AuthenticationError, Result.AUTHENTICATION_FAILED),
    ("wrong-size=100", kivolib.InternalError, Result.GENERAL_FAILURE),
    ("soap-fault", kivolib.NetworkError, Result.NETWORK_FAILURE),
    ("drop", kivolib.NetworkError, Result.NETWORK_FAILURE),
])
def test_a_lying_or_rude_device_is_refused(start_device, fault, cls, code):
    device = start_device("--fault", f"1:{fault}")
    with pytest.raises(cls) as e:
        register(device.url, device.user, device.password)
    assert type(e.value) is cls and e.value.code == code


def test_short_read_answers_still_give_every_byte(start_device):
    device = start_device("--fault", "1:short-read=7")
    data = bytes(range(256)) * 4
    with kivolib.Session(device.url, device.user, device.password) as s:
        b = s.allocate("short", len(data))
        b.write(data)
        assert b.read() == data
