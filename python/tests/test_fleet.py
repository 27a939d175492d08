"""kivolib.fleet against real emulated devices (kivo-device --devices N).

Each test runs a fleet over one kivo-device process serving several
devices on their own loopback addresses, some of them made to fail (HTTP
503, dropped connections, answers that never come), beside targets that
refuse connections or never complete one. What is checked is what a user
relies on: one result per target, the right class of error for each way a
device fails, no password anywhere in a result, limits that end the run,
and that a run stopped early leaves no registration on any device.
"""

from __future__ import annotations

import re
import socket
import threading
import time
import traceback

import pytest

import kivolib
from kivolib import fleet

OK, SLOW, BUSY, DROP = 1, 2, 3, 4  # device numbers of the emulator, by what they do


def _config(tmp_path, device, entries: dict[str, str], extra: dict[str, str] | None = None) -> str:
    """A devices.toml naming each URL (extra: more lines for some), the emulator's password in a file of mode 0600."""
    password = tmp_path / "lab.password"
    password.write_text(device.password + "\n")
    password.chmod(0o600)
    lines = ['[defaults]', 'user = "admin"', 'password_file = "lab.password"', '']
    for name, url in entries.items():
        lines += [f"[devices.{name}]", f'url = "{url}"', (extra or {}).get(name, ""), '']
    config = tmp_path / "devices.toml"
    config.write_text("\n".join(lines))
    config.chmod(0o600)
    return str(config)


@pytest.fixture
def silent_port():
    """A loopback address and port that never completes a TCP handshake.

    A listener with a backlog of 0 that never accepts: once its queue holds
    a connection, the kernel drops every further SYN, so a client's connect
    waits until its own limit ends it.
    """
    listener = socket.socket()
    listener.bind(("127.0.0.2", 0))
    listener.listen(0)
    fillers = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(listener.getsockname())
        fillers.append(s)
    yield listener.getsockname()
    for s in fillers + [listener]:
        s.close()


def _closed_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.3", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now: a connection is refused
    return port


def _registrations(device) -> dict[int, int]:
    """Per emulated device: registrations minus unregistrations, from its request log.

    The device writes a request's line once its answer has gone out, so the
    last unregistrations may reach the log a little after the client has
    seen them answered: the log is read again until every device is even,
    for up to 30 s, and what it holds then is the answer."""
    deadline = time.monotonic() + 30.0
    while True:
        live: dict[int, int] = {}
        for line in device.log().splitlines():
            m = re.search(r"device (\d+) .* (RegisterApplication|UnregisterApplication) .*status=0 http=200", line)
            if m:
                n = int(m.group(1))
                live[n] = live.get(n, 0) + (1 if m.group(2) == "RegisterApplication" else -1)
        if all(n == 0 for n in live.values()) or time.monotonic() > deadline:
            return live
        time.sleep(0.05)


def test_every_target_gets_one_result_with_the_class_of_its_failure(fleet_devices, silent_port, tmp_path,
                                                                     monkeypatch):
    device = fleet_devices(4, "--fault", f"{SLOW}:delay=60000", "--fault", f"{BUSY}:http-status=503",
                           "--fault", f"{DROP}:drop", "--verbose")
    urls = dict(zip(("ok", "slow", "busy", "drop"), device.urls))
    host, port = silent_port
    urls["silent"] = f"http://{host}:{port}/StorageService"
    urls["refused"] = f"http://127.0.0.3:{_closed_port()}/StorageService"
    urls["wrongpw"] = device.urls[OK - 1]
    # The same device under a second name, with a wrong password.
    config = _config(tmp_path, device, urls, {"wrongpw": 'password_env = "WRONG_PW"'})
    monkeypatch.setenv("WRONG_PW", "not-" + device.password)
    results = list(fleet.run(list(urls), "free-space", config=config, fanout=3, timeout=6.0, connect_timeout=1.5,
                             retry=2))
    by = {r.target: r for r in results}
    assert sorted(by) == sorted(urls) and len(results) == len(urls)
    assert by["ok"].ok and by["ok"].value > 0 and by["ok"].attempts == 1 and by["ok"].error is None
    assert by["ok"].url == urls["ok"]
    expected = {  # target: (class, attempts: retried only what cannot have changed anything)
        "slow": (kivolib.KivoTimeoutError, {1}),
        "busy": (kivolib.NetworkError, {3}),
        "drop": (kivolib.NetworkError, {1}),
        "refused": (kivolib.NetworkError, {3}),
        "silent": (kivolib.KivoTimeoutError, {2, 3}),  # a retry's pause may not fit the device's time
        "wrongpw": (kivolib.AuthenticationError, {1}),
    }
    for name, (cls, attempts) in expected.items():
        r = by[name]
        assert not r.ok and r.value is None, name
        assert type(r.error) is cls, (name, r.error)
        assert r.attempts in attempts, (name, r.attempts, r.error)
    assert by["busy"].error.detail.http_status == 503
    assert by["silent"].error.detail.timeout == "connect"
    assert by["refused"].error.detail.curl_code == 7
    # A device that never answers costs its own limit, not the run: the
    # sum of the limits is far beyond what the run may take.
    assert by["slow"].elapsed < 6.0 * 10
    for r in results:
        shown = repr(r) + str(r.error)
        assert device.password not in shown and "not-" + device.password not in shown
    # Every device that registered also unregistered.
    live = _registrations(device)
    assert all(n == 0 for n in live.values()), live


