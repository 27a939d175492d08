"""One operation on many devices: kivolib's fleet runs.

    for r in kivolib.fleet.run("rack1,bmc[001-250].lab", "free-space", config="devices.toml"):
        print(r.target, r.value if r.ok else r.error)

The targets are resolved as `kivo` resolves the same selection (names and
groups of devices.toml, host ranges, URLs; see _targets), everything that
can be refused before any device is asked: a typo in the file, a bad
range, a password file others can read. Then a bounded pool of threads
works on the devices, each device's whole sequence on one thread: register
with that device's settings, the operation, unregister.

Limits, as in kivo's fleet mode: ``timeout`` is each device's whole budget
(its registration, the operation, its unregistration and any retries),
``connect_timeout`` each connection's, ``deadline`` the run's: a device not
started by then gets its result at once, with attempts 0 and a
DeadlineError. ``retry`` runs a device's sequence again only after a
failure that cannot have changed anything on the device (no connection was
made, or HTTP 503), with a pause that grows and is jittered and that must
fit in what is left of the device's time. A callable operation is run
again only when the failure came before it ran (at registration): what it
did before a later failure might otherwise be done twice. The built-in
operations only read, and are retried as kivo retries them.

Results come as each device completes. The caller may stop early (break
out of the loop, or close the generator): no further device is started,
those at work finish their sequence (so that no registration is left on a
device) before the generator returns. No result holds a password.
"""

from __future__ import annotations

import functools
import math
import os
import queue
import random
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from . import _targets
from ._targets_errors import SelectionError
from .errors import KivoError, KivoTimeoutError

__all__ = ["FleetResult", "FleetRun", "DeadlineError", "SelectionError", "OPERATIONS", "run", "run_all", "select"]

_FANOUT_MAX = 1024
_RETRY_MAX = 100
_SECONDS_MAX = 30 * 24 * 3600.0
_CURLE_COULDNT_CONNECT = 7


@dataclass(frozen=True)
class FleetResult:
    """What one device's sequence gave.

    ``value`` is the operation's return value when ``ok``, ``error`` the
    exception when not (a KivoError from the library, a DeadlineError, or
    whatever the operation raised). ``elapsed`` is the device's time in
    seconds, retries and pauses included; ``attempts`` how many sequences
    ran (0: the device was never asked). ``notes`` says what went wrong
    without failing the device (an unregistration the device will end by
    itself after its idle timeout).
    """

    target: str
    url: str | None
    ok: bool
    value: Any = None
    error: BaseException | None = None
    elapsed: float = 0.0
    attempts: int = 0
    notes: tuple[str, ...] = ()


class DeadlineError(KivoTimeoutError):
    """The run's deadline passed before this device was started."""

    def __init__(self, target: str) -> None:
        super().__init__(0, "DEADLINE", "the run's deadline passed before this device was started",
                         f"start on {target}")


def _free_space(session: Any) -> int:
    return session.free_space


def _timeouts(session: Any) -> Any:
    return session.timeouts


def _blocks(session: Any) -> list[dict[str, Any]]:
    return [{"handle": b.handle, "name": b.name, "size": b.size, "visibility": b.visibility_name}
            for b in session.blocks()]


def _applications(session: Any) -> list[int]:
    return session.applications()


# The operations a string names; anything else is a callable of a Session.
OPERATIONS: dict[str, Callable[[Any], Any]] = {
    "free-space": _free_space,
    "timeouts": _timeouts,
    "blocks": _blocks,
    "applications": _applications,
}


def safe_to_repeat(error: BaseException) -> bool:
    """Whether a failed sequence cannot have changed anything on the device.

    No connection was made (refused, or not within the connect limit), or
    the device answered HTTP 503, which a server sends for a request it did
    not take. Never a refused password, a timeout once the request was sent,
    a connection dropped after it, or a status of the device: the request
    may have been carried out, and a write must not run twice.
    """
    detail = getattr(error, "detail", None)
    if not isinstance(error, KivoError) or detail is None:
        return False
    if detail.http_status == 503:
        return True
    if detail.timeout == "connect":
        return True
    return detail.curl_code == _CURLE_COULDNT_CONNECT and not detail.http_status


def retry_pause(attempt: int) -> float:
    """Seconds to wait before retry number attempt: 0.1 doubled up to 2, jittered to half of it or more."""
    full = min(0.1 * (1 << min(max(attempt - 1, 0), 5)), 2.0)
    return random.uniform(full / 2, full)


