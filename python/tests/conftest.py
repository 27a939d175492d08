"""Fixtures of the binding's tests: real kivo-device emulators on loopback.

Every emulator runs as its own process (from $KIVO_DEVICE) in a directory
of its own, on a loopback address drawn at random from 127.1.0.0 upwards
and ports the system picks, so test files running in parallel under ctest
share nothing. 127.0.0.1 is left out on purpose: the library takes a URL
naming this machine's own address to mean this machine's device and asks
the local channel first.

The library's machine-wide files (settings, product UUID, certificate
store, local channel) are pointed into one directory per test process
before the library is loaded. Its local channel is served only by the
`local_device` fixture.

Fixtures for other test files:
  kivo_device     one emulator (HTTP and HTTPS): url, https_url, user,
                  password, ca_file, provider_dir, ready
  start_device    a factory: start_device(*extra_options, https=True)
  session         a registered kivolib.Session on kivo_device
  local_device    an emulator serving only the local channel, in legacy
                  mode, where the library looks for it
  fleet_devices   a factory: fleet_devices(n, *extra_options) -> .urls
"""
from __future__ import annotations

import atexit
import dataclasses
import os
import random
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from typing import Callable, Iterator, Optional

import pytest

_ROOT = tempfile.mkdtemp(prefix="kvpy")
atexit.register(shutil.rmtree, _ROOT, True)
PROVIDER_DIR = os.path.join(_ROOT, "provider")
os.makedirs(PROVIDER_DIR)
os.makedirs(os.path.join(_ROOT, "certs"))
with open(os.path.join(_ROOT, "product_uuid"), "w") as f:
    f.write(str(uuid.uuid4()).upper() + "\n")
os.environ.update({
    "KIVOLIB_PROVIDER_DIR": PROVIDER_DIR,
    "KIVOLIB_SETTINGS_FILE": os.path.join(_ROOT, "settings"),
    "KIVOLIB_PRODUCT_UUID_FILE": os.path.join(_ROOT, "product_uuid"),
    "KIVOLIB_CERT_STORE": os.path.join(_ROOT, "certs"),
    "no_proxy": "*",
})
for _name in ("KIVOLIB_CA_FILE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"):
    os.environ.pop(_name, None)

# Tests run from the source tree unless the package is installed.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def kivo_device_program() -> str:
    path = os.environ.get("KIVO_DEVICE")
    if not path:
        pytest.skip("KIVO_DEVICE does not name the kivo-device program")
    return path


def random_net() -> str:
    """A loopback /24 of its own: 127.X.Y (X >= 1, so never 127.0.0.1)."""
    return f"127.{random.randint(1, 254)}.{random.randint(1, 254)}"


def _openssl(*args: str) -> None:
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="session")
def test_ca() -> tuple[str, str]:
    """A CA made for this test run: (certificate file, key file)."""
    d = tempfile.mkdtemp(prefix="ca", dir=_ROOT)
    cert, key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
             "-subj", "/CN=kivolib test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign", "-keyout", key, "-out", cert)
    return cert, key


def server_certificate(ca: tuple[str, str], directory: str, addresses: list[str]) -> str:
    """A server certificate for addresses signed by ca, with its key, in one PEM file."""
    pem, csr, ext, crt = (os.path.join(directory, n) for n in ("server.pem", "server.csr", "server.ext", "server.crt"))
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
             f"/CN={addresses[0]}", "-keyout", pem, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(f"IP:{a}" for a in addresses) + "\nbasicConstraints=CA:FALSE\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial", "-days", "2",
             "-extfile", ext, "-out", crt)
    with open(crt) as src, open(pem, "a") as dst:
        dst.write(src.read())
    return pem