def test_the_pool_is_bounded_and_run_all_keeps_the_order(fleet_devices, tmp_path):
    device = fleet_devices(24, "--fault", "*:delay=20")
    config = _config(tmp_path, device, {f"d{i:02}": url for i, url in enumerate(device.urls, 1)})
    lock = threading.Lock()
    at_work, most, threads = 0, 0, set()

    def operation(session):
        nonlocal at_work, most
        with lock:
            at_work += 1
            most = max(most, at_work)
            threads.add(threading.get_ident())
        try:
            return session.free_space
        finally:
            with lock:
                at_work -= 1

    selection = "d[01-24],d07,d[05-06]"  # duplicates are worked on once
    results = fleet.run_all(selection, operation, config=config, fanout=5)
    assert [r.target for r in results] == [f"d{i:02}" for i in range(1, 25)]
    assert all(r.ok and r.value > 0 for r in results), [r for r in results if not r.ok]
    assert most <= 5 and len(threads) <= 5
    assert not [t for t in threading.enumerate() if t.name.startswith("kivolib-fleet-")]


def test_a_callable_is_not_run_again_once_it_ran(fleet_devices, tmp_path):
    device = fleet_devices(2, "--fault", "2:http-status=503")
    config = _config(tmp_path, device, {"ran": device.urls[0], "busy": device.urls[1]})
    calls = []

    def operation(session):
        calls.append(session.url)
        session.allocate("written-once", 16)
        # A busy answer after the operation changed the device: running it
        # again would allocate twice.
        detail = kivolib.ExchangeDetail(503, 0, False, None, 1, "busy")
        raise kivolib.NetworkError(4103, "KIVOLIB_STATUS_NETWORK_FAILURE", "busy", "write", detail=detail)

    by = {r.target: r for r in fleet.run("ran,busy", operation, config=config, retry=3)}
    assert by["ran"].attempts == 1 and calls == [device.urls[0]]
    assert by["busy"].attempts == 4 and by["busy"].error.detail.http_status == 503  # it never ran


def test_the_deadline_gives_unstarted_targets_their_result_at_once(fleet_devices, tmp_path):
    device = fleet_devices(4, "--fault", "*:delay=60000")
    config = _config(tmp_path, device, {f"d{i}": url for i, url in enumerate(device.urls, 1)})
    start = time.monotonic()
    results = list(fleet.run("d1,d2,d3,d4", "free-space", config=config, fanout=1, timeout=60.0, deadline=2.0))
    took = time.monotonic() - start
    assert sorted(r.target for r in results) == ["d1", "d2", "d3", "d4"]
    unstarted = [r for r in results if isinstance(r.error, fleet.DeadlineError)]
    assert len(unstarted) >= 3
    for r in results:
        assert not r.ok and isinstance(r.error, kivolib.KivoTimeoutError), r
        assert (r.attempts == 0) == isinstance(r.error, fleet.DeadlineError), r
    assert all(r.error.name == "DEADLINE" and "deadline" in str(r.error) for r in unstarted)
    # Four devices that each answer after 60 s: the run ended by its deadline.
    assert took < 60.0


