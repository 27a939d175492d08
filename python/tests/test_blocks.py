"""Blocks through the binding, against a real kivo-device over HTTP."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import kivolib
from kivolib import Visibility

MIB = 1024 * 1024


def test_a_block_lives_from_allocation_to_free(session):
    b = session.allocate("cfg", 64)
    assert (b.name, b.size, b.visibility, b.mine, b.is_locked) == ("cfg", 64, Visibility.PRIVATE, True, False)
    assert b.read() == bytes(64), "a new block is zero-filled"
    assert b.write(b"hello", offset=10) == 5
    assert b.read(5, offset=10) == b"hello"
    assert b.read(offset=60) == bytes(4), "read() without a size reads to the end"
    b.rename("renamed")
    b.set_visibility(Visibility.READABLE)
    again = session.block("renamed")
    assert (again.handle, again.visibility, again.size) == (b.handle, Visibility.READABLE, 64)
    assert b.write_erase_limit > 0
    assert [x.handle for x in session.blocks()] == [b.handle]
    b.free()
    assert session.blocks() == []
    assert session.find_block("renamed") is None
    with pytest.raises(kivolib.NotFoundError):
        session.block("renamed")


def test_one_mebibyte_round_trip_is_byte_exact(start_device):
    device = start_device("--capacity", str(2 * MIB))
    data = os.urandom(MIB)
    with kivolib.Session(device.url, device.user, device.password) as s:
        b = s.allocate("big", MIB)
        assert b.write(memoryview(data)) == MIB
        assert b.read() == data
        # A bytearray and an offset that is not chunk-aligned.
        tail = bytearray(os.urandom(5000))
        assert b.write(tail, offset=MIB - 5000 - 3) == 5000
        assert b.read(5003, offset=MIB - 5003) == tail + data[-3:]


def test_reads_and_writes_at_the_edges(session):
    b = session.allocate("edge", 10)
    assert b.read(0) == b""
    assert b.read(100) == bytes(10), "a read past the end gives what there is"
    assert b.read(5, offset=10) == b""
    assert b.write(b"") == 0
    with pytest.raises(kivolib.DeviceRefusedError) as e:
        b.write(b"x" * 11)
    assert e.value.device_status == 2017  # kivo-device's OUT_OF_RANGE
    assert e.value.bytes_done == 0


def test_a_read_larger_than_the_block_asks_memory_only_for_the_block(kivo_device):
    # A size is a limit ("fewer bytes at the end"), so 4 GiB - 1 on a small
    # block must not ask for 4 GiB: run with the address space capped well
    # below that.
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer reserves more address space than the cap")
    code = f"""
import resource, kivolib
s = kivolib.Session({kivo_device.url!r}, {kivo_device.user!r}, {kivo_device.password!r}).register()
b = s.allocate("big read", 10)
b.write(b"0123456789")
size = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
print(b.read(2**32 - 1), b.read(2**31, offset=4), b.read(2**32 - 1, offset=10))
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stdout.strip()) == (0, "b'0123456789' b'456789' b''"), r.stderr


@pytest.mark.parametrize("name", ["données", "名前", "🙂🙂🙂🙂🙂🙂🙂🙂", "a" * 32, "", "tab\tand\nnewline"])
def test_names_round_trip_through_utf8(session, name):
    b = session.allocate(name, 1)
    assert session.block_at(b.handle).name == name
    assert session.block(name).handle == b.handle


@pytest.mark.parametrize("name, error", [
    ("a" * 33, ValueError),               # one byte over the limit
    ("é" * 17, ValueError),               # 34 UTF-8 bytes in 17 characters
    ("nul\0inside", ValueError),
    ("\ud800", ValueError),               # a lone surrogate is no UTF-8
    (b"bytes", TypeError),
    (None, TypeError),
])
def test_bad_names_are_refused_before_any_call(session, name, error):
    with pytest.raises(error):
        session.allocate(name, 1)
    assert session.blocks() == [], "nothing was allocated"


