"""Permission groups and their members through the binding, against a real kivo-device."""
from __future__ import annotations

import pytest

import kivolib
from kivolib import Scope


def test_a_group_lives_from_adding_to_removal(session):
    g = session.add_group("ops", 0x5)
    assert (g.name, g.permissions, g.scope) == ("ops", 5, Scope.APPLICATION)
    g.rename("operators")
    g.set_permissions(0xFFFFFFFF)
    again = session.group("operators")
    assert (again.handle, again.permissions) == (g.handle, 0xFFFFFFFF)
    g.add_members([7, 3, 7, 0xFFFFFFFF])
    assert g.members() == [7, 3, 0xFFFFFFFF], "one entry each, in the order added"
    g.remove_members([3, 999])
    assert g.members() == [7, 0xFFFFFFFF]
    g.remove()
    assert session.groups() == []
    with pytest.raises(kivolib.NotFoundError):
        session.group("operators")


def test_scopes_keep_their_groups_apart(kivo_device):
    url, user, pw = kivo_device.url, kivo_device.user, kivo_device.password
    with kivolib.Session(url, user, pw, ("t", "a", "1")) as a, kivolib.Session(url, user, pw, ("t", "b", "1")) as b:
        own = a.add_group("mine")
        shared = a.add_group("all", 1, scope=Scope.DEVICE)
        assert [g.handle for g in a.groups()] == [own.handle]
        assert [g.handle for g in a.groups(Scope.DEVICE)] == [shared.handle]
        assert b.groups() == [], "an application's groups are its own"
        seen = b.group("all", Scope.DEVICE)
        assert (seen.scope, seen.permissions) == (Scope.DEVICE, 1)
        with pytest.raises(kivolib.DeviceRefusedError) as e:
            seen.rename("taken")
        assert e.value.device_status == 2010  # ACCESS_DENIED: only the creator changes it
        assert a.find_group("all") is None, "a group is found only under its own scope"


def test_member_lists_longer_than_a_page_travel_whole(session):
    # Requests and list pages carry at most 1028 members each.
    g = session.add_group("many")
    members = list(range(1, 3001))
    g.add_members(iter(members))
    assert g.members() == members
    g.remove_members(members[:2500])
    assert g.members() == members[2500:]


@pytest.mark.parametrize("call, error", [
    (lambda s: s.add_group("a" * 17), ValueError),
    (lambda s: s.add_group("\0"), ValueError),
    (lambda s: s.add_group("x", -1), ValueError),
    (lambda s: s.add_group("x", scope=2**32), ValueError),
    (lambda s: s.add_group(17), TypeError),
    (lambda s: s.add_group("x").add_members([1, -2]), ValueError),
    (lambda s: s.add_group("y").add_members(["1"]), TypeError),
])
def test_bad_arguments_are_refused_before_any_call(session, call, error):
    with pytest.raises(error):
        call(session)
    assert all(g.members() == [] for g in session.groups())


def test_a_scope_the_device_does_not_know_is_its_refusal(session):
    with pytest.raises(kivolib.DeviceRefusedError) as e:
        session.add_group("x", scope=7)
    assert e.value.device_status == 2020  # INVALID_SCOPE


@pytest.mark.parametrize("name", ["équipe", "チーム", "🙂🙂🙂🙂", ""])
def test_group_names_round_trip_through_utf8(session, name):
    g = session.add_group(name)
    assert session.group_at(g.handle).name == name
