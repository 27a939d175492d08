#!/usr/bin/python
# kivo.storage.group: a permission group of a device's storage, with its
# permissions word and its members, present or absent.
from __future__ import annotations

DOCUMENTATION = r'''
---
module: group
short_description: Manage a permission group of a device's non-volatile storage
version_added: 1.0.0
description:
  - Makes sure a permission group of the given name and scope exists with the given permissions and members,
    or that none of that name is left.
  - The group is found by name among the groups of the scope that this application sees. Two groups of that
    name are refused rather than guessed between.
  - The device stores the permissions word and the members as given and grants nothing by them itself.
extends_documentation_fragment:
  - kivo.storage.connection
options:
  name:
    description: The group's name (at most 16 UTF-8 bytes).
    type: str
    required: true
  state:
    description:
      - C(present) adds the group where it is missing and brings permissions and members in line.
      - C(absent) removes every group of that name in the scope that this application created.
    type: str
    choices: [present, absent]
    default: present
  scope:
    description:
      - C(app) a group only this application sees, C(device) a group every application sees.
      - A group is found only in the scope it was made in.
    type: str
    choices: [app, device]
    default: app
  permissions:
    description:
      - The group's permissions word (0 to 4294967295; YAML's C(0x..) works).
      - Omitted, a new group gets 0 and an existing one keeps its word.
    type: int
  members:
    description:
      - Application ids (as C(kivo apps) lists them). What they mean for the group is said by I(members_state).
      - Omitted, the members are not touched.
    type: list
    elements: int
  members_state:
    description:
      - C(exact) (the default) makes I(members) the whole membership, removing any other member, as a
        declarative list is read; C(members=[]) empties the group.
      - C(present) adds the listed members and keeps the others; C(absent) removes the listed ones.
    type: str
    choices: [exact, present, absent]
    default: exact
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
    description: Shows name, scope, permissions and members before and after.
author:
  - KivoLib developers
'''

EXAMPLES = r'''
- name: Backup agents may use the device's blocks
  kivo.storage.group:
    url: https://bmc01.example:16993/StorageService
    user: admin
    password: "{{ vault_bmc_password }}"
    name: backup
    scope: device
    permissions: 0x3
    members: [4, 9]
  delegate_to: localhost

- name: Add one member, keep the others
  kivo.storage.group:
    name: backup
    scope: device
    members: [12]
    members_state: present

- kivo.storage.group:
    name: backup
    scope: device
    state: absent
'''

RETURN = r'''
group:
  description: The group after the task (in check mode, as it would be; C(handle) is null for a group that
    would be added). Null after I(state=absent).
  returned: always
  type: dict
  contains:
    name: {description: The group's name., type: str}
    handle: {description: The device's handle of the group., type: int}
    scope: {description: C(app) or C(device)., type: str}
    permissions: {description: The permissions word., type: int}
    members: {description: The members in the order the device lists them., type: list, elements: int}
  sample: {name: backup, handle: 3, scope: device, permissions: 3, members: [4, 9]}
added_members:
  description: Members added (in check mode, that would be).
  returned: always
  type: list
  elements: int
removed_members:
  description: Members removed (in check mode, that would be).
  returned: always
  type: list
  elements: int
error:
  description: Why the task failed; see M(kivo.storage.block).
  returned: on failure
  type: dict
'''

from ansible_collections.kivo.storage.plugins.module_utils import kivo_block
from ansible_collections.kivo.storage.plugins.module_utils import kivo_connection

SCOPES = {'app': 0, 'device': 1}
U32_MAX = 0xFFFFFFFF


def _u32(module, what, value):
    if not 0 <= value <= U32_MAX:
        module.fail_json(msg='%s must lie in 0 .. 4294967295, not %d' % (what, value))
    return value


def _record(group, scope, members):
    return {'name': group.name, 'handle': int(group.handle), 'scope': scope,
            'permissions': int(group.permissions), 'members': [int(m) for m in members]}


def _text(record):
    if record is None:
        return ''
    return ('name: %s\nscope: %s\npermissions: 0x%08x\nmembers: [%s]\n'
            % (record['name'], record['scope'], record['permissions'], ', '.join(str(m) for m in record['members'])))


def _plan_members(current, listed, mode):
    """(to add, to remove) for members `listed` under `mode`, in a stable order."""
    if listed is None:
        return [], []
    listed_unique = list(dict.fromkeys(listed))
    have = set(current)
    if mode == 'absent':
        return [], [m for m in listed_unique if m in have]
    add = [m for m in listed_unique if m not in have]
    remove = [m for m in current if m not in set(listed_unique)] if mode == 'exact' else []
    return add, remove


def ensure(module, session):
    p = module.params
    name, scope_name = p['name'], p['scope']
    scope = kivo_connection.kivolib.Scope(SCOPES[scope_name])
    found = [g for g in session.groups(scope) if g.name == name]
    if p['state'] == 'present' and len(found) > 1:
        module.fail_json(msg='scope %s has %d groups named %r (handles %s): remove or rename all but one'
                         % (scope_name, len(found), name, ', '.join(str(int(g.handle)) for g in found)))
    result = {'changed': False, 'group': None, 'added_members': [], 'removed_members': []}

    if p['state'] == 'absent':
        before = [_record(g, scope_name, g.members()) for g in found]
        if not module.check_mode:
            for g in found:
                g.remove()
        result['changed'] = bool(found)
        result['diff'] = {'before': ''.join(_text(r) for r in before), 'after': ''}
        return result

    kivo_block.check_name(name, 'group name', 'GROUP_NAME_MAX_UTF8')
    members = [_u32(module, 'a member', m) for m in p['members']] if p['members'] is not None else None
    permissions = _u32(module, 'permissions', p['permissions']) if p['permissions'] is not None else None
    group = found[0] if found else None
    before = _record(group, scope_name, group.members()) if group is not None else None
    current = before['members'] if before else []
    add, remove = _plan_members(current, members, p['members_state'])
    wanted_permissions = permissions if permissions is not None else (before['permissions'] if before else 0)
    change_permissions = before is not None and before['permissions'] != wanted_permissions

    if not module.check_mode:
        if group is None:
            group = session.add_group(name, wanted_permissions, scope)
        elif change_permissions:
            group.set_permissions(wanted_permissions)
        if add:
            group.add_members(add)
        if remove:
            group.remove_members(remove)
        group.refresh()
        after = _record(group, scope_name, group.members())
    else:
        after = {'name': name, 'handle': before['handle'] if before else None, 'scope': scope_name,
                 'permissions': wanted_permissions,
                 'members': [m for m in current if m not in remove] + add}

    result.update(changed=before is None or change_permissions or bool(add or remove),
                  group=after, added_members=add, removed_members=remove)
    result['diff'] = {'before_header': 'group %s' % name, 'after_header': 'group %s' % name,
                      'before': _text(before), 'after': _text(after)}
    return result


def main():
    module = kivo_connection.new_module(dict(
        name=dict(type='str', required=True),
        state=dict(type='str', default='present', choices=['present', 'absent']),
        scope=dict(type='str', default='app', choices=list(SCOPES)),
        permissions=dict(type='int'),
        members=dict(type='list', elements='int'),
        members_state=dict(type='str', default='exact', choices=['exact', 'present', 'absent']),
    ))
    result = kivo_connection.run_in_session(module, 'group %r' % module.params['name'], lambda s: ensure(module, s))
    kivo_connection.exit_with(module, result)


if __name__ == '__main__':
    main()