@pytest.mark.parametrize("call, error", [
    (lambda s, b: s.allocate("x", -1), ValueError),
    (lambda s, b: s.allocate("x", 2**32), ValueError),
    (lambda s, b: s.allocate("x", "1"), TypeError),
    (lambda s, b: s.allocate("x", 1.0), TypeError),
    (lambda s, b: s.allocate("x", True), TypeError),
    (lambda s, b: s.allocate("x", 1, visibility=-1), ValueError),
    (lambda s, b: b.read(-1), ValueError),
    (lambda s, b: b.read(1, offset=2**32), ValueError),
    (lambda s, b: b.write(b"x", offset=-1), ValueError),
    (lambda s, b: b.write("text"), TypeError),
])
def test_bad_numbers_are_refused_before_any_call(session, call, error):
    b = session.allocate("n", 4)
    with pytest.raises(error):
        call(session, b)
    assert [x.handle for x in session.blocks()] == [b.handle]


def test_a_non_contiguous_buffer_is_refused(session):
    b = session.allocate("c", 8)
    with pytest.raises(ValueError):
        b.write(memoryview(b"abcdefgh")[::2])


def test_locks_and_what_another_application_sees(kivo_device):
    url, user, pw = kivo_device.url, kivo_device.user, kivo_device.password
    with kivolib.Session(url, user, pw, ("t", "owner", "1")) as owner, \
            kivolib.Session(url, user, pw, ("t", "other", "1")) as other:
        private = owner.allocate("same", 4)
        shared = owner.allocate("shared", 4, Visibility.WRITABLE)
        assert [b.handle for b in other.blocks(all=True)] == [shared.handle], "a private block is not seen"
        assert other.blocks() == []
        seen = other.block("shared")
        assert (seen.mine, seen.visibility) == (False, Visibility.WRITABLE)
        with seen.locked():
            assert owner.block_at(shared.handle).is_locked
            with pytest.raises(kivolib.DeviceRefusedError) as e:
                shared.write(b"no")
            assert e.value.device_status == 2011  # BLOCK_LOCKED
            assert seen.refresh().locked_by_me
        assert not owner.block_at(shared.handle).is_locked
        # The lock goes also when the body fails.
        with pytest.raises(ZeroDivisionError):
            with seen.locked():
                1 / 0
        assert not owner.block_at(shared.handle).is_locked
        # The caller's own block wins over another's of the same name.
        other_same = other.allocate("same", 4, Visibility.READABLE)
        assert owner.block("same").handle == private.handle
        assert other.block("same").handle == other_same.handle


def test_ctrl_c_while_the_device_grants_a_lock_leaves_the_block_unlocked(start_device):
    # Every request of this device takes a second; SIGINT comes while the
    # lock request waits in the library, so Python raises KeyboardInterrupt
    # only once the device has granted the lock. Sent at any other moment,
    # the block must end unlocked all the same.
    device = start_device("--fault", "1:delay=1000", https=False)
    with kivolib.Session(device.url, device.user, device.password) as s:
        b = s.allocate("interrupted", 4)
        timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                with b.locked():
                    time.sleep(30)  # the interrupt ends the body, if it comes that late
        finally:
            timer.join()
        assert not b.refresh().is_locked


def test_several_own_blocks_of_one_name_are_ambiguous(session):
    first = session.allocate("twin", 1)
    session.allocate("twin", 1)
    with pytest.raises(kivolib.AmbiguousNameError) as e:
        session.block("twin")
    assert str(first.handle) in str(e.value)


def test_block_lists_longer_than_a_page_are_read_whole(start_device):
    # One list page carries at most 1028 entries.
    device = start_device("--max-blocks", "1100")
    with kivolib.Session(device.url, device.user, device.password) as s:
        handles = [s.allocate("", 1).handle for _ in range(1100)]
        assert s.block_handles() == handles
        assert s.block_handles(all=True) == handles