def _seconds(value: Any, what: str, *, optional: bool = False) -> float | None:
    if value is None and optional:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number of seconds")
    if not 0 < value <= _SECONDS_MAX or math.isnan(value):
        raise ValueError(f"{what} must be more than 0 and at most 30 days")
    return float(value)


def _count(value: Any, what: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int")
    if not low <= value <= high:
        raise ValueError(f"{what} must be between {low} and {high}")
    return value


def _refused_without_locals(function: Callable[..., Any]) -> Callable[..., Any]:
    """Raises a refusal of function without the frames below it.

    Resolving a selection holds the password (given, or read from a file or
    the environment) in the locals of many frames; tools that show a
    traceback's locals would print it. A refusal says in its message what
    was refused, so it is raised from here on, with these locals cleared.
    """
    @functools.wraps(function)
    def call(*args: Any, **kwargs: Any) -> Any:
        try:
            return function(*args, **kwargs)
        except Exception as e:
            args = kwargs = None  # type: ignore[assignment]
            raise e.with_traceback(None) from None
    return call


@_refused_without_locals
def select(targets: str | Iterable[str], *, config: str | os.PathLike[str] | None = None,
           url_template: str | None = None, user: str | None = None, password: str | None = None,
           password_file: str | os.PathLike[str] | None = None, identity: tuple[str, str, str] | None = None,
           ca_file: str | os.PathLike[str] | None = None, cert: str | os.PathLike[str] | None = None,
           cert_name: str | None = None, kerberos: bool = False,
           host_uuid: uuid.UUID | str | None = None) -> list[_targets.Target]:
    """The devices a run on targets would work on, with their settings (what `kivo targets` shows).

    A str is read as kivo's --targets (items separated by commas), any
    other iterable as the lines of a --targets-file. Raises SelectionError.
    """
    if identity is not None and (len(identity) != 3 or not all(isinstance(s, str) for s in identity)):
        raise TypeError("identity must be (vendor, application, version), three str")
    if isinstance(host_uuid, str):
        parsed = _targets.parse_host_uuid(host_uuid)
        if parsed is None:
            raise ValueError("host_uuid must be written as kivo host-id prints it "
                             "(XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, hexadecimal)")
        host_uuid = parsed
    options = _targets.Options(
        url_template=url_template, user=user, password=password,
        password_file=os.fspath(password_file) if password_file is not None else None,
        identity=tuple(identity) if identity is not None else None,  # type: ignore[arg-type]
        ca_file=os.fspath(ca_file) if ca_file is not None else None,
        cert=os.fspath(cert) if cert is not None else None, cert_name=cert_name, kerberos=bool(kerberos),
        host_uuid=host_uuid)
    selection = _targets.select(targets, options, config=os.fspath(config) if config is not None else None)
    _use_provider_dir(selection.provider_dir)
    return selection.targets


def _use_provider_dir(folder: str | None) -> None:
    # The library reads the local channel's folder once, when it starts.
    if folder is None:
        return
    from . import _library

    current = os.environ.get("KIVOLIB_PROVIDER_DIR")
    if _library.loaded_path() is None:
        os.environ["KIVOLIB_PROVIDER_DIR"] = folder
    elif current != folder:
        raise SelectionError("invalid-argument", "the local device's provider_dir differs from the folder the "
                                                 "library started with; the local channel's folder is one for the "
                                                 "whole process")


class _Run:
    """The shared state of one run: which targets are taken, the results, the stop."""

    def __init__(self, targets: list[_targets.Target], operation: Callable[[Any], Any], *, fanout: int,
                 timeout: float, connect_timeout: float, deadline: float | None, retry: int) -> None:
        self.targets = targets
        self._operation = operation
        self._read_only = operation in OPERATIONS.values()  # the built-in ones change nothing
        self._timeout = timeout
        self._connect_timeout = connect_timeout
        self._deadline = deadline
        self._retry = retry
        self._lock = threading.Lock()
        self._next = 0  # guarded by _lock: the first target no thread has taken
        self._stopped = False  # guarded by _lock: no target is taken any more
        self._stop = threading.Event()
        self.results: queue.SimpleQueue[FleetResult | None] = queue.SimpleQueue()
        self.end: float | None = None  # time.monotonic() of the run's deadline
        self._threads = [threading.Thread(target=self._worker, name=f"kivolib-fleet-{i}")
                         for i in range(min(fanout, len(targets)))]

    def start(self) -> None:
        if self._deadline is not None:
            self.end = time.monotonic() + self._deadline
        for t in self._threads:
            t.start()

    def stop(self) -> None:
        """Starts no further device (those at work go on)."""
        self._stop.set()
        with self._lock:
            self._stopped = True
        self.results.put(None)  # wakes the generator to count again

    def finish(self) -> None:
        """Starts no further device; waits for those at work to finish their sequence."""
        self.stop()
        for t in self._threads:
            if t.is_alive() and t is not threading.current_thread():
                t.join()

    def expected(self) -> int:
        """How many results the run gives: every target's, or once stopped, those started."""
        with self._lock:
            return self._next if self._stopped else len(self.targets)

    def take_rest(self) -> list[_targets.Target]:
        """The targets no thread has started, now no thread will (they count as started)."""
        with self._lock:
            rest = [] if self._stopped else self.targets[self._next:]
            self._next += len(rest)
        return rest

    def _take(self) -> _targets.Target | None:
        with self._lock:
            if self._stopped or self._next >= len(self.targets):
                return None
            self._next += 1
            return self.targets[self._next - 1]

    def _worker(self) -> None:
        while (target := self._take()) is not None:
            if self.end is not None and time.monotonic() >= self.end:
                self.results.put(deadline_result(target))
                continue
            try:
                result = self._device(target)
            except BaseException as e:  # whatever happens, the target gets its one result
                result = FleetResult(target.name, target.url, False, None, e, 0.0, 1)
            self.results.put(result)

    def _device(self, target: _targets.Target) -> FleetResult:
        start = time.monotonic()
        end = start + self._timeout
        if self.end is not None:
            end = min(end, self.end)
        attempts = 0
        while True:
            attempts += 1
            value, error, notes, ran = self._sequence(target, end - time.monotonic())
            if error is None:
                return FleetResult(target.name, target.url, True, value, None, time.monotonic() - start, attempts,
                                   notes)
            # A callable may have changed the device before its failure:
            # only a sequence that failed before it ran is run again.
            repeatable = safe_to_repeat(error) and (not ran or self._read_only)
            if attempts > self._retry or not repeatable or self._stop.is_set():
                break
            # A pause that does not fit in what is left is not made: the
            # last failure stands.
            pause = retry_pause(attempts)
            if time.monotonic() + pause >= end or self._stop.wait(pause):
                break
        return FleetResult(target.name, target.url, False, None, error, time.monotonic() - start, attempts, notes)

    def _sequence(self, target: _targets.Target,
                  left: float) -> tuple[Any, BaseException | None, tuple[str, ...], bool]:
        """Register, the operation, unregister: (value, error, notes, whether the operation ran)."""
        from . import Session

        if left <= 0:
            return None, KivoTimeoutError(0, "DEVICE_TIMEOUT", "the device's time ran out", f"work on "
                                          f"{target.name}"), (), False
        try:
            session = Session(url=target.url, user=target.user, password=target.password,
                              identity=target.identity, host_uuid=target.host_uuid, ca_file=target.ca_file,
                              cert=target.cert, cert_name=target.cert_name, kerberos=target.kerberos,
                              connect_timeout=min(self._connect_timeout, left), deadline=left)
            session.register()
        except BaseException as e:  # the device's failure, recorded in its result
            return None, e, (), False
        value, error = None, None
        try:
            value = self._operation(session)
        except BaseException as e:  # every target gets its result, whatever the operation raised
            error = e
        notes: tuple[str, ...] = ()
        try:
            session.close()
        except Exception as e:
            # The device ends the registration after its idle timeout: the
            # work itself stands.
            notes = (f"the registration could not be ended ({getattr(e, 'code', type(e).__name__)})",)
        return value, error, notes, True


def deadline_result(target: _targets.Target) -> FleetResult:
    return FleetResult(target.name, target.url, False, None, DeadlineError(target.name), 0.0, 0)


def _results(work: _Run) -> Iterator[FleetResult]:
    work.start()
    end = work.end
    given = 0
    try:
        while given < work.expected():
            try:
                result = work.results.get(timeout=None if end is None else max(0.0, end - time.monotonic()))
            except queue.Empty:
                # The deadline: every target not yet started gets its result
                # now, not when a thread comes free.
                for target in work.take_rest():
                    given += 1
                    yield deadline_result(target)
                end = None  # the devices at work end by their own limits
                continue
            if result is not None:
                given += 1
                yield result
    finally:
        work.finish()


class FleetRun(Iterator[FleetResult]):
    """The results of a run, as each device completes.

    Iterating works on the devices. close() (or the end of a with block)
    stops the run: no further device is started, and close() returns once
    the devices at work have finished their sequence and unregistered. A
    loop left with break stops nothing by itself while the run is still
    referenced; close it, or use it in a with block.
    """

    def __init__(self, work: _Run) -> None:
        self._work = work
        self._results = _results(work)
        self.targets: list[_targets.Target] = work.targets  # the selection, in its order

    def __iter__(self) -> FleetRun:
        return self

    def __next__(self) -> FleetResult:
        return next(self._results)

    def stop(self) -> None:
        """Starts no further device, and returns at once; may be called from any thread.

        The devices at work go on; their results still come, then the
        iteration ends. The targets never started get no result.
        """
        self._work.stop()

    def close(self) -> None:
        """stop(), then waits for the devices at work to finish (their results are dropped)."""
        self._work.stop()
        self._results.close()

    def __enter__(self) -> FleetRun:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _prepare(targets: str | Iterable[str], operation: str | Callable[[Any], Any], *, fanout: int = 64,
             timeout: float = 60.0, connect_timeout: float = 10.0, deadline: float | None = None, retry: int = 0,
             **selection: Any) -> _Run:
    if isinstance(operation, str):
        if operation not in OPERATIONS:
            raise ValueError(f"unknown operation {operation!r}; known: {', '.join(OPERATIONS)}, or a callable "
                             "of a Session")
        operation = OPERATIONS[operation]
    elif not callable(operation):
        raise TypeError("operation must be the name of a built-in operation or a callable of a Session")
    limits = dict(fanout=_count(fanout, "fanout", 1, _FANOUT_MAX), timeout=_seconds(timeout, "timeout"),
                  connect_timeout=_seconds(connect_timeout, "connect_timeout"),
                  deadline=_seconds(deadline, "deadline", optional=True), retry=_count(retry, "retry", 0, _RETRY_MAX))
    return _Run(select(targets, **selection), operation, **limits)  # type: ignore[arg-type]


@_refused_without_locals
def run(targets: str | Iterable[str], operation: str | Callable[[Any], Any], *, fanout: int = 64,
        timeout: float = 60.0, connect_timeout: float = 10.0, deadline: float | None = None, retry: int = 0,
        config: str | os.PathLike[str] | None = None, url_template: str | None = None, user: str | None = None,
        password: str | None = None, identity: tuple[str, str, str] | None = None,
        ca_file: str | os.PathLike[str] | None = None, password_file: str | os.PathLike[str] | None = None,
        cert: str | os.PathLike[str] | None = None, cert_name: str | None = None, kerberos: bool = False,
        host_uuid: uuid.UUID | str | None = None) -> FleetRun:
    """Runs operation on every device of targets; yields one FleetResult per device as each completes.

    targets: a str read as kivo's --targets (configuration names and
    groups, host ranges, URLs, separated by commas), or an iterable of such
    items. operation: a name of OPERATIONS or a callable that takes the
    registered Session of a device. The selection is resolved (and refused,
    with SelectionError) here, before any device is asked; the devices are
    worked on as the generator is iterated. Stopping it early starts no
    further device and waits for those at work to finish.
    """
    return FleetRun(_prepare(targets, operation, fanout=fanout, timeout=timeout, connect_timeout=connect_timeout,
                             deadline=deadline, retry=retry, config=config, url_template=url_template, user=user,
                             password=password, identity=identity, ca_file=ca_file, password_file=password_file,
                             cert=cert, cert_name=cert_name, kerberos=kerberos, host_uuid=host_uuid))


@_refused_without_locals
def run_all(targets: str | Iterable[str], operation: str | Callable[[Any], Any],
            **options: Any) -> list[FleetResult]:
    """run(...) to the end; the results in the order of the targets. Takes run's options."""
    with FleetRun(_prepare(targets, operation, **options)) as results:
        order = {t.name: i for i, t in enumerate(results.targets)}
        return sorted(results, key=lambda r: order[r.target])
