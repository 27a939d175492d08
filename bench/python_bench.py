#!/usr/bin/env python3
"""What the Python binding adds to a call: the same operation from C and from Python.

Starts one kivo-device on loopback (HTTP, its own address and directory),
then runs each operation N times from C (bench/c_loop.c, through the public
interface) and N times through kivolib, against that same emulator, and
prints the time per call of each and the difference: the binding's
overhead per call. The operations are GetBytesAvailable (free-space) and a
4 KiB ReadBlock (read4k). Each side runs --rounds rounds and the best one
counts (the machine is shared; the least disturbed round is the figure).

Timings are printed, never checked: the program fails only when an
operation does.

    bench/python_bench.py --library build/release/src/libkivolib.so \\
        --kivo-device build/release/emulator/kivo-device --c-loop build/release/bench/kivo_c_loop
"""
from __future__ import annotations

import argparse
import os
import random
import resource
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OPERATIONS = ("free-space", "read4k")


def start_device(program: str, directory: str) -> tuple[subprocess.Popen, str, str]:
    password_file = os.path.join(directory, "password")
    with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write("bench-" + secrets.token_hex(8) + "\n")
    ready = os.path.join(directory, "ready")
    address = f"127.{random.randint(1, 254)}.{random.randint(1, 254)}.1"  # not 127.0.0.1: no local channel first
    process = subprocess.Popen([program, "--listen", address, "--http-port", "0", "--password-file", password_file,
                                "--provider-dir", os.path.join(directory, "provider"), "--ready-file", ready],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        if os.path.exists(ready) or process.poll() is not None:
            break
        time.sleep(0.025)
    with open(ready) as f:
        url = next(line.split("=", 1)[1].strip() for line in f if line.startswith("HTTP_URL="))
    return process, url, password_file


def c_side(c_loop: str, library: str, url: str, password_file: str, operation: str, count: int) -> tuple[float, float]:
    """Wall and CPU microseconds per call of the C loop (its CPU includes its one registration)."""
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(library))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([c_loop, url, "admin", password_file, operation, str(count)], env=env, check=True,
                         capture_output=True, text=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1e6 / count
    return float(out.split()[2]), cpu


def timed(call, count: int) -> tuple[float, float]:
    """Wall and CPU microseconds per call of call()."""
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(count):
        call()
    return (time.perf_counter() - wall) * 1e6 / count, (time.process_time() - cpu) * 1e6 / count


def python_sides(session, operation: str, count: int) -> tuple[tuple[float, float], tuple[float, float]]:
    """The binding's call, and the bare cffi call of the same function in the same process."""
    from kivolib import _library
    from kivolib._ffi import ffi

    lib, handle, value = _library.lib(), session._handle, ffi.new("uint32_t*")
    if operation == "free-space":
        return (timed(lambda: session.free_space, count),
                timed(lambda: lib.KIVOLIB_GetBytesAvailable(handle, value), count))
    block = session.allocate("python_bench", 4096)
    buffer = ffi.new("uint8_t[]", 4096)
    try:
        return (timed(lambda: block.read(4096), count),
                timed(lambda: lib.KIVOLIB_ReadBlock(handle, block.handle, 0, 4096, value, buffer), count))
    finally:
        block.free()


class _NoDevice:
    """Stands in for the library: answers at once, so only the binding's own Python work is timed."""

    def __init__(self, lib):
        self._lib = lib

    def KIVOLIB_GetBytesAvailable(self, handle, value):  # noqa: N802 - the library's name
        return 0

    def __getattr__(self, name):
        return getattr(self._lib, name)


def own_work(session, count: int) -> tuple[float, float]:
    """CPU microseconds per call of the binding's Python layers alone, and of one bare cffi call."""
    from kivolib import _library
    from kivolib._ffi import ffi

    lib, value = _library.lib(), ffi.new("uint32_t*")
    session._lib = _NoDevice(lib)
    try:
        layers = min(timed(lambda: session.free_space, count)[1] for _ in range(3))
    finally:
        session._lib = lib
    call = min(timed(lambda: lib.KIVOLIB_GetLastNetworkError(ffi.NULL, value), count)[1] for _ in range(3))
    return layers, call


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--count", type=int, default=5000, help="calls per round (default 5000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per side; the best counts (default 3)")
    parser.add_argument("--library", required=True, help="libkivolib.so to load")
    parser.add_argument("--kivo-device", required=True, help="the kivo-device program")
    parser.add_argument("--c-loop", required=True, help="the kivo_c_loop program (bench/c_loop.c)")
    args = parser.parse_args()

    os.environ["KIVOLIB_LIBRARY"] = args.library
    # The binding of this source tree, unless another one is on the path.
    sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
    import kivolib  # after KIVOLIB_LIBRARY is set

    directory = tempfile.mkdtemp(prefix="pybench")
    os.environ["KIVOLIB_PROVIDER_DIR"] = os.path.join(directory, "provider")
    process, url, password_file = start_device(args.kivo_device, directory)
    try:
        with open(password_file) as f:
            password = bytearray(f.readline().strip(), "utf-8")
        rows = []
        with kivolib.Session(url, "admin", password, ("kivolib", "python_bench", "1.0")) as session:
            for operation in OPERATIONS:
                c, binding, bare = [], [], []
                for _ in range(args.rounds):  # interleaved, so that a disturbance hits both sides alike
                    c.append(c_side(args.c_loop, args.library, url, password_file, operation, args.count))
                    b, r = python_sides(session, operation, args.count)
                    binding.append(b)
                    bare.append(r)
                rows.append((operation, min(c), min(bare), min(binding)))
            layers, call = own_work(session, max(args.count, 1000) * 10)
        print(f"kivolib {'.'.join(map(str, kivolib.library_version()))}, {args.count} calls x {args.rounds} rounds "
              f"(best round), HTTP on loopback, load {os.getloadavg()[0]:.2f}")
        print("microseconds per call, wall / CPU of the client process (the emulator's CPU is not counted)")
        print(f"{'operation':<12} {'C':>15} {'bare cffi':>15} {'kivolib':>15} {'overhead vs C':>15}")
        for operation, c, bare, binding in rows:
            cells = [f"{w:.1f} / {u:.1f}" for w, u in (c, bare, binding)]
            overhead = f"{binding[0] - c[0]:.1f} / {binding[1] - c[1]:.1f}"
            print(f"{operation:<12} {cells[0]:>15} {cells[1]:>15} {cells[2]:>15} {overhead:>15}")
        print(f"the binding's own work per call, without a device: {layers + call:.2f} us CPU "
              f"({layers:.2f} in its Python layers, {call:.2f} for one bare cffi call)")
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=30)
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
