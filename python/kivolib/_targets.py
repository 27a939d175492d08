"""Which devices a fleet run works on, and how each is reached.

A selection is resolved exactly as kivo resolves it (cli/targets.cc), so
that `kivo targets` and this module name the same devices with the same
settings: names and groups of devices.toml, host ranges
("bmc[001-250].lab"), full URLs. Everything that can fail is found here,
before any device is asked: an unknown name, a bad range, a URL with a
password in it, a missing user or password, a password file that others
can read. A password file or variable is read once per selection, however
many devices share it.

Where each setting comes from, first found: the arguments, the device's
own table (for a host of a range entry: the entry's), [defaults], the
environment (KIVO_USER, KIVO_APP_VENDOR, KIVO_APP_NAME, KIVO_APP_VERSION;
KIVO_PASSWORD for the password). Unlike kivo, a library neither prompts
for a password nor removes a variable it read from its caller's
environment: the next run of the same process needs it again.
"""

from __future__ import annotations

import dataclasses
import os
import stat
import uuid
from collections.abc import Iterable
from dataclasses import dataclass, field

from ._targets_config import DeviceConfig, DeviceEntry, DeviceSettings, load_config
from ._targets_errors import SelectionError, shown
from ._targets_ranges import HOST_RANGE_LIMIT, HostRangeError, expand_host_ranges
from ._text import has_user_info

DEFAULT_TEMPLATE = "http://{host}:16992/StorageService"
PASSWORD_MAX = 4096  # bytes of a password file's first line that count
IDENTITY_LIMIT = 64  # UTF-8 bytes of each identity string
_IDENTITY_DEFAULTS = ("kivolib", "kivo", "1")


@dataclass(frozen=True)
class Target:
    """One device of a selection, its settings resolved.

    name is what results call it: the configuration's device name, a host
    of a range, or the URL as given. url is None for this machine's own
    device (the local channel). password_source says where the password
    came from ("file PATH", "environment NAME", "argument"), never what it
    is; the password itself stays out of repr and comparisons.
    """

    name: str
    url: str | None
    user: str | None = None
    password_source: str | None = None
    ca_file: str | None = None
    cert: str | None = None
    cert_name: str | None = None
    kerberos: bool = False
    identity: tuple[str, str, str] = _IDENTITY_DEFAULTS
    host_uuid: uuid.UUID | None = None
    provider_dir: str | None = None
    password: str | None = field(default=None, repr=False, compare=False)

    @property
    def local(self) -> bool:
        return self.url is None


@dataclass(frozen=True)
class Selection:
    targets: list[Target]
    # The local channel's folder for the whole process, when a local
    # device of the configuration sets one.
    provider_dir: str | None = None


def refuse_user_info(url: str, source: str) -> None:
    """Refuses a URL with NAME:PASSWORD@ before its host, without repeating it."""
    if not has_user_info(url):
        return
    raise SelectionError("usage", f"the URL of {source} carries user information (NAME:PASSWORD@ before the host); "
                                  "credentials are never taken from a URL, which ends up in logs and listings. Give "
                                  "the URL without it, the user name as user= (or KIVO_USER) and the password by "
                                  "password_file or password_env in the configuration, or KIVO_PASSWORD.")


def parse_host_uuid(text: str) -> uuid.UUID | None:
    """The host identifier written as `kivo host-id` prints it; None for any other text."""
    if len(text) != 36 or any(text[i] != "-" for i in (8, 13, 18, 23)):
        return None
    digits = text.replace("-", "")
    if len(digits) != 32 or any(c not in "0123456789abcdefABCDEF" for c in digits):
        return None
    return uuid.UUID(digits)


def _utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:  # a byte that was not UTF-8, kept as a surrogate
        return False
    return True


def _split_items(text: str) -> list[str]:
    """The items of text, separated by commas outside brackets, trimmed."""
    items, current, depth = [], [], 0
    for c in text:
        if c == "[":
            depth = 1
        if c == "]":
            depth = 0
        if c == "," and depth == 0:
            items.append("".join(current).strip(" \t"))
            current = []
        else:
            current.append(c)
    items.append("".join(current).strip(" \t"))
    return items


def _some_names(names: list[str]) -> str:
    out = ", ".join(shown(n) for n in names[:5])
    return out + (f" and {len(names) - 5} more" if len(names) > 5 else "")


@dataclass
class _Pending:
    kind: str  # "file", "variable", "argument", "" (none)
    value: str = ""