def test_the_deadline_does_not_wait_for_a_thread_to_come_free(fleet_devices, tmp_path):
    device = fleet_devices(3)
    config = _config(tmp_path, device, {f"d{i}": url for i, url in enumerate(device.urls, 1)})
    gate = threading.Event()
    # The one thread is held by an operation that minds no deadline; the
    # targets behind it get their results while it is still held.
    results = fleet.run("d1,d2,d3", lambda s: gate.wait(60), config=config, fanout=1, deadline=1.0)
    seen = []
    for r in results:
        seen.append(r)
        if len(seen) == 2:
            gate.set()
    first, rest = seen[-1], seen[:2]
    assert sorted(r.target for r in rest) == ["d2", "d3"]
    assert all(isinstance(r.error, fleet.DeadlineError) and r.attempts == 0 for r in rest)
    # Its work stands (whether its time still allowed the unregistration
    # or not: a note then says so).
    assert first.target == "d1" and first.ok and first.value is True and first.attempts == 1


def test_stopping_early_starts_no_device_and_leaves_no_registration(fleet_devices, tmp_path):
    device = fleet_devices(8, "--verbose")
    config = _config(tmp_path, device, {f"d{i}": url for i, url in enumerate(device.urls, 1)})
    gate = threading.Event()
    started = []

    def operation(session):
        started.append(session.url)
        if len(started) > 1:
            assert gate.wait(60)  # held until the caller has asked the run to stop
        block = session.allocate("fleet-probe", 64)
        block.free()
        return session.application_id

    results = fleet.run([f"d{i}" for i in range(1, 9)], operation, config=config, fanout=2)
    first = next(results)
    assert first.ok
    results.stop()  # no further device from here on
    gate.set()
    results.close()  # returns once the devices at work have unregistered
    assert 2 <= len(started) <= 3  # the first, and what each of the two threads had begun
    assert list(results) == []
    live = _registrations(device)
    assert all(n == 0 for n in live.values()), live
    assert len(live) == len(started)  # devices never started were never asked


def test_a_password_file_open_to_others_is_refused_before_any_device_is_asked(fleet_devices, tmp_path):
    device = fleet_devices(2, "--verbose")
    config = _config(tmp_path, device, {"a": device.urls[0], "b": device.urls[1]})
    (tmp_path / "lab.password").chmod(0o644)
    with pytest.raises(fleet.SelectionError, match=r"is open to others \(mode 0644\): chmod 600") as e:
        fleet.run("a,b", "free-space", config=config)
    assert e.value.exit_code == 4 and device.password not in str(e.value)
    assert _registrations(device) == {}
    assert "GetApiVersion" not in device.log() and "Register" not in device.log()


GIVEN = "Given-Fleet-Pa55"


@pytest.mark.parametrize("call", [
    lambda config: fleet.run_all("a", "no-such-operation", user="admin", password=GIVEN),
    lambda config: fleet.run("bmc[1-", "free-space", user="admin", password=GIVEN),
    lambda config: fleet.select("a,bmc[1-", config=config, password=GIVEN),
    lambda config: fleet.run_all(["a", "bmc[1-"], "free-space", config=config),
])
def test_a_refused_run_holds_no_password_in_its_traceback(fleet_devices, tmp_path, call):
    # A password given or read from the configuration's file lives in the
    # locals of the frames that resolve the selection; tools that show a
    # traceback's locals (pytest --showlocals, error reporters) would print it.
    device = fleet_devices(1)
    config = _config(tmp_path, device, {"a": device.urls[0]})
    with pytest.raises(ValueError) as e:
        call(config)
    shown = "".join(traceback.TracebackException.from_exception(e.value, capture_locals=True).format())
    shown += "".join(repr(v) for frame, _ in traceback.walk_tb(e.value.__traceback__) for v in frame.f_locals.values())
    for secret in (GIVEN, device.password):
        assert secret not in shown, shown[max(0, shown.find(secret) - 300):shown.find(secret) + 30]
