#!/usr/bin/python
# kivo.storage.fleet: one task on a whole list of devices, inside one module
# run, through kivolib.fleet: a bounded pool of threads, one registered
# session per device, one result per device.
from __future__ import annotations

DOCUMENTATION = r'''
---
module: fleet
short_description: Act on many devices' storage in one task
version_added: 1.0.0
description:
  - Runs one operation on every device of a selection, many at once, inside a single module run on the
    machine the task runs on (normally the controller, with C(delegate_to=localhost) or C(connection=local)
    and C(run_once=true)). Hundreds of devices need no inventory host each, no connection each, no fork each.
  - The selection is what C(kivo targets) resolves the same words to, from the same C(devices.toml).
  - Every device gets one entry in C(results), whether it succeeded, failed or was never reached.
  - C(info) describes each device like M(kivo.storage.block_info); C(block) brings a named block to the state
    given in I(block), on each device, exactly as M(kivo.storage.block) does on one.
options:
  targets:
    description:
      - Names and groups of the configuration, host ranges (C(bmc[001-250].lab)), host names (reached through
        I(url_template)) and full URLs. A device chosen twice is worked on once.
    type: list
    elements: str
    required: true
  config:
    description:
      - The device configuration (TOML). Default as kivo, C(KIVO_CONFIG), else C($XDG_CONFIG_HOME/kivo/devices.toml),
        else C(~/.config/kivo/devices.toml).
    type: path
  url_template:
    description:
      - The URL of a host without one of its own, with C({host}) standing for the host,
        for example C(https://{host}:16993/StorageService). Default the configuration's, else
        C(http://{host}:16992/StorageService).
    type: str
  operation:
    description:
      - C(info) returns free space, timeouts and blocks of each device.
      - C(block) makes each device's block I(block.name) present or absent.
    type: str
    choices: [info, block]
    required: true
  all:
    description: With I(operation=info), also list the readable and writable blocks of other applications.
    type: bool
    default: false
  block:
    description:
      - With I(operation=block), the block's desired state; the options of M(kivo.storage.block), with the same
        meaning (its pad and force rules included). I(src) is read once, on the machine the module runs on,
        and the same bytes go to every device.
    type: dict
    suboptions:
      name: {description: The block's name., type: str, required: true}
      state: {description: C(present) or C(absent)., type: str, choices: [present, absent], default: present}
      size: {description: Size in bytes; see M(kivo.storage.block)., type: int}
      visibility: {description: Who else may see the block., type: str, choices: [private, readable, writable]}
      src: {description: A regular file with the content., type: path}
      content: {description: The content as text (a secret; never logged)., type: str}
      content_b64: {description: The content as base64 (a secret; never logged)., type: str}
      pad: {description: "C(zeros) or C(keep): what follows a shorter content.", type: str,
            choices: [zeros, keep], default: zeros}
      force: {description: Allow a size change by freeing and reallocating (B(data loss))., type: bool,
              default: false}
  fail_on:
    description:
      - When the task itself fails. Each device's failure is always in its entry of C(results).
      - C(all) (the default) fails the task only when every device failed. In a fleet some device is nearly
        always down; failing the play for it would stop the work on all the others, and the entries say which
        ones failed (use C(failed_when) for a threshold of your own). When every device fails, the cause is
        almost always the task's own (a password, a template, a CA file), and the play should stop.
      - C(any) fails the task when one device failed (for a small fleet that must move as one).
      - C(none) never fails it for a device's failure.
    type: str
    choices: [none, any, all]
    default: all
  fanout:
    description: Devices worked on at once (a bounded pool of that many threads, at most one per device).
    type: int
    default: 64
  timeout:
    description: Seconds each device may take in all (its registration, the operation and the unregistration).
    type: float
    default: 60
  connect_timeout:
    description: Seconds a connection to a device may take.
    type: float
    default: 10
  deadline:
    description:
      - Seconds for the whole run. Devices not finished by then fail with a timeout, those never started
        say so; every device still gets its entry.
    type: float
  retry:
    description: Times a device's run is tried again after a failure that may pass (network, timeout).
    type: int
    default: 0
  user:
    description:
      - The user name for every device, in place of the configuration's.
      - Omitted, each device's comes from the configuration, else C(KIVO_USER), as kivo takes it.
    type: str
  password:
    description:
      - The password for every device, in place of the configuration's (C(password_file), C(password_env)).
        Never logged, returned or shown.
      - Omitted, each device's comes from the configuration, else C(KIVO_PASSWORD), as kivo takes it.
    type: str
  ca_file:
    description: A PEM bundle of trusted certificates for every device's HTTPS, in place of the configuration's.
    type: path
  identity:
    description:
      - The application identity registered with on every device. Default the configuration's, else kivo's own
        (C(kivolib), C(kivo), C(1)).
    type: dict
    suboptions:
      vendor: {description: First identity string., type: str, default: kivolib}
      name: {description: Second identity string., type: str, default: kivo}
      version: {description: Third identity string., type: str, default: '1'}
attributes:
  check_mode:
    support: full
    description: Each device is read and nothing is changed on any; each entry says what would change.
  diff_mode:
    support: full
    description: One diff per changed device, headed by the device, and each entry's own C(diff).
requirements:
  - the kivolib Python package (with kivolib.fleet) and libkivolib.so on the machine the module runs on
notes:
  - Client certificates and Kerberos come from the configuration, per device.
author:
  - KivoLib developers
'''

