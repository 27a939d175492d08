"""Reading devices.toml, the device configuration kivo and this package share.

The file has three tables: [defaults], one [devices.NAME] per device or
range entry (one device per host of a host range), and [groups]. It is
read with the standard library's TOML parser and checked as kivo checks it
(cli/device_config.cc), with the same words: an unknown key or table (a
typo must never drop a setting silently), a value of the wrong type, a
password in the file, both password_file and password_env, a template URL
without {host}, local with url or hosts, a name that is not plain or means
two things, an undefined group member, groups that contain each other or
nest deeper than 32. The file itself must belong to the caller or root and
be writable by neither its group nor others: whoever can change it can send
the devices, and their passwords, elsewhere.

Where kivo's TOML library walks a table in the order of its keys, this
module does too, so that a file with two faults is refused for the same one.
"""

from __future__ import annotations

import errno
import os
import re
import stat
import tomllib
from dataclasses import dataclass, field
from typing import Any

from ._targets_errors import SelectionError, shown
from ._targets_ranges import HOST_RANGE_LIMIT, HostRangeError, expand_host_ranges, valid_host_name

CONFIG_MAX = 16 << 20  # far beyond any fleet's file
# Groups of groups of ...: deeper than any plan of racks and rooms.
GROUP_DEPTH = 32

_TEXT_KEYS = {  # key -> (attribute, a path)
    "url": ("url", False),
    "user": ("user", False),
    "password_file": ("password_file", True),
    "password_env": ("password_env", False),
    "ca_file": ("ca_file", True),
    "cert": ("cert", True),
    "cert_name": ("cert_name", False),
    "app_vendor": ("app_vendor", False),
    "app_name": ("app_name", False),
    "app_version": ("app_version", False),
    "host_uuid": ("host_uuid", False),
    "provider_dir": ("provider_dir", True),
}
_KNOWN = ("url, hosts, user, password_file, password_env, ca_file, cert, cert_name, kerberos, app_vendor, app_name, "
          "app_version, host_uuid, local, provider_dir")


@dataclass
class DeviceSettings:
    """The settings of [defaults] or of one device; None: not given there."""
    url: str | None = None
    user: str | None = None
    password_file: str | None = None
    password_env: str | None = None
    ca_file: str | None = None
    cert: str | None = None
    cert_name: str | None = None
    app_vendor: str | None = None
    app_name: str | None = None
    app_version: str | None = None
    host_uuid: str | None = None
    provider_dir: str | None = None
    kerberos: bool | None = None
    local: bool | None = None


@dataclass
class DeviceEntry:
    name: str
    line: int
    settings: DeviceSettings = field(default_factory=DeviceSettings)
    hosts_text: list[str] = field(default_factory=list)  # as written; empty: a single device
    hosts: list[str] = field(default_factory=list)       # as expanded, in order

    @property
    def is_range(self) -> bool:
        return bool(self.hosts_text)


@dataclass
class GroupEntry:
    name: str
    line: int
    members: list[str]


@dataclass
class DeviceConfig:
    path: str
    exists: bool = False
    defaults: DeviceSettings = field(default_factory=DeviceSettings)
    devices: dict[str, DeviceEntry] = field(default_factory=dict)  # in file order
    groups: dict[str, GroupEntry] = field(default_factory=dict)    # in file order
    host_index: dict[str, DeviceEntry] = field(default_factory=dict)  # host of a range -> its entry


def home() -> str:
    return os.environ.get("HOME", "")


def expand_path(path: str, base: str) -> str:
    """path with "~/" expanded and, when relative, taken from base's folder."""
    if path == "~" or path.startswith("~/"):
        return home() + path[1:]
    if not path or path.startswith("/"):
        return path
    slash = base.rfind("/")
    return path if slash < 0 else base[:slash + 1] + path


def config_path(option: str | None) -> tuple[str, bool]:
    """Where the configuration is, and whether the caller named it (then it must exist)."""
    if option:
        return os.fspath(option), True
    env = os.environ.get("KIVO_CONFIG", "")
    if env:
        return env, True
    xdg = os.environ.get("XDG_CONFIG_HOME", "")
    if xdg.startswith("/"):
        return xdg + "/kivo/devices.toml", False
    return home() + "/.config/kivo/devices.toml", False


