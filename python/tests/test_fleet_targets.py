"""The Python resolver and `kivo targets` select the same devices.

Every case writes a devices.toml (and password files), then resolves one
selection twice: `kivo --json targets` (the binary at $KIVO, standard input
not a terminal) and kivolib's resolver, in the same environment. Both give
the same targets with the same settings, or both refuse it with kivo's exit
code for the refusal and the same words. This keeps the two from drifting:
a rule changed in one and not the other fails here.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import uuid
from dataclasses import dataclass, field

import pytest

from kivolib import _targets
from kivolib._targets_errors import SelectionError

KIVO = os.environ.get("KIVO", "")

# Options given to both: the resolver's keyword -> kivo's option.
_OPTIONS = {"url_template": "--url", "user": "--user", "password_file": "--password-file", "cert": "--cert",
            "cert_name": "--cert-name", "host_uuid": "--host-uuid"}
_IDENTITY_OPTIONS = ("--app-vendor", "--app-name", "--app-version")

BASE = """\
[defaults]
user = "admin"
password_file = "lab.password"

[devices.web01]
url = "http://127.0.1.1:16992/StorageService"
password_env = "WEB01_PASSWORD"
user = "operator"
ca_file = "certs/lab-ca.pem"

[devices.lab]
hosts = ["h[1-3]", "h2", "h[07-09]"]
url = "https://{host}.lab:16993/StorageService"
cert = "~/client.pem"

[devices.db1]