EXAMPLES = r'''
- name: The same configuration block on 250 devices, 128 at a time
  kivo.storage.fleet:
    targets: ['bmc[001-250].lab.example']
    url_template: https://{host}:16993/StorageService
    ca_file: /etc/kivo/lab-ca.pem
    user: admin
    password: "{{ vault_bmc_password }}"
    fanout: 128
    operation: block
    block:
      name: config
      size: 4096
      src: files/config.json
  delegate_to: localhost
  run_once: true
  register: rollout

- name: Which devices failed
  ansible.builtin.debug:
    msg: "{{ rollout.results | selectattr('failed') | map(attribute='target') | list }}"

- name: Free space of every device of the rack1 group of ~/.config/kivo/devices.toml
  kivo.storage.fleet:
    targets: [rack1]
    operation: info
  delegate_to: localhost
  run_once: true
  register: rack

- name: Stop unless at least nine in ten devices took the block
  kivo.storage.fleet:
    targets: "{{ groups['bmcs'] }}"
    operation: block
    block: {name: motd, content: "maintenance on Sunday\n", visibility: readable}
    fail_on: none
  delegate_to: localhost
  run_once: true
  register: motd
  failed_when: motd.summary.failed * 10 > motd.summary.devices
'''

RETURN = r'''
results:
  description: One entry per device, in the order of the selection.
  returned: always
  type: list
  elements: dict
  contains:
    target: {description: The device as the selection names it., type: str}
    url: {description: The URL it was reached at (null for the local channel)., type: str}
    changed: {description: Whether the device was changed (in check mode, would be)., type: bool}
    failed: {description: Whether the operation failed on this device., type: bool}
    msg: {description: What happened, in one line., type: str}
    elapsed: {description: Seconds spent on the device., type: float}
    attempts: {description: Attempts made., type: int}
    error: {description: "The failure, as the single-device modules return it (C(class), C(name), C(code),
            ...).", type: dict, returned: when failed}
    free_space: {description: Bytes free (C(info))., type: int}
    timeouts: {description: "C(idle) and C(second) (C(info)).", type: dict}
    blocks: {description: The blocks (C(info))., type: list, elements: dict}
    block: {description: "The block after the task (C(block)); see M(kivo.storage.block).", type: dict}
    actions: {description: What was done (C(block))., type: list, elements: str}
    bytes_written: {description: Bytes written (C(block))., type: int}
    diff: {description: The device's diff, in diff mode., type: dict}
summary:
  description: Counts over all devices.
  returned: always
  type: dict
  contains:
    devices: {description: Devices selected., type: int}
    ok: {description: Devices the operation succeeded on., type: int}
    failed: {description: Devices it failed on., type: int}
    changed: {description: Devices changed., type: int}
  sample: {devices: 250, ok: 248, failed: 2, changed: 17}
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.kivo.storage.plugins.module_utils import kivo_block
from ansible_collections.kivo.storage.plugins.module_utils import kivo_connection
from ansible_collections.kivo.storage.plugins.module_utils import kivo_info


def _operation(module, data):
    """The callable kivolib.fleet runs in each device's registered session."""
    p = module.params
    check_mode = module.check_mode
    if p['operation'] == 'info':
        all_blocks = p['all']

        def info(session):
            out = kivo_info.describe(session, all_blocks)
            out['changed'] = False
            return out
        return info

    wanted = dict(p['block'])
    visibility_enum = kivo_connection.kivolib.Visibility

    def block(session):
        return kivo_block.ensure(session, wanted, data, check_mode, visibility_enum)
    return block


def _entry(r, want_diff):
    entry = {'target': r.target, 'url': r.url, 'failed': not r.ok, 'changed': False,
             'elapsed': round(float(r.elapsed), 3), 'attempts': int(r.attempts)}
    if r.ok:
        value = dict(r.value)
        diff = value.pop('diff', None)
        entry.update(value)
        entry['changed'] = bool(value.get('changed'))
        entry['msg'] = ', '.join(value.get('actions') or []) or 'ok'
        if want_diff and diff is not None:
            # Each device's diff is headed by the device, wherever it is shown.
            for side in ('before_header', 'after_header'):
                diff[side] = '%s: %s' % (r.target, diff.get(side, ''))
            entry['diff'] = diff
    else:
        err = r.error
        entry['msg'] = str(err) if err is not None else 'failed'
        if kivo_connection.is_kivo_error(err):
            entry['error'] = kivo_connection.error_record(err)
        elif err is not None:
            entry['error'] = {'class': type(err).__name__}
    return entry


def main():
    block_options = kivo_block.block_argument_spec()
    argspec = kivo_connection.credential_argument_spec()
    # The configuration says where each device's password comes from; one taken
    # from the environment here would override it for every device.
    argspec['user'].pop('fallback')
    argspec['password'].pop('fallback')
    argspec.update(
        targets=dict(type='list', elements='str', required=True),
        config=dict(type='path'),
        url_template=dict(type='str'),
        operation=dict(type='str', required=True, choices=['info', 'block']),
        all=dict(type='bool', default=False),
        block=dict(type='dict', options=block_options, mutually_exclusive=kivo_block.BLOCK_MUTUALLY_EXCLUSIVE),
        fail_on=dict(type='str', default='all', choices=['none', 'any', 'all']),
        fanout=dict(type='int', default=64),
        timeout=dict(type='float', default=60.0),
        connect_timeout=dict(type='float', default=10.0),
        deadline=dict(type='float'),
        retry=dict(type='int', default=0),
    )
    module = AnsibleModule(
        argument_spec=argspec,
        required_if=[('operation', 'block', ['block'])],
        supports_check_mode=True,
    )
    kivo_connection.require_kivolib(module)
    p = module.params
    if not p['targets']:
        module.fail_json(msg='targets names no device')
    for target in p['targets']:
        kivo_connection.refuse_user_information(module, target, 'a target')
    kivo_connection.refuse_user_information(module, p['url_template'], 'url_template')
    if p['fanout'] < 1:
        module.fail_json(msg='fanout must be at least 1, not %d' % p['fanout'])
    if p['retry'] < 0:
        module.fail_json(msg='retry must be 0 or more, not %d' % p['retry'])
    for name in ('timeout', 'connect_timeout', 'deadline'):
        if p[name] is not None and p[name] <= 0:
            module.fail_json(msg='%s must be a number of seconds above 0, not %s' % (name, p[name]))

    data = None
    if p['operation'] == 'block' and p['block']['state'] == 'present':
        try:
            data = kivo_block.desired_data(p['block'])
        except kivo_block.BlockRefused as e:
            module.fail_json(msg=str(e))

    from kivolib import fleet  # the fleet helper: only this module needs it
    try:
        found = fleet.run_all(
            p['targets'], _operation(module, data),
            fanout=p['fanout'], timeout=p['timeout'], connect_timeout=p['connect_timeout'],
            deadline=p['deadline'], retry=p['retry'], config=p['config'], url_template=p['url_template'],
            user=p['user'], password=p['password'],
            identity=kivo_connection.identity_tuple(p) if p['identity'] else None,
            ca_file=p['ca_file'])
    except Exception as e:  # a selection or configuration refused before any device is asked
        kivo_connection.fail_with(module, e, 'fleet')

    results = [_entry(r, module._diff) for r in found]
    failed = sum(1 for e in results if e['failed'])
    changed = sum(1 for e in results if e['changed'])
    summary = {'devices': len(results), 'ok': len(results) - failed, 'failed': failed, 'changed': changed}
    out = {'changed': changed > 0, 'results': results, 'summary': summary}
    if module._diff:
        out['diff'] = [e['diff'] for e in results if e['changed'] and 'diff' in e]
    msg = '%d of %d devices ok, %d failed, %d changed' % (summary['ok'], len(results), failed, changed)
    fail_on = p['fail_on']
    if (fail_on == 'any' and failed) or (fail_on == 'all' and results and failed == len(results)):
        module.fail_json(msg=msg, **out)
    module.exit_json(msg=msg, failed=False, **out)


if __name__ == '__main__':
    main()