@dataclass
class Options:
    """What the caller gives for every device, ahead of the configuration."""
    url_template: str | None = None
    user: str | None = None
    password: str | None = None
    password_file: str | None = None
    identity: tuple[str, str, str] | None = None
    ca_file: str | None = None
    cert: str | None = None
    cert_name: str | None = None
    kerberos: bool = False
    host_uuid: uuid.UUID | None = None


def read_password_file(path: str) -> str:
    """The first line of a password file that only its owner (the caller or root) may open."""
    quoted = shown(path)
    try:
        # Not blocking: opening a FIFO would wait for a writer before the
        # check below could refuse it.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as e:
        raise SelectionError("file", f"cannot open the password file {quoted}: {os.strerror(e.errno or 0)}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise SelectionError("credentials", f"the password file {quoted} is not a regular file (a pipe or device "
                                                "could hang the run or change between reads): store the password in "
                                                "a file of its own, mode 0600")
        if st.st_uid not in (os.geteuid(), 0):
            raise SelectionError("credentials", f"the password file {quoted} belongs to another user (uid "
                                                f"{st.st_uid}), who can read and change it: keep your own copy, mode "
                                                "0600")
        if st.st_mode & 0o077:
            # One that may read it learns the password, one that may write
            # it chooses it.
            who = "others" if st.st_mode & 0o007 else "its group"
            raise SelectionError("credentials", f"the password file {quoted} is open to {who} (mode "
                                                f"{st.st_mode & 0o7777:04o}): chmod 600 {quoted}")
        data = b""
        while len(data) < PASSWORD_MAX and b"\n" not in data:
            chunk = os.read(fd, PASSWORD_MAX - len(data))
            if not chunk:
                break
            data += chunk
    except OSError as e:
        raise SelectionError("file", f"cannot read the password file {quoted}: {os.strerror(e.errno or 0)}") from None
    finally:
        os.close(fd)
    line = data.split(b"\n", 1)[0]
    if line.endswith(b"\r"):
        line = line[:-1]
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError:
        raise SelectionError("invalid-argument", "the password is not valid UTF-8") from None


class _Selector:
    def __init__(self, config: DeviceConfig, options: Options) -> None:
        self._config = config
        self._o = options
        self._targets: list[Target] = []
        self._pending: list[_Pending] = []
        self._seen: set[str] = set()
        self._groups_done: set[str] = set()
        self._missing_user: list[str] = []
        self._provider_dirs: dict[str, str] = {}  # folder -> the device that sets it

    def item(self, text: str, where: str) -> None:
        """A URL, a name of the configuration, or host names and ranges."""
        if "://" in text:
            refuse_user_info(text, where)
            self._add(*self._resolve(text, text, None, "", False))
            return
        if "[" not in text and self._from_config(text):
            return
        hosts: list[str] = []
        try:
            expand_host_ranges(text, hosts, HOST_RANGE_LIMIT - min(HOST_RANGE_LIMIT, len(self._targets)))
        except HostRangeError as e:
            raise SelectionError("invalid-argument", f"{where}: {e}") from None
        for h in hosts:
            if not self._from_config(h):
                self._add(*self._resolve(h, "", None, h, False))

    @property
    def empty(self) -> bool:
        return not self._targets

    def finish(self) -> Selection:
        if len(self._provider_dirs) > 1:
            (_, a), (_, b) = list(self._provider_dirs.items())[:2]
            raise SelectionError("invalid-argument",
                                 f"the local devices {shown(a)} and {shown(b)} set different provider_dir values; the "
                                 "local channel's folder is one for the whole process: select them in separate runs")
        targets = self._read_passwords()
        return Selection(targets, next(iter(self._provider_dirs), None))

    def _template(self) -> str:
        if self._o.url_template and "{host}" in self._o.url_template:
            return self._o.url_template
        if self._config.defaults.url is not None:
            return self._config.defaults.url
        return DEFAULT_TEMPLATE

    def _resolve(self, name: str, given_url: str, entry: DeviceEntry | None, host: str,
                 local: bool) -> tuple[Target, _Pending]:
        o = self._o
        device = entry.settings if entry is not None else DeviceSettings()
        defaults = self._config.defaults

        def pick(option: str | None, key: str, env: str | None = None) -> str:
            if option is not None:
                return option
            for layer in (device, defaults):
                if getattr(layer, key) is not None:
                    return getattr(layer, key)
            return os.environ.get(env, "") if env else ""

        url = given_url
        if not given_url and not local:
            url = (device.url if device.url is not None else self._template()).replace("{host}", host or name)
            # Whether from the device's table, [defaults] or the caller, a
            # password in the URL would reach every result and log.
            source = f"device {entry.name} in the configuration" if device.url is not None else "the URL template"
            refuse_user_info(url, source)
        # A URL names its target in results and messages: nothing in it may
        # act on a terminal or split a line.
        if any(ord(c) <= 0x20 or ord(c) >= 0x7F for c in url):
            raise SelectionError("invalid-argument", f"the URL {shown(url)} has a space, a control character or a "
                                                     "byte outside ASCII; write it percent-encoded")
        given_identity = o.identity or (None, None, None)
        identity = tuple(pick(given, key, env) or fallback for given, key, env, fallback in zip(
            given_identity, ("app_vendor", "app_name", "app_version"),
            ("KIVO_APP_VENDOR", "KIVO_APP_NAME", "KIVO_APP_VERSION"), _IDENTITY_DEFAULTS))
        for what, value in zip(("app-vendor", "app-name", "app-version"), identity):
            if not _utf8(value):
                raise SelectionError("invalid-argument", f"the {what} is not valid UTF-8")
            if len(value.encode()) > IDENTITY_LIMIT:
                raise SelectionError("invalid-argument", f"the {what} has {len(value.encode())} bytes; identity "
                                                         "strings may have at most 64 UTF-8 bytes")
        host_uuid = o.host_uuid
        if host_uuid is None:
            text = pick(None, "host_uuid")
            if text:
                host_uuid = parse_host_uuid(text)
                if host_uuid is None:
                    owner = entry.name if entry is not None else "[defaults]"
                    raise SelectionError("invalid-argument",
                                         f"the host_uuid of {shown(owner)} in {shown(self._config.path)} is not a "
                                         "host identifier as kivo host-id prints it")
        kerberos = o.kerberos or (device.kerberos if device.kerberos is not None else bool(defaults.kerberos))
        common = dict(identity=identity, host_uuid=host_uuid, cert=pick(o.cert, "cert") or None,
                      cert_name=pick(o.cert_name, "cert_name") or None, ca_file=pick(o.ca_file, "ca_file") or None,
                      kerberos=kerberos, provider_dir=device.provider_dir)
        if not url:  # this machine's device takes no credentials
            return Target(name, None, **common), _Pending("")
        user = pick(o.user, "user", "KIVO_USER")
        if kerberos:
            if o.user is not None or (o.kerberos and os.environ.get("KIVO_USER") and entry is None):
                raise SelectionError("credentials", "kerberos logs on as the current Kerberos user: give no user "
                                                    "(and unset KIVO_USER)")
            return Target(name, url, **common), _Pending("")
        if not user:
            self._missing_user.append(name)
            return Target(name, url, **common), _Pending("")
        if not _utf8(user):
            raise SelectionError("invalid-argument", f"the user name of {shown(name)} is not valid UTF-8")
        if o.password is not None:
            pending = _Pending("argument")
        elif o.password_file is not None:
            pending = _Pending("file", o.password_file)
        elif device.password_file is not None or device.password_env is not None:
            pending = (_Pending("file", device.password_file) if device.password_file is not None
                       else _Pending("variable", device.password_env or ""))
        elif defaults.password_file is not None or defaults.password_env is not None:
            pending = (_Pending("file", defaults.password_file) if defaults.password_file is not None
                       else _Pending("variable", defaults.password_env or ""))
        elif "KIVO_PASSWORD" in os.environ:
            pending = _Pending("variable", "KIVO_PASSWORD")
        else:
            pending = _Pending("prompt", user)
        source = {"file": f"file {pending.value}", "variable": f"environment {pending.value}",
                  "argument": "argument", "prompt": "prompt"}[pending.kind]
        return Target(name, url, user=user, password_source=source, **common), pending

    def _from_config(self, name: str) -> bool:
        """Adds a device, range entry, group or range host; False when the configuration has no such name."""
        config = self._config
        if name in config.devices:
            d = config.devices[name]
            if d.is_range:
                for h in d.hosts:
                    self._add_configured(d, h)
            else:
                self._add_configured(d, "")
            return True
        if name in config.groups:
            # Cycles were refused when the file was read; a group reached
            # twice adds nothing new the second time. Walked without
            # recursion, members in order.
            stack = [iter([name])]
            while stack:
                member = next(stack[-1], None)
                if member is None:
                    stack.pop()
                elif member in config.groups:
                    if member not in self._groups_done:
                        self._groups_done.add(member)
                        stack.append(iter(config.groups[member].members))
                else:
                    self._from_config(member)
            return True
        if name in config.host_index:
            self._add_configured(config.host_index[name], name)
            return True
        return False

    def _add_configured(self, d: DeviceEntry, host: str) -> None:
        name = host or d.name
        if name in self._seen:
            return
        target, pending = self._resolve(name, "", d, host, bool(d.settings.local))
        if d.settings.provider_dir is not None:
            self._provider_dirs.setdefault(d.settings.provider_dir, d.name)
        self._add(target, pending)

    def _add(self, target: Target, pending: _Pending) -> None:
        if target.name in self._seen:
            return
        self._seen.add(target.name)
        if len(self._targets) >= HOST_RANGE_LIMIT:
            raise SelectionError("invalid-argument", f"the selection has more than {HOST_RANGE_LIMIT} devices")
        self._targets.append(target)
        self._pending.append(pending)

    def _read_passwords(self) -> list[Target]:
        targets = self._targets
        if self._missing_user:
            if len(targets) == 1:
                raise SelectionError("credentials", f"the device at {shown(targets[0].url or '')} needs a user name: "
                                                    "give user= or set KIVO_USER")
            raise SelectionError("credentials", f"no user name for {_some_names(self._missing_user)}: give user=, "
                                                'user = "NAME" in the configuration ([defaults] or the device), or '
                                                "set KIVO_USER")
        read: dict[str, str] = {}  # source -> password: each file and variable once
        out = []
        unprompted = []
        for target, pending in zip(targets, self._pending):
            password = None
            if pending.kind == "argument":
                password = self._o.password
                if password is not None and not _utf8(password):
                    raise SelectionError("invalid-argument", "the password is not valid UTF-8")
            elif pending.kind == "file":
                key = "file " + pending.value
                if key not in read:
                    read[key] = read_password_file(pending.value)
                password = read[key]
            elif pending.kind == "variable":
                key = "environment " + pending.value
                if key not in read:
                    value = os.environ.get(pending.value)
                    if value is None:
                        raise SelectionError("credentials", f"the password of {shown(target.name)} comes from the "
                                                            f"environment variable {shown(pending.value)}, which is "
                                                            "not set")
                    if not _utf8(value):
                        raise SelectionError("invalid-argument", "the password is not valid UTF-8")
                    read[key] = value
                password = read[key]
            elif pending.kind == "prompt":
                unprompted.append(target.name)
            out.append(dataclasses.replace(target, password=password) if password is not None else target)
        if unprompted:
            # A library never asks at a terminal; it says what is missing.
            if len(targets) == 1:
                raise SelectionError("credentials", f"no password for user {shown(targets[0].user or '')}: pass "
                                                    "password= or password_file=, or set KIVO_PASSWORD")
            raise SelectionError("credentials", f"no password for {_some_names(unprompted)}: give password_file or "
                                                "password_env in the configuration, pass password= or "
                                                "password_file=, or set KIVO_PASSWORD")
        return out


def select(targets: str | Iterable[str], options: Options | None = None, config: str | None = None) -> Selection:
    """Resolves targets as `kivo --targets` (a str) or `kivo --targets-file` (one item each) would.

    Raises SelectionError; never returns an empty selection.
    """
    o = options or Options()
    if o.url_template is not None and "{host}" not in o.url_template:
        raise SelectionError("usage", "url_template is the URL for hosts and must contain {host} (e.g. "
                                      "https://{host}:16993/StorageService)")
    if isinstance(targets, str):
        items = [("targets", t) for t in _split_items(targets)]
        if any(not t for _, t in items):
            raise SelectionError("usage", "targets has an empty item (two commas, or a comma at an end)")
        source = "targets " + shown(targets)
    else:
        items = []
        for i, t in enumerate(targets):
            if not isinstance(t, str):
                raise TypeError(f"targets[{i}] is {type(t).__name__}, not str")
            t = t.strip(" \t\r")
            if not t:
                raise SelectionError("usage", f"targets[{i}] is empty")
            items.append((f"targets[{i}]", t))
        source = "targets"
    selector = _Selector(load_config(config), o)
    for where, text in items:
        selector.item(text, where)
    if selector.empty:
        # A generated list that came out empty (a group without members) is
        # a mistake to show, not a run that did nothing.
        raise SelectionError("no-target", f"{source} lists no device: nothing to do")
    return selector.finish()
