#!/usr/bin/python
# kivo.storage.block_info: what a device's storage holds (free space,
# timeouts, blocks), as the task's return and as the fact kivo_storage.
from __future__ import annotations

DOCUMENTATION = r'''
---
module: block_info
short_description: Describe a device's non-volatile storage
version_added: 1.0.0
description:
  - Returns the device's free space, its timeouts and the blocks this application owns (with I(all), every
    block it may see), and sets them as the fact C(kivo_storage).
  - Changes nothing, so it always reports C(changed=false) and runs the same in check mode.
extends_documentation_fragment:
  - kivo.storage.connection
options:
  all:
    description:
      - Also list the readable and writable blocks of other applications.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  facts:
    support: full
author:
  - KivoLib developers
'''

EXAMPLES = r'''
- name: Describe the device
  kivo.storage.block_info:
    url: https://bmc01.example:16993/StorageService
    user: admin
    password: "{{ vault_bmc_password }}"
    ca_file: /etc/kivo/lab-ca.pem
  delegate_to: localhost
  register: storage

- ansible.builtin.debug:
    msg: "{{ kivo_storage.free_space }} bytes free, blocks: {{ kivo_storage.blocks | map(attribute='name') }}"
'''

RETURN = r'''
free_space:
  description: Bytes the device can still allocate (device-wide).
  returned: success
  type: int
  sample: 1044480
timeouts:
  description: The device's timeouts in seconds.
  returned: success
  type: dict
  contains:
    idle: {description: The session idle timeout., type: int}
    second: {description: The device's second timeout value., type: int}
  sample: {idle: 3600, second: 600}
application_id:
  description: The ApplicationId the device knows this identity by.
  returned: success
  type: int
blocks:
  description: The blocks, in handle order.
  returned: success
  type: list
  elements: dict
  contains:
    name: {description: The block's name., type: str}
    handle: {description: The device's handle of the block., type: int}
    size: {description: Size in bytes., type: int}
    visibility: {description: "C(private), C(readable) or C(writable).", type: str}
  sample: [{name: config, handle: 7, size: 4096, visibility: private}]
ansible_facts:
  description: The same values under one fact.
  returned: success
  type: dict
  contains:
    kivo_storage:
      description: C(free_space), C(timeouts), C(application_id) and C(blocks) as above.
      type: dict
error:
  description: Why the task failed; see M(kivo.storage.block).
  returned: on failure
  type: dict
'''

from ansible_collections.kivo.storage.plugins.module_utils import kivo_connection
from ansible_collections.kivo.storage.plugins.module_utils import kivo_info


def main():
    module = kivo_connection.new_module(dict(all=dict(type='bool', default=False)))

    def describe(s):
        info = kivo_info.describe(s, module.params['all'])
        info['application_id'] = int(s.application_id)
        return info
    info = kivo_connection.run_in_session(module, 'describe the device', describe)
    module.exit_json(changed=False, ansible_facts={'kivo_storage': info}, **info)


if __name__ == '__main__':
    main()
