"""Finding the library, and the three ways of installing the binding.

Each case runs in a fresh interpreter: the library is loaded once per process.
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY = os.environ.get("KIVOLIB_LIBRARY", "")


def python(code: str, *, env: dict | None = None, path: str = PYTHON_DIR) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if k not in ("KIVOLIB_LIBRARY", "PYTHONPATH")}
    environment.update(env or {})
    if path:
        environment["PYTHONPATH"] = path
    return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=120,
                          cwd=tempfile.gettempdir())


SHOW = "import kivolib, kivolib._library as l; kivolib.library_version(); print(l.loaded_path())"


@pytest.mark.parametrize("code, env, expected", [
    (SHOW, {"KIVOLIB_LIBRARY": LIBRARY}, LIBRARY),
    (f"import kivolib; kivolib.load({LIBRARY!r}); " + SHOW, {"KIVOLIB_LIBRARY": "/nonexistent/libkivolib.so"},
     LIBRARY),
])
def test_the_library_is_found_where_it_is_named(code, env, expected):
    r = python(code, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == expected


def test_a_library_that_is_not_there_is_named_in_the_error():
    r = python("import kivolib; kivolib.library_version()", env={"KIVOLIB_LIBRARY": "/nonexistent/libkivolib.so"})
    assert r.returncode != 0
    assert "OSError: cannot load libkivolib: /nonexistent/libkivolib.so" in r.stderr


def test_an_interpreter_that_leaves_sessions_and_threads_open_exits_cleanly(kivo_device):
    code = f"""
import threading, kivolib
s = kivolib.Session({kivo_device.url!r}, {kivo_device.user!r}, open({kivo_device.directory + '/password'!r}).read().strip()).register()
s.allocate("left open", 1)
t = threading.Thread(target=lambda: s.free_space)
t.start(); t.join()
print("done")
"""
    r = python(code, env={"KIVOLIB_LIBRARY": LIBRARY})
    assert (r.returncode, r.stdout.strip()) == (0, "done"), r.stderr


def test_cmake_install_puts_the_package_where_python_finds_it():
    build, cmake = os.environ.get("KIVO_BUILD_DIR"), os.environ.get("CMAKE_COMMAND", "cmake")
    if not build:
        pytest.skip("KIVO_BUILD_DIR does not name the build directory")
    with tempfile.TemporaryDirectory() as prefix:
        r = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True, text=True,
                           timeout=300)
        assert r.returncode == 0, r.stdout + r.stderr
        site = [line.split(": ", 1)[1] for line in r.stdout.splitlines() if "kivolib Python binding: " in line]
        assert site and site[-1].startswith(prefix)
        package = site[-1]
        assert os.path.exists(os.path.join(package, "py.typed"))
        # Without KIVOLIB_LIBRARY the installed copy loads the installed library.
        r = python(SHOW, path=os.path.dirname(package))
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == os.path.join(prefix, "lib", "libkivolib.so.2")


def test_pip_installs_it_offline_into_a_virtual_environment():
    with tempfile.TemporaryDirectory() as d:
        # A copy, so that pip's build files stay out of the source tree.
        source = os.path.join(d, "python")
        shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        venv = os.path.join(d, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True, timeout=120)
        pip = subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--no-build-isolation", "--no-index",
                              source], capture_output=True, text=True, timeout=300)
        assert pip.returncode == 0, pip.stdout + pip.stderr
        r = subprocess.run([os.path.join(venv, "bin", "python"), "-c", SHOW], capture_output=True, text=True,
                           env={**{k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
                                "KIVOLIB_LIBRARY": LIBRARY}, cwd=d, timeout=120)
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == LIBRARY


@pytest.mark.parametrize("prefix", ["/usr/local", "/usr"])
def test_a_system_prefix_installs_on_the_systems_path(prefix):
    r = subprocess.run([sys.executable, os.path.join(PYTHON_DIR, "site_dir.py"), prefix], capture_output=True,
                       text=True, check=True)
    site = r.stdout.strip()
    assert site.startswith(prefix + "/lib/") and site in sys.path