[groups]
rack1 = ["web01", "lab"]
rack2 = ["db1", "h3"]
all = ["rack1", "rack2", "web01"]
top = ["all", "rack2"]
"""


def _chain(depth: int) -> str:
    lines = ["[devices.leaf]", "[groups]"]
    lines += [f'g{i} = ["g{i + 1}"]' for i in range(1, depth)]
    lines.append(f'g{depth} = ["leaf"]')
    return "\n".join(lines) + "\n"


@dataclass
class Case:
    id: str
    select: str | list[str]
    config: str | None = BASE        # None: no file at --config (or at the place looked)
    options: dict = field(default_factory=dict)
    env: dict = field(default_factory=dict)
    # Refusals: the words both messages hold, where the two are worded for
    # their users (a command line, a Python call); else the messages are
    # the same after the name of where the text came from.
    key: str | None = None
    named: bool = True                # give the file with --config / config=
    setup: str = ""                   # an extra step on the files, see _setup


PW_ENV = {"WEB01_PASSWORD": "web01-secret"}

CASES = [
    # --- what gets selected
    Case("ranges-padding-product-duplicates", "bmc[08-10].x,node[1-3,7],r[1-2]-b[01-02],node2,bmc[9-11].x"),
    Case("groups-of-groups-shared-subgroup", "top,h1", env=PW_ENV),
    Case("range-entry-and-its-hosts", ["lab", "h8", "h[1-2]"]),
    Case("host-of-range-entry-alone", "h3"),
    Case("urls-as-targets", ["http://127.0.1.9:16992/StorageService", "https://[fd00::7]:16993/StorageService",
                             "http://127.0.1.9:16992/StorageService"]),
    Case("names-hosts-and-ranges-mixed", "web01, db1 ,other[1-2].example,127.0.2.[1-3]", env=PW_ENV),
    Case("list-item-with-commas", ["web01,db1", "x[1-2,5]"], env=PW_ENV),
    Case("template-from-argument", "db1,lab,free1", options={"url_template": "https://{host}:443/S"}),
    Case("template-from-defaults", "db1,free1,h1",
         config='[defaults]\nuser = "u"\nurl = "http://{host}.bmc:16992/S"\n[devices.db1]\n'
                '[devices.lab]\nhosts = "h[1-2]"\n', env={"KIVO_PASSWORD": "p"}),
    Case("default-template-no-config-file", "free1,10.0.0.[1-2]", config=None, named=False,
         env={"KIVO_USER": "envuser", "KIVO_PASSWORD": "p"}),
    # --- where each setting comes from
    Case("argument-beats-device-beats-defaults-beats-environment", "web01,db1,free1",
         options={"user": "cli", "password_file": "other.password", "identity": ("V", "N", "9")},
         env={**PW_ENV, "KIVO_USER": "env", "KIVO_APP_VENDOR": "EnvV"}),
    Case("device-beats-defaults-beats-environment", "web01,db1,free1",
         config=BASE.replace('[devices.db1]\n', '[devices.db1]\napp_name = "DbApp"\nhost_uuid = '
                             '"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"\n') +
         '', env={**PW_ENV, "KIVO_USER": "env", "KIVO_APP_NAME": "EnvN", "KIVO_APP_VERSION": "7",
                  "KIVO_PASSWORD": "ignored"}),
    Case("environment-when-the-file-has-nothing", "a,b", config="[devices.a]\n",
         env={"KIVO_USER": "env", "KIVO_PASSWORD": "p", "KIVO_APP_VENDOR": "EV"}),
    Case("kerberos-drops-inherited-user", "k1,k2,k3",
         config='[defaults]\nuser = "admin"\nkerberos = true\npassword_file = "lab.password"\n'
                '[devices.k1]\n[devices.k2]\nkerberos = false\n[devices.k3]\nuser = "own"\n'),
    Case("local-device-takes-no-credentials", "here,db1",
         config='[defaults]\nuser = "admin"\npassword_file = "lab.password"\n[devices.db1]\n'
                '[devices.here]\nlocal = true\nprovider_dir = "run/kivolib"\n'),
    Case("cert-name-and-paths", "c1,c2",
         config='[defaults]\nuser = "admin"\npassword_file = "/abs/not-read-yet/../lab.password"\n'
                'cert_name = "Lab client"\n[devices.c1]\ncert = "certs/c1.pem"\npassword_file = "lab.password"\n'
                '[devices.c2]\nca_file = "~/ca.pem"\npassword_file = "lab.password"\n'),
    Case("host-uuid-argument-beats-file", "db1", options={"host_uuid": "00112233-4455-6677-8899-AABBCCDDEEFF"},
         config='[defaults]\nuser = "a"\nhost_uuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"\n[devices.db1]\n',
         env={"KIVO_PASSWORD": "p"}),
    Case("kivo-config-variable", "db1", named=False, env={"KIVO_CONFIG": "{dir}/devices.toml"}),
    Case("xdg-config-home", "db1,h1", named=False, setup="xdg", env={"XDG_CONFIG_HOME": "{dir}/xdg"}),
    Case("relative-xdg-is-ignored", "db1", named=False, setup="home",
         env={"XDG_CONFIG_HOME": "relative/xdg"}),
    # --- the configuration refused
    Case("unknown-key", "db1", config='[devices.db1]\nusr = "admin"\n'),
    Case("unknown-table", "db1", config='[device.db1]\nurl = "http://x/S"\n'),
    Case("password-in-file", "db1", config='[defaults]\nuser = "a"\npassword = "hunter2"\n[devices.db1]\n'),
    Case("passwd-in-device", "db1", config='[devices.db1]\npasswd = "hunter2"\n'),
    Case("both-password-sources", "db1",
         config='[devices.db1]\npassword_file = "x"\npassword_env = "Y"\n'),
    Case("empty-password-env", "db1", config='[devices.db1]\npassword_env = ""\n'),
    Case("wrong-type-bool", "db1", config='[devices.db1]\nkerberos = "yes"\n'),
    Case("wrong-type-string", "db1", config='[devices.db1]\nurl = 16992\n'),
    Case("wrong-type-hosts", "db1", config='[devices.db1]\nhosts = 5\n'),
    Case("wrong-type-hosts-item", "db1", config='[devices.db1]\nhosts = ["a", 2]\n'),
    Case("hosts-empty-list", "db1", config='[devices.db1]\nhosts = []\n'),
    Case("hosts-in-defaults", "db1", config='[defaults]\nhosts = "a"\n'),
    Case("group-not-a-list", "g", config='[devices.a]\n[groups]\ng = "a"\n'),
    Case("group-member-not-a-string", "g", config='[devices.a]\n[groups]\ng = ["a", 1]\n'),
    Case("defaults-not-a-table", "a", config='defaults = 1\n'),
    Case("defaults-url-without-host", "a", config='[defaults]\nurl = "http://fixed/S"\n'),
    Case("range-url-without-host", "a", config='[devices.r]\nhosts = "a[1-2]"\nurl = "http://fixed/S"\n'),
    Case("local-with-url", "a", config='[devices.a]\nlocal = true\nurl = "http://x/S"\n'),
    Case("local-in-defaults", "a", config='[defaults]\nlocal = false\n'),
    Case("provider-dir-without-local", "a", config='[devices.a]\nprovider_dir = "/run/x"\n'),
    Case("device-name-not-plain", "a", config='[devices."web 01"]\n'),
    Case("device-name-starts-with-dot", "a", config='[devices.".hidden"]\n'),
    Case("group-name-not-plain", "a", config='[devices.a]\n[groups]\n"a/b" = ["a"]\n'),
    Case("device-and-group", "a", config='[devices.a]\n[groups]\na = ["a"]\n'),
    Case("host-is-also-device", "a", config='[devices.h1]\n[devices.r]\nhosts = "h[1-2]"\n'),
    Case("host-is-also-group", "a", config='[devices.r]\nhosts = "h[1-2]"\n[groups]\nh2 = ["r"]\n'),
    Case("host-in-two-ranges", "a", config='[devices.r]\nhosts = "h[1-2]"\n[devices.s]\nhosts = "h[2-3]"\n'),
    Case("undefined-member", "g", config='[devices.a]\n[groups]\ng = ["a", "nosuch"]\n'),
    Case("groups-contain-each-other", "a", config='[devices.a]\n[groups]\nx = ["a", "y"]\ny = ["z"]\nz = ["x"]\n'),
    Case("group-contains-itself", "a", config='[groups]\nx = ["x"]\n'),
    Case("nesting-32-is-fine", "g1", config=_chain(32), env={"KIVO_USER": "u", "KIVO_PASSWORD": "p"}),
    Case("nesting-33-is-refused", "g1", config=_chain(33)),
    Case("range-in-file-refused", "a", config='[devices.r]\nhosts = "bmc[10-8]"\n'),
    Case("range-in-file-too-many", "a", config='[devices.r]\nhosts = "n[1-60000]"\n[devices.s]\nhosts = "m[1-40001]"\n'),
    Case("syntax-error", "a", config='[devices.a]\nurl = "unterminated\n', key="{config}:2"),
    Case("first-fault-in-key-order", "a", config='[devices.b]\nzz = 1\n[devices.a]\nyy = 1\n'),
    Case("control-character-in-device-url", "a", config='[devices.a]\nurl = "http://a\\u0007b/S"\n'),
    Case("non-ascii-in-device-url", "a", config='[devices.a]\nurl = "http://b\\u00e4d/S"\n'),
    Case("user-info-in-device-url", "a", config='[devices.a]\nurl = "http://u:secret@a/S"\n',
         key="carries user information"),
    Case("user-info-in-defaults-template", "a",
         config='[defaults]\nurl = "http://u:secret@{host}/S"\n[devices.a]\n', key="carries user information"),
    Case("bad-host-uuid-in-file", "a", config='[devices.a]\nhost_uuid = "not-a-uuid"\n'),
    Case("named-config-missing", "a", config=None),
    Case("config-writable-by-group", "a", setup="chmod 664"),
    Case("config-writable-by-others", "a", setup="chmod 602"),
    Case("config-of-another-user", "a", setup="chown"),
    Case("config-is-a-fifo", "a", setup="fifo"),
    Case("config-is-a-directory", "a", setup="directory", key="is refused"),
    Case("config-through-a-link-is-followed", "db1", setup="symlink"),
    # --- the selection refused
    Case("range-backwards", "bmc[10-8]"),
    Case("range-nested-bracket", "a[1[2]]"),
    Case("range-unclosed", "a[1-2"),
    Case("range-stray-close", "a]1"),
    Case("range-empty-bracket", "a[]"),
    Case("range-bound-too-long", "n[1-12345678901]"),
    Case("range-too-many-counted-first", "n[1-9999999999]"),
    Case("range-ipv6", "fd00::7"),
    Case("range-leading-dash", "-rf"),
    Case("range-shell-text", "a;reboot"),
    Case("range-name-too-long", "a" * 250 + "[1000-1001]"),
    Case("selection-over-the-limit", "a[1-60000],b[1-40001]"),
    Case("selection-over-the-limit-across-items", ["a[1-60000]", "b[1-40001]"]),
    Case("empty-item", "a,,b", key="has an empty item (two commas, or a comma at an end)"),
    Case("user-info-in-target-url", "http://admin:secret@127.0.1.1:16992/S", key="carries user information"),
    Case("user-info-in-template-argument", "a", options={"url_template": "http://u:secret@{host}/S"},
         key="carries user information"),
    Case("template-without-host", "a", options={"url_template": "http://fixed/S"}, key="{host}"),
    Case("space-in-target-url", ["http://a b/S"]),
    Case("non-ascii-in-target-url", "http://ä/S"),
    Case("empty-group", "g", config='[groups]\ng = []\n', key="lists no device: nothing to do"),
    # --- credentials refused
    Case("password-file-open-to-group", "db1", setup="pwmode 640"),
    Case("password-file-open-to-others", "db1", setup="pwmode 604"),
    Case("password-file-group-writable", "db1", setup="pwmode 620"),
    Case("password-file-of-another-user", "db1", setup="pwchown"),
    Case("password-file-is-a-fifo", "db1", setup="pwfifo"),
    Case("password-file-missing", "db1", options={"password_file": "{dir}/nosuch.password"}),
    Case("password-file-through-a-link", "db1", setup="pwsymlink"),
    Case("password-variable-not-set", "web01"),
    Case("no-user", "a,b", config="[devices.a]\n[devices.b]\n", key="no user name for a, b"),
    Case("no-user-one-device", "a", config="[devices.a]\n", key="needs a user name"),
    Case("no-password", "a,b", config='[defaults]\nuser = "u"\n[devices.a]\n[devices.b]\n',
         key="no password for a, b"),
    Case("kerberos-with-user-argument", "a", config="[devices.a]\nkerberos = true\n", options={"user": "u"},
         key="logs on as the current Kerberos user: give no"),
    Case("identity-too-long", "db1", options={"identity": ("v" * 65, "n", "1")},
         key="has 65 bytes; identity strings may have at most 64 UTF-8 bytes"),
    Case("identity-too-long-in-file", "a", config='[devices.a]\napp_vendor = "' + "é" * 33 + '"\n',
         env={"KIVO_USER": "u", "KIVO_PASSWORD": "p"}, key="has 66 bytes; identity strings may have at most 64"),
    Case("two-provider-dirs", "l1,l2", config='[devices.l1]\nlocal = true\nprovider_dir = "/a"\n'
                                              '[devices.l2]\nlocal = true\nprovider_dir = "/b"\n',
         key="set different provider_dir values"),
]


def _setup(case: Case, tmp) -> None:
    """The files of a case: the configuration, password files and what the case does to them."""
    config = tmp / "devices.toml"
    step = case.setup
    for name, text in (("lab.password", "lab-secret\n"), ("other.password", "other-secret\r\nsecond line\n")):
        (tmp / name).write_text(text)
        (tmp / name).chmod(0o600)
    if case.config is not None and step not in ("fifo", "directory"):
        target = config
        if step == "xdg":
            target = tmp / "xdg" / "kivo" / "devices.toml"
        elif step == "home":
            target = tmp / "home" / ".config" / "kivo" / "devices.toml"
        elif step == "symlink":
            target = tmp / "real.toml"
            config.symlink_to(target)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(case.config)
        target.chmod(0o600)
    if step.startswith("chmod"):
        config.chmod(int(step.split()[1], 8))
    elif step == "chown":
        os.chown(config, 4242, 4242)
    elif step == "fifo":
        os.mkfifo(config, 0o600)
    elif step == "directory":
        config.mkdir()
    elif step.startswith("pwmode"):
        (tmp / "lab.password").chmod(int(step.split()[1], 8))
    elif step == "pwchown":
        os.chown(tmp / "lab.password", 4242, 4242)
    elif step == "pwfifo":
        (tmp / "lab.password").unlink()
        os.mkfifo(tmp / "lab.password", 0o600)
    elif step == "pwsymlink":
        (tmp / "lab.password").rename(tmp / "real.password")
        (tmp / "lab.password").symlink_to(tmp / "real.password")


def _environment(case: Case, tmp) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KIVO_", "KIVOLIB_")) and k != "XDG_CONFIG_HOME" and k != "WEB01_PASSWORD"}
    env["HOME"] = str(tmp / "home")
    env.update({k: v.replace("{dir}", str(tmp)) for k, v in case.env.items()})
    return env


def _options(case: Case, tmp) -> dict:
    return {k: (v.replace("{dir}", str(tmp)) if isinstance(v, str) else v) for k, v in case.options.items()}


def _kivo(case: Case, tmp, env) -> tuple[int, dict]:
    argv = [KIVO]
    if case.named:
        argv += ["--config", str(tmp / "devices.toml")]
    for key, value in _options(case, tmp).items():
        if key == "identity":
            for option, text in zip(_IDENTITY_OPTIONS, value):
                argv += [option, text]
        else:
            argv += [_OPTIONS[key], value]
    if isinstance(case.select, str):
        argv += ["--targets", case.select]
    else:
        (tmp / "selection.txt").write_text("".join(line + "\n" for line in case.select))
        argv += ["--targets-file", str(tmp / "selection.txt")]
    done = subprocess.run(argv + ["--json", "targets"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)
    return done.returncode, json.loads(done.stdout)


def _python(case: Case, tmp, env, monkeypatch) -> _targets.Selection | SelectionError:
    for name in list(os.environ):
        if name not in env:
            monkeypatch.delenv(name)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    options = _options(case, tmp)
    if "host_uuid" in options:
        options["host_uuid"] = uuid.UUID(options["host_uuid"])
    config = str(tmp / "devices.toml") if case.named else None
    try:
        return _targets.select(case.select, _targets.Options(**options), config=config)
    except SelectionError as e:
        return e


def _as_kivo_json(t: _targets.Target) -> dict:
    out = {"name": t.name, "url": t.url, "local": t.local, "user": t.user, "passwordSource": t.password_source,
           "caFile": t.ca_file, "cert": t.cert, "certName": t.cert_name, "kerberos": t.kerberos,
           "identity": dict(zip(("vendor", "name", "version"), t.identity))}
    if t.host_uuid is not None:
        out["hostUuid"] = str(t.host_uuid).upper()
    return out


# Where the text came from: the option, the targets file's line, the item.
_WHERE = re.compile(r"^(--targets|targets(\[\d+\])?|.*/selection\.txt:\d+): ")


def _words(message: str) -> str:
    # kivo's JSON puts a range's caret lines on the message's one line.
    return _WHERE.sub("", message).replace("\n  ", " ")


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_kivo_and_python_select_the_same(case: Case, tmp_path, monkeypatch):
    assert KIVO, "set KIVO to the kivo binary: this test compares the two resolvers"
    tmp = tmp_path
    (tmp / "home").mkdir()
    _setup(case, tmp)
    env = _environment(case, tmp)
    code, reply = _kivo(case, tmp, env)
    mine = _python(case, tmp, env, monkeypatch)
    if isinstance(mine, SelectionError):
        assert code != 0, f"kivo selected {reply}, Python refused: {mine}"
        assert mine.exit_code == code, (str(mine), reply)
        theirs, ours = reply["error"]["message"], str(mine)
        if case.key is None:
            assert _words(ours) == _words(theirs)
        else:
            key = case.key.replace("{config}", str(tmp / "devices.toml"))
            assert key in ours and key in theirs, (ours, theirs)
        for secret in ("secret", "hunter2"):
            assert secret not in ours and secret not in theirs
        return
    assert code == 0, f"kivo refused ({code}: {reply['error']['message']}), Python selected {mine}"
    assert [_as_kivo_json(t) for t in mine.targets] == reply["targets"]
    assert len(mine.targets) == reply["count"]


def test_passwords_are_read_once_and_stay_out_of_reprs(tmp_path, monkeypatch):
    (tmp_path / "devices.toml").write_text(BASE)
    (tmp_path / "devices.toml").chmod(0o600)
    (tmp_path / "lab.password").write_text("lab-secret\nnot this\n")
    (tmp_path / "lab.password").chmod(0o400)
    monkeypatch.setenv("WEB01_PASSWORD", "web01-secret")
    opened = []
    real_open = os.open
    monkeypatch.setattr(os, "open", lambda path, *a: opened.append(path) or real_open(path, *a))
    selection = _targets.select("top,other[1-50]", config=str(tmp_path / "devices.toml"))
    assert opened.count(str(tmp_path / "lab.password")) == 1
    passwords = {t.name: t.password for t in selection.targets}
    assert passwords["web01"] == "web01-secret" and passwords["h1"] == passwords["other50"] == "lab-secret"
    assert "secret" not in repr(selection)
    # A variable that was read stays for the next run of the same process.
    assert os.environ["WEB01_PASSWORD"] == "web01-secret"


def test_password_argument_comes_first_and_is_checked(tmp_path, monkeypatch):
    (tmp_path / "devices.toml").write_text(BASE)
    (tmp_path / "devices.toml").chmod(0o600)
    config = str(tmp_path / "devices.toml")
    selection = _targets.select(["web01", "db1"], _targets.Options(password="given"), config=config)
    assert [(t.password, t.password_source) for t in selection.targets] == [("given", "argument")] * 2
    with pytest.raises(SelectionError, match="not valid UTF-8") as e:
        _targets.select("db1", _targets.Options(password="bad\udcff"), config=config)
    assert e.value.kind == "invalid-argument"
    with pytest.raises(TypeError):
        _targets.select(["db1", b"web01"], config=config)  # type: ignore[list-item]