class _Lines:
    """The line of each table header and key, which tomllib does not give.

    A light scan of the text: table headers and `key =` at the start of a
    line, tracked per table. Good for the forms people write; a key it does
    not find (inside an inline table, say) gets its table's line.
    """

    _HEADER = re.compile(r'\s*\[\s*((?:[^\]"\']|"[^"]*"|\'[^\']*\')+?)\s*\]')
    _KEY = re.compile(r'\s*((?:[A-Za-z0-9_-]+|"[^"]*"|\'[^\']*\')(?:\s*\.\s*(?:[A-Za-z0-9_-]+|"[^"]*"|\'[^\']*\'))*)\s*=')

    def __init__(self, text: str) -> None:
        self._at: dict[tuple[str, ...], int] = {}
        table: tuple[str, ...] = ()
        for number, line in enumerate(text.split("\n"), 1):
            if m := self._HEADER.match(line):
                table = self._parts(m.group(1))
                self._note(table, number)
            elif m := self._KEY.match(line):
                self._note(table + self._parts(m.group(1)), number)

    @staticmethod
    def _parts(dotted: str) -> tuple[str, ...]:
        parts = re.findall(r'"([^"]*)"|\'([^\']*)\'|([A-Za-z0-9_-]+)', dotted)
        return tuple(a or b or c for a, b, c in parts)

    def _note(self, path: tuple[str, ...], number: int) -> None:
        for i in range(1, len(path) + 1):
            self._at.setdefault(path[:i], number)

    def of(self, *path: str) -> int:
        while path:
            if path in self._at:
                return self._at[path]
            path = path[:-1]
        return 1