@dataclasses.dataclass
class Device:
    """A running kivo-device. The password never shows in its repr."""

    process: subprocess.Popen
    directory: str
    ready: dict
    user: str
    password: str = dataclasses.field(repr=False)
    provider_dir: str
    ca_file: Optional[str]
    url: Optional[str] = None
    https_url: Optional[str] = None
    urls: list = dataclasses.field(default_factory=list)

    @property
    def address(self) -> str:
        return self.url.split("//", 1)[1].split(":", 1)[0] if self.url else ""

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)

    def log(self) -> str:
        try:
            with open(os.path.join(self.directory, "device.err"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def launch(options: list[str], *, provider_dir: Optional[str] = None, ca: Optional[tuple[str, str]] = None,
           https: bool = False, devices: int = 1, net: Optional[str] = None) -> Device:
    """Starts kivo-device with options in a directory of its own and waits for its ready file."""
    program = kivo_device_program()
    attempts = 0
    while True:
        attempts += 1
        directory = tempfile.mkdtemp(prefix="dev", dir=_ROOT)
        os.chmod(directory, 0o755)
        provider = provider_dir or os.path.join(directory, "provider")
        password = "pw-" + secrets.token_hex(12)
        password_file = os.path.join(directory, "password")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(password + "\n")
        chosen = net or random_net()
        first = f"{chosen}.1"
        args = [program, "--listen", first, "--http-port", "0", "--password-file", password_file,
                "--provider-dir", provider, "--ready-file", os.path.join(directory, "ready")]
        if devices > 1:
            args += ["--devices", str(devices), "--local-sockets", "none"]
        if https and ca is not None:
            addresses = [f"{chosen}.{i}" for i in range(1, devices + 1)]
            args += ["--https-port", "0", "--cert", server_certificate(ca, directory, addresses)]
        args += options
        with open(os.path.join(directory, "device.out"), "w") as out, \
                open(os.path.join(directory, "device.err"), "w") as err:
            process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        device = Device(process, directory, {}, "admin", password, provider, ca[0] if (https and ca) else None)
        ready = os.path.join(directory, "ready")
        # The program writes the ready file atomically once every road serves.
        for _ in range(1200):
            if os.path.exists(ready) or process.poll() is not None:
                break
            time.sleep(0.025)
        if os.path.exists(ready):
            with open(ready) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    device.ready[key] = value
            device.url = device.ready.get("HTTP_URL") or None
            device.https_url = device.ready.get("HTTPS_URL") or None
            count = int(device.ready.get("DEVICES", "1") or 1)
            device.urls = [device.ready.get(f"DEVICE_{i}_HTTP_URL") for i in range(1, count + 1)]
            return device
        log = device.log()
        device.stop()
        # Another test may hold the address's ports: draw another net.
        if attempts >= 5 or net is not None:
            raise RuntimeError("kivo-device did not start:\n" + log)


@pytest.fixture
def start_device(test_ca: tuple[str, str]) -> Iterator[Callable[..., Device]]:
    """start_device(*options, https=True, local=False): an emulator stopped after the test.

    local=True serves the local channel where the library looks for it
    (one such emulator at a time in a test process)."""
    started: list[Device] = []

    def start(*options: str, https: bool = True, local: bool = False) -> Device:
        device = launch(list(options), provider_dir=PROVIDER_DIR if local else None, ca=test_ca, https=https)
        started.append(device)
        return device

    yield start
    for d in started:
        d.stop()


@pytest.fixture
def kivo_device(start_device: Callable[..., Device]) -> Device:
    """One emulator with HTTP and HTTPS (certificate from test_ca; ca_file trusts it)."""
    return start_device()


@pytest.fixture
def local_device(start_device: Callable[..., Device]) -> Device:
    """An emulator serving only the local channel, in legacy mode (so it takes url=None sessions)."""
    return start_device("--no-http", "--legacy-mode", "true", https=False, local=True)


@pytest.fixture
def session(kivo_device: Device) -> Iterator["object"]:
    import kivolib

    with kivolib.Session(kivo_device.url, kivo_device.user, kivo_device.password) as s:
        yield s


@pytest.fixture
def fleet_devices(test_ca: tuple[str, str]) -> Iterator[Callable[..., Device]]:
    """fleet_devices(n, *options, https=False): kivo-device --devices n; .urls lists each device's HTTP URL."""
    started: list[Device] = []

    def start(n: int, *options: str, https: bool = False) -> Device:
        device = launch(list(options), ca=test_ca, https=https, devices=n)
        started.append(device)
        return device

    yield start
    for d in started:
        d.stop()
