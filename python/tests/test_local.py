"""This machine's device over the local channel: url=None."""
from __future__ import annotations

import os

import pytest

import kivolib


def test_a_session_without_url_uses_the_local_channel(local_device):
    assert kivolib.api_version() == (1, 3)
    with kivolib.Session() as s:
        data = os.urandom(9000)
        b = s.allocate("local ☂", len(data))
        assert b.write(data) == len(data)
        assert s.block("local ☂").read() == data
        assert s.free_space == 1024 * 1024 - len(data)
        assert s.application_attributes(s.application_id) == kivolib.DEFAULT_IDENTITY[:2]
        assert repr(s).startswith("<kivolib.Session 'local device'")


def test_the_local_channel_going_away_is_a_local_channel_error(local_device):
    s = kivolib.Session().register()
    s.allocate("x", 1)
    local_device.stop()
    with pytest.raises(kivolib.LocalChannelError) as e:
        s.free_space
    assert e.value.code == kivolib.Result.LOCAL_TRANSPORT_FAILED
    with pytest.raises(kivolib.LocalChannelError):
        s.close()