class _Reader:
    def __init__(self, path: str, text: str) -> None:
        self._path = path
        self._shown = shown(path)
        self._text = text
        self._lines = _Lines(text)
        self._host_count = 0

    def fail(self, line: int, what: str) -> SelectionError:
        return SelectionError("invalid-argument", f"{self._shown}:{line}: {what}")

    def read(self) -> DeviceConfig:
        try:
            root = tomllib.loads(self._text)
        except tomllib.TOMLDecodeError as e:
            message = str(e)
            m = re.fullmatch(r"(.*) \(at line (\d+), column (\d+)\)", message, re.S)
            if m:
                raise SelectionError("invalid-argument",
                                     f"{self._shown}:{m.group(2)}:{m.group(3)}: {m.group(1)}") from None
            last = self._text.count("\n") + 1
            raise SelectionError("invalid-argument", f"{self._shown}:{last}: {message}") from None
        config = DeviceConfig(path=self._path, exists=True)
        for key in sorted(root):
            node = root[key]
            line = self._lines.of(key)
            if key == "defaults":
                config.defaults = self._settings(self._table(node, line, "[defaults]"), "[defaults]", ("defaults",),
                                                 None)
                # What only one device can be has no default, and a default
                # URL is the template for hosts: without {host} every host
                # would be one device.
                if config.defaults.local is not None or config.defaults.provider_dir is not None:
                    raise self.fail(line, "local and provider_dir belong to the local device's own table, not to "
                                          "[defaults]")
                if config.defaults.url is not None and "{host}" not in config.defaults.url:
                    raise self.fail(line, "the url of [defaults] is the template for hosts and must contain {host}")
            elif key == "devices":
                self._devices(self._table(node, line, "[devices]"), config)
            elif key == "groups":
                self._groups(self._table(node, line, "[groups]"), config)
            else:
                raise self.fail(line, f'unknown table or key "{shown(key)}" (the file has [defaults], '
                                      "[devices.NAME] and [groups])")
        self._index(config)
        return config

    def _table(self, node: Any, line: int, what: str) -> dict[str, Any]:
        if not isinstance(node, dict):
            raise self.fail(line, f"{what} must be a table")
        return node

    def _string(self, node: Any, line: int, key: str) -> str:
        if not isinstance(node, str):
            raise self.fail(line, f"{key} must be a string")
        return node

    def _name(self, name: str, line: int, what: str) -> None:
        why = valid_host_name(name)
        if why is not None:
            raise self.fail(line, f'{what} "{shown(name)}" is not a plain name (letters, digits, \'-\', \'.\', '
                                  f"'_'): {why}")

    def _settings(self, table: dict[str, Any], where: str, at: tuple[str, ...],
                  entry: DeviceEntry | None) -> DeviceSettings:
        s = DeviceSettings()
        password_seen = False
        for key in sorted(table):
            node = table[key]
            line = self._lines.of(*at, key)
            if key in ("password", "passwd", "pass"):
                raise self.fail(line, "a password is never stored in the configuration (anyone who can read the "
                                      "file, its backups or a screen share would have it): give password_file = "
                                      '"PATH" (a file of mode 0600) or password_env = "VARIABLE" instead')
            known = False
            if key in _TEXT_KEYS:
                attribute, is_path = _TEXT_KEYS[key]
                value = self._string(node, line, key)
                setattr(s, attribute, expand_path(value, self._path) if is_path else value)
                known = True
            if key in ("password_file", "password_env"):
                if password_seen:
                    raise self.fail(line, f"{where} gives both password_file and password_env: keep one")
                password_seen = True
            if key in ("kerberos", "local"):
                if not isinstance(node, bool):
                    raise self.fail(line, f"{key} must be true or false")
                setattr(s, key, node)
                known = True
            elif key == "hosts" and entry is not None:
                self._hosts(node, line, entry)
                known = True
            if not known:
                raise self.fail(line, f'unknown key "{shown(key)}" in {where} (known: {_KNOWN})')
        if s.password_env is not None and not s.password_env:
            raise self.fail(self._lines.of(*at), f"{where}: password_env is empty")
        return s

    def _hosts(self, node: Any, line: int, entry: DeviceEntry) -> None:
        if isinstance(node, str):
            texts = [node]
        elif isinstance(node, list):
            texts = [self._string(item, line, "each of hosts") for item in node]
        else:
            raise self.fail(line, "hosts must be a host range or a list of them")
        if not texts:
            raise self.fail(line, "hosts is empty")
        for text in texts:
            try:
                expand_host_ranges(text, entry.hosts, HOST_RANGE_LIMIT - min(HOST_RANGE_LIMIT, self._host_count))
            except HostRangeError as e:
                raise self.fail(line, str(e)) from None
            entry.hosts_text.append(text)
        self._host_count += len(entry.hosts)

    def _devices(self, devices: dict[str, Any], config: DeviceConfig) -> None:
        entries = []
        for name in sorted(devices):
            entry = DeviceEntry(name=name, line=self._lines.of("devices", name))
            where = f"[devices.{shown(name)}]"
            self._name(name, entry.line, "the device name")
            entry.settings = self._settings(self._table(devices[name], entry.line, where), where,
                                            ("devices", name), entry)
            s = entry.settings
            if s.local and (s.url is not None or entry.is_range):
                raise self.fail(entry.line, f"{where} is the local device (local = true): it takes no url or hosts")
            if s.provider_dir is not None and not s.local:
                raise self.fail(entry.line, f"{where}: provider_dir is for the local device only (add local = true)")
            if entry.is_range and s.url is not None and "{host}" not in s.url:
                raise self.fail(entry.line, f"{where}: the url of a range entry must contain {{host}}, else every "
                                            "host is one device")
            entries.append(entry)
        order = list(devices)  # the file's order, which listings and selections keep
        for entry in sorted(entries, key=lambda e: (e.line, order.index(e.name))):
            config.devices[entry.name] = entry

    def _groups(self, groups: dict[str, Any], config: DeviceConfig) -> None:
        entries = []
        for name in sorted(groups):
            line = self._lines.of("groups", name)
            self._name(name, line, "the group name")
            node = groups[name]
            if not isinstance(node, list):
                raise self.fail(line, f"the group {shown(name)} must be a list of names")
            entries.append(GroupEntry(name, line, [self._string(m, line, "a group member") for m in node]))
        order = list(groups)
        for g in sorted(entries, key=lambda g: (g.line, order.index(g.name))):
            config.groups[g.name] = g

    def _index(self, config: DeviceConfig) -> None:
        """The checks that need the whole file."""
        for g in config.groups.values():
            if g.name in config.devices:
                raise self.fail(g.line, f'"{shown(g.name)}" is both a device (line {config.devices[g.name].line}) '
                                        "and a group: a name must say which one it means")
        for d in config.devices.values():
            for h in d.hosts:
                other = ""
                if h in config.devices and h != d.name:
                    other = "the device " + h
                if h in config.groups:
                    other = "the group " + h
                if h in config.host_index:
                    other = "a host of " + config.host_index[h].name
                if other:
                    raise self.fail(d.line, f"the host {shown(h)} of {shown(d.name)} is also {shown(other)}: a name "
                                            "must mean one device")
                config.host_index[h] = d
        # Members exist, and no group contains itself. Iterative, so that a
        # deep file cannot exhaust the stack.
        state: dict[str, int] = {}  # absent: new, 1 on the path, 2 done
        for first in config.groups:
            if first in state:
                continue
            path = [first]
            state[first] = 1
            stack = [iter(config.groups[first].members)]
            while stack:
                g = config.groups[path[-1]]
                if len(path) > GROUP_DEPTH:
                    raise self.fail(g.line, f"the groups nest deeper than {GROUP_DEPTH} (from {shown(path[0])})")
                member = next(stack[-1], None)
                if member is None:
                    state[path.pop()] = 2
                    stack.pop()
                    continue
                if member not in config.groups:
                    if member not in config.devices and member not in config.host_index:
                        raise self.fail(g.line, f'the group {shown(g.name)} names "{shown(member)}", which is no '
                                                "device, group or host of this file")
                    continue
                if state.get(member) == 1:
                    raise self.fail(g.line, "the groups contain each other: " + shown(" -> ".join(path + [member])))
                if member not in state:
                    state[member] = 1
                    path.append(member)
                    stack.append(iter(config.groups[member].members))


def parse_config(text: str, path: str) -> DeviceConfig:
    """The configuration from text; path names it in messages and anchors relative paths."""
    return _Reader(path, text).read()


def load_config(option: str | None) -> DeviceConfig:
    """The configuration of a run: option, else KIVO_CONFIG, else the default path.

    A missing default file gives exists False (no devices); a named one
    that is missing, a file that may not be trusted or a content that is
    wrong raise SelectionError.
    """
    path, named = config_path(option)
    quoted = shown(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.ENOENT and not named:
            return DeviceConfig(path=path)
        raise SelectionError("not-found" if e.errno == errno.ENOENT else "file",
                             f"cannot open the configuration {quoted}: {os.strerror(e.errno or 0)}") from None
    try:
        st = os.fstat(fd)
        problem = ""
        if not stat.S_ISREG(st.st_mode):
            problem = "it is not a regular file"
        elif st.st_uid not in (os.geteuid(), 0):
            # Its owner could change it at any time: the same danger as a
            # file anyone may write.
            problem = (f"it belongs to another user (uid {st.st_uid}), who could point your devices (and their "
                       "passwords) elsewhere: keep your own copy")
        elif st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            who = "others" if st.st_mode & stat.S_IWOTH else "its group"
            problem = (f"it is writable by {who}, who could point your devices (and their passwords) elsewhere: "
                       f"chmod go-w {quoted}")
        elif st.st_size > CONFIG_MAX:
            problem = "it is larger than 16 MiB"
        if problem:
            raise SelectionError("file", f"the configuration {quoted} is refused: {problem}")
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
            if sum(map(len, chunks)) > CONFIG_MAX:
                raise SelectionError("file", f"the configuration {quoted} is refused: it is larger than 16 MiB")
    except OSError as e:
        raise SelectionError("file", f"the configuration {quoted} is refused: cannot read it: "
                                     f"{os.strerror(e.errno or 0)}") from None
    finally:
        os.close(fd)
    data = b"".join(chunks)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise SelectionError("invalid-argument", f"{quoted}:{line}: the file is not valid UTF-8") from None
    return parse_config(text, path)
